/*
 * Keeps one set of servers for a whole suite and, for each test, installs a builder of TLS
 * contexts that trusts the test CAs. The builder notes every request in g_built before it makes
 * the context, which is how a test can tell which profiles the client tried and in what order. The
 * server accessors dereference servers_ unchecked, so they are usable only between the suite's
 * set-up and its tear-down.
 */
#include "support/http_tls_env.hpp"

#include <openssl/ssl.h>

#include <mutex>

#include "qor_common/tls.hpp"
#include "qor_common/verifier.hpp"
#include "qors_http/http_client.hpp"

namespace vexaloom::testing {

namespace hc = libvexaloom::qors_http::http_client;

// The order of the members matters: the certificates need pki, and the servers need the
// certificates. Destruction runs backwards, so the servers go before the directory that holds
// their key files.
struct HttpTlsEnv::Servers {
  TestPki pki;
  TestCertificate platform_cert = pki.issued_by_new_ca("platform");
  TestCertificate builtin_cert = pki.issued_by_new_ca("builtin");
  TestCertificate self_cert = pki.self_signed("selfsigned");
  TestHttpServer platform{platform_cert};
  TestHttpServer builtin{builtin_cert};
  TestHttpServer self_signed{self_cert};
  TestHttpServer plain;
};

HttpTlsEnv::Servers* HttpTlsEnv::servers_ = nullptr;

namespace {
// Guards g_built, which the builder fills on whatever thread asks for a context.
std::mutex g_built_mutex;
std::vector<std::pair<hc::TlsType, bool>> g_built;
}  // namespace

std::vector<std::pair<hc::TlsType, bool>> HttpTlsEnv::profiles_built() {
  std::lock_guard lock(g_built_mutex);
  return g_built;
}

void HttpTlsEnv::SetUpTestSuite() {
  // The pointer is shared by all suites on this fixture; tear-down sets it back to null, so the
  // next suite makes a new set.
  if (!servers_) servers_ = new Servers();
}
void HttpTlsEnv::TearDownTestSuite() {
  delete servers_;
  servers_ = nullptr;
}

void HttpTlsEnv::SetUp() {
  Config2Env::SetUp();
  qor_common::tls::reset_tls_type_cache();
  {
    std::lock_guard lock(g_built_mutex);
    g_built.clear();
  }
  // Both paths are copied into the builder, which therefore depends on neither servers_ nor this
  // stack frame.
  const auto platform_roots = servers_->platform_cert.trust.string();
  const auto builtin_roots = servers_->builtin_cert.trust;
  hc::set_tls_profiles([platform_roots, builtin_roots](
                           hc::TlsType type, bool accept) -> qor_common::Result<qor_common::tls::SslContextPtr> {
    {
      std::lock_guard lock(g_built_mutex);
      g_built.emplace_back(type, accept);
    }
    if (type == hc::TlsType::builtin_tls) return qor_common::verifier::build_root_store(accept, builtin_roots);
    // The platform profile's definition with the test's store in place of the machine's.
    qor_common::tls::SslContextPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return qor_common::fail("no SSL_CTX");
    // Returns before the CA file is read, so a context that accepts everything cannot fail over
    // its roots.
    if (accept) {
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
      return ctx;
    }
    // A new SSL_CTX trusts no CA, so the file loaded here is its whole trust store; OpenSSL
    // returns 1 on success.
    if (SSL_CTX_load_verify_locations(ctx.get(), platform_roots.c_str(), nullptr) != 1)
      return qor_common::fail("cannot load the test store");
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
  });
}

void HttpTlsEnv::TearDown() {
  // The test's builder is taken out first, then the TLS types that were cached while it was in
  // place.
  hc::set_tls_profiles({});
  qor_common::tls::reset_tls_type_cache();
}

void HttpTlsEnv::allow_insecure(bool yes) {
  qor_common::config::OptionLayers layers;
  // With false the option is left out altogether instead of being set to "N".
  if (yes) layers.override_settings[std::string(qor_common::tls::kAllowInsecureOption)] = "Y";
  use_layers(std::move(layers));
  qor_common::tls::reset_tls_type_cache();
}

std::filesystem::path HttpTlsEnv::platform_roots() { return servers_->platform_cert.trust; }
const TestHttpServer& HttpTlsEnv::platform_server() { return servers_->platform; }
const TestHttpServer& HttpTlsEnv::builtin_server() { return servers_->builtin; }
const TestHttpServer& HttpTlsEnv::self_signed_server() { return servers_->self_signed; }
const TestHttpServer& HttpTlsEnv::plain_server() { return servers_->plain; }

}  // namespace vexaloom::testing
