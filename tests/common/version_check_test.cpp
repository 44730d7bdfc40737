/*
 * Runs the software update check against local TLS servers and looks at the request sent, the
 * update URL left behind, the events raised and the TLS profiles tried. The VersionCheck fixture
 * replaces the machine facts with FakeFacts and points the check at a test server through
 * point_at(). Facts, settings and update URL are process-wide, so SetUp() installs them and
 * TearDown() puts them back. Most tests then call check_software_update_blocking() and compare the
 * state afterwards with what they set before.
 */
#include "common/version_check.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "fingerprint/fingerprint.hpp"
#include "flutter/window_events.hpp"
#include "qor_common/testing/asio_run.hpp"
#include "qor_common/tls.hpp"
#include "support/http_tls_env.hpp"

namespace {

namespace common = libvexaloom::common;
namespace hc = libvexaloom::qors_http::http_client;
namespace tls = qor_common::tls;
using namespace std::chrono_literals;
using vexaloom::testing::HttpTlsEnv;
using vexaloom::testing::TestHttpServer;

// Stands in for the facts about this machine. Its members are public so that a test can change the
// answers between checks and count fingerprint calls through asked.
class FakeFacts final : public common::VersionCheckFacts {
 public:
  std::string os_product_version() override { return os; }
  common::Bytes fingerprint(const std::vector<std::string>& names) override {
    asked.push_back(names);
    return id;
  }
  // Null means there is no cache, and the check must then compute the fingerprint itself.
  libvexaloom::fingerprint::DeviceIdCache* device_id_cache() override { return with_cache ? &cache : nullptr; }
  std::string os = "14.5";
  common::Bytes id;
  bool with_cache = true;
  libvexaloom::fingerprint::DeviceIdCache cache;
  std::vector<std::vector<std::string>> asked;
};

class VersionCheck : public HttpTlsEnv {
 protected:
  void SetUp() override {
    // Comes first because the servers used below belong to the base class.
    HttpTlsEnv::SetUp();
    facts = std::make_shared<FakeFacts>();
    // Gives 96 bytes that wrap at 256, for example 0, 37, 74 and, at i = 7, 259 - 256 = 3.
    for (int i = 0; i < 96; ++i) facts->id.push_back(static_cast<std::uint8_t>(i * 37 % 256));
    common::set_version_check_facts(facts);
    point_at(platform_server());
    // A marker no reply contains: it tells a URL that was never written from one that was cleared
    // to an empty string.
    common::set_software_update_url("unchanged");
  }
  void TearDown() override {
    common::set_version_check_facts(nullptr);
    common::set_version_check_settings({});
    common::set_software_update_url({});
    HttpTlsEnv::TearDown();
  }
  // Replaces the whole settings object, and with it the endpoint under which the TLS kind is
  // cached, since the port is part of the host.
  static void point_at(const TestHttpServer& server, std::chrono::milliseconds total = 10s) {
    common::VersionCheckSettings s;
    s.host = "localhost:" + std::to_string(server.port());
    s.connect_timeout = 2s;
    s.total_timeout = total;
    common::set_version_check_settings(s);
  }
  std::shared_ptr<FakeFacts> facts;
};

TEST(VersionCheckSettings, ProductionValues) {
  const common::VersionCheckSettings s;
  EXPECT_EQ(s.connect_timeout, 10s);
  EXPECT_EQ(s.total_timeout, 60s);
  // Holds only while the default settings are in force, which the fixture's TearDown() restores.
  EXPECT_EQ(common::version_endpoint(), "https://" + s.host + "/version/latest");
}

TEST_F(VersionCheck, RequestBodyByteForByte) {
  // The quotes must arrive escaped in the JSON body.
  facts->os = "14.5 \"beta\"";
  facts->id = {0, 1, 255, 12};
  platform_server().set_reply(200, R"({"url":"https://h/r/1.5.0"})");
  ASSERT_TRUE(common::check_software_update_blocking());
  const auto seen = platform_server().requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/version/latest");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(
      seen.body,
      R"({"os":"macos","os_version":"14.5 \"beta\"","arch":"x86_64","device_id":[0,1,255,12],"typ":"vexaloom-client"})");
  // The fingerprint was made once over the eleven names, and kept under their concatenation.
  ASSERT_EQ(facts->asked.size(), 1u);
  EXPECT_EQ(facts->asked[0].size(), 11u);
  // The names are joined with no separator, so changing their order or spelling also changes the
  // cache key.
  const std::string key = "eolendiannessbrandspeed_maxcoresphysical_coresmem_totalplatformarchidaddr";
  EXPECT_EQ(facts->cache.find(key), facts->id);
  ASSERT_TRUE(common::check_software_update_blocking());
  EXPECT_EQ(facts->asked.size(), 1u);  // from the cache
  // Without the cache: computed each time, nothing stored.
  facts->with_cache = false;
  ASSERT_TRUE(common::check_software_update_blocking());
  ASSERT_TRUE(common::check_software_update_blocking());
  // One computation from the first check plus one for each of the two checks without a cache.
  EXPECT_EQ(facts->asked.size(), 3u);
}

// Without injected facts the check sends this machine's fingerprint and keeps it in the
// fingerprint module's device-id cache.
TEST_F(VersionCheck, BuiltinFactsSendTheMachineFingerprint) {
  // Null switches back to the built-in facts.
  common::set_version_check_facts(nullptr);
  platform_server().set_reply(200, R"({"url":"https://h/r/1.5.0"})");
  ASSERT_TRUE(common::check_software_update_blocking());
  const auto body = platform_server().requests().back().body;
  const auto names = std::vector<std::string>(std::begin(common::kDeviceIdFacts), std::end(common::kDeviceIdFacts));
  const auto expected = libvexaloom::fingerprint::get_fingerprint(names);
  ASSERT_EQ(expected.size(), 96u);
  std::string id = "[";
  // Writes the bytes as decimal numbers with a comma before all but the first, the same form as in
  // the request body.
  for (std::size_t i = 0; i < expected.size(); ++i) id += (i ? "," : "") + std::to_string(expected[i]);
  EXPECT_NE(body.find("\"device_id\":" + id + "]"), std::string::npos) << body;
  // The first check made the module collect its facts (and create its cache); the next one stores.
  ASSERT_NE(libvexaloom::fingerprint::device_id_cache(), nullptr);
  ASSERT_TRUE(common::check_software_update_blocking());
  EXPECT_EQ(libvexaloom::fingerprint::device_id_cache()->find(
                "eolendiannessbrandspeed_maxcoresphysical_coresmem_totalplatformarchidaddr"),
            expected);
}

TEST_F(VersionCheck, ReplyTable) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string url;    // SOFTWARE_UPDATE_URL after
    std::string error;  // when not empty, the failure's text
  };
  // The text after the last slash is taken as the version. 1.5.0 or nothing there counts as no
  // update and clears the URL, while 1.5.1 is stored. An array with one string is read like the
  // object, one with two is refused. Refused replies, including the one nested 5000 deep, leave
  // the marker in place.
  const Case cases[] = {
      {200, R"({"url":"https://h/releases/tag/1.5.0"})", true, ""},
      {200, R"({"url":"https://h/releases/tag/1.5.1"})", true, "https://h/releases/tag/1.5.1"},
      {200, R"({"url":"https://h/releases/tag/"})", true, ""},
      {200, R"({})", false, "unchanged"},
      // An error page says which status came instead of the reply.
      {502, "<html><body>Bad Gateway</body></html>", false, "unchanged", "expected value (HTTP status 502)"},
      {200, "<html></html>", false, "unchanged", "expected value"},
      {200, R"(["https://h/releases/tag/1.6.0"])", true, "https://h/releases/tag/1.6.0"},
      {200, R"({"x":1,"url":"https://h/releases/tag/2.0.0","y":[]})", true, "https://h/releases/tag/2.0.0"},
      {200, R"({"url":5})", false, "unchanged"},
      {200, R"(["a","b"])", false, "unchanged"},
      {200, "{\"url\":\"https://h/\xff\"}", false, "unchanged"},
      {200, std::string(5000, '[') + std::string(5000, ']'), false, "unchanged"},
      {200, "1.6.0", false, "unchanged"},
  };
  std::vector<std::string> events;
  // The sink writes to a local vector, so it has to be removed before this test returns.
  libvexaloom::flutter::set_window_event_sink("main", [&](std::string t) {
    events.push_back(std::move(t));
    return true;
  });
  for (const auto& c : cases) {
    // Reset for each case, or a URL stored by an earlier one would hide that nothing was written.
    common::set_software_update_url("unchanged");
    platform_server().set_reply(c.status, c.body);
    auto r = common::check_software_update_blocking();
    EXPECT_EQ(r.has_value(), c.ok) << c.body.substr(0, 80);
    if (!r) {
      EXPECT_FALSE(r.error().message.empty());
      if (!c.error.empty()) {
        EXPECT_EQ(r.error().message, c.error);
      }
    }
    EXPECT_EQ(common::software_update_url(), c.url) << c.body.substr(0, 80);
  }
  libvexaloom::flutter::set_window_event_sink("main", {});
  // Only the replies that stored a URL raise an event: 1.5.1, 1.6.0 and 2.0.0.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], R"({"name":"check_software_update_finish","url":"https://h/releases/tag/1.5.1"})");
}

TEST_F(VersionCheck, PlatformProfileIsRememberedAfterTheBuiltinOneFails) {
  platform_server().set_reply(200, R"({"url":"https://h/r/1.5.0"})");
  // Profiles add up over the test, so the counts below are differences from a starting size.
  const auto before = profiles_built().size();
  ASSERT_TRUE(common::check_software_update_blocking());
  auto built = profiles_built();
  ASSERT_EQ(built.size() - before, 2u);
  EXPECT_EQ(built[before], std::pair(hc::TlsType::builtin_tls, false));
  EXPECT_EQ(built[before + 1], std::pair(hc::TlsType::platform_tls, false));
  EXPECT_EQ(tls::get_cached_tls_type(common::version_endpoint()), hc::TlsType::platform_tls);
  ASSERT_TRUE(common::check_software_update_blocking());
  // With the kind remembered, the second check goes straight to the platform profile and builds
  // just one.
  EXPECT_EQ(profiles_built().size() - built.size(), 1u);
  EXPECT_EQ(profiles_built().back(), std::pair(hc::TlsType::platform_tls, false));
  // A cached kind that fails is not retried; a failure leaves the URL as it was.
  point_at(builtin_server());
  // Has to come after point_at(), because the cache is keyed by the endpoint and the new port
  // makes a new key.
  tls::upsert_tls_cache(common::version_endpoint(), hc::TlsType::platform_tls, false);
  const auto n = profiles_built().size();
  common::set_software_update_url("unchanged");
  EXPECT_FALSE(common::check_software_update_blocking());
  EXPECT_EQ(profiles_built().size() - n, 1u);
  EXPECT_EQ(common::software_update_url(), "unchanged");
}

TEST_F(VersionCheck, NeverAcceptsInvalidCertificates) {
  // Even with insecure connections allowed, no profile may accept an invalid certificate, and the
  // failed check must not leave a TLS kind in the cache.
  allow_insecure(true);
  point_at(self_signed_server());
  EXPECT_FALSE(common::check_software_update_blocking());
  for (const auto& [kind, accept] : profiles_built()) EXPECT_FALSE(accept);
  EXPECT_EQ(tls::get_cached_tls_type(common::version_endpoint()), std::nullopt);
}

TEST_F(VersionCheck, StalledEndpointEndsWithinTheBound) {
  // A port whose connections are never accepted nor answered: the TLS handshake stalls.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one. The acceptor already listens once built, so the TCP
  // connection succeeds and the wait falls into the handshake.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  common::VersionCheckSettings s;
  s.host = "localhost:" + std::to_string(acceptor.local_endpoint().port());
  s.connect_timeout = 500ms;
  s.total_timeout = 800ms;
  common::set_version_check_settings(s);
  const auto started = std::chrono::steady_clock::now();
  auto r = common::check_software_update_blocking();
  EXPECT_FALSE(r);
  // Two attempts (built-in, then platform), each bounded.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(common::software_update_url(), "unchanged");
}

// Decoding alone doesn't judge the version: "a" is returned although it holds no number.
TEST(VersionReply, Decoding) {
  EXPECT_EQ(common::decode_version_reply(R"({"url":"a/1.2"})").value(), "a/1.2");
  EXPECT_EQ(common::decode_version_reply(R"(["a"])").value(), "a");
  EXPECT_EQ(common::decode_version_reply("{}").error().message, "missing field `url`");
  EXPECT_FALSE(common::decode_version_reply(""));
}

}  // namespace
