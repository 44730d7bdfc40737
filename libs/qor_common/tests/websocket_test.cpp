/*
 * Drives WebSocketStream against loopback servers and checks what it sends, what it receives, how
 * it fails and how many TCP connections it makes. Client and server are coroutines on one
 * io_context and thread, so a test spawns the server detached, runs the client to its end and then
 * reads the results. Plain-text cases pair a scripted server with a client that follows a list of
 * receives and leaves texts in an Outcome. TLS cases use a server that counts accepted
 * connections, which shows how many TLS combinations the client tried. That count depends on the
 * process's cache of learned TLS types, so the TLS fixture clears it around each test.
 */
#include "qor_common/websocket.hpp"
#include "qor_common/testing/asio_run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <exception>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "qor_common/log.hpp"
#include "qor_common/timeout.hpp"
#include "qor_common/tls.hpp"
#include "qor_common/testing/config2_env.hpp"

namespace qor_common::websocket {
namespace {

namespace asio = boost::asio;
namespace bws = boost::beast::websocket;
using Tcp = asio::ip::tcp;
namespace qt = qor_common::tcp;
using namespace std::chrono_literals;
using ServerWs = bws::stream<Tcp::socket>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

using qor_common::testing::run;

// Waits on a timer of the calling coroutine's executor. A blocking sleep would stop the client
// too, since both ends share one thread.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A loopback server that runs one script per accepted connection.
struct Server {
  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed, so
  // a client may connect before any accept coroutine has run. It uses io's services and must be
  // destroyed before io, hence the declaration order in the tests.
  explicit Server(asio::io_context& io) : acceptor(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  // Asks the acceptor for the port it really got, so it needs the acceptor open.
  std::string url(std::string_view path = "/") const {
    return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + std::string(path);
  }
  Tcp::acceptor acceptor;
};

// Reads the raw upgrade request, answers with reply, closes.
asio::awaitable<void> raw_http_server(Tcp::acceptor* acceptor, std::string reply, std::string* request) {
  // as_tuple hands errors back as values, so a failed accept ends the coroutine quietly instead of
  // throwing.
  auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  asio::streambuf buf;
  auto [rec, n] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  (void)rec;
  // n counts the bytes up to and including the blank line. The buffer may hold more than that, so
  // only the first n are copied. The string behind request must outlive this coroutine.
  request->assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
  co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  // The peer may have closed first; the error code overload keeps that from throwing.
  sock.shutdown(Tcp::socket::shutdown_both, ignored);
}

using Script = asio::awaitable<void> (*)(ServerWs*);

// Accepts one connection, does the WebSocket handshake and runs the script. The script is a plain
// function pointer without captures, so data it collects has to go through a global such as
// g_received. The stream lives in this frame and is destroyed when the script returns, so a script
// that must keep the connection open ends with drain.
asio::awaitable<void> ws_server(Tcp::acceptor* acceptor, Script script) {
  auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  ServerWs ws(std::move(sock));
  auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  co_await script(&ws);
}

asio::awaitable<void> send_binary(ServerWs& ws, std::string_view text) {
  // The message type stays set on the stream, so both send helpers set it before each write;
  // otherwise a binary message after a text one would go out as text.
  ws.binary(true);
  co_await ws.async_write(asio::buffer(text.data(), text.size()), asio::as_tuple(asio::use_awaitable));
}
asio::awaitable<void> send_text(ServerWs& ws, std::string_view text) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(text.data(), text.size()), asio::as_tuple(asio::use_awaitable));
}
// Keeps the server side reading (it answers the client's close), until the client goes.
asio::awaitable<void> drain(ServerWs& ws) {
  boost::beast::flat_buffer b;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(b, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    // async_read appends to the buffer, so without this it would grow with every message.
    b.clear();
  }
}

// What a client coroutine leaves for the test body to check.
struct Outcome {
  // Input, filled in by the test before the client runs; the other fields are results.
  std::string url;
  std::string error;
  std::uint16_t peer_port = 0;
  std::vector<std::string> got;  // bodies, "<end>", "<timeout>" or "!" + error text
};

// Flattens the three outcomes of a receive into one text: an error, an empty optional for the end
// of the stream, or a body. Errors other than a time-out get a leading "!", so they differ from a
// body with the same words.
std::string describe(const WebSocketStream::Item& item) {
  if (!item) return item.error().is_timeout() ? "<timeout>" : "!" + item.error().message;
  if (!*item) return "<end>";
  return std::string((*item)->begin(), (*item)->end());
}

// For tests where the connect itself is the subject: records the error text, or leaves it empty on
// success.
asio::awaitable<void> connect_only(Outcome* out) {
  auto s = co_await WebSocketStream::connect(out->url, std::nullopt, 5000);
  if (!s) out->error = s.error().message;
}

// Connects, optionally installs a version-0 key of 7s and sends "ping", then records receives:
// each entry of plan is a timeout in ms (0: next, -1: next under a 50 ms with_timeout).
asio::awaitable<void> client(Outcome* out, std::vector<int> plan, bool keyed) {
  auto s = co_await WebSocketStream::connect(out->url, std::nullopt, 5000);
  if (!s) {
    out->error = s.error().message;
    co_return;
  }
  out->peer_port = s->peer_addr().port();
  if (keyed) {
    // Must come before the send, so that "ping" leaves sealed. The bytes are 32 times the value 7,
    // the same key sealed_replies builds.
    s->set_keys(qt::SessionKeys::single(*qt::SecretKey::from_bytes(Bytes(32, 7))));
    auto sent = co_await s->send(bytes_of("ping"));
    if (!sent) out->error = sent.error().message;
  }
  // A receive that fails or times out is recorded and the plan goes on, which lets a test check
  // that the stream still works afterwards.
  for (int step : plan) {
    WebSocketStream::Item item = std::optional<Bytes>();
    if (step > 0)
      item = co_await s->next_timeout(static_cast<std::uint64_t>(step));
    else if (step == 0)
      item = co_await s->next();
    else {
      // Here the time-out comes from outside the stream: with_timeout gives up on next() after 50
      // ms, and the result is a time-out error rather than an empty item.
      auto receive = s->next();
      item = co_await timeout::with_timeout(50, std::move(receive));
    }
    out->got.push_back(describe(item));
  }
}

TEST(WebSocketConnect, UpgradeRequestIsExactlyTheFiveHeaders) {
  asio::io_context io;
  Server server(io);
  std::string request;
  // The 404 makes the connect fail, but only after the server has stored the whole request.
  asio::co_spawn(io, raw_http_server(&server.acceptor, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", &request),
                 asio::detached);
  const auto port = std::to_string(server.acceptor.local_endpoint().port());
  Outcome out{server.url("/ws/id?a=1")};
  run(io, connect_only(&out));
  EXPECT_FALSE(out.error.empty());
  // The key is 16 random bytes, which base64 writes as 22 characters and "==". It differs on every
  // run, so it is cut out of the request and put back into the expected text; the rest is compared
  // byte for byte, header order included.
  const std::regex key_line("Sec-WebSocket-Key: ([A-Za-z0-9+/]{22}==)\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(request, m, key_line)) << request;
  EXPECT_EQ(request, "GET /ws/id?a=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: " +
                         m[1].str() + "\r\n\r\n");
}

TEST(WebSocketConnect, RefusedUpgradeStatusesGiveTheirTexts) {
  struct Case {
    std::string reply;
    std::string prefix;
    std::string suffix;
  } cases[] = {
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", "WebSocket connection failed (",
       "). The server may not support WebSocket."},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "WebSocket error: ", ""},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Server server(io);
    std::string request;
    asio::co_spawn(io, raw_http_server(&server.acceptor, c.reply, &request), asio::detached);
    log::CaptureLog cap;
    Outcome out{server.url()};
    run(io, connect_only(&out));
    EXPECT_TRUE(out.error.starts_with(c.prefix)) << out.error;
    EXPECT_TRUE(out.error.ends_with(c.suffix)) << out.error;
    // "HTTP/1.1 " is 9 characters long, so substr(9, 3) is the status code, "301" or "404", which
    // the error text has to mention.
    EXPECT_NE(out.error.find(c.reply.substr(9, 3)), std::string::npos) << out.error;
    EXPECT_TRUE(cap.contains("WebSocket connection failed with tls_type Plain: " + server.url())) << cap.all_text();
  }
}

TEST(WebSocketConnect, RefusedConnectionIsOneAttemptWithoutTls) {
  asio::io_context io;
  Outcome out;
  {
    // Binding and releasing a port yields an address where nothing listens, so the connect is
    // refused.
    Server server(io);
    out.url = server.url();
  }  // the port is closed again
  log::CaptureLog cap;
  run(io, connect_only(&out));
  EXPECT_TRUE(out.error.starts_with("WebSocket error: ")) << out.error;
  EXPECT_TRUE(cap.contains("WebSocket connection failed with tls_type Plain")) << cap.all_text();
  EXPECT_EQ(cap.all_text().find("next"), std::string::npos) << "no fallback warning: " << cap.all_text();
}

// Puts a ping before "A" and an unasked pong between "A" and "BB". Neither may show up as an item
// on the client's side.
asio::awaitable<void> ping_a_pong_b_text_close(ServerWs* ws) {
  co_await ws->async_ping({}, asio::as_tuple(asio::use_awaitable));
  co_await send_binary(*ws, "A");
  co_await ws->async_pong({}, asio::as_tuple(asio::use_awaitable));
  co_await send_binary(*ws, "BB");
  co_await send_text(*ws, "abc");
  co_await ws->async_close(bws::close_code::normal, asio::as_tuple(asio::use_awaitable));
}

TEST(WebSocketStream, ControlMessagesAreSkippedAndCloseEndsTheStream) {
  asio::io_context io;
  Server server(io);
  asio::co_spawn(io, ws_server(&server.acceptor, &ping_a_pong_b_text_close), asio::detached);
  Outcome out{server.url()};
  // Five receives for three messages: the fourth sees the close, and the fifth checks that asking
  // again after the end gives the end again instead of an error or a hang.
  run(io, client(&out, {0, 0, 0, 0, 0}, false));
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.peer_port, server.acceptor.local_endpoint().port());
  EXPECT_EQ(out.got, (std::vector<std::string>{"A", "BB", "abc", "<end>", "<end>"}));
}

asio::awaitable<void> late_pair(ServerWs* ws) {
  // Longer than the client's first two receives together (50 + 50 ms), so both expire before
  // anything is sent.
  co_await sleep_for(300ms);
  co_await send_binary(*ws, "late");
  co_await send_binary(*ws, "later");
  co_await drain(*ws);
}

TEST(WebSocketStream, NothingIsLostWhenAReceiveTimesOut) {
  asio::io_context io;
  Server server(io);
  asio::co_spawn(io, ws_server(&server.acceptor, &late_pair), asio::detached);
  Outcome out{server.url()};
  run(io, client(&out, {50, -1, 5000, 5000}, false));
  // The two time-outs look different: next_timeout reports an expired wait as "<end>",
  // with_timeout as "<timeout>". Neither closes the stream or swallows a message, so the third and
  // fourth receives get "late" and "later" in order.
  EXPECT_EQ(out.got, (std::vector<std::string>{"<end>", "<timeout>", "late", "later"}));
}

Bytes g_received;  // what sealed_replies read from the client

asio::awaitable<void> sealed_replies(ServerWs* ws) {
  boost::beast::flat_buffer b;
  // Waits for the client's "ping" first, so the replies go out only after the client has installed
  // its keys.
  auto [ec, n] = co_await ws->async_read(b, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  const auto* p = static_cast<const std::uint8_t*>(b.cdata().data());
  g_received.assign(p, p + n);
  qt::SessionKeys keys = qt::SessionKeys::single(*qt::SecretKey::from_bytes(Bytes(32, 7)));
  Bytes sealed = qt::encrypt_frame(keys, bytes_of("pong"));
  // Unsealed text on a keyed stream: the client reports it as an error, yet the sealed "pong"
  // behind it must still open.
  co_await send_text(*ws, "txt");
  co_await send_binary(*ws, std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
  co_await send_binary(*ws, "x");  // one byte: passes unopened
  co_await drain(*ws);
}

TEST(WebSocketStream, SealedBothWaysOnceKeysAreInstalled) {
  asio::io_context io;
  Server server(io);
  asio::co_spawn(io, ws_server(&server.acceptor, &sealed_replies), asio::detached);
  Outcome out{server.url()};
  run(io, client(&out, {0, 0, 0}, true));
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.got, (std::vector<std::string>{"!" + std::string(kTextAfterEncryption), "pong", "x"}));
  qt::SessionKeys opener = qt::SessionKeys::single(*qt::SecretKey::from_bytes(Bytes(32, 7)));
  // Sealing adds kMacBytes to the four bytes of "ping", so the size alone already shows that the
  // frame was not sent in the clear.
  ASSERT_EQ(g_received.size(), 4u + qt::kMacBytes);
  // Opens the frame in place with fresh keys, so g_received holds the plain text for the next
  // check.
  ASSERT_TRUE(qt::decrypt_frame(opener, g_received));
  EXPECT_EQ(g_received, bytes_of("ping"));
}

// ---- secure connections against a loopback server with a throw-away self-signed certificate

namespace ssl = boost::asio::ssl;
using TlsServerWs = bws::stream<ssl::stream<Tcp::socket>>;

// A P-256 key and a self-signed certificate for "localhost", valid for an hour: trusted by nobody.
void use_self_signed(ssl::context& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-signed. The signature covers all
  // the fields, so signing has to come after the last of them is set.
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  ASSERT_EQ(SSL_CTX_use_certificate(ctx.native_handle(), cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.native_handle(), key), 1);
  // The context holds its own references to both objects, so these can be released here.
  X509_free(cert);
  EVP_PKEY_free(key);
}

// What the server does with an accepted connection: complete the TLS and WebSocket handshakes,
// close the socket, or keep it open without a word.
enum class Behaviour { Serve, CloseAtOnce, Silent };

// Counts the TCP connections it accepts: one per connect attempt of the client.
struct TlsServer {
  TlsServer(asio::io_context& io, Behaviour b)
      : behaviour(b), acceptor(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    use_self_signed(context);
  }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/"; }
  Behaviour behaviour;
  ssl::context context{ssl::context::tls_server};
  Tcp::acceptor acceptor;
  int accepted = 0;
  std::vector<Tcp::socket> held;  // Silent: open, never answered
};

asio::awaitable<void> serve_wss(Tcp::socket sock, ssl::context* ctx) {
  // The layers come up from the inside out: TLS on the next layer first, then the WebSocket
  // upgrade over it. A client that turns down the certificate ends this coroutine early, but its
  // attempt was already counted at the accept.
  TlsServerWs ws(std::move(sock), *ctx);
  auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  boost::beast::flat_buffer b;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(b, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    b.clear();
  }
}

asio::awaitable<void> tls_accept_loop(TlsServer* server) {
  for (;;) {
    auto [ec, sock] = co_await server->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++server->accepted;
    switch (server->behaviour) {
      case Behaviour::Serve:
        // Runs on its own, so the loop is back at the accept when the client makes its next
        // attempt.
        asio::co_spawn(server->acceptor.get_executor(), serve_wss(std::move(sock), &server->context), asio::detached);
        break;
      case Behaviour::CloseAtOnce:
        sock.close();
        break;
      case Behaviour::Silent:
        // A socket that went out of scope would close, and the client would see a lost connection
        // instead of silence.
        server->held.push_back(std::move(sock));
        break;
    }
  }
}

struct Connected {
  bool ok = false;
  bool timed_out = false;
  std::string error;
};

// Takes url by value, so the text lives in the coroutine frame for as long as the connect needs
// it.
asio::awaitable<void> connect_for(std::string url, std::uint64_t timeout_ms, Connected* out) {
  auto s = co_await WebSocketStream::connect(url, std::nullopt, timeout_ms);
  out->ok = s.has_value();
  if (!s) {
    out->timed_out = s.error().is_timeout();
    out->error = s.error().message;
  }
}

// Runs one client connect to its end while the server keeps accepting.
Connected connect_once(asio::io_context& io, const std::string& url, std::uint64_t timeout_ms = 5000) {
  Connected out;
  bool done = false;
  // The previous call stopped io, and a stopped context runs nothing until it is restarted. This
  // allows several connects in a row against one server.
  io.restart();
  asio::co_spawn(io, connect_for(url, timeout_ms, &out), [&](std::exception_ptr e) {
    done = true;
    // The accept loop never runs out of work, so io has to be stopped by hand once the client is
    // done. The loop's pending accept survives and serves the next call.
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  // Bounds a connect that hangs; done then stays false and the test fails. An exception of the
  // client coroutine comes out of this call.
  io.run_for(20s);
  EXPECT_TRUE(done);
  return out;
}

class WebSocketTls : public qor_common::testing::Config2Env {
 protected:
  void SetUp() override {
    Config2Env::SetUp();
    tls::reset_tls_type_cache();
  }
  void TearDown() override {
    tls::reset_tls_type_cache();
    Config2Env::TearDown();
  }
  // Puts the value into the override settings, where the connect looks up whether invalid
  // certificates may be accepted.
  static void allow_insecure(const std::string& value) {
    config::OptionLayers l;
    l.override_settings.try_emplace(std::string(tls::kAllowInsecureOption), value);
    use_layers(std::move(l));
  }
};

// Attempts: built-in TLS checked, built-in accepting invalid certificates (only with "Y"), then
// the platform TLS the same way.
TEST_F(WebSocketTls, FallbackChainAttemptsCountedByTheServer) {
  struct Case {
    const char* allow;
    Behaviour behaviour;
    int attempts;
    bool connects;
  } cases[] = {
      {"Y", Behaviour::Serve, 2, true},         // the second attempt accepts the self-signed certificate
      {"N", Behaviour::Serve, 2, false},        // checked built-in, then checked platform
      {"y", Behaviour::Serve, 2, false},        // only exactly "Y" allows
      {"Y", Behaviour::CloseAtOnce, 4, false},  // every combination once
      {"", Behaviour::CloseAtOnce, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("allow=") + c.allow + " attempts=" + std::to_string(c.attempts));
    // Each case needs the full chain, and a combination learned by an earlier case could shorten
    // it.
    tls::reset_tls_type_cache();
    allow_insecure(c.allow);
    asio::io_context io;
    TlsServer server(io, c.behaviour);
    asio::co_spawn(io, tls_accept_loop(&server), asio::detached);
    log::CaptureLog cap;
    const auto out = connect_once(io, server.url());
    // With "Y" and a server that closes, two TLS types times two certificate modes make 4
    // attempts. Without it only the checked mode remains for each type, which makes 2.
    EXPECT_EQ(server.accepted, c.attempts) << cap.all_text();
    EXPECT_EQ(out.ok, c.connects) << out.error;
    if (c.connects) {
      EXPECT_EQ(tls::get_cached_tls_type(server.url()), tls::TlsType::builtin_tls);
      EXPECT_EQ(tls::get_cached_accept_invalid_cert(server.url()), std::optional<bool>(true));
    } else {
      EXPECT_TRUE(out.error.starts_with("WebSocket error: ")) << out.error;
      // PlatformTls is the last type in the chain, so this line in the log shows that the chain
      // ran to its end.
      EXPECT_TRUE(cap.contains("WebSocket connection failed with tls_type PlatformTls: " + server.url()))
          << cap.all_text();
      EXPECT_EQ(tls::get_cached_tls_type(server.url()), std::nullopt) << "a failure is not remembered";
    }
    if (std::string(c.allow) != "Y") {
      EXPECT_FALSE(cap.contains("accepts invalid certificates")) << cap.all_text();
    }
  }
}

TEST_F(WebSocketTls, LearnedCombinationIsTheOnlyAttemptNextTime) {
  allow_insecure("Y");
  asio::io_context io;
  TlsServer server(io, Behaviour::Serve);
  asio::co_spawn(io, tls_accept_loop(&server), asio::detached);
  ASSERT_TRUE(connect_once(io, server.url()).ok);
  // The checked attempt fails on the self-signed certificate and the second one accepts it. The
  // next connect adds just one, giving 3, because it starts from the cached combination.
  ASSERT_EQ(server.accepted, 2);
  log::CaptureLog cap;
  const auto again = connect_once(io, server.url());
  EXPECT_TRUE(again.ok) << again.error;
  EXPECT_EQ(server.accepted, 3);
  EXPECT_FALSE(cap.contains("failed")) << cap.all_text();

  // A remembered type that stops working is not traded for another: the chain is not rerun.
  tls::upsert_tls_cache(server.url(), tls::TlsType::builtin_tls, false);
  const auto checked = connect_once(io, server.url());
  EXPECT_FALSE(checked.ok);
  EXPECT_EQ(server.accepted, 4);
}

TEST_F(WebSocketTls, TimeOutEndsTheChain) {
  allow_insecure("Y");
  asio::io_context io;
  TlsServer server(io, Behaviour::Silent);
  asio::co_spawn(io, tls_accept_loop(&server), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  const auto out = connect_once(io, server.url(), 300);
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.timed_out) << out.error;
  // The count is the proof here: four attempts of 300 ms would take about 1.2 s and still fit
  // within the 3 s bound below.
  EXPECT_EQ(server.accepted, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace qor_common::websocket
