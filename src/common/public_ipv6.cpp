/*
 * Finds the machine's public IPv6 address in two steps and keeps it in one mutex-guarded record.
 * ipv6_detection_task first runs the rate limit and a local socket check, then, if the limit let
 * it pass, races the STUN queries. Both steps write the same record, so a STUN answer replaces the
 * local find, and a run that finds nothing leaves the earlier address in place. The queries of a
 * race report through a shared Phase, whose timer wakes the waiting coroutine.
 */
#include "common/public_ipv6.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <string_view>

#include "common/stun.hpp"
#include "qor_common/log.hpp"

namespace libvexaloom::common {

namespace asio = boost::asio;
using asio::ip::udp;
using qor_common::fail;
using qor_common::Result;

namespace {

constexpr std::string_view kTarget = "libvexaloom::common";
constexpr std::string_view kStunPrefix = "stun:";

std::mutex g_settings_mutex;
Ipv6DetectionSettings g_settings;

// PUBLIC_IPV6.
struct PublicIpv6 {
  std::mutex mutex;
  std::optional<udp::endpoint> addr;
  std::optional<std::chrono::steady_clock::time_point> last_check;
};
PublicIpv6& record() {
  static PublicIpv6 r;
  return r;
}

std::chrono::steady_clock::time_point now_of(const Ipv6DetectionSettings& s) {
  return s.now ? s.now() : std::chrono::steady_clock::now();
}

udp::endpoint without_port(udp::endpoint e) {
  e.port(0);
  return e;
}

// Takes the record's mutex itself, so callers must not hold it.
void store(const udp::endpoint& e) {
  std::lock_guard lock(record().mutex);
  record().addr = e;
}

// The local check: the source address the system picks for the resolver. Nothing is sent.
void local_check(const Ipv6DetectionSettings& s, const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  udp::socket socket(ex);
  udp::endpoint local;
  // Each step runs only while ec is clear, so the first error skips the rest and is the one
  // logged.
  socket.open(udp::v6(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (!ec) {
    const auto resolver = asio::ip::make_address_v6(s.resolver_address, ec);
    if (!ec) socket.connect(udp::endpoint(resolver, s.resolver_port), ec);
  }
  // After the connect, the local endpoint holds the source address the system chose instead of the
  // wildcard that was bound.
  if (!ec) local = socket.local_endpoint(ec);
  socket.close();
  if (ec) {
    QLOG_WARN(kTarget, "Failed to bind IPv6 socket: {}", ec.message());
    return;
  }
  // Link-local (fe80::) and unique local (fd00::) addresses end here, with no log line and the
  // record untouched.
  if (!local.address().is_v6() || !is_global_unicast(local.address().to_v6())) return;
  const auto found = without_port(local);
  store(found);
  QLOG_DEBUG(kTarget, "Found public IPv6 address locally: {}", stun::endpoint_text(found));
}

// The sockets of one query, closed from outside to cancel it.
struct QueryIo {
  explicit QueryIo(const asio::any_io_executor& ex) : socket(ex), resolver(ex) {}
  udp::socket socket;
  udp::resolver resolver;
  void cancel() {
    // The close error is dropped because the query may have failed before its socket was opened.
    boost::system::error_code ignored;
    resolver.cancel();
    socket.close(ignored);
  }
};

using QueryResult = Result<std::pair<std::string, udp::endpoint>>;

asio::awaitable<QueryResult> query_on(std::shared_ptr<QueryIo> io, std::string server, stun::BindingTimes times) {
  boost::system::error_code ec;
  io->socket.open(udp::v6(), ec);
  if (!ec) io->socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (ec) co_return fail(ec.message());

  // Searching from the right keeps the colons of an IPv6 literal: "[::1]:3478" splits into "[::1]"
  // and "3478", and the brackets are then removed. Text without a colon leaves the port empty.
  const auto colon = server.rfind(':');
  std::string host = colon == std::string::npos ? server : server.substr(0, colon);
  const std::string port = colon == std::string::npos ? std::string() : server.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto resolving = io->resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  auto [rec, results] = co_await std::move(resolving);
  if (rec) co_return fail(rec.message());
  std::optional<udp::endpoint> target;
  for (const auto& entry : results) {
    // The socket was opened for IPv6, so IPv4 results are passed over and the first IPv6 one is
    // used.
    if (entry.endpoint().address().is_v6()) {
      target = entry.endpoint();
      break;
    }
  }
  if (!target) co_return fail("Failed to resolve STUN ipv6 server address: " + server);

  // Connected: the system hands us only datagrams from this server.
  io->socket.connect(*target, ec);
  if (ec) co_return fail(ec.message());
  auto exchange = stun::binding(io->socket, times);
  auto mapped = co_await std::move(exchange);
  if (!mapped) co_return mapped.error();
  if (!mapped->address().is_v6())
    co_return fail("STUN server returned non-IPv6 address: " + stun::endpoint_text(*mapped));
  co_return std::pair{server, *mapped};
}

// What the queries of one phase report back.
struct Phase {
  // The fields have no lock: the queries and the waiter must run on an executor that never runs
  // them in parallel.
  explicit Phase(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  std::size_t pending = 0;
  std::optional<std::pair<std::string, udp::endpoint>> won;
  std::string last_error;
  std::vector<std::shared_ptr<QueryIo>> queries;
};

asio::awaitable<void> run_query(std::shared_ptr<Phase> phase, std::shared_ptr<QueryIo> io, std::string server,
                                stun::BindingTimes times) {
  auto query = query_on(io, server, times);
  auto result = co_await std::move(query);
  --phase->pending;
  if (result) {
    // Later answers are dropped, so the first one stays the winner.
    if (!phase->won) phase->won = std::move(*result);
  } else {
    phase->last_error = result.error().message;
  }
  // Runs after the fields are updated, so the woken waiter sees the new state. If nobody is
  // waiting yet, the cancel has no effect and the waiter's loop condition picks up the change.
  phase->wake.cancel();
}

}  // namespace

Ipv6DetectionSettings ipv6_detection_settings() {
  // Callers get a copy. The local check and the STUN phase each take their own, so a change made
  // between them reaches the second.
  std::lock_guard lock(g_settings_mutex);
  return g_settings;
}

void set_ipv6_detection_settings(Ipv6DetectionSettings settings) {
  std::lock_guard lock(g_settings_mutex);
  g_settings = std::move(settings);
}

std::optional<udp::endpoint> public_ipv6() {
  std::lock_guard lock(record().mutex);
  return record().addr;
}

bool is_global_unicast(const asio::ip::address_v6& address) {
  if (address.is_unspecified() || address.is_loopback()) return false;
  const auto first = address.to_bytes()[0];
  // The mask keeps the top three bits, which must be 001: 0x2a gives 0x20 and passes, 0xfe gives
  // 0xe0 and fails.
  return first != 0xff && (first & 0xe0) == 0x20;
}

void run_ipv6_detection_blocking() {
  asio::io_context io(1);
  asio::co_spawn(io, ipv6_detection_task(), asio::detached);
  // Returns only when the task and every query coroutine it spawned have ended.
  io.run();
}

asio::awaitable<void> ipv6_detection_task() {
  auto detection = detect_public_ipv6();
  const bool due = co_await std::move(detection);
  if (!due) co_return;
  auto phase = stun_public_ipv6();
  co_await std::move(phase);
}

asio::awaitable<bool> detect_public_ipv6() {
  const auto s = ipv6_detection_settings();
  {
    // Check and update share one lock, so two simultaneous callers cannot both pass. The scope
    // closes before local_check, which locks the same mutex through store.
    std::lock_guard lock(record().mutex);
    const auto now = now_of(s);
    if (record().last_check && now - *record().last_check < s.min_interval) co_return false;
    // Set before any result is known, so a failed detection also waits out the interval. With 60
    // s, a call after 59 s is refused and one after 60 s passes.
    record().last_check = now;
  }
  local_check(s, co_await asio::this_coro::executor);
  co_return true;
}

asio::awaitable<void> stun_public_ipv6() {
  const auto s = ipv6_detection_settings();
  const auto ex = co_await asio::this_coro::executor;
  // Uses the real steady clock, which the timer runs on; the settings' own clock serves the rate
  // limit alone.
  const auto deadline = std::chrono::steady_clock::now() + s.stun_phase_limit;
  auto phase = std::make_shared<Phase>(ex);
  const stun::BindingTimes times{s.stun_retransmit, s.stun_give_up};
  for (const auto& entry : s.stun_servers) {
    if (!std::string_view(entry).starts_with(kStunPrefix)) continue;
    auto io = std::make_shared<QueryIo>(ex);
    phase->queries.push_back(io);
    // Counted before the spawn, so a query that ends at once cannot take the unsigned count below
    // zero.
    ++phase->pending;
    asio::co_spawn(ex, run_query(phase, io, entry.substr(kStunPrefix.size()), times), asio::detached);
  }

  phase->wake.expires_at(deadline);
  while (!phase->won && phase->pending > 0) {
    auto wait = phase->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(wait);
    // A cancelled wait sets ec and means a query has finished, so the loop checks again against
    // the same deadline. A clear ec means time ran out; a win arriving at that moment still
    // counts, as won is read below.
    if (!ec || std::chrono::steady_clock::now() >= deadline) break;
  }

  if (phase->won) {
    const auto found = without_port(phase->won->second);
    store(found);
    QLOG_DEBUG(kTarget, "Found public IPv6 address via STUN server {}: {}", phase->won->first,
               stun::endpoint_text(found));
  } else if (phase->pending == 0) {
    QLOG_ERROR(kTarget, "Failed to get public IPv6 address: {}", phase->last_error);
  } else {
    QLOG_WARN(kTarget, "No STUN server answered for IPv6 within {}ms", s.stun_phase_limit.count());
  }
  // Ends the losing queries early; otherwise the loop in run_ipv6_detection_blocking would run
  // until they finished by themselves. Their coroutines share ownership of the phase and sockets,
  // so they may finish after this function returns.
  for (const auto& query : phase->queries) query->cancel();
}

asio::awaitable<QueryResult> stun_query_ipv6(std::string server) {
  const auto s = ipv6_detection_settings();
  auto io = std::make_shared<QueryIo>(co_await asio::this_coro::executor);
  auto query = query_on(io, server, stun::BindingTimes{s.stun_retransmit, s.stun_give_up});
  co_return co_await std::move(query);
}

}  // namespace libvexaloom::common
