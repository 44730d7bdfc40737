#pragma once
// API requests carried through the rendezvous server: a fresh connection to the server, secured
// with its key exchange, one TcpProxyRequest describing the HTTP request, one TcpProxyResponse
// with the answer. Module libvexaloom::common (log target "libvexaloom::common").
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qor_common/rendezvous.hpp"
#include "qor_common/result.hpp"
#include "qor_common/throttle.hpp"

namespace libvexaloom::common {

/// Connect time-out of the connection to the rendezvous server.
inline constexpr std::uint64_t kTcpProxyConnectTimeoutMs = 18'000;
/// Limit of one whole exchange: connect, key exchange, send and receive.
inline constexpr std::chrono::milliseconds kTcpProxyTimeLimit{36'000};

inline constexpr std::string_view kNoRendezvousServer = "No rendezvous server configured for TCP proxy";
inline constexpr std::string_view kProxyClosed = "TCP proxy connection closed without response";
inline constexpr std::string_view kProxyUnexpected = "Unexpected response from TCP proxy";
inline constexpr std::string_view kProxyTimedOut = "TCP proxy request timed out";

/// The request's headers from one header line (split at its first ": "): that entry, preceded by
/// "Content-Type: application/json" unless its name is content-type in any letter case. A line
/// without ": " is dropped.
std::vector<qor_common::rendezvous::HeaderEntry> build_proxy_header_list(std::string_view header);

/// The option "key", or the built-in rendezvous server key when it is empty.
std::string get_rendezvous_key();

/// The answer's body (UTF-8, invalid sequences replaced), or "TCP proxy error: " + its error when
/// that is not empty. The status is not examined.
qor_common::Result<std::string> proxy_response_body(const qor_common::rendezvous::TcpProxyResponse& response);

/// One request through the rendezvous server of the configuration (default port 21116). The
/// connection is dropped when the request ends.
boost::asio::awaitable<qor_common::Result<qor_common::rendezvous::TcpProxyResponse>> tcp_proxy_request(
    std::vector<qor_common::rendezvous::HeaderEntry> headers, std::string method, std::string url,
    qor_common::rendezvous::Bytes body);

/// POSTs body to url through the rendezvous server; the answer's body text.
boost::asio::awaitable<qor_common::Result<std::string>> post_via_tcp_proxy(std::string url, std::string body,
                                                                           std::string header);

/// Replaces the limit of one exchange (zero restores kTcpProxyTimeLimit); tests shorten it.
void set_tcp_proxy_time_limit(std::chrono::milliseconds limit);
/// Replaces the throttle of the "Sending" line of heartbeat URLs by a fresh one on the given clock.
void reset_tcp_proxy_throttle(qor_common::Throttle::Now now = &qor_common::Throttle::Clock::now);

}  // namespace libvexaloom::common
