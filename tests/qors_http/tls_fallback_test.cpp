// The TLS fallback chains of the probing builder and of the JSON POST, over the test's servers:
// one trusted only by the platform profile, one only by the built-in one, one self-signed.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "common/post_json.hpp"
#include "qor_common/log.hpp"
#include "qor_common/testing/asio_run.hpp"
#include "qor_common/testing/proxy_servers.hpp"
#include "qor_common/tls.hpp"
#include "qors_http/http_client.hpp"
#include "support/http_tls_env.hpp"

namespace {

namespace asio = boost::asio;
namespace hc = libvexaloom::qors_http::http_client;
namespace tls = qor_common::tls;
using hc::TlsType;
using vexaloom::testing::HttpTlsEnv;
using vexaloom::testing::TestHttpServer;
using Attempts = std::vector<std::pair<TlsType, bool>>;
using qor_common::log::Level;

constexpr auto P = TlsType::platform_tls;
constexpr auto B = TlsType::builtin_tls;

std::vector<std::string> lines(const qor_common::log::CaptureLog& cap, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : cap.records())
    if (r.target == target) out.push_back(r.message);
  return out;
}

qor_common::Result<hc::Response> post(const std::string& url, std::string header = {},
                                      std::optional<TlsType> kind = std::nullopt,
                                      std::optional<bool> flag = std::nullopt) {
  asio::io_context io;
  if (!kind && !flag) {
    // As the API requests call it: what the cache holds for the URL.
    kind = tls::get_cached_tls_type(url);
    flag = tls::get_cached_accept_invalid_cert(url);
  }
  return qor_common::testing::run_coro(
      io, libvexaloom::common::post_json_request("{\"a\":1}", url, std::move(header), url, kind, flag, flag));
}

// The chain of the POST and what is remembered at its end.
TEST_F(HttpTlsEnv, PostChainTable) {
  struct Case {
    bool allow_insecure;
    const TestHttpServer* server;
    Attempts attempts;
    bool ok;
    std::optional<std::pair<TlsType, bool>> cached;
  };
  const Case cases[] = {
      {false, &platform_server(), {{B, false}, {P, false}}, true, {{P, false}}},
      {false, &builtin_server(), {{B, false}}, true, {{B, false}}},
      {false, &self_signed_server(), {{B, false}, {P, false}}, false, std::nullopt},
      {true, &self_signed_server(), {{B, false}, {B, true}}, true, {{B, true}}},
      {true, &platform_server(), {{B, false}, {B, true}}, true, {{B, true}}},
  };
  for (const auto& c : cases) {
    allow_insecure(c.allow_insecure);
    const auto before = profiles_built().size();
    const auto url = c.server->url("/status/500");
    auto r = post(url);
    SCOPED_TRACE(url + " insecure " + std::to_string(c.allow_insecure));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
    if (r) {
      EXPECT_EQ(r->status, 500);  // any status is a success
    }
    const auto built = profiles_built();
    EXPECT_EQ(Attempts(built.begin() + static_cast<long>(before), built.end()), c.attempts);
    if (c.cached) {
      EXPECT_EQ(tls::get_cached_tls_type(url), c.cached->first);
      EXPECT_EQ(tls::get_cached_accept_invalid_cert(url), c.cached->second);
      // A cached combination: one attempt.
      const auto again = profiles_built().size();
      EXPECT_TRUE(post(url));
      EXPECT_EQ(profiles_built().size(), again + 1);
    } else {
      EXPECT_EQ(tls::get_cached_tls_type(url), std::nullopt);
    }
  }
  // http://: the plain kind once, no TLS profile at all.
  allow_insecure(true);
  const auto before = profiles_built().size();
  const auto before_requests = plain_server().requests().size();
  auto plain = post(plain_server().url("/status/200"));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(profiles_built().size(), before);
  EXPECT_EQ(plain_server().requests().size(), before_requests + 1);
  EXPECT_EQ(tls::get_cached_tls_type(plain_server().url("/")), TlsType::plain);
}

TEST_F(HttpTlsEnv, PostRetriesOnlyFailuresBeforeTheReplyHead) {
  allow_insecure(true);
  qor_common::log::CaptureLog cap;
  // The reply head arrived, the body is broken: one attempt, its error returned.
  const auto before = platform_server().requests().size();
  auto r = post(platform_server().url("/bad-gzip"), {}, P, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(platform_server().requests().size(), before + 1);
  EXPECT_NE(r.error().message.find(platform_server().url("/bad-gzip")), std::string::npos) << r.error().message;
  // No head at all (connection refused): the whole chain.
  const auto closed = "https://127.0.0.1:" + std::to_string(qor_common::testing::free_port()) + "/x";
  const auto built_before = profiles_built().size();
  auto refused = post(closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(profiles_built().size() - built_before, 4u);
  const auto warnings = lines(cap, libvexaloom::common::kPostLogTarget);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_TRUE(warnings[0].starts_with("HTTP request failed: error sending request for url (" + closed + "): "));
  EXPECT_TRUE(warnings[0].ends_with(", try again, danger accept invalid cert")) << warnings[0];
  EXPECT_TRUE(warnings[1].ends_with(", try again with PlatformTls")) << warnings[1];
  EXPECT_TRUE(warnings[2].ends_with(", try again, danger accept invalid cert")) << warnings[2];
}

TEST_F(HttpTlsEnv, PostHeaderLine) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, std::string>> header;
  };
  const Case cases[] = {
      {"Authorization: Bearer t", {{"Authorization", "Bearer t"}}},
      {"X-A:b", std::nullopt},
      {"X-A: b: c", std::nullopt},
      {"", std::nullopt},
      {": v", {{"", "v"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(libvexaloom::common::split_header_line(c.line), c.header) << c.line;
  auto r = post(plain_server().url("/echo"), "X-Token: abc");
  ASSERT_TRUE(r) << r.error().message;
  const auto seen = plain_server().requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "{\"a\":1}");
  EXPECT_EQ(seen.header("X-Token"), "abc");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  post(plain_server().url("/echo"), "X-Token: a: b");
  EXPECT_EQ(plain_server().requests().back().header("X-Token"), std::nullopt);
}

std::chrono::steady_clock::time_point g_now{};
std::chrono::steady_clock::time_point fake_now() { return g_now; }

TEST_F(HttpTlsEnv, HeartbeatWarningsAreThrottled) {
  libvexaloom::common::reset_heartbeat_throttles(&fake_now);
  qor_common::log::CaptureLog cap;
  const auto base = "https://127.0.0.1:" + std::to_string(qor_common::testing::free_port());
  // Kind given, flag absent: each failure warns once ("danger accept invalid cert").
  for (int i = 0; i < 5; ++i) post(base + "/api/heartbeat", {}, B, std::nullopt);
  EXPECT_EQ(lines(cap, libvexaloom::common::kPostLogTarget).size(), 1u);
  g_now += std::chrono::seconds(601);
  post(base + "/api/heartbeat", {}, B, std::nullopt);
  auto warned = lines(cap, libvexaloom::common::kPostLogTarget);
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_TRUE(warned[1].ends_with("danger accept invalid cert (x5)")) << warned[1];
  // Other paths and URLs that do not parse warn every time.
  cap.clear();
  for (int i = 0; i < 3; ++i) post(base + "/api/heartbeat2", {}, B, std::nullopt);
  EXPECT_EQ(lines(cap, libvexaloom::common::kPostLogTarget).size(), 3u);
  EXPECT_TRUE(libvexaloom::common::is_heartbeat_url("https://h/x/api/heartbeat"));
  EXPECT_FALSE(libvexaloom::common::is_heartbeat_url("https://h/api/heartbeat/"));
  EXPECT_TRUE(libvexaloom::common::is_heartbeat_url("https://h/api/heartbeat?x=1"));
  EXPECT_FALSE(libvexaloom::common::is_heartbeat_url("not a url/api/heartbeat"));
  libvexaloom::common::reset_heartbeat_throttles();
}

// The probing builder: attempt sequences, lines and what is remembered.
TEST_F(HttpTlsEnv, FallbackBuilderChainTable) {
  struct Case {
    const TestHttpServer* server;
    TlsType start;
    bool cached;
    std::optional<bool> flag, initial;
    Attempts attempts;
    std::pair<TlsType, bool> returned;
    std::optional<std::pair<TlsType, bool>> remembered;
  };
  const Case cases[] = {
      // as the update download calls it: never accepting invalid certificates
      {&platform_server(), B, false, false, false, {{B, false}, {P, false}}, {P, false}, {{P, false}}},
      {&self_signed_server(), B, false, false, false, {{B, false}, {P, false}}, {P, false}, std::nullopt},
      {&builtin_server(), B, false, false, false, {{B, false}}, {B, false}, {{B, false}}},
      // both flags absent: up to four clients
      {&self_signed_server(), B, false, std::nullopt, std::nullopt, {{B, false}, {B, true}}, {B, true}, {{B, true}}},
      {nullptr,
       B,
       false,
       std::nullopt,
       std::nullopt,
       {{B, false}, {B, true}, {P, false}, {P, true}},
       {P, true},
       std::nullopt},
      // cached kind with the initial flag: no probe
      {&self_signed_server(), B, true, false, false, {{B, false}}, {B, false}, std::nullopt},
      // platform with a present flag: one probe, the client returned anyway
      {&builtin_server(), P, false, false, false, {{P, false}}, {P, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    tls::reset_tls_type_cache();
    // No server: a closed port, where every probe fails while sending.
    const auto url = c.server ? c.server->url("/probe")
                              : "https://127.0.0.1:" + std::to_string(qor_common::testing::free_port()) + "/probe";
    const auto before = profiles_built().size();
    auto client = hc::create_http_client_with_fallback(url, url, c.start, c.cached, c.flag, c.initial);
    SCOPED_TRACE(url);
    const auto built = profiles_built();
    EXPECT_EQ(Attempts(built.begin() + static_cast<long>(before), built.end()), c.attempts);
    EXPECT_EQ(client.tls_type(), c.returned.first);
    EXPECT_EQ(client.accepts_invalid_certs(), c.returned.second);
    if (c.remembered) {
      EXPECT_EQ(tls::get_cached_tls_type(url), c.remembered->first);
      EXPECT_EQ(tls::get_cached_accept_invalid_cert(url, "Y"), c.remembered->second);
    } else {
      EXPECT_EQ(tls::get_cached_tls_type(url), std::nullopt);
    }
  }
}

// The lines name the URL without user information, query or fragment.
TEST_F(HttpTlsEnv, FallbackBuilderLines) {
  qor_common::log::CaptureLog cap;
  const auto url = self_signed_server().url("/probe");
  hc::create_http_client_with_fallback(url, "https://u:secret@shown/p?q=secret#secret", B, false, false, false);
  auto got = lines(cap, hc::kLogTarget);
  ASSERT_EQ(got.size(), 2u) << cap.all_text();
  EXPECT_TRUE(got[0].starts_with("Failed to connect to server https://shown/p with BuiltinTls: error sending request"));
  EXPECT_TRUE(got[0].ends_with(", trying PlatformTls")) << got[0];
  EXPECT_TRUE(got[1].starts_with("Failed to connect to server https://shown/p with PlatformTls, err: ")) << got[1];
  EXPECT_TRUE(got[1].ends_with(".")) << got[1];
  EXPECT_EQ(cap.records().back().level, Level::error);
  cap.clear();
  hc::create_http_client_with_fallback(platform_server().url("/x"), "https://u:secret@shown/p?q=secret#secret", P,
                                       false, false, false);
  got = lines(cap, hc::kLogTarget);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "Successfully connected to server https://shown/p with PlatformTls");
  EXPECT_EQ(cap.all_text().find("secret"), std::string::npos) << cap.all_text();
}

// With the option not "Y", no entry point ever builds a client that accepts invalid certificates.
TEST_F(HttpTlsEnv, NoInvalidCertificateWithoutTheOption) {
  allow_insecure(false);
  const auto url = self_signed_server().url("/status/200");
  EXPECT_FALSE(post(url));
  EXPECT_FALSE(hc::create_http_client_with_fallback(url, url, B, false, false, false).send({"GET", url, {}, {}, {}}));
  for (const auto& [kind, accept] : profiles_built()) EXPECT_FALSE(accept) << tls::tls_type_name(kind);
  EXPECT_FALSE(profiles_built().empty());
}

}  // namespace
