#pragma once
// Pieces of the proxy module shared by its sources and reached by its tests.
#include <boost/asio/awaitable.hpp>

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "qor_common/proxy.hpp"

namespace qor_common::proxy::detail {

/// Parses an HTTP/1.x response head: the status code when the status line is complete, none while
/// it is not, or the first fault.
boost::system::result<std::optional<std::uint16_t>, HttpParseFault> parse_response_head(std::string_view head);

/// Host (without brackets) and port of an HTTP(S) proxy host text; default_port when it names none
/// or names one that does not read as a port.
std::pair<std::string, std::uint16_t> split_proxy_host(std::string_view host_text, std::uint16_t default_port);

/// Which TLS implementation reached a server.
enum class TlsKind { plain, platform_tls, builtin_tls };

/// What the HTTPS-proxy connect needs of the TLS layer: the TLS-type cache and the client
/// contexts of the two implementations. One process-wide instance; tests replace it.
struct HttpsBackend {
  std::function<std::optional<TlsKind>(const std::string& url)> cached_type;
  std::function<std::optional<bool>(const std::string& url)> cached_accept_invalid;
  std::function<void(const std::string& url, TlsKind kind, bool accept_invalid)> upsert;
  /// A client context of the implementation; accept_invalid turns certificate checks off. Host
  /// names are checked per connection by the caller.
  std::function<Result<std::shared_ptr<boost::asio::ssl::context>>(TlsKind kind, bool accept_invalid)> context;
};
HttpsBackend& https_backend();

}  // namespace qor_common::proxy::detail
