#pragma once
// Which TLS implementation reaches a server, remembered per server for the process's life, and the
// client configurations of the two TLS profiles.
//
// Profiles (OpenSSL 3 both):
//   PlatformTls: the system trust store and OpenSSL's default settings.
//   BuiltinTls:  its own trust store (the compiled-in anchors plus the platform's root
//                certificates, read afresh for every configuration), TLS 1.2 or later.
// Either can accept invalid certificates (no chain and no name check) for the fallback attempts
// that "allow-insecure-tls-fallback" permits.
//
// A configuration is an SSL_CTX; wrap it with boost::asio::ssl::context(ctx.release()) for an
// Asio or Beast stream. Every connection then needs prepare_client() on its SSL object for the
// server name (SNI) and the name check.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_common/result.hpp"

struct ssl_ctx_st;  // SSL_CTX
struct ssl_st;      // SSL

namespace qor_common::tls {

inline constexpr std::string_view kLogTarget = "qor_common::tls";
/// The option that permits accepting invalid certificates; on only when exactly "Y".
inline constexpr std::string_view kAllowInsecureOption = "allow-insecure-tls-fallback";

enum class TlsType : std::uint8_t { plain, platform_tls, builtin_tls };
std::string_view tls_type_name(TlsType type);

// ---- the cache

/// The server key of a URL: the text after the first "://" (or all of it), after the last "@"
/// in that text, up to the first "/" or "?". Keeps the port; case-sensitive.
std::string url_domain(std::string_view url);
/// True for URLs beginning with exactly "ws://" or "http://": never looked up nor recorded.
bool is_plain_url(std::string_view url);
/// Plain for a plain URL; otherwise the remembered type, or none.
std::optional<TlsType> get_cached_tls_type(std::string_view url);
/// false unless "allow-insecure-tls-fallback" is "Y"; false for a plain URL; otherwise the
/// remembered flag, or none (accepting an invalid certificate has not been tried yet).
std::optional<bool> get_cached_accept_invalid_cert(std::string_view url);
/// As above with the option's value given (no configuration read).
std::optional<bool> get_cached_accept_invalid_cert(std::string_view url, std::string_view allow_insecure_option);
/// Records the combination that worked (plain URLs are ignored). The flag is kept as given.
void upsert_tls_cache(std::string_view url, TlsType type, bool accept_invalid_cert);
/// Forgets every entry of both maps.
void reset_tls_type_cache();

// ---- trust roots

/// The compiled-in trust anchors, one PEM certificate each.
std::span<const std::string_view> builtin_trust_anchors();

/// Root certificates read from the platform's store, as PEM, and what could not be read.
struct PlatformRoots {
  std::vector<std::string> certificates;
  std::vector<std::string> errors;
};
/// The platform store: OpenSSL's default certificate file (on Debian the ca-certificates bundle).
std::filesystem::path platform_store_path();
PlatformRoots load_platform_roots();
PlatformRoots load_platform_roots(const std::filesystem::path& bundle);

// ---- client configurations

struct SslCtxDeleter {
  void operator()(ssl_ctx_st* ctx) const;
};
using SslContextPtr = std::unique_ptr<ssl_ctx_st, SslCtxDeleter>;

/// PlatformTls: system store, default settings; no certificate checks when accept_invalid_certs.
Result<SslContextPtr> platform_tls_context(bool accept_invalid_certs);
/// The configuration of a TLS type (Plain has none: error).
Result<SslContextPtr> client_context(TlsType type, bool accept_invalid_certs);

/// Per connection: the server name for SNI (not for IP literals) and, unless invalid certificates
/// are accepted, the check of the certificate against the host name or IP address.
Status prepare_client(ssl_st* ssl, std::string_view host, bool accept_invalid_certs);

/// The trust roots of BuiltinTls as one PEM text (anchors, then platform roots), for HTTP clients
/// that take a CA bundle (libcurl's CURLOPT_CAINFO_BLOB).
std::string builtin_ca_pem();

}  // namespace qor_common::tls
