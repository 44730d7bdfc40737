#pragma once
// What the WebSocket connect needs of the TLS side: the per-server TLS-type cache and the two
// OpenSSL client profiles. Until the shared TLS module is in the tree this holds a stand-in that
// remembers nothing and builds both profiles on the system trust store.
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "qor_common/config.hpp"
#include "qor_common/result.hpp"

namespace qor_common::tls {
enum class TlsType : std::uint8_t { Plain, PlatformTls, BuiltinTls };
}  // namespace qor_common::tls

namespace qor_common::websocket::tls_seam {

inline bool is_plain_url(std::string_view url) { return url.starts_with("ws://") || url.starts_with("http://"); }

inline std::optional<tls::TlsType> cached_type(std::string_view url) {
  if (is_plain_url(url)) return tls::TlsType::Plain;
  return std::nullopt;
}

inline std::optional<bool> cached_accept_invalid(std::string_view url) {
  if (config::Config::get_option("allow-insecure-tls-fallback") != "Y" || is_plain_url(url)) return false;
  return std::nullopt;
}

inline void remember(std::string_view, tls::TlsType, bool) {}

inline Result<std::shared_ptr<boost::asio::ssl::context>> client_context(tls::TlsType, bool accept_invalid) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (!accept_invalid) ctx->set_default_verify_paths(ec);
  if (ec) return fail(ec.message());
  return ctx;
}

inline Result<std::shared_ptr<boost::asio::ssl::context>> default_builtin_context() {
  return client_context(tls::TlsType::BuiltinTls, false);
}

}  // namespace qor_common::websocket::tls_seam
