/*
 * Converts data channel OPEN and ACK messages between wire bytes and structs. Parsing checks the
 * type byte, the fixed header and the two length fields before it copies any text, so the
 * big-endian readers, which check no bounds themselves, stay inside the message. Writing emits the
 * same fields in the same order, and the offsets used in parse_dcep must stay in step with it. The
 * functions hold no state between calls.
 */
#include "detail/dcep.hpp"

#include <algorithm>

namespace qor_common::webrtc::detail {

namespace {

std::uint16_t read_u16(std::span<const std::uint8_t> m, std::size_t at) {
  // Needs at + 1 to lie inside m; the caller checks the size first.
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

std::uint32_t read_u32(std::span<const std::uint8_t> m, std::size_t at) {
  return (std::uint32_t{m[at]} << 24) | (std::uint32_t{m[at + 1]} << 16) | (std::uint32_t{m[at + 2]} << 8) |
         std::uint32_t{m[at + 3]};
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // High byte first, to match read_u32: 0x01020304 goes out as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

bool known_channel_type(std::uint8_t t) {
  // The cast is defined for any byte because the enum has a fixed underlying type; a value without
  // an enumerator falls out of the switch to false.
  switch (static_cast<ChannelType>(t)) {
    case ChannelType::reliable:
    case ChannelType::reliable_unordered:
    case ChannelType::rexmit:
    case ChannelType::rexmit_unordered:
    case ChannelType::timed:
    case ChannelType::timed_unordered:
      return true;
  }
  return false;
}

}  // namespace

Result<std::variant<DcepOpen, DcepAck>> parse_dcep(std::span<const std::uint8_t> message) {
  using R = Result<std::variant<DcepOpen, DcepAck>>;
  // Must come before message[0] is read.
  if (message.empty()) return fail("empty DCEP message");
  const std::uint8_t type = message[0];
  if (type == kDcepAck) {
    if (message.size() != 1)
      return fail("DCEP DATA_CHANNEL_ACK is " + std::to_string(message.size()) + " bytes, not 1");
    return R(boost::system::in_place_value, DcepAck{});
  }
  if (type != kDcepOpen) return fail("unknown DCEP message type " + std::to_string(type));
  // Guards the fixed-offset reads below, which reach up to byte 11.
  if (message.size() < kDcepOpenHeader)
    return fail("DCEP DATA_CHANNEL_OPEN is " + std::to_string(message.size()) + " bytes, shorter than its " +
                std::to_string(kDcepOpenHeader) + "-byte header");
  if (!known_channel_type(message[1])) return fail("unknown DCEP channel type " + std::to_string(message[1]));
  const std::size_t label_length = read_u16(message, 8);
  const std::size_t protocol_length = read_u16(message, 10);
  const std::size_t body = message.size() - kDcepOpenHeader;
  // The lengths must fill the body exactly, so both short and trailing bytes are refused. A
  // 17-byte message has a body of 5: lengths 3 and 2 pass, 3 and 1 fail. Each length is at most
  // 65535, so the sum can't wrap.
  if (label_length + protocol_length != body)
    return fail("DCEP DATA_CHANNEL_OPEN label and protocol lengths (" + std::to_string(label_length) + " + " +
                std::to_string(protocol_length) + ") do not match the " + std::to_string(body) +
                " bytes after its header");
  DcepOpen open;
  open.type = static_cast<ChannelType>(message[1]);
  open.priority = read_u16(message, 2);
  open.reliability = read_u32(message, 4);
  const auto label = message.subspan(kDcepOpenHeader, label_length);
  const auto protocol = message.subspan(kDcepOpenHeader + label_length, protocol_length);
  // The text is copied, so the result doesn't depend on the message buffer. The bytes are taken as
  // they are, with no UTF-8 check.
  open.label.assign(label.begin(), label.end());
  open.protocol.assign(protocol.begin(), protocol.end());
  return R(boost::system::in_place_value, std::move(open));
}

std::vector<std::uint8_t> write_dcep(const DcepOpen& open) {
  constexpr std::size_t kMaxField = 0xFFFF;
  // The clamped length is used for both the length field and the bytes copied, so the two agree.
  // Without the clamp, the 16-bit cast would turn a length of 70000 into 4464 while all 70000
  // bytes followed.
  const std::size_t label_length = std::min(open.label.size(), kMaxField);
  const std::size_t protocol_length = std::min(open.protocol.size(), kMaxField);
  std::vector<std::uint8_t> out;
  out.reserve(kDcepOpenHeader + label_length + protocol_length);
  out.push_back(kDcepOpen);
  out.push_back(static_cast<std::uint8_t>(open.type));
  put_u16(out, open.priority);
  put_u32(out, open.reliability);
  put_u16(out, static_cast<std::uint16_t>(label_length));
  put_u16(out, static_cast<std::uint16_t>(protocol_length));
  out.insert(out.end(), open.label.begin(), open.label.begin() + static_cast<std::ptrdiff_t>(label_length));
  out.insert(out.end(), open.protocol.begin(), open.protocol.begin() + static_cast<std::ptrdiff_t>(protocol_length));
  return out;
}

std::vector<std::uint8_t> write_dcep_ack() { return {kDcepAck}; }

}  // namespace qor_common::webrtc::detail
