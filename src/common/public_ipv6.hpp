#pragma once
// Public IPv6 detection: the system's source address towards a public IPv6 destination when it
// is global unicast, then four STUN servers asked at once over IPv6, the first answer winning.
// The result is kept in the process-wide PUBLIC_IPV6 record. Module libvexaloom::common (log
// target "libvexaloom::common").
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor_common/result.hpp"

namespace libvexaloom::common {

/// Where and how long. The defaults are the built-in values; tests point the servers and the
/// resolver at loopback.
struct Ipv6DetectionSettings {
  /// "stun:" + host:port each; entries without the prefix are skipped.
  std::vector<std::string> stun_servers{"stun:stun1.vexaloom.net:3478", "stun:stun2.vexaloom.net:19302",
                                        "stun:stun3.vexaloom.net:3478", "stun:stun4.vexaloom.net:443"};
  /// A global address of a public DNS resolver; the local check connects a UDP socket to it
  /// (port 53) and sends nothing.
  std::string resolver_address = "2001:4860:4860::8888";
  std::uint16_t resolver_port = 53;
  std::chrono::seconds min_interval{60};
  std::chrono::milliseconds stun_phase_limit{5000};
  std::chrono::milliseconds stun_retransmit{1000};
  std::chrono::milliseconds stun_give_up{10'000};
  /// The monotonic clock of the rate limit; empty: std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};
Ipv6DetectionSettings ipv6_detection_settings();
void set_ipv6_detection_settings(Ipv6DetectionSettings settings);

/// PUBLIC_IPV6.addr: the public IPv6 address found last (port 0), none before the first find.
std::optional<boost::asio::ip::udp::endpoint> public_ipv6();

/// The range 2000::/3 without ::, ::1 and multicast.
bool is_global_unicast(const boost::asio::ip::address_v6& address);

/// The body of the detection thread: a loop of its own on the calling thread, running
/// ipv6_detection_task to its end.
void run_ipv6_detection_blocking();
/// The detection and, when it was due, the STUN phase, on the caller's loop.
boost::asio::awaitable<void> ipv6_detection_task();
/// The rate limit and the local check; true when the STUN phase is due (the limit let it pass).
boost::asio::awaitable<bool> detect_public_ipv6();
/// The four queries at once, their outcome logged and the first answer stored.
boost::asio::awaitable<void> stun_public_ipv6();
/// One query: the server text (host:port) and the address it reported, or an error.
boost::asio::awaitable<qor_common::Result<std::pair<std::string, boost::asio::ip::udp::endpoint>>> stun_query_ipv6(
    std::string server);

}  // namespace libvexaloom::common
