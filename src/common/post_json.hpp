#pragma once
// The JSON POST of the API requests, with its retry chain over the TLS kinds. Module
// libvexaloom::common.
//
// One attempt: an asynchronous client for the kind (absent: BuiltinTls) and the flag (absent:
// false), "Content-Type: application/json", a time-out of 12 s. Any HTTP status is a success and
// records the kind and the flag for tls_url. A failure while sending (before the reply head) is
// retried when the kind or the flag is absent: first accepting invalid certificates (flag absent),
// then with PlatformTls and the flag the caller first gave. Failures after the reply head are not
// retried. The retry warnings of a ".../api/heartbeat" URL are throttled (600 s each).
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_common/result.hpp"
#include "qor_common/throttle.hpp"
#include "qors_http/http_client.hpp"

namespace libvexaloom::common {

inline constexpr std::string_view kPostLogTarget = "libvexaloom::common";
/// Total time-out of one attempt.
inline constexpr std::chrono::milliseconds kPostTimeout{12'000};
/// Interval of the two heartbeat throttles.
inline constexpr std::chrono::seconds kHeartbeatThrottle{600};

/// The extra header of a header line: split at every ": ", used only when that gives exactly two
/// parts.
std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line);
/// True when url parses and its path ends with "/api/heartbeat".
bool is_heartbeat_url(std::string_view url);
/// Replaces the two throttles by fresh ones on the given clock (the steady clock by default).
void reset_heartbeat_throttles(qor_common::Throttle::Now now = &qor_common::Throttle::Clock::now);

/// Cancelling the awaiting operation cancels the attempt in flight; no later attempt starts.
boost::asio::awaitable<qor_common::Result<qors_http::http_client::Response>> post_json_request(
    std::string body, std::string url, std::string header, std::string tls_url,
    std::optional<qors_http::http_client::TlsType> tls_type, std::optional<bool> accept_invalid_cert,
    std::optional<bool> initial_accept_invalid_cert);

}  // namespace libvexaloom::common
