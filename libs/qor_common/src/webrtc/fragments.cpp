/*
 * Rebuilds one message from fragments whose first byte is a header, keeping partial data in the
 * caller's buffer and handing a message back only at FRAG_END.
 */
#include "detail/fragments.hpp"

#include <string>

#include "qor_common/webrtc/stream.hpp"

namespace qor_common::webrtc::detail {

Result<std::optional<Bytes>> add_fragment(Bytes& reassembly, std::span<const std::uint8_t> fragment,
                                          std::uint64_t max_message_size) {
  using R = Result<std::optional<Bytes>>;
  if (fragment.empty()) return fail("WebRTC fragment is empty");
  const std::size_t n = fragment.size();
  const std::uint8_t h = fragment[0];
  if (h == FRAG_MORE && n == 1) return fail("WebRTC FRAG_MORE fragment carries no payload");
  if (h != FRAG_END && h != FRAG_MORE)
    return fail("WebRTC fragment header " + std::to_string(h) + " is neither FRAG_END nor FRAG_MORE");
  // n is at least 1 here, so n - 1 cannot wrap; testing before the append leaves the buffer
  // unchanged on failure.
  if (reassembly.size() + (n - 1) > max_message_size)
    return fail("WebRTC reassembled message exceeded maximum frame size");
  const auto payload = fragment.subspan(1);
  if (h == FRAG_MORE) {
    reassembly.insert(reassembly.end(), payload.begin(), payload.end());
    return R(boost::system::in_place_value, std::nullopt);
  }
  // FRAG_MORE must carry payload, so an empty buffer proves that no earlier fragment is pending.
  if (reassembly.empty()) return R(boost::system::in_place_value, Bytes(payload.begin(), payload.end()));
  reassembly.insert(reassembly.end(), payload.begin(), payload.end());
  Bytes whole = std::move(reassembly);
  reassembly = Bytes();
  return R(boost::system::in_place_value, std::move(whole));
}

}  // namespace qor_common::webrtc::detail
