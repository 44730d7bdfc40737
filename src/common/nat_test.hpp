#pragma once
// The NAT-type test: two connections from one local address and port to the rendezvous server,
// to its port and to the port below it; equal external ports as the server saw them mean the
// NAT keeps the port (ASYMMETRIC), different ones that it does not (SYMMETRIC). The result goes
// to Config2.nat_type. Module libvexaloom::common (log target "libvexaloom::common").
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qor_common/rendezvous.hpp"
#include "qor_common/result.hpp"

namespace qor_common::stream {
class Stream;
}

namespace libvexaloom::common {

/// What the test reaches outside itself; an empty member means the real thing.
struct NatTestSettings {
  std::uint64_t connect_timeout_ms = 18'000;
  /// Per read of a reply.
  std::uint64_t reply_timeout_ms = 18'000;
  /// Sleeps the whole duration (an interrupted sleep goes on for the rest).
  std::function<void(std::chrono::seconds)> sleep;
  /// Asked before every wait between attempts; false ends the test thread there.
  std::function<bool()> keep_going;
  /// Refreshes the proxy settings and "allow-websocket" from the user's main channel
  /// (ipc::get_socks_ws_async on a loop of its own).
  std::function<void()> refresh_proxy_settings;
  /// Starts body on a detached thread; role names it in the line logged when that fails.
  std::function<void(const char* role, std::function<void()> body)> start_thread;
  /// The monotonic clock of the duration in the result line.
  std::function<std::chrono::steady_clock::time_point()> now;
};
NatTestSettings nat_test_settings();
void set_nat_test_settings(NatTestSettings settings);

/// No proxy settings and "allow-websocket" not exactly "Y".
bool connections_direct();

/// Starts the IPv6 detection and the NAT test when connections_direct() differs from prev_direct.
void maybe_start_nat_test(bool prev_direct);
/// Starts the IPv6 detection thread, then the NAT test thread; returns at once.
void start_nat_and_ipv6_tests();
/// The body of the NAT test thread: one test at a time, attempts until the type is known.
void nat_test_thread();
/// One attempt: true when the type was determined and stored, false when it was not.
boost::asio::awaitable<qor_common::Result<bool>> probe_nat_type();
/// The first reply that is not a KeyExchange within two reads (timeout_ms each, 18000 when
/// absent); none on a time-out, a read error, an unparsable frame or a second KeyExchange.
boost::asio::awaitable<std::optional<qor_common::rendezvous::RendezvousMessage>> next_non_key_exchange_reply(
    qor_common::stream::Stream& stream, std::optional<std::uint64_t> timeout_ms);

/// An elapsed time in its largest unit of at least 1 (s, ms, µs, ns) with at most nine fraction
/// digits and none trailing: "1.5s", "250ms", "0ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace libvexaloom::common
