#pragma once
// Trust roots of the built-in TLS implementation.
#include "qor_common/result.hpp"
#include "qor_common/tls.hpp"

#include <filesystem>
#include <string_view>

namespace qor_common::verifier {

inline constexpr std::string_view kLogTarget = "qor_common::verifier";

/// BuiltinTls: a fresh configuration, TLS 1.2 or later. Accepting invalid certificates: no roots
/// at all and no checks. Otherwise a store of the compiled-in anchors plus the platform's roots
/// (loading errors logged as a warning "native root CA certificate loading errors: [...]", the
/// certificates that did load still used) and chain checks.
Result<tls::SslContextPtr> build_root_store(bool accept_invalid_certs);
/// As above with the platform store read from bundle.
Result<tls::SslContextPtr> build_root_store(bool accept_invalid_certs, const std::filesystem::path& bundle);

}  // namespace qor_common::verifier
