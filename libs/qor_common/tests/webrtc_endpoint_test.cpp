#include "qor_common/webrtc/endpoint.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "qor_common/log.hpp"
#include "qor_common/password_security.hpp"

namespace qor_common::webrtc {
namespace {

std::string b64(std::string_view s) {
  return password_security::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string payload_of(const std::string& endpoint) {
  auto p = decode_endpoint(endpoint);
  EXPECT_TRUE(p) << endpoint;
  return p ? *p : std::string();
}

TEST(WebRtcEndpoint, WritesCompactJsonInNameOrderWithCandidatesStripped) {
  struct Case {
    std::string sdp;
    bool relay_only;
    SdpType type;
    std::string payload;
  };
  const std::vector<Case> cases = {
      // The example: version line, candidate, end-of-candidates, last line without a line feed.
      {"v=0\r\na=candidate:1 1 UDP 1 10.0.0.1 9 typ host\r\na=end-of-candidates\r\ns=-", false, SdpType::offer,
       R"({"ice_policy":"all","sdp":"v=0\r\ns=-\r\n","type":"offer"})"},
      {"v=0\ns=-\n", true, SdpType::answer, R"({"sdp":"v=0\r\ns=-\r\n","type":"answer"})"},
      // Kept: no colon, a leading blank, a lone carriage return inside a line, empty lines.
      {"a=candidate\n a=candidate:x\na\rb\n\n", true, SdpType::pranswer,
       R"({"sdp":"a=candidate\r\n a=candidate:x\r\na\rb\r\n\r\n","type":"pranswer"})"},
      // Dropped: an end-of-candidates line with more after it; candidates only give "".
      {"a=end-of-candidatesXYZ\r\na=candidate:2\r\n", true, SdpType::rollback, R"({"sdp":"","type":"rollback"})"},
      {"", true, SdpType::unspecified, R"({"sdp":"","type":"Unspecified"})"},
      // Case-sensitive prefixes.
      {"A=candidate:1\n", true, SdpType::offer, R"({"sdp":"A=candidate:1\r\n","type":"offer"})"},
  };
  for (const auto& c : cases) {
    auto e = encode_endpoint(SessionDescription{c.type, c.sdp}, c.relay_only);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->starts_with("webrtc://"));
    EXPECT_EQ(payload_of(*e), c.payload) << c.sdp;
    EXPECT_EQ(*e, "webrtc://" + b64(c.payload));
  }
}

TEST(WebRtcEndpoint, DecodeRefusesWhatIsNotCanonical) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes to payload
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"webrtc://", "", ""},
      {"webrtc://" + b64("{}"), "", "{}"},
      {"WEBRTC://" + b64("{}"), std::string(kInvalidEndpoint), ""},
      {"webrtc:/", std::string(kInvalidEndpoint), ""},
      {"", std::string(kInvalidEndpoint), ""},
      {"http://x", std::string(kInvalidEndpoint), ""},
      {"webrtc://e30", std::string(kBadBase64), ""},    // no padding
      {"webrtc://e30==", std::string(kBadBase64), ""},  // not a multiple of 4
      {"webrtc://ab-_", std::string(kBadBase64), ""},   // URL-safe alphabet
      {"webrtc://QR==", std::string(kBadBase64), ""},   // non-zero trailing bits ("QQ==" is "A")
      {"webrtc://QQ==", "", "A"},
      {"webrtc://e30= ", std::string(kBadBase64), ""},  // nothing skipped
      {"webrtc:///w==", std::string(kBadUtf8), ""},     // the single byte 0xFF
  };
  for (const auto& c : cases) {
    auto p = decode_endpoint(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.text << ": " << p.error().message;
      EXPECT_EQ(*p, c.payload);
    } else {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error().message, c.error) << c.text;
    }
  }
}

TEST(WebRtcEndpoint, ReaderNeedsTypeAndSdpAndIgnoresTheRest) {
  auto with_policy = parse_description(R"({"ice_policy":"all","sdp":"v=0\r\n","type":"offer","x":1})");
  auto without = parse_description(R"({"type":"offer","sdp":"v=0\r\n"})");
  ASSERT_TRUE(with_policy && without);
  EXPECT_EQ(*with_policy, *without);
  EXPECT_EQ(without->type, SdpType::offer);
  auto unspecified = parse_description(R"({"sdp":"","type":"Unspecified"})");
  ASSERT_TRUE(unspecified);
  EXPECT_EQ(unspecified->type, SdpType::unspecified);
  for (const char* bad : {R"({"sdp":""})", R"({"type":"offer"})", R"({"sdp":"","type":"unspecified"})",
                          R"({"sdp":1,"type":"offer"})", "[]", "{", ""})
    EXPECT_FALSE(parse_description(bad)) << bad;
  // Round trip through the writer.
  SessionDescription d{SdpType::answer, "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"};
  auto e = encode_endpoint(d, false);
  ASSERT_TRUE(e);
  auto back = parse_description(payload_of(*e));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
}

TEST(WebRtcEndpoint, FingerprintSessionLevelFirstThenApplicationSections) {
  struct Case {
    std::string sdp;
    std::string fingerprint;  // empty: not found
  };
  const std::string fp1 = "sha-256 AA:BB";
  const std::string fp2 = "sha-256 CC:DD";
  const std::vector<Case> cases = {
      {"v=0\r\na=fingerprint:" + fp1 + "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:" + fp2,
       fp1},
      {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:" + fp2 + "\r\n", fp2},
      // A session-level attribute without a value does not stop the search.
      {"v=0\r\na=fingerprint\r\nm=application 9 x\r\na=fingerprint:" + fp2 + "\r\n", fp2},
      {"v=0\r\na=fingerprint:\r\nm=application 9 x\r\na=fingerprint:" + fp2 + "\r\n", fp2},
      // Audio sections never count; an application section without a value gives way to the next.
      {"v=0\r\nm=audio 9 x\r\na=fingerprint:" + fp1 + "\r\n", ""},
      {"v=0\r\nm=audio 9 x\r\na=fingerprint:" + fp1 +
           "\r\nm=application 9 x\r\na=fingerprint:\r\nm=application 9 "
           "y\r\na=fingerprint:" +
           fp2 + "\r\n",
       fp2},
      // The first session-level attribute decides; a second one is not looked at.
      {"v=0\r\na=fingerprint:" + fp1 + "\r\na=fingerprint:" + fp2 + "\r\n", fp1},
      {"v=0\r\n", ""},
  };
  for (const auto& c : cases) {
    auto f = sdp_fingerprint(c.sdp);
    if (c.fingerprint.empty()) {
      ASSERT_FALSE(f) << c.sdp;
      EXPECT_EQ(f.error().message, kNoFingerprint);
    } else {
      ASSERT_TRUE(f) << c.sdp;
      EXPECT_EQ(*f, c.fingerprint);
    }
  }
  EXPECT_FALSE(sdp_fingerprint("hello world"));
}

TEST(WebRtcEndpoint, CacheKeysAndTheUdpBudget) {
  EXPECT_EQ(cache_key(true, "sha-256 AA"), "offer:sha-256 AA");
  EXPECT_EQ(cache_key(false, "sha-256 AA"), "answer:sha-256 AA");
  log::CaptureLog capture;
  EXPECT_FALSE(check_udp_budget(std::string(1024, 'x')));
  EXPECT_FALSE(capture.contains("UDP budget"));
  EXPECT_TRUE(check_udp_budget(std::string(1025, 'x')));
  EXPECT_TRUE(capture.contains(
      "WebRTC endpoint is 1025 bytes, over the 1024 byte UDP budget; a peer reached over UDP may never receive it"));
}

}  // namespace
}  // namespace qor_common::webrtc
