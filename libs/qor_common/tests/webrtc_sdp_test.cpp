/*
 * Checks the writer and the reader of the SDP text for one data channel section against each other
 * and against fixed text. write_data_sdp is compared byte for byte with expected descriptions,
 * then its output goes through parse_data_sdp and must give the same DataSection back. Recorded
 * descriptions of aiortc and webrtcbin show that the reader copes with foreign text. The remaining
 * tests build text from a small valid description and vary it, to show precedence, limits and
 * refusals. Refusals are compared by their whole message, so a change of wording or of line
 * counting in the reader fails here.
 */
#include "webrtc/detail/sdp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qor_common::webrtc::detail {
namespace {

// Byte i holds the value i (modulo 256), so a lost, doubled or swapped byte changes the
// comparison, which a constant fill would hide.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

// Gives n pairs with n - 1 colons between them: hex_of(3) is "AB:AB:AB". Callers pass another
// `pair` to get lower-case digits or a known byte value.
std::string hex_of(std::size_t n, std::string_view pair = "AB") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += pair;
  }
  return out;
}

// Sets only what has no usable default. Setup, mid, SCTP port, maximum message size and trickle
// keep the defaults of DataSection, and kOurOffer shows what these are written as: actpass, 0,
// 5000, 262144 and a=ice-options:trickle.
DataSection sample() {
  DataSection s;
  s.ice_ufrag = "Ab+/";
  s.ice_pwd = "0123456789abcdefABCDEF";
  s.fingerprint_algorithm = "sha-256";
  s.fingerprint = counting(32);
  s.candidates = {"1 1 udp 2130706431 127.0.0.1 50000 typ host"};
  s.end_of_candidates = true;
  return s;
}

// Our offer as aiortc and webrtcbin read it (both answered it).
const std::string kOurOffer =
    "v=0\r\n"
    "o=- 123456789 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Ab+/\r\n"
    "a=ice-pwd:0123456789abcdefABCDEF\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n"
    "a=candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host\r\n"
    "a=end-of-candidates\r\n";

// A minimal description to vary: the lines before the data section, the data section's m= line and
// the attributes after it.
std::string described(std::string_view session, std::string_view media) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + std::string(session) +
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" + std::string(media);
}

// Four characters for the ufrag and 22 for the password, the shortest lengths ICE allows.
const std::string kCredentials = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\n";
const std::string kFingerprint = "a=fingerprint:sha-256 " + hex_of(32) + "\r\n";
const std::string kValidMedia = kCredentials + kFingerprint + "a=sctp-port:5000\r\n";

TEST(WebRtcSdp, WritesTheDataOnlyDescription) {
  // The second argument is the session id and shows up in the o= line.
  EXPECT_EQ(write_data_sdp(sample(), 123456789), kOurOffer);
  // Without a mid there is no BUNDLE group; without trickle no ice-options; rejected sections keep
  // their places with port 0.
  DataSection s = sample();
  s.mid.clear();
  s.ice_trickle = false;
  s.setup = DtlsRole::passive;
  s.candidates.clear();
  s.end_of_candidates = false;
  // The fields are the media, protocol, formats and mid of a section that is not ours. With
  // data_index 1 this one is written first and the data section second.
  s.other_media = {{"audio", "UDP/TLS/RTP/SAVPF", "111 0", "a0"}};
  s.data_index = 1;
  EXPECT_EQ(write_data_sdp(s, 7),
            "v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
            "m=audio 0 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=mid:a0\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
            "a=ice-ufrag:Ab+/\r\na=ice-pwd:0123456789abcdefABCDEF\r\na=fingerprint:sha-256 " +
                format_fingerprint(counting(32)) +
                "\r\na=setup:passive\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n");
}

// Compares whole DataSection values, so a field that is written but not read, or the reverse, is
// caught without being named here.
TEST(WebRtcSdp, WhatIsWrittenReadsBackUnchanged) {
  std::vector<DataSection> cases;
  cases.push_back(sample());
  DataSection s = sample();
  s.setup = DtlsRole::active;
  s.mid = "application0";
  s.sctp_port = 65535;
  // Zero must come back as zero and not be taken for a missing attribute, which would give the
  // default size.
  s.max_message_size = 0;
  s.fingerprint_algorithm = "sha-512";
  s.fingerprint = counting(64);
  s.ice_trickle = false;
  cases.push_back(s);
  s = sample();
  s.mid.clear();
  // Exactly as many candidates as the reader accepts, so the writer's output at the limit is still
  // readable.
  s.candidates = std::vector<std::string>(kMaxSdpCandidates, "2 1 udp 1 ::1 9 typ host");
  s.end_of_candidates = false;
  // The data section goes between these two: audio is section 0, ours is 1, and the other
  // application section is 2. That one has the same protocol and format as ours, so the reader
  // must keep the two apart.
  s.other_media = {{"audio", "RTP/AVP", "0", ""}, {"application", "UDP/DTLS/SCTP", "webrtc-datachannel", "1"}};
  s.data_index = 1;
  cases.push_back(s);
  for (const auto& c : cases) {
    // The session id is no part of what is compared, so any number would do.
    const std::string text = write_data_sdp(c, 42);
    auto back = parse_data_sdp(text);
    // Stops at the first description that cannot be read, since *back below needs a value. gtest
    // evaluates the streamed text only on failure, so error() is not called on a success.
    ASSERT_TRUE(back) << text << back.error().message;
    EXPECT_EQ(*back, c) << text;
  }
}

TEST(WebRtcSdp, ReadsWhatAiortcAndWebrtcbinWrite) {
  // One recorded description with the values it must yield. The name goes into each failure
  // message, as the loop below reports all cases from the same source lines.
  struct Case {
    std::string name;
    std::string sdp;
    std::string ufrag, pwd, fingerprint;
    DtlsRole setup;
    std::string mid;
    std::uint32_t max_message_size;
    std::vector<std::string> candidates;
    bool end_of_candidates, trickle;
  };
  // Between them these cover what the two peers do differently: the old and the new form of the m=
  // line, attributes in varying order, candidates inside the text or still to come, and trickle
  // announced for the whole session or not at all.
  const std::vector<Case> cases = {
      // aiortc 1.4 offering: the older DTLS/SCTP form with a=sctpmap, credentials after the candidates.
      {"aiortc offer",
       "v=0\r\n"
       "o=- 4007337966 4007337966 IN IP4 0.0.0.0\r\n"
       "s=-\r\n"
       "t=0 0\r\n"
       "a=group:BUNDLE 0\r\n"
       "a=msid-semantic:WMS *\r\n"
       "m=application 40361 DTLS/SCTP 5000\r\n"
       "c=IN IP4 10.9.8.7\r\n"
       "a=mid:0\r\n"
       "a=sctpmap:5000 webrtc-datachannel 65535\r\n"
       "a=max-message-size:65536\r\n"
       "a=candidate:942879a538903e88486f85eb275d14a1 1 udp 2130706431 10.9.8.7 40361 typ host\r\n"
       "a=end-of-candidates\r\n"
       "a=ice-ufrag:RroS\r\n"
       "a=ice-pwd:wosKd0qkh6tzfVhVwGs9UY\r\n"
       "a=fingerprint:sha-256 "
       "E1:39:63:A0:3E:CE:AA:89:74:AC:48:D5:88:A2:B4:B1:55:D6:A6:85:9E:0C:09:97:4B:6C:24:29:05:58:F8:29\r\n"
       "a=setup:actpass\r\n",
       "RroS",
       "wosKd0qkh6tzfVhVwGs9UY",
       "E1:39:63:A0:3E:CE:AA:89:74:AC:48:D5:88:A2:B4:B1:55:D6:A6:85:9E:0C:09:97:4B:6C:24:29:05:58:F8:29",
       DtlsRole::actpass,
       "0",
       65536,
       {"942879a538903e88486f85eb275d14a1 1 udp 2130706431 10.9.8.7 40361 typ host"},
       true,
       false},
      // aiortc 1.4 answering our offer.
      {"aiortc answer",
       "v=0\r\n"
       "o=- 4007338218 4007338218 IN IP4 0.0.0.0\r\n"
       "s=-\r\n"
       "t=0 0\r\n"
       "a=group:BUNDLE 0\r\n"
       "a=msid-semantic:WMS *\r\n"
       "m=application 60883 UDP/DTLS/SCTP webrtc-datachannel\r\n"
       "c=IN IP4 10.9.8.7\r\n"
       "a=mid:0\r\n"
       "a=sctp-port:5000\r\n"
       "a=max-message-size:65536\r\n"
       "a=candidate:942879a538903e88486f85eb275d14a1 1 udp 2130706431 10.9.8.7 60883 typ host\r\n"
       "a=end-of-candidates\r\n"
       "a=ice-ufrag:M0nM\r\n"
       "a=ice-pwd:yniBodT3hUjipsLFKCfVO2\r\n"
       "a=fingerprint:sha-256 "
       "E5:4B:2F:16:26:4F:F0:DA:73:93:45:0E:CC:B9:1D:CA:B9:1D:5A:4C:72:A3:C1:CC:BD:AD:0B:0D:C9:F9:CF:C2\r\n"
       "a=setup:active\r\n",
       "M0nM",
       "yniBodT3hUjipsLFKCfVO2",
       "E5:4B:2F:16:26:4F:F0:DA:73:93:45:0E:CC:B9:1D:CA:B9:1D:5A:4C:72:A3:C1:CC:BD:AD:0B:0D:C9:F9:CF:C2",
       DtlsRole::active,
       "0",
       65536,
       {"942879a538903e88486f85eb275d14a1 1 udp 2130706431 10.9.8.7 60883 typ host"},
       true,
       false},
      // webrtcbin 1.22 offering: trickle at session level, no a=max-message-size, candidates to come.
      {"webrtcbin offer",
       "v=0\r\n"
       "o=- 4865500485193134396 0 IN IP4 0.0.0.0\r\n"
       "s=-\r\n"
       "t=0 0\r\n"
       "a=ice-options:trickle\r\n"
       "a=group:BUNDLE application0\r\n"
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
       "c=IN IP4 0.0.0.0\r\n"
       "a=setup:actpass\r\n"
       "a=ice-ufrag:1SdWoYnZK4bbZK/2IA01XEz8Tt6B4CD7\r\n"
       "a=ice-pwd:IdnxIASVhcn35Jw4bh9D2BwDhlFtlsvg\r\n"
       "a=mid:application0\r\n"
       "a=sctp-port:5000\r\n"
       "a=fingerprint:sha-256 "
       "51:F1:5C:58:4D:3D:92:A8:26:30:EC:00:CC:62:C3:E9:5D:3D:53:FF:B4:0A:EF:1E:25:41:9D:36:8C:B5:AA:FD\r\n",
       "1SdWoYnZK4bbZK/2IA01XEz8Tt6B4CD7",
       "IdnxIASVhcn35Jw4bh9D2BwDhlFtlsvg",
       "51:F1:5C:58:4D:3D:92:A8:26:30:EC:00:CC:62:C3:E9:5D:3D:53:FF:B4:0A:EF:1E:25:41:9D:36:8C:B5:AA:FD",
       DtlsRole::actpass,
       "application0",
       kDefaultMaxMessageSize,
       {},
       false,
       true},
      // webrtcbin 1.22 answering our offer: no BUNDLE group, no ice-options.
      {"webrtcbin answer",
       "v=0\r\n"
       "o=- 123456789 2 IN IP4 0.0.0.0\r\n"
       "s=-\r\n"
       "t=0 0\r\n"
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
       "c=IN IP4 0.0.0.0\r\n"
       "a=ice-ufrag:3x4+E96BCUdSUy8p7MGRGW5Pav3O/zUm\r\n"
       "a=ice-pwd:LRLF3Irtk0U+IQSuoAqfPRTRCct+IOth\r\n"
       "a=mid:0\r\n"
       "a=setup:active\r\n"
       "a=sctp-port:5000\r\n"
       "a=fingerprint:sha-256 "
       "9C:D3:5C:24:9A:3E:B8:DA:B8:01:EC:17:90:25:FD:44:57:D2:04:25:EE:08:F0:4C:C4:06:F5:50:FE:F7:AF:7E\r\n",
       "3x4+E96BCUdSUy8p7MGRGW5Pav3O/zUm",
       "LRLF3Irtk0U+IQSuoAqfPRTRCct+IOth",
       "9C:D3:5C:24:9A:3E:B8:DA:B8:01:EC:17:90:25:FD:44:57:D2:04:25:EE:08:F0:4C:C4:06:F5:50:FE:F7:AF:7E",
       DtlsRole::active,
       "0",
       kDefaultMaxMessageSize,
       {},
       false,
       false},
  };
  for (const auto& c : cases) {
    auto s = parse_data_sdp(c.sdp);
    ASSERT_TRUE(s) << c.name << ": " << s.error().message;
    EXPECT_EQ(s->ice_ufrag, c.ufrag) << c.name;
    EXPECT_EQ(s->ice_pwd, c.pwd) << c.name;
    EXPECT_EQ(s->fingerprint_algorithm, "sha-256") << c.name;
    // The parsed bytes are turned back into text, which is written in upper case, as the recorded
    // fingerprints are. This checks the length and each byte at once.
    EXPECT_EQ(format_fingerprint(s->fingerprint), c.fingerprint) << c.name;
    EXPECT_EQ(s->setup, c.setup) << c.name;
    EXPECT_EQ(s->mid, c.mid) << c.name;
    // Holds for the aiortc offer too, which has no a=sctp-port: there the port comes from the end
    // of its m= line.
    EXPECT_EQ(s->sctp_port, 5000) << c.name;
    // The webrtcbin descriptions carry no a=max-message-size, so for them this checks that the
    // reader fills in kDefaultMaxMessageSize.
    EXPECT_EQ(s->max_message_size, c.max_message_size) << c.name;
    EXPECT_EQ(s->candidates, c.candidates) << c.name;
    EXPECT_EQ(s->end_of_candidates, c.end_of_candidates) << c.name;
    EXPECT_EQ(s->ice_trickle, c.trickle) << c.name;
    EXPECT_TRUE(s->other_media.empty()) << c.name;
  }
}

// Uses a different value at each place an attribute can stand, so the result tells which place it
// was read from.
TEST(WebRtcSdp, MediaLevelWinsAndOtherSectionsAreSetAside) {
  // Session-level values are used where the section has none; the section's own win.
  auto s = parse_data_sdp(described("a=ice-ufrag:sess\r\na=ice-pwd:sessionpwd\r\na=setup:passive\r\n" + kFingerprint +
                                        "a=ice-options:ice2 trickle\r\n",
                                    "a=ice-ufrag:medi\r\na=fingerprint:sha-1 " + hex_of(20, "01") +
                                        "\r\na=sctp-port:5001\r\na=max-message-size:1000\r\n"));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->ice_ufrag, "medi");
  // The section has a ufrag but no password, so the two come from different levels: the fallback
  // is decided for each attribute alone, not for the pair.
  EXPECT_EQ(s->ice_pwd, "sessionpwd");
  EXPECT_EQ(s->setup, DtlsRole::passive);
  // The section's sha-1 replaces the session's sha-256, although that is the stronger hash: the
  // level decides, not the algorithm.
  EXPECT_EQ(s->fingerprint_algorithm, "sha-1");
  EXPECT_EQ(s->fingerprint, std::vector<std::uint8_t>(20, 0x01));
  // "trickle" is the second word of the session's option list, so the whole list has to be
  // searched.
  EXPECT_TRUE(s->ice_trickle);
  EXPECT_EQ(s->sctp_port, 5001);
  EXPECT_EQ(s->max_message_size, 1000u);
  EXPECT_TRUE(s->mid.empty());

  // A hash we cannot check with gives way to the next fingerprint; the algorithm is read in any case,
  // the hex in either case. Attributes of other sections count for nothing; a second data section and
  // one with port 0 are other sections too.
  const std::string text =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\na=ice-ufrag:nope\r\na=fingerprint:sha-256 zz\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:dead\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" +
      kCredentials + "a=fingerprint:md5 " + hex_of(16) + "\r\na=fingerprint:SHA-256 " + hex_of(32, "cd") +
      "\r\na=mid:data\r\na=sctp-port:5000\r\n"
      "m=application 9 DTLS/SCTP 5000\r\na=mid:second\r\n";
  s = parse_data_sdp(text);
  // The audio section holds a fingerprint of "zz", which would be refused in the data section.
  // That the text is read at all shows that attributes of other sections are not examined for it.
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->ice_ufrag, "abcd");
  EXPECT_EQ(s->fingerprint_algorithm, "sha-256");
  EXPECT_EQ(s->fingerprint, std::vector<std::uint8_t>(32, 0xCD));
  EXPECT_EQ(s->mid, "data");
  // Counts all m= sections from 0: audio is 0, the application section with port 0 is 1, and the
  // first usable data section is 2.
  EXPECT_EQ(s->data_index, 2u);
  const std::vector<OtherMedia> others = {{"audio", "UDP/TLS/RTP/SAVPF", "111", "audio"},
                                          {"application", "UDP/DTLS/SCTP", "webrtc-datachannel", "dead"},
                                          {"application", "DTLS/SCTP", "5000", "second"}};
  // The others keep their order in the text, with the data section left out. Together with
  // data_index this is enough to put each section back in its place.
  EXPECT_EQ(s->other_media, others);

  // The older form without a=sctpmap takes its port from the m= line; LF-only lines and a missing
  // last line end are read too.
  s = parse_data_sdp("v=0\nm=application 9 DTLS/SCTP 5002\n" + kCredentials + "a=fingerprint:sha-256 " + hex_of(32));
  // kCredentials brings its own CRLFs, so this text mixes both line ends. Its last line is the
  // fingerprint, without which the reader refuses, so success shows that an unfinished last line
  // is used.
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->sctp_port, 5002);
  EXPECT_EQ(s->ice_pwd, "0123456789abcdefghijkl");
  // a=sctp-port wins; else the m= line's port holds over a=sctpmap's, as aiortc reads it.
  s = parse_data_sdp("v=0\r\nm=application 9 DTLS/SCTP 5004\r\na=sctpmap:5003 webrtc-datachannel 1024\r\n" +
                     kValidMedia);
  ASSERT_TRUE(s) << s.error().message;
  // Three sources name three ports: 5004 in the m= line, 5003 in a=sctpmap and 5000 in a=sctp-port
  // from kValidMedia. The next text drops only the last of these, and 5004 is expected.
  EXPECT_EQ(s->sctp_port, 5000);
  s = parse_data_sdp("v=0\r\nm=application 9 DTLS/SCTP 5004\r\na=sctpmap:5003 webrtc-datachannel 1024\r\n" +
                     kCredentials + kFingerprint);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->sctp_port, 5004);
}

TEST(WebRtcSdp, BoundsHoldExactlyAtTheirLimits) {
  const std::string base = described("", kValidMedia);
  // Builds text of exactly `bytes` bytes. The loop stops with at most 4012 bytes to fill and, as
  // each round takes 4006 from more than 4012, with more than 6. The last line therefore has at
  // least one filler character and at most 4010 bytes, below the line limit, and the few lines
  // needed stay far from 1024, so only the total size is tested.
  auto padded_to = [&](std::size_t bytes) {
    // Filler lines "a=x:<text>" CRLF of 4006 bytes, then one that makes up the rest.
    std::string text = base;
    while (bytes - text.size() > 4006 + 6) text += "a=x:" + std::string(4000, 'p') + "\r\n";
    // The 6 bytes taken off are "a=x:" and the CRLF.
    text += "a=x:" + std::string(bytes - text.size() - 6, 'p') + "\r\n";
    return text;
  };
  struct Case {
    std::string name;
    std::string sdp;
    std::string error;  // empty: accepted
  };
  // Counts the lines `base` already has, 10, and adds short ones up to n. At 5 bytes each, 1015 of
  // them come nowhere near the size limit.
  auto lines = [&](std::size_t n) {
    std::string text = base;
    std::size_t have = static_cast<std::size_t>(std::count(base.begin(), base.end(), '\n'));
    for (; have < n; ++have) text += "a=y\r\n";
    return text;
  };
  // Each candidate is one short line, so 257 of them with the 10 lines of `base` pass neither the
  // line limit nor the size limit.
  auto candidates = [&](std::size_t n) {
    std::string text = base;
    for (std::size_t i = 0; i < n; ++i)
      text += "a=candidate:" + std::to_string(i) + " 1 udp 1 127.0.0.1 9 typ host\r\n";
    return text;
  };
  const std::vector<Case> cases = {
      {"64 KiB", padded_to(kMaxSdpBytes), ""},
      {"64 KiB + 1", padded_to(kMaxSdpBytes + 1), "SDP is 65537 bytes, over the limit of 65536"},
      {"1024 lines", lines(kMaxSdpLines), ""},
      {"1025 lines", lines(kMaxSdpLines + 1), "SDP has more than 1024 lines"},
      {"line of 4096", base + "a=x:" + std::string(kMaxSdpLineBytes - 4, 'q') + "\r\n", ""},
      {"line of 4097", base + "a=x:" + std::string(kMaxSdpLineBytes - 3, 'q') + "\r\n",
       "SDP line 11: longer than 4096 bytes"},
      {"256 candidates", candidates(kMaxSdpCandidates), ""},
      {"257 candidates", candidates(kMaxSdpCandidates + 1), "SDP has more than 256 candidates"},
  };
  for (const auto& c : cases) {
    auto s = parse_data_sdp(c.sdp);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message;
    } else {
      // Has to stop the test if the text was accepted, as error() below is only there for a
      // refusal.
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message, c.error) << c.name;
    }
  }
  // The last line needs no line end, and counts as a line.
  std::string no_end = lines(kMaxSdpLines);
  // Takes off the final CRLF; the text still has 1024 lines.
  no_end.resize(no_end.size() - 2);
  EXPECT_TRUE(parse_data_sdp(no_end));
  EXPECT_FALSE(parse_data_sdp(no_end + "\r\na=z"));
}

TEST(WebRtcSdp, RefusesMalformedDescriptionsWithTheReason) {
  struct Case {
    std::string sdp;
    std::string error;
  };
  const std::string no_sctp = kCredentials + kFingerprint;
  const std::vector<Case> cases = {
      {"", "SDP is empty"},
      {"\r\n\r\n", "SDP is empty"},
      {"s=-\r\nv=0\r\n", "SDP does not begin with v=0"},
      {"v=1\r\n", "SDP does not begin with v=0"},
      {described("", kValidMedia + "A=x\r\n"), "SDP line 11: not <letter>=<value>"},
      {described("", kValidMedia + "a\r\n"), "SDP line 11: not <letter>=<value>"},
      {described("", kValidMedia + "a=x\ry\r\n"), "SDP line 11: not <letter>=<value>"},
      {described("", kValidMedia + std::string("a=x\0y\r\n", 7)), "SDP line 11: not <letter>=<value>"},
      {"v=0\r\nm=application 9 UDP/DTLS/SCTP\r\n", "SDP line 2: m= is not \"<media> <port> <proto> <formats>\""},
      {"v=0\r\nm=application  9 UDP/DTLS/SCTP x\r\n", "SDP line 2: m= is not \"<media> <port> <proto> <formats>\""},
      {"v=0\r\nm=application 70000 UDP/DTLS/SCTP x\r\n", "SDP line 2: m= is not \"<media> <port> <proto> <formats>\""},
      {"v=0\r\n" + kCredentials + kFingerprint,
       "SDP has no data channel section (m=application ... webrtc-datachannel)"},
      {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-other\r\n" + kValidMedia,
       "SDP has no data channel section (m=application ... webrtc-datachannel)"},
      {"v=0\r\nm=application 9 DTLS/SCTP 0\r\n" + kValidMedia,
       "SDP has no data channel section (m=application ... webrtc-datachannel)"},
      {described("", kFingerprint + "a=sctp-port:5000\r\n"),
       "SDP has no a=ice-ufrag and a=ice-pwd for its data channel section"},
      {described("", "a=ice-ufrag:ab cd\r\n"), "SDP line 7: a=ice-ufrag is not 1 to 256 ICE characters"},
      {described("", "a=ice-pwd:\r\n"), "SDP line 7: a=ice-pwd is not 1 to 256 ICE characters"},
      {described("", "a=ice-pwd:" + std::string(257, 'p') + "\r\n"),
       "SDP line 7: a=ice-pwd is not 1 to 256 ICE characters"},
      {described("", kCredentials + "a=sctp-port:5000\r\n"), "SDP has no a=fingerprint for its data channel section"},
      {described("", kCredentials + "a=fingerprint:md5 " + hex_of(16) + "\r\na=sctp-port:5000\r\n"),
       "SDP has no a=fingerprint of a SHA hash (sha-1, sha-224, sha-256, sha-384, sha-512)"},
      {described("", "a=fingerprint:sha-256 " + hex_of(31) + "\r\n"),
       "SDP line 7: a=fingerprint sha-256 needs 32 bytes as colon-separated hex pairs"},
      {described("", "a=fingerprint:sha-256 " + hex_of(33) + "\r\n"),
       "SDP line 7: a=fingerprint sha-256 needs 32 bytes as colon-separated hex pairs"},
      {described("", "a=fingerprint:sha-1 " + hex_of(19) + ":G0\r\n"),
       "SDP line 7: a=fingerprint is not colon-separated hex pairs"},
      {described("", "a=fingerprint:sha-1 " + hex_of(19) + "-AB\r\n"),
       "SDP line 7: a=fingerprint is not colon-separated hex pairs"},
      {described("", "a=fingerprint:sha-256\r\n"), "SDP line 7: a=fingerprint is not \"<hash> <hex pairs>\""},
      {described("", "a=setup:holdconn\r\n"), "SDP line 7: a=setup is not actpass, active or passive"},
      {described("", no_sctp), "SDP has no a=sctp-port for its data channel section"},
      {described("", "a=sctp-port:0\r\n"), "SDP line 7: a=sctp-port is not a port number"},
      {described("", "a=sctp-port:65536\r\n"), "SDP line 7: a=sctp-port is not a port number"},
      {described("", "a=sctp-port:+5\r\n"), "SDP line 7: a=sctp-port is not a port number"},
      {described("", "a=max-message-size:4294967296\r\n"), "SDP line 7: a=max-message-size is not a number below 2^32"},
      {described("", "a=max-message-size:-1\r\n"), "SDP line 7: a=max-message-size is not a number below 2^32"},
      {described("", "a=sctpmap:5000 other 16\r\n"),
       "SDP line 7: a=sctpmap is not \"<port> webrtc-datachannel [<streams>]\""},
      {described("", "a=candidate:\r\n"), "SDP line 7: a=candidate has no value"},
  };
  for (const auto& c : cases) {
    auto s = parse_data_sdp(c.sdp);
    // There are no names for these cases, so the text itself is shown to tell which one failed.
    ASSERT_FALSE(s) << c.sdp;
    EXPECT_EQ(s.error().message, c.error) << c.sdp;
  }
}

TEST(WebRtcSdp, FingerprintText) {
  // No bytes give empty text, without a stray colon.
  EXPECT_EQ(format_fingerprint({}), "");
  // 0x00 and 0x0F check that a pair keeps its leading zero, 0xAB that letters are in upper case.
  const std::vector<std::uint8_t> bytes = {0x00, 0xAB, 0x0F, 0xF0};
  EXPECT_EQ(format_fingerprint(bytes), "00:AB:0F:F0");
}

}  // namespace
}  // namespace qor_common::webrtc::detail
