// Any message either is refused or reads to an OPEN or ACK that writes back to exactly its bytes
// (the reader takes nothing more or less than the fields). And an OPEN made from the input's bytes
// (any channel type, priority, reliability, label and protocol) writes to a message that reads back
// to it.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "webrtc/detail/dcep.hpp"

namespace detail = qor_common::webrtc::detail;

namespace {

constexpr detail::ChannelType kTypes[] = {detail::ChannelType::reliable, detail::ChannelType::reliable_unordered,
                                          detail::ChannelType::rexmit,   detail::ChannelType::rexmit_unordered,
                                          detail::ChannelType::timed,    detail::ChannelType::timed_unordered};

void check_made_open(const std::uint8_t* data, std::size_t size) {
  // Label and protocol each fit their length field.
  if (size < 8 || size - 8 > 0xFFFF) return;
  detail::DcepOpen open;
  open.type = kTypes[data[0] % 6];
  open.priority = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
  open.reliability = static_cast<std::uint32_t>(data[3]) << 24 | static_cast<std::uint32_t>(data[4]) << 16 |
                     static_cast<std::uint32_t>(data[5]) << 8 | data[6];
  const std::size_t rest = size - 8;
  const std::size_t split = rest == 0 ? 0 : data[7] % (rest + 1);
  open.label.assign(reinterpret_cast<const char*>(data + 8), split);
  open.protocol.assign(reinterpret_cast<const char*>(data + 8 + split), rest - split);
  const auto wire = detail::write_dcep(open);
  if (wire.size() != detail::kDcepOpenHeader + rest) std::abort();
  auto back = detail::parse_dcep(wire);
  if (!back || !std::holds_alternative<detail::DcepOpen>(*back) || !(std::get<detail::DcepOpen>(*back) == open))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  auto r = detail::parse_dcep(message);
  if (r) {
    std::vector<std::uint8_t> again;
    if (const auto* open = std::get_if<detail::DcepOpen>(&*r))
      again = detail::write_dcep(*open);
    else
      again = detail::write_dcep_ack();
    if (again != std::vector<std::uint8_t>(data, data + size)) std::abort();
  } else if (r.error().message.empty()) {
    std::abort();
  }
  check_made_open(data, size);
  return 0;
}
