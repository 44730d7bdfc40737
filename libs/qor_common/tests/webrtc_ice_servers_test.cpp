#include "qor_common/webrtc/ice_servers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor_common/log.hpp"

namespace qor_common::webrtc {
namespace {

const std::vector<std::string> kBuiltin = {"stun:b1:1", "stun:b2:2", "stun:b3:3", "stun:b4:4"};

IceServer builtin() { return IceServer{kBuiltin, "", ""}; }
IceServer url(std::string u, std::string user = "", std::string pass = "") {
  return IceServer{{std::move(u)}, std::move(user), std::move(pass)};
}

TEST(WebRtcIceServers, OptionTable) {
  struct Case {
    std::string option;
    std::vector<IceServer> servers;
    std::string warning;  // a line the parse must log, empty: it logs nothing
  };
  const std::vector<Case> cases = {
      {"", {builtin()}, ""},
      {" , ,", {builtin()}, ""},
      {"turn://u:p@h:5349", {builtin(), url("turn:h:5349", "u", "p")}, ""},
      {"stun:h", {url("stun:h:3478")}, ""},
      {"STUN:h", {url("stun:h:3478")}, ""},
      {"stuns:h:5349", {url("stuns:h:5349")}, ""},
      {"turn:h:3478",
       {builtin()},
       "Ignoring TURN server without credentials: turn:h:3478 (use turn://user:pass@host:port)"},
      {"turns://u@h",
       {builtin()},
       "Ignoring TURN server without credentials: turns:h:3478 (use turns://user:pass@host:port)"},
      {"stun:2001:db8::1", {builtin()}, "Ignoring ICE server 2001:db8::1: bracket IPv6 literals as [addr]:port"},
      {"stun:[2001:db8::1]:19302", {url("stun:[2001:db8::1]:19302")}, ""},
      {"stun:[2001:db8::1]:99999", {url("stun:[2001:db8::1]:3478")}, ""},
      {"stun:[2001:db8::1]x", {url("stun:[2001:db8::1]:3478")}, ""},
      {"stun:[2001:db8::1", {builtin()}, ""},
      {"stun:h:99999", {builtin()}, "Ignoring ICE server h:99999: invalid port"},
      {"stun:h:", {builtin()}, "Ignoring ICE server h:: invalid port"},
      {"stun:h:-1", {builtin()}, "Ignoring ICE server h:-1: invalid port"},
      {"stun:h:+", {builtin()}, "Ignoring ICE server h:+: invalid port"},
      {"stun:h:+5", {url("stun:h:5")}, ""},
      {"stun:h:0", {url("stun:h:0")}, ""},
      {"stun::3478", {url("stun::3478:3478")}, ""},
      {"stun:h?x=1:2", {url("stun:h:3478")}, ""},
      {"stun:", {builtin()}, ""},
      {"stun://[2001:DB8:0::1]:5000", {url("stun:[2001:db8::1]:5000")}, ""},
      {"stun://Host.Example:7", {url("stun:Host.Example:7")}, ""},  // the host is not lower-cased
      {"stun://h:99999", {builtin()}, ""},                          // a URL parse failure: silent
      {"stun://h:+5", {builtin()}, ""},
      {"http://h:80, ftp:x, 1stun:h, st un:h", {builtin()}, ""},
      {"turn://al%69ce:s%3Acret@h", {builtin(), url("turn:h:3478", "alice", "s:cret")}, ""},
      {"turn://u:%FF@h", {builtin(), url("turn:h:3478", "u", "\xEF\xBF\xBD")}, ""},
      {" stun:a:1 ,  stun:b:2 ", {url("stun:a:1"), url("stun:b:2")}, ""},
      {"turn://u:p@t:1, stun:s:2", {url("turn:t:1", "u", "p"), url("stun:s:2")}, ""},
  };
  for (const auto& c : cases) {
    log::CaptureLog capture;
    EXPECT_EQ(parse_ice_servers_with(c.option, kBuiltin), c.servers) << c.option;
    if (c.warning.empty()) {
      EXPECT_TRUE(capture.records().empty()) << c.option << ": " << capture.all_text();
    } else {
      ASSERT_EQ(capture.records().size(), 1u) << c.option;
      EXPECT_EQ(capture.records()[0].message, c.warning);
      EXPECT_EQ(capture.records()[0].level, log::Level::warn);
      EXPECT_EQ(capture.records()[0].target, "qor_common::webrtc");
    }
  }
}

TEST(WebRtcIceServers, TheDefaultBuiltInEntryHasFourStunUrls) {
  auto servers = parse_ice_servers("");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].urls.size(), 4u);
  for (const auto& u : servers[0].urls) EXPECT_TRUE(u.starts_with("stun:")) << u;
}

TEST(WebRtcIceServers, NoCredentialReachesTheLog) {
  log::CaptureLog capture;
  parse_ice_servers_with("turn:alice:hunter2@h:3478, turn:hunter2@h:x, turn:alice:hunter2@[::1]:1:2, stun:u:hunter2@h:",
                         kBuiltin);
  EXPECT_EQ(capture.records().size(), 4u) << capture.all_text();
  EXPECT_EQ(capture.all_text().find("hunter2"), std::string::npos) << capture.all_text();
  EXPECT_EQ(capture.all_text().find("alice"), std::string::npos) << capture.all_text();
  EXPECT_TRUE(capture.contains("Ignoring ICE server ***@h:3478: bracket IPv6 literals as [addr]:port"));
}

}  // namespace
}  // namespace qor_common::webrtc
