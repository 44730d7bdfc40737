#pragma once
// Pieces of the proxy module shared by its sources and reached by its tests.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "qor_common/proxy.hpp"

namespace qor_common::proxy::detail {

bool valid_utf8(std::string_view s);

/// Parses an HTTP/1.x response head: the status code when the status line is complete, none while
/// it is not, or the first fault.
boost::system::result<std::optional<std::uint16_t>, HttpParseFault> parse_response_head(std::string_view head);

/// Host (without brackets) and port of an HTTP(S) proxy host text; default_port when it names none
/// or names one that does not read as a port.
std::pair<std::string, std::uint16_t> split_proxy_host(std::string_view host_text, std::uint16_t default_port);

/// The HTTPS-proxy part of Proxy::connect: TLS to the proxy server with the TLS-type cache's
/// choice and fallbacks, then CONNECT inside it. first is the already open connection.
boost::asio::awaitable<Result<ProxiedStream>> connect_https(const Proxy& proxy, TcpSocket first, Endpoint server,
                                                            Endpoint local, Destination dest);

}  // namespace qor_common::proxy::detail
