#include "qors_http/http_client.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <string>

#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/testing/asio_run.hpp"
#include "qor_common/testing/config2_env.hpp"
#include "qor_common/testing/proxy_servers.hpp"
#include "qor_common/tls.hpp"
#include "qor_common/timeout.hpp"
#include "support/http_test_server.hpp"
#include "support/http_tls_env.hpp"

namespace {

namespace asio = boost::asio;
namespace hc = libvexaloom::qors_http::http_client;
using hc::TlsType;
using Phase = hc::RequestError::Code;
using namespace std::chrono_literals;
using vexaloom::testing::HttpTlsEnv;
using vexaloom::testing::TestHttpServer;

hc::Request get(std::string url) {
  hc::Request r;
  r.url = std::move(url);
  return r;
}

// Which profile and flag reach which server: the platform store and the built-in list of the test
// each trust one CA; nothing trusts the self-signed server; the flag is honoured only by the two
// TLS profiles.
TEST_F(HttpTlsEnv, ProfilesTrustWhatTheirDefinitionTrusts) {
  struct Case {
    TlsType type;
    bool accept_invalid;
    bool platform_ok, builtin_ok, self_signed_ok;
  };
  const Case cases[] = {
      {TlsType::platform_tls, false, true, false, false}, {TlsType::builtin_tls, false, false, true, false},
      {TlsType::platform_tls, true, true, true, true},    {TlsType::builtin_tls, true, true, true, true},
      {TlsType::plain, false, false, false, false},       {TlsType::plain, true, false, false, false},
  };
  for (const auto& c : cases) {
    const auto client = hc::build_blocking_client(c.type, c.accept_invalid);
    EXPECT_EQ(client.accepts_invalid_certs(), c.accept_invalid && c.type != TlsType::plain);
    const std::pair<const TestHttpServer*, bool> expect[] = {{&platform_server(), c.platform_ok},
                                                             {&builtin_server(), c.builtin_ok},
                                                             {&self_signed_server(), c.self_signed_ok}};
    for (const auto& [server, ok] : expect) {
      auto r = client.send(get(server->url("/status/204")));
      SCOPED_TRACE(std::string(qor_common::tls::tls_type_name(c.type)) + " accept " + std::to_string(c.accept_invalid) +
                   " " + server->url());
      ASSERT_EQ(r.has_value(), ok) << (r ? "" : r.error().message);
      if (ok) {
        EXPECT_EQ(r->status, 204);
      } else {
        EXPECT_EQ(r.error().code, Phase::send) << r.error().message;
      }
    }
  }
}

TEST_F(HttpTlsEnv, BodiesRedirectsAndProtocols) {
  const auto client = hc::build_blocking_client(TlsType::platform_tls, false);
  const auto& s = platform_server();
  const std::string expanded = [] {
    std::string t;
    for (int i = 0; i < 1000; ++i) t += "compressed body ";
    return t;
  }();
  for (const char* path : {"/gzip", "/zstd"}) {
    auto r = client.send(get(s.url(path)));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->status, 200) << path << ": " << r->body;
    EXPECT_EQ(r->body, expanded) << path;
  }
  auto ten = client.send(get(s.url("/redirect/10")));
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->body, "arrived");
  struct Bad {
    hc::Client client;
    std::string url;
    Phase phase;
    std::string text;
  };
  const Bad bad[] = {
      {client, s.url("/redirect/11"), Phase::receive, "redirects"},
      {client, s.url("/bad-gzip"), Phase::receive, ""},
      {client, s.url("/to/ftp://127.0.0.1/x"), Phase::receive, ""},
      {client, "ftp://127.0.0.1:1/file", Phase::build, ""},
      {client, "file:///etc/passwd", Phase::build, ""},
      {client.strict(), plain_server().url("/"), Phase::build, ""},
      {client.strict(), s.url("/to/" + plain_server().url("/")), Phase::receive, ""},
      {client.with_max_body(1000), s.url("/big/100000"), Phase::receive, "reply body exceeds 1000 bytes"},
      {client.with_max_body(1000), s.url("/gzip"), Phase::receive, "reply body exceeds 1000 bytes"},
  };
  for (const auto& b : bad) {
    auto r = b.client.send(get(b.url));
    ASSERT_FALSE(r) << b.url;
    EXPECT_EQ(r.error().code, b.phase) << b.url << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(b.text), std::string::npos) << r.error().message;
  }
  // The strict client still goes where https leads.
  auto strict = client.strict().send(get(s.url("/redirect/2")));
  ASSERT_TRUE(strict) << strict.error().message;
}

TEST_F(HttpTlsEnv, HundredMegabyteBodyIsRefusedWithBoundedMemory) {
  const auto client = hc::build_blocking_client(TlsType::platform_tls, false);
  auto r = client.send(get(platform_server().url("/big/104857600")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Phase::receive);
  EXPECT_NE(r.error().message.find("reply body exceeds"), std::string::npos) << r.error().message;
}

// Send phase: nothing of the reply head arrived. After the head: receive phase.
TEST_F(HttpTlsEnv, FailuresAreClassifiedByWhetherTheReplyHeadArrived) {
  const auto client = hc::build_blocking_client(TlsType::platform_tls, false);
  const auto closed = "https://127.0.0.1:" + std::to_string(qor_common::testing::free_port()) + "/";
  hc::Request stalled = get(platform_server().url("/stall"));
  stalled.timeout = 300ms;
  struct Case {
    hc::Request request;
    Phase phase;
  };
  const Case cases[] = {
      {get(closed), Phase::send},
      {stalled, Phase::send},
      {get(builtin_server().url("/")), Phase::send},  // certificate refused
      {get("https://name.invalid/"), Phase::send},
      {get(platform_server().url("/bad-gzip")), Phase::receive},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto r = client.send(c.request);
    ASSERT_FALSE(r) << c.request.url;
    EXPECT_EQ(r.error().code, c.phase) << r.error().message;
    EXPECT_EQ(r.error().while_sending(), c.phase == Phase::send);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
}

TEST_F(HttpTlsEnv, ErrorTextsNameTheUrlWithoutSecrets) {
  const auto client = hc::build_blocking_client(TlsType::platform_tls, false);
  const auto port = std::to_string(qor_common::testing::free_port());
  auto r = client.send(get("https://user:secret@127.0.0.1:" + port + "/a/b?token=secret#frag"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("https://127.0.0.1:" + port + "/a/b"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("secret"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("frag"), std::string::npos) << r.error().message;
}

TEST(HttpUrlForLog, DropsUserInfoQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@host:8/path?q=1#f", "https://host:8/path"},
      {"http://host/api/heartbeat", "http://host/api/heartbeat"},
      {"https://host/?", "https://host/"},
      {"not a url?x=1", "not a url"},
      {"https://u:p@ho st/x?y", "https://ho st/x"},
      // Several addresses in one text: none keeps its user information.
      {"http://a:x@h1,http://b:y@h2", "http://h1,http://h2"},
      {"http://h1/p,socks5://b:y@h2/q,https://c@d@h3", "http://h1/p,socks5://h2/q,https://h3"},
      {"not a url http://a:x@h1 http://b:y@h2?s", "not a url http://h1 http://h2"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hc::url_for_log(in), out) << in;
}

asio::awaitable<std::pair<hc::RequestResult, int>> stalled_with_ticks(hc::Client client, hc::Request request) {
  // A timer keeps ticking while the transfer runs: the loop is never blocked.
  auto ex = co_await asio::this_coro::executor;
  auto ticks = std::make_shared<int>(0);
  auto timer = std::make_shared<asio::steady_timer>(ex);
  std::function<void()> arm = [timer, ticks, &arm] {
    timer->expires_after(20ms);
    timer->async_wait([ticks, &arm](boost::system::error_code ec) {
      if (ec) return;
      ++*ticks;
      arm();
    });
  };
  arm();
  auto op = hc::send_async(std::move(client), std::move(request));
  auto bounded = qor_common::timeout::with_timeout(400, std::move(op));
  auto result = co_await std::move(bounded);
  timer->cancel();
  const int seen = *ticks;
  hc::RequestResult out = hc::RequestError::cancelled("deadline");
  if (result) out = std::move(*result);
  co_return std::pair<hc::RequestResult, int>(std::move(out), seen);
}

TEST_F(HttpTlsEnv, AsyncSendRunsOffTheLoopAndCancelsOnDrop) {
  asio::io_context io;
  const auto client = hc::create_http_client_async(TlsType::platform_tls, false);
  auto ok = qor_common::testing::run_coro(io, hc::send_async(client, get(platform_server().url("/status/201"))));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 201);

  const auto started = std::chrono::steady_clock::now();
  auto [result, ticks] =
      qor_common::testing::run_coro(io, stalled_with_ticks(client, get(platform_server().url("/stall"))));
  EXPECT_FALSE(result);
  EXPECT_GE(ticks, 5);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Proxies: only the configured one, never one from the environment.
class HttpProxyEnv : public HttpTlsEnv {
 protected:
  void SetUp() override {
    HttpTlsEnv::SetUp();
    if (!qor_common::testing::program_exists(qor_common::testing::kTinyproxy)) GTEST_SKIP() << "tinyproxy missing";
  }
  static void use_proxy(std::string url, std::string user = {}, std::string password = {}) {
    qor_common::config::Config::set_socks(
        qor_common::config::Socks5Server{std::move(url), std::move(user), std::move(password)});
  }
  // The reply of the plain test server's echo: whether the request passed through tinyproxy.
  static bool via_proxy(const hc::Response& r) { return r.body.find("tinyproxy") != std::string::npos; }
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(HttpProxyEnv, ConfiguredProxyWithAndWithoutCredentials) {
  auto open = qor_common::testing::start_tinyproxy();
  auto guarded = qor_common::testing::start_tinyproxy("alice", "secret1");
  ASSERT_TRUE(open && guarded);
  const auto plain = "http://127.0.0.1:" + std::to_string(open->port);
  const auto with_auth = "http://127.0.0.1:" + std::to_string(guarded->port);
  struct Case {
    std::string proxy, user, password;
    long status;
    bool credentials;
  };
  const Case cases[] = {
      {plain, "", "", 200, false},
      {with_auth, "alice", "secret1", 200, true},
      {with_auth, "alice", "", 407, false},  // an empty password sends nothing
      {"http://alice:secret%31@127.0.0.1:" + std::to_string(guarded->port), "", "", 200, true},  // from the URL
      {with_auth, "alice", "wrong", 401, true},  // tinyproxy refuses wrong credentials with 401
  };
  for (const auto& c : cases) {
    use_proxy(c.proxy, c.user, c.password);
    const auto client = hc::build_blocking_client(TlsType::builtin_tls, false);
    EXPECT_EQ(client.has_proxy_credentials(), c.credentials) << c.proxy;
    auto r = client.send(get(plain_server().url("/echo")));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.proxy << " " << c.user;
    if (c.status == 200) {
      EXPECT_TRUE(via_proxy(*r)) << r->body;
    }
  }
  // An https target goes through the proxy's tunnel with the profile's checks intact.
  use_proxy(plain);
  auto tunnelled =
      hc::build_blocking_client(TlsType::platform_tls, false).send(get(platform_server().url("/status/202")));
  ASSERT_TRUE(tunnelled) << tunnelled.error().message;
  EXPECT_EQ(tunnelled->status, 202);
  auto refused = hc::build_blocking_client(TlsType::platform_tls, false).send(get(self_signed_server().url("/")));
  EXPECT_FALSE(refused);
}

// An HTTPS proxy (stunnel in front of tinyproxy): its own TLS is checked by the client's profile.
TEST_F(HttpProxyEnv, HttpsProxyWithAndWithoutCredentials) {
  if (!qor_common::testing::program_exists(qor_common::testing::kStunnel)) GTEST_SKIP() << "stunnel missing";
  auto tiny = qor_common::testing::start_tinyproxy("alice", "secret1");
  ASSERT_TRUE(tiny);
  auto tunnel = qor_common::testing::start_stunnel(tiny->port);
  ASSERT_TRUE(tunnel);
  const auto proxy_cert = (tunnel->dir->path() / "cert.pem").string();
  const auto test_roots = platform_roots().string();
  auto profiles = [](std::vector<std::string> roots) {
    return [roots](TlsType, bool accept) -> qor_common::Result<qor_common::tls::SslContextPtr> {
      qor_common::tls::SslContextPtr ctx(SSL_CTX_new(TLS_client_method()));
      SSL_CTX_set_verify(ctx.get(), accept ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
      for (const auto& r : roots) SSL_CTX_load_verify_locations(ctx.get(), r.c_str(), nullptr);
      return ctx;
    };
  };
  hc::set_tls_profiles(profiles({proxy_cert, test_roots}));
  const auto proxy = "https://localhost:" + std::to_string(tunnel->port);
  struct Case {
    std::string user, password;
    long status;
  };
  const Case cases[] = {{"alice", "secret1", 200}, {"alice", "", 407}};
  for (const auto& c : cases) {
    use_proxy(proxy, c.user, c.password);
    auto r = hc::build_blocking_client(TlsType::platform_tls, false).send(get(plain_server().url("/echo")));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.user << ":" << c.password;
    if (c.status == 200) {
      EXPECT_TRUE(via_proxy(*r));
    }
  }
  // The proxy's certificate is not trusted: the request fails before any reply.
  use_proxy(proxy, "alice", "secret1");
  hc::set_tls_profiles(profiles({test_roots}));
  auto refused = hc::build_blocking_client(TlsType::platform_tls, false).send(get(plain_server().url("/echo")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Phase::send) << refused.error().message;
}

TEST_F(HttpProxyEnv, BadProxyAndEnvironmentProxies) {
  const auto dead = "http://127.0.0.1:" + std::to_string(qor_common::testing::free_port());
  ScopedEnv a("http_proxy", dead), b("https_proxy", dead), c("HTTPS_PROXY", dead), d("ALL_PROXY", dead),
      e("all_proxy", dead);
  {
    // No proxy configured: the environment's proxies are not used.
    auto r = hc::create_http_client_async(TlsType::builtin_tls, false).send(get(plain_server().url("/echo")));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(via_proxy(*r));
  }
  {
    // A configured proxy is used even when the environment exempts every host.
    ScopedEnv f("no_proxy", "*"), g("NO_PROXY", "*");
    auto open = qor_common::testing::start_tinyproxy();
    ASSERT_TRUE(open);
    use_proxy("http://127.0.0.1:" + std::to_string(open->port));
    auto r = hc::build_blocking_client(TlsType::builtin_tls, false).send(get(plain_server().url("/echo")));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(via_proxy(*r));
  }
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  unsetenv("all_proxy");
  // An unparseable proxy: the info line, then the default client without the configured proxy.
  use_proxy("http://[::1");
  qor_common::log::CaptureLog cap;
  const auto client = hc::build_blocking_client(TlsType::platform_tls, false);
  EXPECT_TRUE(client.is_default());
  bool logged = false;
  for (const auto& rec : cap.records())
    logged = logged || (rec.level == qor_common::log::Level::info && rec.target == hc::kLogTarget &&
                        rec.message.starts_with("Failed to configure proxy: "));
  EXPECT_TRUE(logged) << cap.all_text();
  auto r = client.send(get(plain_server().url("/echo")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(via_proxy(*r));
}

}  // namespace
