/*
 * Times a TCP connect to each candidate server in parallel and stores the results in the
 * configuration. The blocking entry owns an event loop and runs one test on it; the test spawns a
 * counted probe per server and sleeps until the count reaches zero. That count has no lock, so the
 * probes and the waiting test must not run on several threads at once.
 */
#include "common/latency_test.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "qor_common/config/config.hpp"
#include "qor_common/socket_client.hpp"

namespace libvexaloom::common {

namespace asio = boost::asio;
using qor_common::config::Config;

namespace {

std::mutex g_mutex;
LatencyTestSettings g_settings;

// Probes still running; the last one to end wakes the test.
struct Pending {
  // The expiry is never reached, so the timer serves purely as a signal: cancelling it ends the
  // wait.
  explicit Pending(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  std::size_t left = 0;
  asio::steady_timer done;
};

// Takes its arguments by value so that the detached coroutine owns them after the spawning loop
// has moved on.
asio::awaitable<void> probe_and_count(std::shared_ptr<Pending> pending, std::string server) {
  auto probe = probe_server_latency(server);
  co_await std::move(probe);
  if (--pending->left == 0) pending->done.cancel();
}

}  // namespace

LatencyTestSettings latency_test_settings() {
  std::lock_guard lock(g_mutex);
  return g_settings;
}

void set_latency_test_settings(LatencyTestSettings settings) {
  std::lock_guard lock(g_mutex);
  g_settings = settings;
}

void run_latency_test_blocking() {
  // Optional so that only the construction sits in the try block while the loop outlives it.
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return;
  }
  asio::co_spawn(*io, probe_server_latencies(), asio::detached);
  // Returns once no work is left, which includes the detached probes.
  io->run();
}

asio::awaitable<void> probe_server_latencies() {
  const auto servers = Config::get_rendezvous_servers();
  if (servers.size() < 2) co_return;
  const auto ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<Pending>(ex);
  // Set in full before the first spawn; counting up along the way could let an early probe reach
  // zero too soon.
  pending->left = servers.size();
  for (const auto& server : servers) asio::co_spawn(ex, probe_and_count(pending, server), asio::detached);
  // The count is tested before each wait, since a cancel with nobody waiting is lost. as_tuple
  // delivers the cancellation as a value instead of an exception.
  while (pending->left > 0) {
    auto wait = pending->done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
  }
  Config::reset_server_latencies();
}

asio::awaitable<void> probe_server_latency(std::string server) {
  const auto start = std::chrono::steady_clock::now();
  const auto timeout = static_cast<std::uint64_t>(latency_test_settings().connect_timeout.count());
  // The default port is added for the connect alone: "host" is dialled as "host:21116" but
  // recorded as "host".
  auto connect = qor_common::socket_client::connect_tcp(
      qor_common::socket_client::check_port(server, kLatencyDefaultPort), timeout);
  auto stream = co_await std::move(connect);
  std::int64_t latency = -1;
  if (stream) {
    { auto closing = std::move(*stream); }
    latency = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  }
  Config::update_server_latency(server, latency);
}

}  // namespace libvexaloom::common
