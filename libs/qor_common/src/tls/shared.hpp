#pragma once
// Pieces of the TLS module that the built-in verifier and the WebRTC stack's DTLS share.
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace qor_common::tls {

std::string openssl_error_text();
const std::vector<X509*>& parsed_anchors_for_store();
std::string debug_list_text(const std::vector<std::string>& items);

}  // namespace qor_common::tls
