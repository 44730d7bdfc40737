/*
 * Sends an HTTP request as a single message over a new connection to the rendezvous server and
 * turns the single answer into a response or an error. The request function reduces the URL to its
 * path and query, logs the request and runs the network exchange under one overall time limit; the
 * POST helper adds the headers before it and converts the body to text after it. Two things are
 * shared by the whole process: the time limit, which is atomic, and the log throttle for heartbeat
 * URLs, which is guarded by a mutex.
 */
#include "common/tcp_proxy.hpp"

#include <boost/url/parse.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/post_json.hpp"
#include "common/secure_tcp.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/socket_client.hpp"
#include "qor_common/stream.hpp"
#include "qor_common/timeout.hpp"
#include "qor_common/utf8.hpp"

namespace libvexaloom::common {

namespace config = qor_common::config;
namespace rv = qor_common::rendezvous;
using qor_common::Result;
using qor_common::Throttle;

namespace {

// In milliseconds. It is read once as a request starts its exchange, so a change does not affect
// exchanges already running.
std::atomic<std::int64_t> g_limit_ms{kTcpProxyTimeLimit.count()};

struct SendingThrottle {
  std::mutex mutex;
  // Held by pointer so that a reset can exchange the whole throttle while holding the mutex.
  std::unique_ptr<Throttle> throttle = std::make_unique<Throttle>(kHeartbeatThrottle);
};
SendingThrottle& sending_throttle() {
  // Never freed, so requests that run during process exit still find a live mutex.
  static auto* t = new SendingThrottle();
  return *t;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, whatever the locale; all other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

/// What the exchange gave; kept apart from the limit's own failure.
struct Exchanged {
  // Two arguments, so that the limit's Result<Exchanged> cannot be built from an Error by way of it.
  Exchanged() : response(qor_common::fail(std::string(kProxyClosed))) {}
  Exchanged(std::in_place_t, Result<rv::TcpProxyResponse> r) : response(std::move(r)) {}
  Result<rv::TcpProxyResponse> response;
};

// Each failure in here is returned inside Exchanged, which leaves the outer Result added by the
// time limit to report the limit alone. The arguments are taken by value because the coroutine
// outlives the call expression. The stream is a local, so it is released on every way out.
boost::asio::awaitable<Exchanged> exchange(std::string server, rv::TcpProxyRequest request) {
  auto connecting = qor_common::socket_client::connect_tcp(server, kTcpProxyConnectTimeoutMs);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return Exchanged{std::in_place, connected.error()};
  auto stream = std::move(*connected);
  const auto key = get_rendezvous_key();
  // Only the exact value "Y" skips the key exchange; an empty option or a lowercase "y" does not.
  if (config::Config::get_option("allow-websocket") != "Y") {
    auto handshake = secure_tcp_handshake(stream, key, false);
    auto secured = co_await std::move(handshake);
    // Only an error ends the exchange. A false result means the server started no key exchange,
    // and the request then goes out on the stream as it is.
    if (!secured) co_return Exchanged{std::in_place, secured.error()};
  }
  rv::RendezvousMessage message;
  message.set(std::move(request));
  auto sending = stream.send(message);
  auto sent = co_await std::move(sending);
  if (!sent) co_return Exchanged{std::in_place, sent.error()};
  auto receiving = stream.next();
  auto frame = co_await std::move(receiving);
  // A read error and an orderly end of the stream are separate layers of the frame and get
  // separate messages.
  if (!frame) co_return Exchanged{std::in_place, qor_common::fail("TCP proxy read error: " + frame.error().message)};
  if (!*frame) co_return Exchanged{std::in_place, qor_common::fail(std::string(kProxyClosed))};
  auto parsed = rv::RendezvousMessage::parse_from_bytes(**frame);
  if (!parsed) co_return Exchanged{std::in_place, parsed.error()};
  // Just one frame is read: a message of another type is an error and is not skipped in favour of
  // a later one.
  if (auto* response = parsed->get<rv::TcpProxyResponse>()) co_return Exchanged{std::in_place, std::move(*response)};
  co_return Exchanged{std::in_place, qor_common::fail(std::string(kProxyUnexpected))};
}

}  // namespace

std::vector<rv::HeaderEntry> build_proxy_header_list(std::string_view header) {
  std::vector<rv::HeaderEntry> list;
  if (!header.empty()) {
    // Only the first separator counts: "X-Note: a: b" gives the name "X-Note" and the value "a:
    // b".
    if (const auto at = header.find(": "); at != std::string_view::npos) {
      rv::HeaderEntry entry;
      entry.name = std::string(header.substr(0, at));
      entry.value = std::string(header.substr(at + 2));
      list.push_back(std::move(entry));
    }
  }
  // Returning here keeps the caller's content type as the only one. "Accept: text/plain" does not
  // match, so the list becomes Content-Type followed by Accept.
  for (const auto& entry : list)
    if (ascii_iequals(entry.name, "content-type")) return list;
  rv::HeaderEntry content_type;
  content_type.name = "Content-Type";
  content_type.value = "application/json";
  list.insert(list.begin(), std::move(content_type));
  return list;
}

std::string get_rendezvous_key() {
  auto key = config::Config::get_option("key");
  if (key.empty()) key = std::string(config::DEFAULT_SERVER_KEY);
  return key;
}

Result<std::string> proxy_response_body(const rv::TcpProxyResponse& response) {
  if (!response.error.empty()) return qor_common::fail("TCP proxy error: " + response.error);
  // The bytes are viewed as characters with an explicit size, so a zero byte does not cut the body
  // short.
  return {boost::system::in_place_value,
          qor_common::utf8::lossy(
              std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()))};
}

boost::asio::awaitable<Result<rv::TcpProxyResponse>> tcp_proxy_request(std::vector<rv::HeaderEntry> headers,
                                                                       std::string method, std::string url,
                                                                       rv::Bytes body) {
  auto server = config::Config::get_rendezvous_server();
  if (server.empty()) co_return qor_common::fail(std::string(kNoRendezvousServer));
  server = qor_common::socket_client::check_port(server, config::RENDEZVOUS_PORT);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return qor_common::fail(parsed.error().message());
  // The encoded forms are used so that percent escapes travel unchanged. A URL ending in
  // "/api/a%20b?x=1#top" gives the path "/api/a%20b" and the request target "/api/a%20b?x=1";
  // scheme, host and fragment are left out.
  std::string path(parsed->encoded_path());
  if (path.empty()) path = "/";
  std::string path_and_query = path;
  // Asks whether a query exists, not whether it has text, so a URL ending in a bare "?" keeps it.
  if (parsed->has_query()) path_and_query += "?" + std::string(parsed->encoded_query());
  for (auto& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

  // Must be built before method and server are moved away below. It uses the path alone, so query
  // values do not reach the log.
  const std::string line = "Sending " + method + " " + path + " via TCP proxy to " + server;
  if (is_heartbeat_url(url)) {
    auto& t = sending_throttle();
    Throttle::Tick tick;
    {
      // The lock covers only the tick; its result is copied out and the logging happens after the
      // release.
      std::lock_guard lock(t.mutex);
      tick = t.throttle->tick();
    }
    if (tick.write) QLOG_DEBUG(kPostLogTarget, "{}{}", line, Throttle::repeat_suffix(tick.count));
  } else {
    QLOG_DEBUG(kPostLogTarget, "{}", line);
  }

  rv::TcpProxyRequest request;
  request.method = std::move(method);
  request.path = std::move(path_and_query);
  request.headers = std::move(headers);
  request.body = std::move(body);
  auto op = exchange(std::move(server), std::move(request));
  // The limit spans the whole exchange, so with the defaults a connect that takes 17 of its 18
  // seconds leaves 19 of the 36 for the rest.
  auto bounded = qor_common::timeout::with_timeout(static_cast<std::uint64_t>(g_limit_ms.load()), std::move(op));
  auto outcome = co_await std::move(bounded);
  // A failure of the outer Result is reported as the time-out; the exchange's own errors are in
  // outcome->response.
  if (!outcome) co_return qor_common::fail(std::string(kProxyTimedOut));
  co_return std::move(outcome->response);
}

boost::asio::awaitable<Result<std::string>> post_via_tcp_proxy(std::string url, std::string body, std::string header) {
  auto headers = build_proxy_header_list(header);
  rv::Bytes bytes(body.begin(), body.end());
  auto request = tcp_proxy_request(std::move(headers), "POST", std::move(url), std::move(bytes));
  auto response = co_await std::move(request);
  if (!response) co_return response.error();
  co_return proxy_response_body(*response);
}

void set_tcp_proxy_time_limit(std::chrono::milliseconds limit) {
  // A negative limit restores the default as zero does, which keeps the later cast to an unsigned
  // type from producing a huge wait.
  g_limit_ms.store(limit.count() > 0 ? limit.count() : kTcpProxyTimeLimit.count());
}

void reset_tcp_proxy_throttle(Throttle::Now now) {
  auto& t = sending_throttle();
  std::lock_guard lock(t.mutex);
  // The new throttle starts without the old one's counts, and the lock keeps a running request
  // from ticking the one being replaced.
  t.throttle = std::make_unique<Throttle>(kHeartbeatThrottle, now);
}

}  // namespace libvexaloom::common
