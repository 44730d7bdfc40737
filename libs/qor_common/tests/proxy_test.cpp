#include "qor_common/proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qor_common/proxy/detail/proxy.hpp"
#include "qor_common/log.hpp"
#include "qor_common/testing/asio_run.hpp"
#include "qor_common/testing/proxy_servers.hpp"

namespace qor_common::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Kind = ProxyError::Kind;
using qor_common::testing::run_coro;

// --- proxy URLs -------------------------------------------------------------------------------

struct UrlCase {
  const char* url;
  // Expected: either an error kind with its display text, or a scheme with host / address text.
  bool ok;
  ProxyScheme::Kind kind;
  const char* address;  // host text (Http, Https) or socket address (Socks5); error display text otherwise
  std::optional<ProxyAuth> auth;
};

TEST(ProxyFromUrl, TableOfUrls) {
  const std::vector<UrlCase> cases = {
      {"socks5://198.51.100.7", true, ProxyScheme::Kind::socks5, "198.51.100.7:1080", {}},
      {"198.51.100.7:1080", true, ProxyScheme::Kind::socks5, "198.51.100.7:1080", {}},
      {"[2001:db8::7]:1080", true, ProxyScheme::Kind::socks5, "[2001:db8::7]:1080", {}},
      {"SOCKS5://198.51.100.7:9050", true, ProxyScheme::Kind::socks5, "198.51.100.7:9050", {}},
      {"myproxy:1080", false, {}, "The url is error: myproxy", {}},
      {"http://proxyhost:80", true, ProxyScheme::Kind::http, "proxyhost", {}},
      {"  HTTP://ProxyHost:3128/\n", true, ProxyScheme::Kind::http, "proxyhost:3128", {}},
      {"http://[2001:DB8:0:0::7]:8080", true, ProxyScheme::Kind::http, "[2001:db8::7]:8080", {}},
      {"https://proxyhost:8443", true, ProxyScheme::Kind::https, "proxyhost:8443", {}},
      {"https://proxyhost:443", true, ProxyScheme::Kind::https, "proxyhost", {}},
      {"http://proxyhost:0080", true, ProxyScheme::Kind::http, "proxyhost", {}},
      {"socks4://198.51.100.7:1080", false, {}, "The url is error: socks4", {}},
      {"socks5h://198.51.100.7:1080", false, {}, "The url is error: socks5h", {}},
      {"http://user@p1:3128", true, ProxyScheme::Kind::http, "p1:3128", {}},
      {"http://user:@p1:3128", true, ProxyScheme::Kind::http, "p1:3128", {}},
      {"http://us%40er:p%3Ass%2Fw@p1:3128", true, ProxyScheme::Kind::http, "p1:3128", ProxyAuth{"us@er", "p:ss/w"}},
      {"socks5://u:p@198.51.100.7", true, ProxyScheme::Kind::socks5, "198.51.100.7:1080", ProxyAuth{"u", "p"}},
      // Ports above 65535 are refused, never wrapped.
      {"198.51.100.7:65536", false, {}, "The url parse error: port out of range", {}},
      {"[2001:db8::7]:70000", false, {}, "The url parse error: port out of range", {}},
      {"socks5://198.51.100.7:65535", true, ProxyScheme::Kind::socks5, "198.51.100.7:65535", {}},
      {"198.51.100.7:4294967376", false, {}, "The url parse error: port out of range", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = Proxy::from_url(c.url, 600);
    if (!c.ok) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().display(), c.address);
      continue;
    }
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->timeout, 600u);
    EXPECT_EQ(p->scheme.kind, c.kind);
    if (c.kind == ProxyScheme::Kind::socks5)
      EXPECT_EQ(p->server_address(), c.address);
    else
      EXPECT_EQ(p->scheme.host, c.address);
    EXPECT_EQ(p->scheme.auth, c.auth);
  }
}

TEST(ProxyFromUrl, ServerAddressAddsTheDefaultPortAndCredentialsAreReplaced) {
  auto http = Proxy::from_url("http://proxyhost:80", 1);
  ASSERT_TRUE(http);
  EXPECT_EQ(http->server_address(), "proxyhost:80");
  auto https = Proxy::from_url("https://proxyhost", 1);
  ASSERT_TRUE(https);
  EXPECT_EQ(https->server_address(), "proxyhost:443");

  auto p = Proxy::from_url("http://a:b@p1:3128", 1);
  ASSERT_TRUE(p);
  p->scheme.set_basic_auth("c", "d");
  EXPECT_EQ(p->scheme.auth, (ProxyAuth{"c", "d"}));
}

// --- destinations and the CONNECT request ------------------------------------------------------

TEST(ProxyDestination, TargetTexts) {
  struct Case {
    std::string target;
    std::string host;  // empty: error
    std::uint16_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"rshost:21116", "rshost", 21116, ""},
      {"192.0.2.7:21116", "192.0.2.7", 21116, ""},
      {"[2001:db8::7]:21116", "[2001:db8::7]", 21116, ""},
      {"rshost", "", 0, "Target parse error: Target address is invalid: invalid address format"},
      {"rshost:", "", 0, "Target parse error: Target address is invalid: invalid address format"},
      {"rshost:65536", "", 0, "Target parse error: Target address is invalid: invalid address format"},
      {std::string(256, 'a') + ":80", "", 0, "Target parse error: Target address is invalid: overlong domain"},
      {std::string(255, 'a') + ":80", std::string(255, 'a'), 80, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 40));
    auto d = parse_destination(c.target);
    if (c.host.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(destination_host_port(*d), std::pair(c.host, c.port));
  }
  auto v6 = parse_destination("[2001:db8::7]:21116");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(std::holds_alternative<Endpoint>(*v6));
}

TEST(ProxyConnectRequest, BytesExactly) {
  ProxyScheme plain;
  const std::string no_auth = http_connect_request(plain, "rshost", 21116);
  EXPECT_EQ(no_auth, "CONNECT rshost:21116 HTTP/1.1\r\nHost: rshost:21116\r\n\r\n");
  EXPECT_EQ(no_auth.size(), 53u);

  ProxyScheme with_auth;
  with_auth.set_basic_auth("Aladdin", "open sesame");
  EXPECT_EQ(http_connect_request(with_auth, "[2001:db8::7]", 21116),
            "CONNECT [2001:db8::7]:21116 HTTP/1.1\r\nHost: [2001:db8::7]:21116\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

// --- the CONNECT exchange against a scripted proxy ---------------------------------------------

// Accepts one connection, records the request head, answers with reply (in one write), then
// either closes or keeps the connection open until the client goes.
struct ScriptedProxy {
  explicit ScriptedProxy(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  tcp::acceptor acceptor;
  std::string request;
  int accepted = 0;
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

asio::awaitable<void> serve_script(std::shared_ptr<ScriptedProxy> sp, std::string reply, bool close_after) {
  auto [ec, sock] = co_await sp->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  ++sp->accepted;
  std::string buf;
  auto [rec, n] =
      co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (rec) co_return;
  sp->request = buf.substr(0, n);
  co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  if (close_after) co_return;
  char c;
  co_await sock.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<ProxyResult<Bytes>> connect_and_exchange(std::uint16_t port, ProxyScheme scheme, Destination dest) {
  tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  auto r = co_await http_connect(sock, std::move(scheme), std::move(dest));
  co_return r;
}

TEST(ProxyHttpConnect, RepliesAndTheirResults) {
  std::string long_headers = "HTTP/1.1 200 OK\r\n";
  while (long_headers.size() < 4097 - 3) long_headers += "X: y\r\n";
  long_headers.resize(4097 - 2);
  long_headers += "\r\n";  // 4,097 bytes of complete lines, no blank line
  std::string headers17 = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 17; ++i) headers17 += "H" + std::to_string(i) + ": v\r\n";
  headers17 += "\r\n";
  std::string headers16 = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 16; ++i) headers16 += "H" + std::to_string(i) + ": v\r\n";
  headers16 += "\r\n";

  struct Case {
    std::string name;
    std::string reply;
    bool close_after;
    std::string error;  // empty: success
    std::string leftover;
  };
  const std::vector<Case> cases = {
      {"200", "HTTP/1.1 200 Connection established\r\n\r\n", false, "", ""},
      {"200 with tunnel bytes", "HTTP/1.0 200 OK\r\nProxy-agent: t\r\n\r\n\x05hello", false, "", "\x05hello"},
      {"16 headers", headers16, false, "", ""},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", false,
       "The HTTP code is not equal 200: 407", ""},
      {"eof after status", "HTTP/1.1 200 OK\r\n", true, "The end of file is reached", ""},
      {"eof at once", "", true, "The end of file is reached", ""},
      {"4097 bytes of lines", long_headers, false, "The maximum response header length is exceeded: 4097", ""},
      {"4097 bytes without newline", std::string(4097, 'a'), false,
       "The maximum response header length is exceeded: 4097", ""},
      {"17 headers", headers17, false, "HTTP parse error: too many headers", ""},
      {"bad version", "HTTP/2.0 200 OK\r\n\r\n", false, "HTTP parse error: invalid HTTP version", ""},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", false, "HTTP parse error: invalid response status", ""},
      {"bad header name", "HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", false, "HTTP parse error: invalid header name", ""},
      {"bad header value", "HTTP/1.1 200 OK\r\nA: \x01\r\n\r\n", false, "HTTP parse error: invalid header value", ""},
      {"lone CR", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", false, "HTTP parse error: invalid new line", ""},
      {"only blank lines", "\r\n\r\n", false, "No HTTP code was found in the response", ""},
      {"not UTF-8", "HTTP/1.1 200 \xff\r\n\r\n", false, "IO Error: stream did not contain valid UTF-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto sp = std::make_shared<ScriptedProxy>(io);
    asio::co_spawn(io, serve_script(sp, c.reply, c.close_after), asio::detached);
    auto r = run_coro(io, connect_and_exchange(sp->port(), ProxyScheme{}, DomainPort{"rshost", 21116}));
    EXPECT_EQ(sp->request, "CONNECT rshost:21116 HTTP/1.1\r\nHost: rshost:21116\r\n\r\n");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.leftover);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// --- whole connects ----------------------------------------------------------------------------

// A destination that speaks first ("hello"), then echoes what it receives.
struct GreetingServer {
  explicit GreetingServer(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  tcp::acceptor acceptor;
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

asio::awaitable<void> serve_greeting(std::shared_ptr<GreetingServer> gs) {
  auto [ec, sock] = co_await gs->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await asio::async_write(sock, asio::buffer(std::string("hello")), asio::as_tuple(asio::use_awaitable));
  std::array<char, 256> buf;
  for (;;) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec || n == 0) co_return;
    co_await asio::async_write(sock, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
  }
}

// Connects through the proxy, sends "ping" and reads until "helloping" arrived, counting the
// bytes the proxy handed on first. Returns the text read, or the error text.
asio::awaitable<std::string> talk_through(Proxy proxy, std::string target) {
  auto r = co_await proxy.connect(target, std::nullopt);
  if (!r) co_return "error: " + r.error().message;
  auto& [ps, local] = *r;
  EXPECT_TRUE(local.address().is_loopback());
  std::string got(ps.leftover.begin(), ps.leftover.end());
  auto& sock = std::get<TcpSocket>(ps.stream);
  co_await asio::async_write(sock, asio::buffer(std::string("ping")), asio::use_awaitable);
  while (got.size() < 9) {
    std::array<char, 64> buf;
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    got.append(buf.data(), n);
  }
  co_return got;
}

TEST(ProxyConnect, TargetWithoutPortFailsBeforeTheProxyIsContacted) {
  for (const char* scheme : {"http", "https", "socks5"}) {
    SCOPED_TRACE(scheme);
    asio::io_context io;
    auto sp = std::make_shared<ScriptedProxy>(io);
    asio::co_spawn(io, serve_script(sp, "HTTP/1.1 200 OK\r\n\r\n", true), asio::detached);
    auto proxy = Proxy::from_url(std::string(scheme) + "://127.0.0.1:" + std::to_string(sp->port()), 2000);
    ASSERT_TRUE(proxy);
    auto text = run_coro(io, talk_through(*proxy, "rshost"));
    EXPECT_EQ(text, "error: Target parse error: Target address is invalid: invalid address format");
    EXPECT_EQ(sp->accepted, 0);
  }
}

TEST(ProxyConnect, StepsAreBoundedByTheTimeout) {
  // A proxy that accepts and never answers.
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<tcp::socket> held;
  std::function<void()> accept_more = [&] {
    silent.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (!ec) held.push_back(std::move(s)), accept_more();
    });
  };
  accept_more();
  for (const char* scheme : {"http", "socks5"}) {
    SCOPED_TRACE(scheme);
    auto proxy =
        Proxy::from_url(std::string(scheme) + "://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), 150);
    ASSERT_TRUE(proxy);
    auto start = std::chrono::steady_clock::now();
    auto text = run_coro(io, talk_through(*proxy, "rshost:21116"));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(text, "error: deadline has elapsed");
    EXPECT_LT(took, std::chrono::seconds(2));
  }
}

TEST(ProxyConnect, HttpProxyTunnelKeepsTheBytesAfterTheReply) {
  if (!qor_common::testing::program_exists(qor_common::testing::kTinyproxy)) GTEST_SKIP() << "tinyproxy missing";
  auto tp = qor_common::testing::start_tinyproxy();
  ASSERT_TRUE(tp);
  asio::io_context io;
  auto gs = std::make_shared<GreetingServer>(io);
  asio::co_spawn(io, serve_greeting(gs), asio::detached);
  auto proxy = Proxy::from_url("http://127.0.0.1:" + std::to_string(tp->port), 3000);
  ASSERT_TRUE(proxy);
  log::CaptureLog cap;
  EXPECT_EQ(run_coro(io, talk_through(*proxy, "127.0.0.1:" + std::to_string(gs->port()))), "helloping");
  EXPECT_TRUE(cap.contains("Connect to remote http proxy server: 127.0.0.1:" + std::to_string(tp->port)));
}

TEST(ProxyConnect, HttpProxyWithBasicAuthentication) {
  if (!qor_common::testing::program_exists(qor_common::testing::kTinyproxy)) GTEST_SKIP() << "tinyproxy missing";
  auto tp = qor_common::testing::start_tinyproxy("alice", "s3cret");
  ASSERT_TRUE(tp);
  const std::string base = "127.0.0.1:" + std::to_string(tp->port);
  for (auto [url, expect] : std::vector<std::pair<std::string, std::string>>{
           {"http://alice:s3cret@" + base, "helloping"},
           {"http://alice:wrong@" + base, "error: The HTTP code is not equal 200: 401"},
           {"http://" + base, "error: The HTTP code is not equal 200: 407"}}) {
    SCOPED_TRACE(url);
    asio::io_context io;
    auto gs = std::make_shared<GreetingServer>(io);
    asio::co_spawn(io, serve_greeting(gs), asio::detached);
    auto proxy = Proxy::from_url(url, 3000);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(run_coro(io, talk_through(*proxy, "127.0.0.1:" + std::to_string(gs->port()))), expect);
  }
}

// --- HTTPS proxies ----------------------------------------------------------------------------

using detail::TlsKind;

// Stands in for the TLS layer: an in-memory TLS-type cache and OpenSSL client contexts, recording
// every attempt as (implementation, accepts invalid certificates).
class RecordingTls {
 public:
  explicit RecordingTls(bool insecure_fallback_allowed) : saved_(detail::https_backend()) {
    auto& b = detail::https_backend();
    b.cached_type = [this](const std::string& url) -> std::optional<TlsKind> {
      auto it = types.find(url);
      if (it == types.end()) return std::nullopt;
      return it->second;
    };
    b.cached_accept_invalid = [this, insecure_fallback_allowed](const std::string& url) -> std::optional<bool> {
      if (!insecure_fallback_allowed) return false;
      auto it = flags.find(url);
      if (it == flags.end()) return std::nullopt;
      return it->second;
    };
    b.upsert = [this](const std::string& url, TlsKind kind, bool accept) {
      types[url] = kind;
      flags[url] = accept;
    };
    b.context = [this](TlsKind kind, bool accept) -> Result<std::shared_ptr<asio::ssl::context>> {
      attempts.emplace_back(kind, accept);
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      if (!accept) ctx->set_default_verify_paths();
      return ctx;
    };
  }
  ~RecordingTls() { detail::https_backend() = saved_; }
  std::vector<std::pair<TlsKind, bool>> attempts;
  std::map<std::string, TlsKind> types;
  std::map<std::string, bool> flags;

 private:
  detail::HttpsBackend saved_;
};

asio::awaitable<std::string> talk_through_tls(Proxy proxy, std::string target) {
  auto r = co_await proxy.connect(target, std::nullopt);
  if (!r) co_return "error: " + r.error().message;
  auto& ps = r->first;
  std::string got(ps.leftover.begin(), ps.leftover.end());
  auto& tls = std::get<TlsStream>(ps.stream);
  co_await asio::async_write(tls, asio::buffer(std::string("ping")), asio::use_awaitable);
  while (got.size() < 9) {
    std::array<char, 64> buf;
    auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    got.append(buf.data(), n);
  }
  co_return got;
}

class HttpsProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program :
         {qor_common::testing::kTinyproxy, qor_common::testing::kStunnel, qor_common::testing::kOpenssl})
      if (!qor_common::testing::program_exists(program)) GTEST_SKIP() << program << " missing";
    tinyproxy = qor_common::testing::start_tinyproxy();
    ASSERT_TRUE(tinyproxy);
    stunnel = qor_common::testing::start_stunnel(tinyproxy->port);
    ASSERT_TRUE(stunnel);
    url = "https://127.0.0.1:" + std::to_string(stunnel->port);
    // The readiness probe is one plain connect that stunnel accepts and logs in its own time.
    probe_accepts = accepts_after(1);
  }
  // One connect through the HTTPS proxy to a fresh greeting server; "helloping" on success.
  std::string connect_once() {
    asio::io_context io;
    auto gs = std::make_shared<GreetingServer>(io);
    asio::co_spawn(io, serve_greeting(gs), asio::detached);
    auto proxy = Proxy::from_url(url, 3000);
    EXPECT_TRUE(proxy);
    return run_coro(io, talk_through_tls(*proxy, "127.0.0.1:" + std::to_string(gs->port())));
  }
  // Waits (up to 3 s) until at least `at_least` accepts are logged and returns the count. An
  // attempt through the proxy starts a TLS handshake, which stunnel answers only after it logged the
  // accept: once the attempts returned, any extra connection is in the log already.
  int accepts_after(int at_least) {
    int now = qor_common::testing::stunnel_accepts(*stunnel);
    for (int i = 0; i < 300 && now < at_least; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      now = qor_common::testing::stunnel_accepts(*stunnel);
    }
    return now;
  }
  // TCP connections the proxy accepted since SetUp, expecting `expected` of them.
  int new_accepts(int expected) { return accepts_after(probe_accepts + expected) - probe_accepts; }
  std::optional<qor_common::testing::RunningProxy> tinyproxy, stunnel;
  std::string url;
  int probe_accepts = 0;
};

TEST_F(HttpsProxy, SelfSignedWithInsecureFallbackAllowedIsRememberedAsBuiltinAccepting) {
  RecordingTls tls(true);
  log::CaptureLog cap;
  EXPECT_EQ(connect_once(), "helloping");
  using A = std::vector<std::pair<TlsKind, bool>>;
  EXPECT_EQ(tls.attempts, (A{{TlsKind::builtin_tls, false}, {TlsKind::builtin_tls, true}}));
  EXPECT_EQ(tls.types[url], TlsKind::builtin_tls);
  EXPECT_EQ(tls.flags[url], true);
  EXPECT_TRUE(cap.contains("trying again accepting invalid certificates"));
  EXPECT_EQ(new_accepts(2), 2);

  tls.attempts.clear();
  EXPECT_EQ(connect_once(), "helloping");
  EXPECT_EQ(tls.attempts, (A{{TlsKind::builtin_tls, true}}));
  EXPECT_EQ(new_accepts(3), 3);
}

TEST_F(HttpsProxy, SelfSignedWithoutInsecureFallbackTriesBothCheckingAndReturnsThePlatformError) {
  RecordingTls tls(false);
  log::CaptureLog cap;
  const std::string result = connect_once();
  EXPECT_TRUE(result.starts_with("error: The native tls error: ")) << result;
  using A = std::vector<std::pair<TlsKind, bool>>;
  EXPECT_EQ(tls.attempts, (A{{TlsKind::builtin_tls, false}, {TlsKind::platform_tls, false}}));
  EXPECT_TRUE(tls.types.empty());
  EXPECT_TRUE(cap.contains("falling back to the platform TLS"));
  EXPECT_EQ(new_accepts(2), 2);
}

TEST_F(HttpsProxy, RememberedChoicesMakeOneAttemptOrNone) {
  using A = std::vector<std::pair<TlsKind, bool>>;
  {
    RecordingTls tls(true);
    tls.types[url] = TlsKind::platform_tls;
    tls.flags[url] = true;
    EXPECT_EQ(connect_once(), "helloping");
    EXPECT_EQ(tls.attempts, (A{{TlsKind::platform_tls, true}}));
  }
  {
    RecordingTls tls(true);
    tls.types[url] = TlsKind::builtin_tls;
    tls.flags[url] = false;
    log::CaptureLog cap;
    const std::string result = connect_once();
    EXPECT_TRUE(result.starts_with("error: ")) << result;
    EXPECT_EQ(tls.attempts, (A{{TlsKind::builtin_tls, false}}));
    EXPECT_TRUE(cap.contains("Failed to connect to the HTTPS proxy server"));
  }
  {
    RecordingTls tls(true);
    tls.types[url] = TlsKind::plain;
    EXPECT_EQ(connect_once(), "error: Unreachable, TlsType::plain in HTTPS proxy");
    EXPECT_TRUE(tls.attempts.empty());
  }
}

}  // namespace
}  // namespace qor_common::proxy
