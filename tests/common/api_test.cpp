#include "common/api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/tcp_proxy.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/json.hpp"
#include "qor_common/log.hpp"
#include "qor_common/testing/asio_run.hpp"
#include "qor_common/config/detail/seams.hpp"
#include "qor_common/testing/proxy_servers.hpp"
#include "support/fake_rendezvous.hpp"
#include "support/http_tls_env.hpp"
#include "ui_interface/ui_interface.hpp"

namespace {

namespace common = libvexaloom::common;
namespace config = qor_common::config;
using qor_common::log::CaptureLog;
using qor_common::log::Level;
using vexaloom::testing::FakeRendezvous;
using vexaloom::testing::have_fake_rendezvous;
using vexaloom::testing::HttpTlsEnv;

void use_builtin(config::OptionMap builtin) {
  config::OptionLayers layers;
  layers.builtin_settings = std::move(builtin);
  config::detail::replace_option_layers_for_test(std::move(layers));
}

std::vector<std::string> warnings(const CaptureLog& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records())
    if (r.target == common::kApiLogTarget && r.level == Level::warn) out.push_back(r.message);
  return out;
}

// ---- the base URL, the eligibility test and the log form of URLs

class ApiAddress : public qor_common::testing::Config2Env {
 protected:
  void TearDown() override { libvexaloom::ui_interface::reset_options_cache_for_testing(); }
};

TEST_F(ApiAddress, BaseUrlFromTheOptions) {
  struct Case {
    const char* api_server;
    const char* rendezvous;
    const char* allow_https_21114;
    const char* expected;
  };
  const Case cases[] = {
      {"", "h.example:21116", "", "http://h.example:21114"},
      {"", "h.example", "", "http://h.example:21114"},
      {"https://h.example:21114/", "", "", "https://h.example"},
      {"https://h.example:21114/", "", "Y", "https://h.example:21114"},
      {"http://h.example:21114/", "", "", "http://h.example:21114"},
      {"http://h.example//", "", "", "http://h.example/"},
      {"https://a:21114b:21114", "", "", "https://ab"},
      {"", "[2001:db8::1]:21116", "", "http://[2001:db8::1]:21114"},
      {"", "2001:db8::1", "", "http://[2001:db8::1]:21114"},
      {"", "", "", "https://admin.vexaloom.net"},
      {"", "h.example:21116", "Y", "http://h.example:21114"},
  };
  for (const auto& c : cases) {
    use_builtin({{"allow-https-21114", c.allow_https_21114}});
    EXPECT_EQ(common::get_api_server(c.api_server, c.rendezvous), c.expected) << c.api_server << " " << c.rendezvous;
  }
  use_builtin({{"register-device", "N"}});
  EXPECT_EQ(common::get_api_server("https://api.example", "h.example"), "");
}

TEST_F(ApiAddress, EligibleOnlyForTheSelfHostedApiHost) {
  struct Case {
    const char* url;
    const char* base;
    bool eligible;
  };
  const Case cases[] = {
      {"http://API.Example:9/x?y", "https://api.example:21114", true},
      {"http://other.example/x", "https://api.example", false},
      {"https://api.vexaloom.net/x", "https://api.vexaloom.net", false},
      {"not a url", "https://api.example", false},
      {"http://api.example/x", "", false},
      {"http://[::1]:1/x", "http://[::1]:21114", true},
  };
  for (const auto& c : cases) EXPECT_EQ(common::is_tcp_proxy_eligible_with(c.url, c.base), c.eligible) << c.url;
}

TEST_F(ApiAddress, OptionsAreReadThroughTheCacheOfTheirFirstUse) {
  config::Config::set_option("api-server", "http://api.example:1");
  libvexaloom::ui_interface::reset_options_cache_for_testing();
  EXPECT_TRUE(common::is_tcp_proxy_eligible("http://api.example/x"));
  config::Config::set_option("api-server", "http://other.example:1");
  EXPECT_TRUE(common::is_tcp_proxy_eligible("http://api.example/x"));
  EXPECT_EQ(common::api_server_from_options(), "http://api.example:1");
}

TEST(ApiUrlForLog, KeepsSchemeHostPortAndPathOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@h.example:8443/api/x?token=1#frag", "https://h.example:8443/api/x"},
      {"http://[::1]:21114/api/heartbeat?id=7", "http://[::1]:21114/api/heartbeat"},
      {"http://h.example", "http://h.example"},
      {"not a url", "<invalid-url>"},
      {"mailto:someone@h.example", "<invalid-url>"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(common::url_for_log(url), shown) << url;
}

TEST(ApiOutcomeDebug, PinnedRendering) {
  EXPECT_EQ(common::outcome_debug(common::HttpOutcome{503, "down"}), "Ok(503)");
  EXPECT_EQ(common::outcome_debug(qor_common::fail("a \"b\" \\ c\nd\te\x01")),
            "Err(\"a \\\"b\\\" \\\\ c\\nd\\te\\u{1}\")");
}

// ---- the routing of posts against a fake HTTP server and a fake rendezvous server

class ApiRouting : public HttpTlsEnv {
 protected:
  void SetUp() override {
    HttpTlsEnv::SetUp();
    base_ = "http://127.0.0.1:" + std::to_string(plain_server().port());
    config::Config::set_option("api-server", base_);
    // Nothing listens here unless a test starts a fake rendezvous server.
    config::Config::set_option("custom-rendezvous-server",
                               "127.0.0.1:" + std::to_string(qor_common::testing::free_port()));
    libvexaloom::ui_interface::reset_options_cache_for_testing();
    common::reset_api_throttles();
    common::set_tcp_proxy_time_limit(std::chrono::seconds(20));
    plain_server().set_reply(200, "{}");
    before_ = plain_server().requests().size();
  }
  void TearDown() override {
    common::set_tcp_proxy_time_limit({});
    libvexaloom::ui_interface::reset_options_cache_for_testing();
    HttpTlsEnv::TearDown();
  }
  static void use_rendezvous(const FakeRendezvous& server) {
    config::Config::set_option("custom-rendezvous-server", server.address());
    config::Config::set_option("key", server.key());
  }
  qor_common::Result<std::string> post(const std::string& url, const std::string& body = R"({"a":1})") {
    boost::asio::io_context io;
    return qor_common::testing::run_coro(io, common::post_request(url, body, ""));
  }
  std::size_t http_posts() const { return plain_server().requests().size() - before_; }

  std::string base_;
  std::size_t before_ = 0;
};

TEST_F(ApiRouting, HttpAnswersBelow500AreReturnedWithoutFallback) {
  for (const int status : {200, 404}) {
    plain_server().set_reply(status, "answer " + std::to_string(status));
    CaptureLog cap;
    auto r = post(base_ + "/api/x");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "answer " + std::to_string(status));
    EXPECT_TRUE(warnings(cap).empty());
  }
  EXPECT_EQ(http_posts(), 2u);
  EXPECT_EQ(plain_server().requests().back().body, R"({"a":1})");
}

TEST_F(ApiRouting, RawTcpSendsThroughTheRendezvousServerOnly) {
  if (!have_fake_rendezvous()) GTEST_SKIP() << "python3 with nacl is missing";
  use_builtin({{"use-raw-tcp-for-api", "Y"}});
  FakeRendezvous server("proxy");
  use_rendezvous(server);
  CaptureLog cap;
  auto r = post(base_ + "/api/x?token=secret#frag", R"({"b":2})");
  ASSERT_TRUE(r) << r.error().message;
  auto seen = qor_common::json::parse(*r);
  ASSERT_TRUE(seen) << *r;
  EXPECT_EQ(*seen->find("method")->as_string(), "POST");
  EXPECT_EQ(*seen->find("path")->as_string(), "/api/x?token=secret");
  EXPECT_EQ(*seen->find("body")->as_string(), R"({"b":2})");
  EXPECT_EQ(qor_common::json::write(*seen->find("headers")), R"([["Content-Type","application/json"]])");
  EXPECT_EQ(http_posts(), 0u);
  EXPECT_TRUE(cap.contains("Sending POST /api/x via TCP proxy to " + server.address()));
  EXPECT_EQ(cap.all_text().find("secret"), std::string::npos);
}

TEST_F(ApiRouting, RawTcpFailureIsReturnedAsItIs) {
  if (!have_fake_rendezvous()) GTEST_SKIP() << "python3 with nacl is missing";
  use_builtin({{"use-raw-tcp-for-api", "Y"}});
  FakeRendezvous server("proxy_error");
  use_rendezvous(server);
  CaptureLog cap;
  auto r = post(base_ + "/api/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "TCP proxy error: upstream refused");
  EXPECT_EQ(http_posts(), 0u);
  EXPECT_TRUE(warnings(cap).empty());
}

TEST_F(ApiRouting, ServerErrorFallsBackToTheRendezvousServer) {
  if (!have_fake_rendezvous()) GTEST_SKIP() << "python3 with nacl is missing";
  plain_server().set_reply(503, "down");
  FakeRendezvous server("proxy");
  use_rendezvous(server);
  CaptureLog cap;
  auto r = post(base_ + "/api/x?q=1");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(r->find("\"path\": \"/api/x?q=1\""), std::string::npos) << *r;
  EXPECT_EQ(http_posts(), 1u);
  EXPECT_EQ(warnings(cap),
            std::vector<std::string>{"HTTP POST to " + base_ +
                                     "/api/x failed or 5xx (result: Ok(503)), trying TCP proxy fallback"});
}

TEST_F(ApiRouting, FailedFallbackReturnsTheServerErrorBodyWithTwoWarnings) {
  if (!have_fake_rendezvous()) GTEST_SKIP() << "python3 with nacl is missing";
  plain_server().set_reply(503, "down");
  FakeRendezvous server("proxy_close");
  use_rendezvous(server);
  CaptureLog cap;
  auto r = post(base_ + "/api/x");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "down");
  const auto w = warnings(cap);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1], "TCP proxy fallback also failed: TCP proxy connection closed without response");
}

TEST_F(ApiRouting, HttpErrorFallsBackAndIsReturnedWhenTheFallbackFails) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(qor_common::testing::free_port());
  config::Config::set_option("api-server", "http://user:pw@127.0.0.1:1");
  libvexaloom::ui_interface::reset_options_cache_for_testing();
  CaptureLog cap;
  auto r = post(refused + "/api/x?token=secret");
  ASSERT_FALSE(r);
  const auto w = warnings(cap);
  ASSERT_EQ(w.size(), 2u) << cap.all_text();
  EXPECT_TRUE(w[0].starts_with("HTTP POST to " + refused + "/api/x failed or 5xx (result: Err(\"")) << w[0];
  EXPECT_TRUE(w[1].starts_with("TCP proxy fallback also failed: ")) << w[1];
  EXPECT_EQ(cap.all_text().find("secret"), std::string::npos);
  EXPECT_EQ(cap.all_text().find("pw@"), std::string::npos);
}

TEST_F(ApiRouting, NoFallbackWhenWebSocketIsAllowedOrTheHostDiffers) {
  plain_server().set_reply(503, "down");
  use_builtin({{"use-raw-tcp-for-api", "Y"}});
  config::Config::set_option("allow-websocket", "Y");
  CaptureLog cap;
  auto r = post(base_ + "/api/x");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "down");
  config::Config::set_option("allow-websocket", "");
  use_builtin({});
  r = post("http://localhost:" + std::to_string(plain_server().port()) + "/api/x");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "down");
  EXPECT_EQ(http_posts(), 2u);
  EXPECT_TRUE(warnings(cap).empty()) << cap.all_text();
}

std::chrono::steady_clock::time_point g_now{};
std::chrono::steady_clock::time_point fake_now() { return g_now; }

TEST_F(ApiRouting, HeartbeatWarningsAreThrottled) {
  common::reset_api_throttles(&fake_now);
  plain_server().set_reply(503, "down");
  CaptureLog cap;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(post(base_ + "/api/heartbeat"));
  EXPECT_EQ(warnings(cap).size(), 2u);
  g_now += std::chrono::seconds(601);
  EXPECT_TRUE(post(base_ + "/api/heartbeat"));
  auto w = warnings(cap);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_TRUE(w[2].ends_with("trying TCP proxy fallback (x3)")) << w[2];
  EXPECT_TRUE(w[3].starts_with("TCP proxy fallback also failed: ")) << w[3];
  EXPECT_TRUE(w[3].ends_with(" (x3)")) << w[3];
  cap.clear();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(post(base_ + "/api/other"));
  EXPECT_EQ(warnings(cap).size(), 4u);
}

}  // namespace
