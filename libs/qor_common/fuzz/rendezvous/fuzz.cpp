// Any input either fails to parse or parses to a message whose encoding parses back to the same
// message and encodes to the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor_common/rendezvous.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qor_common::rendezvous::RendezvousMessage;
  auto msg = RendezvousMessage::parse_from_bytes(std::span<const std::uint8_t>(data, size));
  if (!msg) return 0;
  const auto once = msg->write_to_bytes();
  auto again = RendezvousMessage::parse_from_bytes(once);
  if (!again || !(*again == *msg)) std::abort();
  if (again->write_to_bytes() != once) std::abort();
  return 0;
}
