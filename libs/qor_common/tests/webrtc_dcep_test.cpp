#include "webrtc/detail/dcep.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qor_common::webrtc::detail {
namespace {

using Message = std::vector<std::uint8_t>;

Message bytes(std::initializer_list<int> values) {
  Message out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Message concat(Message head, std::string_view tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(WebRtcDcep, OpenLayoutAndRoundTrips) {
  // Message type, channel type, priority, reliability, label length, protocol length: network order.
  const DcepOpen open{ChannelType::rexmit_unordered, 0x0102, 0x03040506, "chat", "proto"};
  const Message wire =
      concat(bytes({0x03, 0x81, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x04, 0x00, 0x05}), "chatproto");
  EXPECT_EQ(write_dcep(open), wire);
  EXPECT_EQ(write_dcep_ack(), bytes({0x02}));

  const std::vector<DcepOpen> cases = {
      open,
      {ChannelType::reliable, 0, 0, "", ""},
      {ChannelType::reliable_unordered, 256, 0, "data", ""},
      {ChannelType::rexmit, 0, 0xFFFFFFFF, "", "binary"},
      {ChannelType::timed, 0xFFFF, 3000, "k\xC3\xA4nal", "x"},
      {ChannelType::timed_unordered, 1, 1, std::string(0xFFFF, 'l'), std::string(0xFFFF, 'p')},
  };
  for (const auto& c : cases) {
    auto back = parse_dcep(write_dcep(c));
    ASSERT_TRUE(back) << c.label.substr(0, 10) << ": " << back.error().message;
    ASSERT_TRUE(std::holds_alternative<DcepOpen>(*back));
    EXPECT_EQ(std::get<DcepOpen>(*back), c) << c.label.substr(0, 10);
  }
  auto ack = parse_dcep(write_dcep_ack());
  ASSERT_TRUE(ack);
  EXPECT_TRUE(std::holds_alternative<DcepAck>(*ack));

  // Longer than a length field holds: cut at 65535, the message still well formed.
  const DcepOpen huge{ChannelType::reliable, 0, 0, std::string(0x10000, 'l'), "p"};
  auto cut = parse_dcep(write_dcep(huge));
  ASSERT_TRUE(cut);
  EXPECT_EQ(std::get<DcepOpen>(*cut).label, std::string(0xFFFF, 'l'));
  EXPECT_EQ(std::get<DcepOpen>(*cut).protocol, "p");
}

TEST(WebRtcDcep, RefusesWhatIsNotAnOpenOrAnAck) {
  struct Case {
    Message message;
    std::string error;
  };
  const Message header = bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0x00, 0x01});  // label 2, protocol 1
  const std::vector<Case> cases = {
      {{}, "empty DCEP message"},
      {bytes({0x00}), "unknown DCEP message type 0"},
      {bytes({0x01, 0x00}), "unknown DCEP message type 1"},
      {bytes({0x04}), "unknown DCEP message type 4"},
      {bytes({0xFF}), "unknown DCEP message type 255"},
      {bytes({0x02, 0x00}), "DCEP DATA_CHANNEL_ACK is 2 bytes, not 1"},
      {bytes({0x03}), "DCEP DATA_CHANNEL_OPEN is 1 bytes, shorter than its 12-byte header"},
      {Message(header.begin(), header.end() - 1),
       "DCEP DATA_CHANNEL_OPEN is 11 bytes, shorter than its 12-byte header"},
      {concat(bytes({0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), ""), "unknown DCEP channel type 3"},
      {concat(bytes({0x03, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), ""), "unknown DCEP channel type 127"},
      {concat(bytes({0x03, 0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), ""), "unknown DCEP channel type 131"},
      // One byte short of the lengths, one byte over them, and lengths far past the message.
      {concat(header, "ab"),
       "DCEP DATA_CHANNEL_OPEN label and protocol lengths (2 + 1) do not match the 2 bytes after its header"},
      {concat(header, "abcd"),
       "DCEP DATA_CHANNEL_OPEN label and protocol lengths (2 + 1) do not match the 4 bytes after its header"},
      {concat(bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), "x"),
       "DCEP DATA_CHANNEL_OPEN label and protocol lengths (65535 + 65535) do not match the 1 bytes after its header"},
  };
  for (const auto& c : cases) {
    auto r = parse_dcep(c.message);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_TRUE(parse_dcep(concat(header, "abc")));
}

}  // namespace
}  // namespace qor_common::webrtc::detail
