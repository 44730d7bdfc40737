/*
 * Sets up TLS for outgoing connections and remembers, per host, which TLS type and certificate
 * policy were recorded. client_context builds the shared settings from either the platform's trust
 * store or the built-in verifier, and prepare_client then applies the server name and checks to a
 * single connection, which has to happen before its handshake. Trust anchors come from a
 * compiled-in list and from the platform's bundle file. The two caches have separate locks, so a
 * reader can briefly see one updated before the other.
 */
#include "qor_common/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "qor_common/config/config.hpp"
#include "qor_common/fs.hpp"
#include "qor_common/log.hpp"
#include "qor_common/verifier.hpp"
#include "tls/shared.hpp"

namespace qor_common::tls {

namespace detail {
extern const std::string_view kBuiltinAnchors[];
extern const std::size_t kBuiltinAnchorCount;
}  // namespace detail

namespace {

// Lookups take the lock shared and changes take it exclusively; map must not be touched without
// it.
template <class V>
struct Guarded {
  std::shared_mutex lock;
  std::unordered_map<std::string, V> map;
};

// Process-wide, created on first use and never destroyed (no destructor races other threads at exit).
Guarded<TlsType>& tls_type_cache() {
  static auto* cache = new Guarded<TlsType>();
  return *cache;
}
Guarded<bool>& accept_invalid_cert_cache() {
  static auto* cache = new Guarded<bool>();
  return *cache;
}

// Reports the oldest queued error and empties the queue, so that leftovers do not show up in a
// later, unrelated message.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The BIO reads pem in place without copying it, so the text must stay valid during the call. The
// caller owns the returned certificate; null means that parsing failed.
X509* parse_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// The compiled-in anchors parsed once for the process (never freed).
const std::vector<X509*>& parsed_anchors() {
  // Anchors that do not parse are skipped, and the errors they queued are cleared so that later
  // calls don't report them.
  static const auto* anchors = [] {
    auto* list = new std::vector<X509*>();
    for (std::size_t i = 0; i < detail::kBuiltinAnchorCount; ++i)
      if (X509* cert = parse_pem(detail::kBuiltinAnchors[i])) list->push_back(cert);
    ERR_clear_error();
    return list;
  }();
  return *anchors;
}

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// The items a and b"c give ["a", "b\"c"]. Only quotes and backslashes are escaped.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Expects the bare address: brackets or a port make inet_pton refuse it. The 16 bytes are enough
// for an IPv6 address.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string openssl_error_text() { return openssl_error(); }
const std::vector<X509*>& parsed_anchors_for_store() { return parsed_anchors(); }
std::string debug_list_text(const std::vector<std::string>& items) { return debug_list(items); }

std::string_view tls_type_name(TlsType type) {
  switch (type) {
    case TlsType::plain:
      return "Plain";
    case TlsType::platform_tls:
      return "PlatformTls";
    case TlsType::builtin_tls:
      return "BuiltinTls";
  }
  return "Plain";
}

std::string url_domain(std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) rest = url.substr(scheme + 3);
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (const auto cut = rest.find_first_of("/?"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  return std::string(rest);
}

bool is_plain_url(std::string_view url) { return url.starts_with("ws://") || url.starts_with("http://"); }

// An empty result means that nothing has been recorded for this host yet. Plain URLs are answered
// without a lookup.
std::optional<TlsType> get_cached_tls_type(std::string_view url) {
  if (is_plain_url(url)) return TlsType::plain;
  const std::string key = url_domain(url);
  auto& cache = tls_type_cache();
  std::shared_lock lock(cache.lock);
  if (auto it = cache.map.find(key); it != cache.map.end()) return it->second;
  return std::nullopt;
}

// The option outranks the cache: unless it is "Y" the answer is false whatever was recorded. An
// empty result means that the option is on but this host has no entry.
std::optional<bool> get_cached_accept_invalid_cert(std::string_view url, std::string_view allow_insecure_option) {
  if (allow_insecure_option != "Y") return false;
  if (is_plain_url(url)) return false;
  const std::string key = url_domain(url);
  auto& cache = accept_invalid_cert_cache();
  std::shared_lock lock(cache.lock);
  if (auto it = cache.map.find(key); it != cache.map.end()) return it->second;
  return std::nullopt;
}

std::optional<bool> get_cached_accept_invalid_cert(std::string_view url) {
  const std::string option = config::Config::get_option(kAllowInsecureOption);
  return get_cached_accept_invalid_cert(url, option);
}

// Plain URLs are not stored, since the lookups answer them by their scheme. The first lock is
// released before the second is taken, so no thread holds both and their order cannot cause a
// deadlock.
void upsert_tls_cache(std::string_view url, TlsType type, bool accept_invalid_cert) {
  if (is_plain_url(url)) return;
  const std::string key = url_domain(url);
  {
    auto& cache = tls_type_cache();
    std::unique_lock lock(cache.lock);
    cache.map[key] = type;
  }
  auto& cache = accept_invalid_cert_cache();
  std::unique_lock lock(cache.lock);
  cache.map[key] = accept_invalid_cert;
}

void reset_tls_type_cache() {
  {
    auto& cache = tls_type_cache();
    std::unique_lock lock(cache.lock);
    cache.map.clear();
  }
  auto& cache = accept_invalid_cert_cache();
  std::unique_lock lock(cache.lock);
  cache.map.clear();
}

std::span<const std::string_view> builtin_trust_anchors() {
  return {detail::kBuiltinAnchors, detail::kBuiltinAnchorCount};
}

// This is the path set when OpenSSL was built; the call does not consult the environment.
std::filesystem::path platform_store_path() { return X509_get_default_cert_file(); }

PlatformRoots load_platform_roots() { return load_platform_roots(platform_store_path()); }

// A file that can't be opened gives one error and no certificates. A certificate that doesn't
// parse is reported by its position, counted from 1, and the scan goes on behind it.
PlatformRoots load_platform_roots(const std::filesystem::path& bundle) {
  PlatformRoots roots;
  std::ifstream in(bundle, std::ios::binary);
  if (!in) {
    roots.errors.push_back(bundle.string() + ": " + fs::errno_text(errno));
    return roots;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::size_t at = 0, index = 0;
  while ((at = text.find(kBegin, at)) != std::string::npos) {
    ++index;
    const auto end = text.find(kEnd, at);
    // With no end marker after this point no later block can be complete either, so the scan
    // stops.
    if (end == std::string::npos) {
      roots.errors.push_back(bundle.string() + ": certificate " + std::to_string(index) + " has no end marker");
      break;
    }
    // The added newline lets the blocks be joined directly, as builtin_ca_pem does.
    std::string pem = text.substr(at, end + kEnd.size() - at) + "\n";
    at = end + kEnd.size();
    // Parsing serves as a check here: the object is freed at once and the PEM text is what is
    // kept.
    if (X509* cert = parse_pem(pem)) {
      X509_free(cert);
      roots.certificates.push_back(std::move(pem));
    } else {
      roots.errors.push_back(bundle.string() + ": certificate " + std::to_string(index) + ": " + openssl_error());
    }
  }
  return roots;
}

void SslCtxDeleter::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

// The trust store is loaded only when certificates are to be verified. On an early return the
// smart pointer frees the context.
Result<SslContextPtr> platform_tls_context(bool accept_invalid_certs) {
  SslContextPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail("The native tls error: " + openssl_error());
  if (accept_invalid_certs) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return fail("The native tls error: " + openssl_error());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

// A plain connection has no context, so asking for one is an error; values outside the enum end in
// the same place.
Result<SslContextPtr> client_context(TlsType type, bool accept_invalid_certs) {
  switch (type) {
    case TlsType::platform_tls:
      return platform_tls_context(accept_invalid_certs);
    case TlsType::builtin_tls:
      return verifier::build_root_store(accept_invalid_certs);
    case TlsType::plain:
      break;
  }
  return fail("no TLS configuration for plain connections");
}

// Settings made on the connection override those of its context, so accept_invalid_certs must be
// passed here as well. Brackets around an IPv6 host are removed first, because the address
// functions expect the bare form.
Status prepare_client(ssl_st* ssl, std::string_view host_text, bool accept_invalid_certs) {
  std::string host(host_text);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const bool ip = is_ip_literal(host);
  // Server name indication is defined for DNS names only, so IP addresses are left out.
  if (!ip && !host.empty() && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return fail("invalid TLS server name: " + host);
  if (accept_invalid_certs) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return {};
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // SSL_VERIFY_PEER alone checks the chain, not whom the certificate was issued to, so the
  // expected name or address is set too. The flag refuses partial wildcards such as
  // "w*.example.com", while "*.example.com" still matches.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                    : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) return fail("invalid TLS server name: " + host);
  return {};
}

// Joins the compiled-in anchors and the platform's certificates into one PEM text. A missing final
// newline is added so that an end marker and the next begin marker don't share a line. Errors from
// loading the platform bundle are not reported here.
std::string builtin_ca_pem() {
  std::string pem;
  for (auto anchor : builtin_trust_anchors()) {
    pem.append(anchor);
    if (!pem.ends_with('\n')) pem += '\n';
  }
  for (const auto& cert : load_platform_roots().certificates) pem += cert;
  return pem;
}

}  // namespace qor_common::tls
