#include "qor_common/websocket.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <cerrno>
#include <optional>
#include <variant>

#include "qor_common/fs.hpp"
#include "qor_common/log.hpp"
#include "qor_common/timeout.hpp"
#include "qor_common/tls.hpp"

namespace qor_common::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using tls::TlsType;

namespace {

using PlainWs = bws::stream<tcp::socket>;
using TlsWs = bws::stream<ssl::stream<tcp::socket>>;

/// One message as the read-ahead got it; the keys are applied when it is handed out.
struct Raw {
  enum Kind { binary, text, closed, failed } kind = closed;
  Bytes data;
  std::string error;
};

}  // namespace

struct WebSocketStream::Shared {
  explicit Shared(asio::any_io_executor ex) : executor(std::move(ex)), signal(executor) {}
  ~Shared() { close(); }

  bool empty() const {
    return std::visit([](const auto& p) { return p == nullptr; }, ws);
  }
  tcp::socket& socket() {
    if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&ws)) return (*plain)->next_layer();
    return std::get<std::unique_ptr<TlsWs>>(ws)->next_layer().next_layer();
  }
  void close() {
    if (empty()) return;
    boost::system::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

  asio::any_io_executor executor;
  std::shared_ptr<ssl::context> context;  // outlives the TLS stream that refers to it
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  // Wakes a receive waiting for the read-ahead: the read cancels it when its message is ready.
  asio::steady_timer signal;
  std::optional<Raw> ready;  // what the read-ahead delivered, not yet handed out
  bool reading = false;      // a read-ahead is under way
  bool finished = false;     // the end or an error was handed out: every later receive is the end
};

namespace {

bool is_closed(const boost::system::error_code& ec) {
  return ec == bws::error::closed || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == ssl::error::stream_truncated;
}

template <class Ws>
asio::awaitable<Raw> read_message(Ws* ws) {
  beast::flat_buffer buffer;
  // Beast answers pings and the close handshake itself; only data messages and the close end a read.
  auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
  (void)n;
  Raw raw;
  if (ec) {
    raw.kind = is_closed(ec) ? Raw::closed : Raw::failed;
    raw.error = ec.message();
    co_return raw;
  }
  raw.kind = ws->got_text() ? Raw::text : Raw::binary;
  auto data = buffer.cdata();
  const auto* p = static_cast<const std::uint8_t*>(data.data());
  raw.data.assign(p, p + data.size());
  co_return raw;
}

asio::awaitable<void> read_ahead(std::shared_ptr<WebSocketStream::Shared> s) {
  auto read = std::visit([](auto& ws) { return read_message(ws.get()); }, s->ws);
  Raw raw = co_await std::move(read);
  s->ready = std::move(raw);
  s->reading = false;
  s->signal.cancel();
}

template <class Ws>
asio::awaitable<boost::system::error_code> write_message(Ws* ws, asio::const_buffer body) {
  auto [ec, n] = co_await ws->async_write(body, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

// ---- connecting ----

struct Target {
  bool secure = false;
  std::string host;  // without brackets: resolving and the server name
  std::string port;
  std::string host_header;  // as in the URL, with the port when the URL has one
  std::string path;         // path and query of the request line
};

Result<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("URL error: " + parsed.error().message());
  Target t;
  const auto scheme = parsed->scheme();
  if (scheme == "wss")
    t.secure = true;
  else if (scheme != "ws")
    return fail("URL error: URL scheme not supported");
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return fail("URL error: no host name in the URL");
  t.host = parsed->host_address();
  t.host_header = std::string(parsed->encoded_host());
  if (parsed->has_port()) {
    const auto port = parsed->port();
    if (port.empty() || port.size() > 5 || std::stoul(std::string(port)) > 65535)
      return fail("URL error: invalid port");
    t.port = std::string(port);
    t.host_header += ":" + t.port;
  } else {
    t.port = t.secure ? "443" : "80";
  }
  t.path = parsed->encoded_path().empty() ? std::string("/") : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

/// Why one attempt failed: the error (timed_out when the deadline was the cause), and whether
/// the upgrade was answered with a redirect.
struct AttemptError {
  Error error;
  bool redirect = false;  // the upgrade was answered with a 3xx status

  // The deadline's error when it expired, the cause's text otherwise.
  static AttemptError of(bool expired, std::string cause) {
    return {expired ? timeout::timed_out() : Error(std::move(cause))};
  }
};

// The upgrade request carries exactly Host, Connection, Upgrade, Sec-WebSocket-Version and
// Sec-WebSocket-Key, in this order: nothing else about the client is given away.
void decorate(bws::request_type& req) {
  std::string host(req[http::field::host]);
  std::string key(req[http::field::sec_websocket_key]);
  req.clear();
  req.set(http::field::host, host);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, key);
}

using Upgraded = boost::system::result<void, AttemptError>;

template <class Ws>
asio::awaitable<Upgraded> upgrade(Ws* ws, Target t) {
  ws->set_option(bws::stream_base::decorator(&decorate));
  ws->binary(true);
  bws::response_type res;
  auto [ec] = co_await ws->async_handshake(res, t.host_header, t.path, asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return Upgraded();
  AttemptError e;
  if (ec == bws::error::upgrade_declined && res.result_int() != 101) {
    e.error.message = "HTTP error: " + std::to_string(res.result_int()) + " " + std::string(res.reason());
    e.redirect = res.result_int() >= 300 && res.result_int() <= 399;
  } else {
    e.error.message = ec.message();
  }
  co_return e;
}

using Attempted = boost::system::result<std::shared_ptr<WebSocketStream::Shared>, AttemptError>;

/// Connects to each address in turn until one answers, each time on a new descriptor that is
/// close-on-exec from its creation, so that a program started meanwhile never inherits it. Fails
/// with the last address's error (not_found when there is none), as a range connect does; stops
/// once the deadline has closed the socket.
asio::awaitable<boost::system::error_code> connect_any(std::shared_ptr<tcp::socket> socket,
                                                       tcp::resolver::results_type results,
                                                       const timeout::SocketDeadline* deadline) {
  boost::system::error_code last = asio::error::not_found;
  for (const auto& entry : results) {
    if (deadline->expired()) co_return asio::error::operation_aborted;
    const tcp::endpoint ep = entry.endpoint();
    boost::system::error_code ec;
    socket->close(ec);
    fs::UniqueFd fd(::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) {
      last = boost::system::error_code(errno, boost::system::system_category());
      continue;
    }
    socket->assign(ep.protocol(), fd.get(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    fd.release();  // the socket owns it now
    auto op = socket->async_connect(ep, asio::as_tuple(asio::use_awaitable));
    auto [connect_ec] = co_await std::move(op);
    if (!connect_ec) co_return connect_ec;
    last = connect_ec;
  }
  co_return last;
}

/// One attempt, every step under one deadline: on expiry the resolver is cancelled and the socket
/// closed, so whatever step is pending ends at once.
asio::awaitable<Attempted> attempt(Target t, std::uint64_t timeout_ms, std::shared_ptr<ssl::context> context,
                                   bool verify) {
  auto executor = co_await asio::this_coro::executor;
  auto s = std::make_shared<WebSocketStream::Shared>(executor);
  auto resolver = std::make_shared<tcp::resolver>(executor);
  auto socket = std::make_shared<tcp::socket>(executor);
  timeout::SocketDeadline deadline(executor, timeout::deadline_after(timeout_ms), [s, resolver, socket] {
    resolver->cancel();
    boost::system::error_code ignored;
    socket->close(ignored);
    s->close();
  });

  auto [rec, results] = co_await resolver->async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
  if (rec || deadline.expired()) {
    deadline.disarm();
    co_return AttemptError::of(deadline.expired(), rec.message());
  }
  // Nagle's algorithm stays on; every address in turn until one connects.
  auto connecting = connect_any(socket, results, &deadline);
  const boost::system::error_code cec = co_await std::move(connecting);
  if (cec || deadline.expired()) {
    deadline.disarm();
    co_return AttemptError::of(deadline.expired(), cec.message());
  }

  Upgraded upgraded;
  if (!context) {
    s->ws = std::make_unique<PlainWs>(std::move(*socket));
    upgraded = co_await upgrade(std::get<std::unique_ptr<PlainWs>>(s->ws).get(), t);
  } else {
    s->context = context;
    s->ws = std::make_unique<TlsWs>(std::move(*socket), *context);
    auto& stream = std::get<std::unique_ptr<TlsWs>>(s->ws)->next_layer();
    // Server name and host check live in the TLS layer; the context itself carries the trust
    // store and, when invalid certificates are accepted, no chain checks.
    if (auto prepared = tls::prepare_client(stream.native_handle(), t.host, !verify); !prepared) {
      deadline.disarm();
      co_return AttemptError::of(false, prepared.error().message);
    }
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec || deadline.expired()) {
      deadline.disarm();
      co_return AttemptError::of(deadline.expired(), hec.message());
    }
    upgraded = co_await upgrade(std::get<std::unique_ptr<TlsWs>>(s->ws).get(), t);
  }
  deadline.disarm();
  if (deadline.expired()) co_return AttemptError{timeout::timed_out()};
  if (!upgraded) co_return upgraded.error();
  co_return s;
}

std::string debug_form(const std::string& text) { return "Error(\"" + text + "\")"; }

/// The attempts of the TLS fallback chain; what succeeds is remembered in the TLS-type cache.
asio::awaitable<Result<std::shared_ptr<WebSocketStream::Shared>>> websocket_connect(
    std::string url, std::uint64_t timeout_ms, TlsType tls_type, std::optional<bool> accept_invalid_cert,
    std::optional<bool> initial_accept_invalid_cert, bool tls_type_cached) {
  for (;;) {
    auto target = parse_target(url);
    if (!target) co_return target.error();
    bool accepting = accept_invalid_cert.value_or(false);
    const bool secure = target->secure && tls_type != TlsType::plain;
    std::shared_ptr<ssl::context> context;
    if (secure) {
      auto built = tls::client_context(tls_type, accepting);
      if (!built && tls_type == TlsType::platform_tls) co_return built.error();
      if (!built) {
        QLOG_WARN(kLogTarget, "Failed to get client config: {}, fallback to default connector", built.error().message);
        built = tls::client_context(TlsType::builtin_tls, false);
        if (!built) co_return built.error();
        accepting = false;
      }
      context = std::make_shared<ssl::context>(built->release());
    }
    auto result = co_await attempt(*target, timeout_ms, context, !accepting);
    if (result) {
      tls::upsert_tls_cache(url, tls_type, accepting);
      co_return std::move(*result);
    }
    const AttemptError e = result.error();
    if (e.error.is_timeout()) co_return e.error;

    if (secure && !accept_invalid_cert) {
      QLOG_WARN(kLogTarget, "{} failed, the next attempt accepts invalid certificates: {}, {}",
                tls_type == TlsType::platform_tls ? "The platform TLS" : "The built-in TLS stack", url,
                debug_form(e.error.message));
      accept_invalid_cert = true;
      continue;
    }
    if (secure && tls_type == TlsType::builtin_tls && !tls_type_cached) {
      QLOG_WARN(kLogTarget, "The built-in TLS stack failed, the platform TLS comes next: {}, {}", url,
                debug_form(e.error.message));
      tls_type = TlsType::platform_tls;
      accept_invalid_cert = initial_accept_invalid_cert;
      continue;
    }
    QLOG_ERROR(kLogTarget, "WebSocket connection failed with tls_type {}: {}, {}", tls::tls_type_name(tls_type), url,
               debug_form(e.error.message));
    if (e.redirect)
      co_return fail("WebSocket connection failed (" + e.error.message + "). The server may not support WebSocket.");
    co_return fail("WebSocket error: " + e.error.message);
  }
}

}  // namespace

WebSocketStream::WebSocketStream(std::shared_ptr<Shared> shared, tcp::endpoint peer, std::uint64_t send_timeout_ms)
    : shared_(std::move(shared)), peer_(std::move(peer)), send_timeout_ms_(send_timeout_ms) {}
WebSocketStream::WebSocketStream(WebSocketStream&&) noexcept = default;
WebSocketStream& WebSocketStream::operator=(WebSocketStream&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
    peer_ = other.peer_;
    keys_ = std::move(other.keys_);
    send_timeout_ms_ = other.send_timeout_ms_;
  }
  return *this;
}
WebSocketStream::~WebSocketStream() { close(); }

void WebSocketStream::close() {
  if (shared_) shared_->close();
}

asio::any_io_executor WebSocketStream::get_executor() const { return shared_->executor; }

asio::awaitable<Result<WebSocketStream>> WebSocketStream::connect(std::string url, std::optional<tcp::endpoint> local,
                                                                  std::uint64_t timeout_ms) {
  (void)local;  // the socket is always bound by the system
  auto cached = tls::get_cached_tls_type(url);
  const bool cached_type = cached.has_value();
  const TlsType type = cached.value_or(TlsType::builtin_tls);
  const auto accept = tls::get_cached_accept_invalid_cert(url);
  auto connected = co_await websocket_connect(url, timeout_ms, type, accept, accept, cached_type);
  if (!connected) co_return connected.error();
  auto s = std::move(*connected);
  boost::system::error_code ec;
  auto peer = s->socket().remote_endpoint(ec);
  if (ec) {
    s->close();
    co_return fail(ec.message());
  }
  co_return WebSocketStream(std::move(s), peer, timeout_ms);
}

asio::awaitable<Status> WebSocketStream::send(Bytes body) {
  if (keys_) body = qor_common::tcp::encrypt_frame(*keys_, body);
  auto shared_body = std::make_shared<const Bytes>(std::move(body));
  Status sent = co_await send_raw(std::move(shared_body));
  co_return sent;
}

asio::awaitable<Status> WebSocketStream::send_raw(std::shared_ptr<const Bytes> body) {
  auto s = shared_;
  std::optional<timeout::SocketDeadline> deadline;
  if (send_timeout_ms_ != 0)
    deadline.emplace(s->executor, timeout::deadline_after(send_timeout_ms_), [s] { s->close(); });
  auto write = std::visit([&body](auto& ws) { return write_message(ws.get(), asio::buffer(*body)); }, s->ws);
  boost::system::error_code ec = co_await std::move(write);
  if (deadline && deadline->disarm()) co_return timeout::timed_out();
  if (ec) co_return fail(ec.message());
  co_return Status();
}

asio::awaitable<WebSocketStream::Item> WebSocketStream::next() {
  Item item = co_await receive(std::nullopt);
  co_return item;
}

asio::awaitable<WebSocketStream::Item> WebSocketStream::next_timeout(std::uint64_t timeout_ms) {
  Item item = co_await receive(timeout_ms);
  co_return item;
}

asio::awaitable<WebSocketStream::Item> WebSocketStream::receive(std::optional<std::uint64_t> timeout_ms) {
  auto s = shared_;
  if (s->finished) co_return Item(std::optional<Bytes>());
  if (!s->reading && !s->ready) {
    s->reading = true;
    asio::co_spawn(s->executor, read_ahead(s), asio::detached);
  }
  const auto until = timeout_ms ? timeout::deadline_after(*timeout_ms) : asio::steady_timer::time_point::max();
  while (!s->ready) {
    s->signal.expires_at(until);
    co_await s->signal.async_wait(asio::as_tuple(asio::use_awaitable));
    if (s->ready) break;
    if (timeout_ms && std::chrono::steady_clock::now() >= until) co_return Item(std::optional<Bytes>());
    // Woken without a message: when the caller cancelled this receive (with_timeout), the message
    // still goes to the next one.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return timeout::timed_out();
  }
  Raw raw = std::move(*s->ready);
  s->ready.reset();
  switch (raw.kind) {
    case Raw::binary:
      if (keys_) {
        auto opened = qor_common::tcp::decrypt_frame(*keys_, raw.data);
        if (!opened) co_return opened.error();  // this message is dropped; the stream stays usable
      }
      co_return Item(std::optional<Bytes>(std::move(raw.data)));
    case Raw::text:
      if (keys_) co_return Error(Error::Code::invalid_data, std::string(kTextAfterEncryption));
      co_return Item(std::optional<Bytes>(std::move(raw.data)));
    case Raw::closed:
      s->finished = true;
      co_return Item(std::optional<Bytes>());
    case Raw::failed:
      s->finished = true;
      QLOG_ERROR(kLogTarget, "{}", raw.error);
      co_return fail("WebSocket protocol error: " + raw.error);
  }
  co_return Item(std::optional<Bytes>());
}

}  // namespace qor_common::websocket
