#pragma once
// The server latency test: a TCP connect to every candidate rendezvous server at once, each
// result handed to the configuration store, which keeps the fastest as the current server.
// Module libvexaloom::common.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace libvexaloom::common {

/// Added to a server text without a port.
inline constexpr std::int32_t kLatencyDefaultPort = 21116;

struct LatencyTestSettings {
  std::chrono::milliseconds connect_timeout{18'000};
};
LatencyTestSettings latency_test_settings();
void set_latency_test_settings(LatencyTestSettings settings);

/// The body of the test thread: one test on a loop of its own; returns when it is over.
void run_latency_test_blocking();
/// One test on the caller's loop: nothing with fewer than two servers; otherwise every server
/// probed at once and the latency map emptied after the last probe.
boost::asio::awaitable<void> probe_server_latencies();
/// Connects to server and records the connect time in microseconds (-1 when it failed) under the
/// text as given.
boost::asio::awaitable<void> probe_server_latency(std::string server);

}  // namespace libvexaloom::common
