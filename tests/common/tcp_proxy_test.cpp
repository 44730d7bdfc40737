/*
 * Checks HTTP requests sent through a rendezvous server's TCP proxy, from building the header list
 * to turning the answer into text. The first two tests call those helpers directly. The TcpProxy
 * fixture sends whole requests to a FakeRendezvous whose scenario name selects its behaviour;
 * use() must store that server's address and key in the configuration before request() runs. Tests
 * that need the fake server skip themselves when its Python prerequisites are absent.
 */
#include "common/tcp_proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "qor_common/config/config.hpp"
#include "qor_common/json.hpp"
#include "qor_common/log.hpp"
#include "qor_common/testing/asio_run.hpp"
#include "qor_common/testing/config2_env.hpp"
#include "qor_common/testing/proxy_servers.hpp"
#include "support/fake_rendezvous.hpp"

namespace {

namespace common = libvexaloom::common;
namespace config = qor_common::config;
namespace rv = qor_common::rendezvous;
using vexaloom::testing::FakeRendezvous;
using vexaloom::testing::have_fake_rendezvous;

// Keeps order and duplicates, so a comparison also fixes the position of each header.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<rv::HeaderEntry>& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : list) out.emplace_back(e.name, e.value);
  return out;
}

// The line is split at its first ": ", which leaves "b: c" whole as a value, and a line without
// that separator adds nothing. The default content type comes first unless the line names one
// itself, in whatever letter case.
TEST(TcpProxyHeaders, OneLineAndTheDefaultContentType) {
  using P = std::vector<std::pair<std::string, std::string>>;
  const std::pair<const char*, P> cases[] = {
      {"", {{"Content-Type", "application/json"}}},
      {"CONTENT-TYPE: text/plain", {{"CONTENT-TYPE", "text/plain"}}},
      {"X-A: b: c", {{"Content-Type", "application/json"}, {"X-A", "b: c"}}},
      {"X-A: ", {{"Content-Type", "application/json"}, {"X-A", ""}}},
      {"no separator", {{"Content-Type", "application/json"}}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(pairs(common::build_proxy_header_list(line)), expected) << line;
}

TEST(TcpProxyAnswer, ErrorTextWinsAndTheStatusIsNotExamined) {
  rv::TcpProxyResponse r;
  r.status = 500;
  // 0xff can't occur in UTF-8, so it must come out as U+FFFD, the bytes EF BF BD.
  r.body = {'p', 'a', 'g', 'e', 0xff};
  auto body = common::proxy_response_body(r);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "page\xEF\xBF\xBD");
  // The body is still set here; a non-empty error has to take precedence over it.
  r.error = "no upstream";
  body = common::proxy_response_body(r);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "TCP proxy error: no upstream");
}

class TcpProxy : public qor_common::testing::Config2Env {
 protected:
  void SetUp() override {
    Config2Env::SetUp();
    common::set_tcp_proxy_time_limit(std::chrono::seconds(20));
  }
  // The limit is held outside the fixture, so a short one set by a test would otherwise reach
  // later tests in the same process.
  void TearDown() override { common::set_tcp_proxy_time_limit({}); }
  static void use(const FakeRendezvous& server) {
    config::Config::set_option("custom-rendezvous-server", server.address());
    config::Config::set_option("key", server.key());
  }
  // Runs the coroutine to its end on an io_context of its own. The method is passed in lower case
  // on purpose: the server must see "POST".
  static qor_common::Result<rv::TcpProxyResponse> request(const std::string& url) {
    boost::asio::io_context io;
    return qor_common::testing::run_coro(
        io, common::tcp_proxy_request(common::build_proxy_header_list("X-Id: 7"), "post", url, {'{', '}'}));
  }
};

TEST_F(TcpProxy, OneRequestOverTheSecuredConnection) {
  if (!have_fake_rendezvous()) GTEST_SKIP() << "python3 with nacl is missing";
  FakeRendezvous server("proxy");
  use(server);
  // The query has to reach the server and the fragment must not, as the path below shows.
  auto r = request("http://api.example/api/x?a=1&b=2#frag");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  // In this scenario the answer's body is a JSON record of the request as the server received it.
  auto seen = qor_common::json::parse(std::string(r->body.begin(), r->body.end()));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen->find("method")->as_string(), "POST");
  EXPECT_EQ(*seen->find("path")->as_string(), "/api/x?a=1&b=2");
  EXPECT_EQ(*seen->find("body")->as_string(), "{}");
  EXPECT_EQ(qor_common::json::write(*seen->find("headers")), R"([["Content-Type","application/json"],["X-Id","7"]])");
}

TEST_F(TcpProxy, FailuresOfTheExchange) {
  if (!have_fake_rendezvous()) GTEST_SKIP() << "python3 with nacl is missing";
  struct Case {
    const char* scenario;
    const char* error;  // empty: any text
  };
  const Case cases[] = {
      {"proxy_other", "Unexpected response from TCP proxy"},
      {"proxy_close", "TCP proxy connection closed without response"},
      {"proxy_garbage", ""},
  };
  for (const auto& c : cases) {
    FakeRendezvous server(c.scenario);
    // Each scenario has its own server object, so the options are set again before the request.
    use(server);
    auto r = request("http://api.example/api/x");
    ASSERT_FALSE(r) << c.scenario;
    if (*c.error) {
      EXPECT_EQ(r.error().message, c.error) << c.scenario;
    }
    EXPECT_FALSE(r.error().message.empty());
  }
}

TEST_F(TcpProxy, AnotherServerKeyFailsTheKeyExchange) {
  if (!have_fake_rendezvous()) GTEST_SKIP() << "python3 with nacl is missing";
  FakeRendezvous server("proxy");
  use(server);
  // Must follow use(), which stores the matching key; the server then can't prove itself against
  // the configured one.
  config::Config::set_option("key", std::string(config::DEFAULT_SERVER_KEY));
  auto r = request("http://api.example/api/x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Signature mismatch"), std::string::npos) << r.error().message;
}

TEST_F(TcpProxy, ASilentServerRunsIntoTheLimit) {
  if (!have_fake_rendezvous()) GTEST_SKIP() << "python3 with nacl is missing";
  // Replaces the 20 seconds from SetUp(), which this test would otherwise have to wait out.
  common::set_tcp_proxy_time_limit(std::chrono::milliseconds(300));
  FakeRendezvous server("proxy_silent");
  use(server);
  auto r = request("http://api.example/api/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, common::kProxyTimedOut);
}

TEST_F(TcpProxy, NoServerOrNoUrl) {
  // This test starts no server on the port, so it needs no Python and has no skip.
  config::Config::set_option("custom-rendezvous-server",
                             "127.0.0.1:" + std::to_string(qor_common::testing::free_port()));
  auto r = request("http://api.example/api/x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  r = request("not a url");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

TEST_F(TcpProxy, RendezvousKeyFallsBackToTheBuiltInOne) {
  // Relies on the fixture starting with no "key" option set.
  EXPECT_EQ(common::get_rendezvous_key(), config::DEFAULT_SERVER_KEY);
  config::Config::set_option("key", "abc");
  EXPECT_EQ(common::get_rendezvous_key(), "abc");
}

}  // namespace
