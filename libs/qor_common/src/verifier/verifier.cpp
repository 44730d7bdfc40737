#include "qor_common/verifier.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "qor_common/log.hpp"
#include "tls/shared.hpp"

namespace qor_common::verifier {

Result<tls::SslContextPtr> build_root_store(bool accept_invalid_certs) {
  if (accept_invalid_certs) return build_root_store(true, {});
  return build_root_store(false, tls::platform_store_path());
}

Result<tls::SslContextPtr> build_root_store(bool accept_invalid_certs, const std::filesystem::path& bundle) {
  tls::SslContextPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
    return fail("The built-in tls error: " + tls::openssl_error_text());
  if (accept_invalid_certs) {
    // Every certificate, host name and signature accepted; no roots loaded, the platform store
    // not read.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  X509_STORE* store = X509_STORE_new();
  if (!store) return fail("The built-in tls error: " + tls::openssl_error_text());
  std::size_t roots = 0;
  for (X509* anchor : tls::parsed_anchors_for_store()) roots += X509_STORE_add_cert(store, anchor) == 1;
  auto platform = tls::load_platform_roots(bundle);
  if (!platform.errors.empty())
    QLOG_WARN(kLogTarget, "native root CA certificate loading errors: {}", tls::debug_list_text(platform.errors));
  for (const auto& pem : platform.certificates) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    if (!cert) continue;  // does not parse: skipped
    roots += X509_STORE_add_cert(store, cert) == 1;
    X509_free(cert);
  }
  ERR_clear_error();  // duplicates between the two lists are refused by the store; that is fine
  if (roots == 0) {
    X509_STORE_free(store);
    return fail("The built-in tls error: no trust roots");
  }
  SSL_CTX_set_cert_store(ctx.get(), store);  // the context takes the store
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace qor_common::verifier
