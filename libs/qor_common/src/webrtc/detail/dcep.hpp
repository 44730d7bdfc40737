#pragma once
// The data channel establishment messages of RFC 8832 (DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK)
// and the SCTP payload protocol identifiers of data channels.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qor_common/result.hpp"

namespace qor_common::webrtc::detail {

inline constexpr std::uint32_t kPpidDcep = 50, kPpidString = 51, kPpidBinary = 53, kPpidStringEmpty = 56,
                               kPpidBinaryEmpty = 57;

inline constexpr std::uint8_t kDcepAck = 0x02;
inline constexpr std::uint8_t kDcepOpen = 0x03;
/// Message type, channel type, priority, reliability, label length, protocol length.
inline constexpr std::size_t kDcepOpenHeader = 12;

enum class ChannelType : std::uint8_t {
  reliable = 0x00,
  reliable_unordered = 0x80,
  rexmit = 0x01,
  rexmit_unordered = 0x81,
  timed = 0x02,
  timed_unordered = 0x82
};

struct DcepOpen {
  ChannelType type = ChannelType::reliable;
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;  // retransmissions or lifetime in ms; carried as read for reliable types
  std::string label;
  std::string protocol;
  friend bool operator==(const DcepOpen&, const DcepOpen&) = default;
};
struct DcepAck {
  friend bool operator==(const DcepAck&, const DcepAck&) = default;
};

/// One message of PPID kPpidDcep: an OPEN whose label and protocol exactly fill it, or an ACK of
/// the one byte. Anything else is refused with the reason.
Result<std::variant<DcepOpen, DcepAck>> parse_dcep(std::span<const std::uint8_t> message);
/// The OPEN message; label and protocol are at most 65535 bytes each (longer ones are cut there).
std::vector<std::uint8_t> write_dcep(const DcepOpen& open);
std::vector<std::uint8_t> write_dcep_ack();

}  // namespace qor_common::webrtc::detail
