/*
 * Finds the NAT type by connecting to two server ports from one local endpoint and comparing the
 * ports they report back. nat_test_thread refreshes the proxy settings, decides whether a probe
 * makes sense, and repeats run_probe with growing pauses until a type is known. Each attempt
 * drives probe_nat_type on an event loop of its own. The hooks and timeouts are copied out under a
 * mutex, and an atomic flag keeps a second NAT test from running alongside the first.
 */
#include "common/nat_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "common/public_ipv6.hpp"
#include "ipc/connection.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/socket_client.hpp"
#include "qor_common/stream.hpp"
#include "qor_common/tcp/framed_stream.hpp"

namespace libvexaloom::common {

namespace asio = boost::asio;
namespace rv = qor_common::rendezvous;
using qor_common::Result;
using qor_common::config::Config;
using qor_common::stream::Stream;

namespace {

constexpr std::string_view kTarget = "libvexaloom::common";

// Held just long enough to copy the settings, so no hook is called under the lock.
std::mutex g_mutex;
NatTestSettings g_settings;

// NAT_TEST_RUNNING.
std::atomic<bool> g_running{false};

void default_sleep(std::chrono::seconds d) { std::this_thread::sleep_for(d); }

void default_refresh() {
  asio::io_context io(1);
  asio::co_spawn(io, ipc::get_socks_ws_async(), asio::detached);
  io.run();
}

void start_detached(const NatTestSettings& s, const char* role, std::function<void()> body) {
  if (s.start_thread) {
    s.start_thread(role, std::move(body));
    return;
  }
  try {
    // Nobody joins the thread, so body must not refer to anything owned by the caller. A failure
    // to create it is logged and the caller carries on.
    std::thread(std::move(body)).detach();
  } catch (const std::exception& e) {
    QLOG_ERROR(kTarget, "Failed to start the {} thread: {}", role, e.what());
  }
}

// Runs one attempt on a loop of its own.
Result<bool> run_probe() {
  asio::io_context io(1);
  std::optional<Result<bool>> out;
  // Capturing out by reference works because the loop runs to its end inside this function. An
  // exception from the probe is turned into a failed result, so the retry loop treats it like
  // other errors.
  asio::co_spawn(io, probe_nat_type(), [&](std::exception_ptr e, Result<bool> r) {
    if (e) {
      out = qor_common::fail("the probe failed unexpectedly");
    } else {
      out = std::move(r);
    }
  });
  io.run();
  if (!out) return qor_common::fail("the probe did not finish");
  return std::move(*out);
}

std::string ip_text(const asio::ip::tcp::endpoint& e) {
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    // The separator depends on the text so far, not on the position: "a" and "b" give "a,b", while
    // an empty first entry leaves no leading comma.
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace

NatTestSettings nat_test_settings() {
  std::lock_guard lock(g_mutex);
  return g_settings;
}

void set_nat_test_settings(NatTestSettings settings) {
  std::lock_guard lock(g_mutex);
  g_settings = std::move(settings);
}

bool connections_direct() {
  if (Config::get_socks()) return false;
  return Config::get_option("allow-websocket") != "Y";
}

// prev_direct must be read before the options are changed. Adding a first proxy turns true into
// false and starts the tests; swapping one proxy for another leaves it false and starts nothing.
void maybe_start_nat_test(bool prev_direct) {
  if (connections_direct() != prev_direct) start_nat_and_ipv6_tests();
}

void start_nat_and_ipv6_tests() {
  const auto s = nat_test_settings();
  start_detached(s, "IPv6 detection", run_ipv6_detection_blocking);
  start_detached(s, "NAT test", nat_test_thread);
}

void nat_test_thread() {
  // exchange returns the old value, so a call during a running test is dropped, not queued. Each
  // later way out has to clear the flag, or no further test could start.
  if (g_running.exchange(true)) return;
  const auto s = nat_test_settings();
  if (s.refresh_proxy_settings) {
    s.refresh_proxy_settings();
  } else {
    default_refresh();
  }
  // Judged only after the refresh. Without direct connections nothing is probed and the type is
  // stored as SYMMETRIC.
  if (!connections_direct()) {
    Config::set_nat_type(static_cast<std::int32_t>(rv::NatType::SYMMETRIC));
    g_running = false;
    return;
  }
  std::chrono::seconds delay{0};
  for (;;) {
    const auto result = run_probe();
    if (!result) QLOG_ERROR(kTarget, "test nat: {}", result.error().message);
    if (result && *result) break;
    // A type already stored, for instance by an earlier test, also ends the retries, even when
    // this attempt failed.
    if (Config::get_nat_type() != 0) break;
    // The pauses run 1, 3, 7, 15, 31, 63, 127, 255 and then stay at 300 seconds, since 255 * 2 + 1
    // = 511 is capped.
    delay = std::min(delay * 2 + std::chrono::seconds(1), std::chrono::seconds(300));
    if (s.keep_going && !s.keep_going()) break;
    (s.sleep ? s.sleep : default_sleep)(delay);
  }
  g_running = false;
}

asio::awaitable<Result<bool>> probe_nat_type() {
  const auto s = nat_test_settings();
  const auto clock = s.now ? s.now : [] { return std::chrono::steady_clock::now(); };
  QLOG_INFO(kTarget, "Testing nat ...");
  const auto start = clock();
  const std::string first = Config::get_rendezvous_server();
  // The second target is the same host one port lower: "host:21116" is paired with "host:21115".
  const std::string targets[2] = {first, qor_common::socket_client::port_with_offset(first, -1)};
  rv::RendezvousMessage request;
  // Built once, so both servers are sent this serial even if the first reply brings a newer one.
  request.set(rv::TestNatRequest{Config::get_serial(), {}});

  // Empty for the first connect, which leaves the choice of endpoint open, then fixed for the
  // second. From different local endpoints, the two reported ports would say nothing about the
  // NAT.
  std::optional<asio::ip::tcp::endpoint> local;
  std::int32_t ports[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    auto connecting = qor_common::socket_client::connect_through_proxy(targets[i], local, s.connect_timeout_ms);
    auto framed = co_await std::move(connecting);
    if (!framed) co_return framed.error();
    if (i == 0) {
      local = framed->local_addr();
      Config::set_option("local-ip-addr", ip_text(*local));
    }
    Stream stream(std::move(*framed));
    auto sending = stream.send(request);
    auto sent = co_await std::move(sending);
    // Connect and send failures return an error, which the caller logs. A missing reply instead
    // leaves a port at 0 and ends as a plain false; both lead to a retry while no type is stored.
    if (!sent) co_return sent.error();
    auto reading = next_non_key_exchange_reply(stream, s.reply_timeout_ms);
    auto reply = co_await std::move(reading);
    if (!reply) break;  // the stream closes here
    if (const auto* response = reply->get<rv::TestNatResponse>()) {
      QLOG_DEBUG(kTarget, "Got nat response from {}: port={}", targets[i], response->port);
      ports[i] = response->port;
      // A reply may carry a new server list and serial; they are stored at once, even if the test
      // itself then fails.
      if (response->cu) {
        Config::set_option("rendezvous-servers", joined(response->cu->rendezvous_servers));
        Config::set_serial(response->cu->serial);
      }
    }
  }
  if (ports[0] <= 0 || ports[1] <= 0) co_return false;
  // Port 40000 reported twice means the mapping did not depend on the target, so ASYMMETRIC; 40000
  // and 40001 give SYMMETRIC.
  const auto type = ports[0] == ports[1] ? rv::NatType::ASYMMETRIC : rv::NatType::SYMMETRIC;
  Config::set_nat_type(static_cast<std::int32_t>(type));
  QLOG_INFO(kTarget, "Tested nat type: {} in {}", rv::nat_type_name(static_cast<std::int32_t>(type)),
            format_elapsed(clock() - start));
  co_return true;
}

asio::awaitable<std::optional<rv::RendezvousMessage>> next_non_key_exchange_reply(
    Stream& stream, std::optional<std::uint64_t> timeout_ms) {
  const std::uint64_t timeout = timeout_ms.value_or(18'000);
  // Allows for one key exchange ahead of the reply; a second one gives nothing. The timeout
  // applies to each read, so the default can add up to 36 seconds.
  for (int read = 0; read < 2; ++read) {
    auto receiving = stream.next_timeout(timeout);
    auto item = co_await std::move(receiving);
    if (!item || !*item) co_return std::nullopt;
    auto message = rv::RendezvousMessage::parse_from_bytes(**item);
    if (!message) co_return std::nullopt;
    if (message->get<rv::KeyExchange>()) continue;
    co_return std::move(*message);
  }
  co_return std::nullopt;
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  struct Unit {
    std::int64_t ns;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
  const std::int64_t n = elapsed.count() < 0 ? 0 : elapsed.count();
  for (const auto& u : kUnits) {
    // Picks the largest unit that fits at least once. Nanoseconds are accepted even for 0, which
    // gives "0ns".
    if (n < u.ns && u.ns != 1) continue;
    std::string out = std::to_string(n / u.ns);
    std::string fraction = std::to_string(n % u.ns);
    // Restores the leading zeros of the remainder: 1'050'000 ns leaves 50000, padded to "050000"
    // and trimmed to "05", so the text is "1.05ms" and not "1.5ms".
    fraction.insert(0, static_cast<std::size_t>(u.digits) - std::min<std::size_t>(fraction.size(), u.digits), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (u.digits > 0 && !fraction.empty()) out += "." + fraction;
    return out + u.name;
  }
  return "0ns";
}

}  // namespace libvexaloom::common
