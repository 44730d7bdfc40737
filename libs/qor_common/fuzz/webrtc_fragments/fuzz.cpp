// The fragment reassembly of the transport against a plain reading of the framing. The first two
// bytes choose the largest message (0 to 1023 bytes) and the mode. Raw mode: the rest is a stream
// of fragments, each a length byte then that many bytes, fed as received; the outcome of each must
// be what the framing says (the refusal for a bad header, an empty FRAG_MORE or a message grown
// past the limit; the message when a FRAG_END closes it), and the reassembly never holds more than
// the limit. Framed mode: the rest is cut into messages, each sent in fragments of a chosen size as
// the sender frames them; every message within the limit comes back unchanged, the first one over
// it is refused.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor_common/webrtc/stream.hpp"
#include "webrtc/detail/fragments.hpp"

namespace webrtc = qor_common::webrtc;
using Bytes = std::vector<std::uint8_t>;

namespace {

bool same_text(const qor_common::Error& e, const char* text) { return e.message == text; }

void raw(std::span<const std::uint8_t> in, std::uint64_t limit) {
  Bytes reassembly;
  Bytes expected;  // the payloads since the last message
  std::size_t at = 0;
  while (at < in.size()) {
    const std::size_t n = std::min<std::size_t>(in[at], in.size() - at - 1);
    const std::span<const std::uint8_t> fragment = in.subspan(at + 1, n);
    at += 1 + n;
    auto step = webrtc::detail::add_fragment(reassembly, fragment, limit);
    if (fragment.empty()) {
      if (step) std::abort();
      continue;
    }
    const std::uint8_t h = fragment[0];
    const auto payload = fragment.subspan(1);
    if (h == webrtc::FRAG_MORE && payload.empty()) {
      if (step || !same_text(step.error(), "WebRTC FRAG_MORE fragment carries no payload")) std::abort();
      return;
    }
    if (h != webrtc::FRAG_MORE && h != webrtc::FRAG_END) {
      if (step ||
          step.error().message != "WebRTC fragment header " + std::to_string(h) + " is neither FRAG_END nor FRAG_MORE")
        std::abort();
      return;
    }
    if (expected.size() + payload.size() > limit) {
      if (step || !same_text(step.error(), "WebRTC reassembled message exceeded maximum frame size")) std::abort();
      return;
    }
    if (!step) std::abort();
    expected.insert(expected.end(), payload.begin(), payload.end());
    if (h == webrtc::FRAG_MORE) {
      if (*step || reassembly != expected) std::abort();
      continue;
    }
    if (!*step || **step != expected || !reassembly.empty()) std::abort();
    expected.clear();
  }
  if (reassembly != expected || reassembly.size() > limit) std::abort();
}

void framed(std::span<const std::uint8_t> in, std::uint64_t limit, std::size_t piece) {
  Bytes reassembly;
  std::size_t at = 0;
  while (at < in.size()) {
    // A message: a length byte (scaled by 8, up to 2 KiB) then its bytes.
    const std::size_t want = std::size_t{in[at]} * 8;
    const std::size_t n = std::min(want, in.size() - at - 1);
    const auto message = in.subspan(at + 1, n);
    at += 1 + n;
    std::optional<Bytes> got;
    bool refused = false;
    std::size_t offset = 0;
    for (;;) {
      const std::size_t end = std::min(offset + piece, message.size());
      const bool more = offset + piece < message.size();
      Bytes fragment(1 + (end - offset));
      fragment[0] = more ? webrtc::FRAG_MORE : webrtc::FRAG_END;
      std::copy(message.begin() + static_cast<std::ptrdiff_t>(offset),
                message.begin() + static_cast<std::ptrdiff_t>(end), fragment.begin() + 1);
      auto step = webrtc::detail::add_fragment(reassembly, fragment, limit);
      if (!step) {
        refused = true;
        break;
      }
      if (more != !*step) std::abort();
      offset = end;
      if (!more) {
        got = std::move(**step);
        break;
      }
    }
    if (message.size() > limit) {
      if (!refused) std::abort();
      return;
    }
    if (refused || !got || !std::equal(got->begin(), got->end(), message.begin(), message.end()) || !reassembly.empty())
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t limit = (std::uint64_t{data[0]} << 2 | (data[1] >> 6)) & 0x3FF;
  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  if (data[1] & 0x20)
    framed(rest, limit, 1 + (data[1] & 0x1F) * 4);
  else
    raw(rest, limit);
  return 0;
}
