#pragma once
// The outgoing connect path: endpoint texts, their ports and their WebSocket form, and opening a
// connection directly or through the configured proxy. Module qor_common::socket_client.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_common/result.hpp"
#include "qor_common/stream.hpp"
#include "qor_common/tcp/framed_stream.hpp"

namespace qor_common::socket_client {

inline constexpr std::string_view kLogTarget = "qor_common::socket_client";

/// The whole text is a bare IPv6 literal of hex groups, or a bracketed one followed by ":" and
/// digits. Literals that start or end with a colon ("::1") and embedded IPv4 parts do not match;
/// host names made only of hex digits and colons ("cafe:8080") do.
bool is_ipv6_text(std::string_view text);
/// The whole text is four decimal octets (0 to 255), optionally followed by ":" and digits.
bool is_ipv4_text(std::string_view text);
/// Either of the two above.
inline bool is_ip_endpoint(std::string_view text) { return is_ipv6_text(text) || is_ipv4_text(text); }

/// The text with ":" + port added when it names none (bare IPv6 literals are bracketed).
std::string check_port(std::string_view host, std::int32_t port);
/// The text with its port shifted by offset, or unchanged when it has no port above 0.
std::string port_with_offset(std::string_view host, std::int64_t offset);
/// Host part and port (above 0) of an endpoint; a bracketed IPv6 host keeps its brackets.
std::optional<std::pair<std::string, std::int32_t>> websocket_host_port(std::string_view endpoint);

/// The endpoint to connect to: rewritten into a "ws://" or "wss://" URL when "allow-websocket" is
/// "Y", otherwise unchanged. Reads the options afresh on every call.
std::string websocket_endpoint(std::string_view endpoint);

/// The rewrite with its inputs given: allow_websocket is the option's value, api_server the
/// "api-server" option, rendezvous_server the current rendezvous server.
std::string websocket_endpoint_with(std::string_view endpoint, std::string_view allow_websocket,
                                    std::string_view api_server, std::string_view rendezvous_server);

/// A framed TCP connection to target, direct or through the configured proxy (read afresh from the
/// proxy settings on every call). Through a proxy, the stream's local address is that of the TCP
/// connection to the proxy server, and a target that is no "host:port" fails with the proxy
/// module's TargetParseError before the proxy is contacted.
boost::asio::awaitable<Result<tcp::FramedStream>> connect_through_proxy(
    std::string target, std::optional<boost::asio::ip::tcp::endpoint> local, std::uint64_t timeout_ms);

/// A stream to target: "webrtc://" texts open the WebRTC transport; a target that is, or (with
/// "allow-websocket" "Y") is rewritten into, a "ws://" or "wss://" URL opens a WebSocket directly,
/// never through the proxy; anything else is framed TCP as connect_through_proxy opens it. The
/// chosen transport's error is returned as it is: no other transport is tried. No local address.
boost::asio::awaitable<Result<stream::Stream>> connect_tcp(std::string target, std::uint64_t timeout_ms);

/// The public wildcard-DNS domain: a name "<IPv4 address>.<domain>" resolves to that address, and
/// on an IPv6-only network with DNS64 to the address the NAT64 gateway gives it.
inline constexpr std::string_view WILDCARD_DNS_DOMAIN = "nip.io";

/// Resolves (host, numeric port) the way the async runtime's resolver does.
using Resolver = std::function<boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>>(
    std::string host, std::string port)>;
/// The system resolver on the caller's executor.
Resolver system_resolver();

/// An IPv6 socket address for an IPv4 one, looked up through the wildcard-DNS domain; the port is
/// kept. A resolver failure is returned as it is; a result without an IPv6 address fails with
/// "Failed to get ipv6 from " + the domain. The connect path does not use it.
boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> ipv4_to_ipv6(boost::asio::ip::tcp::endpoint address);
/// The same with the resolver given.
boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> ipv4_to_ipv6_with(boost::asio::ip::tcp::endpoint address,
                                                                                 Resolver resolve);

}  // namespace qor_common::socket_client
