// Any text either fails to read as a data-only description or reads to a section that the writer
// writes back to a text reading to the same section (and written again, to the same text), unless
// the written text itself is over the reader's bounds, which the reader must then refuse. What was
// read stays within the bounds: candidates counted, a digest of its hash's length. The fingerprint
// lookup of the endpoint finds the written fingerprint.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qor_common/webrtc/endpoint.hpp"
#include "webrtc/detail/sdp.hpp"

namespace detail = qor_common::webrtc::detail;

namespace {

std::size_t digest_length(std::string_view algorithm) {
  if (algorithm == "sha-1") return 20;
  if (algorithm == "sha-224") return 28;
  if (algorithm == "sha-256") return 32;
  if (algorithm == "sha-384") return 48;
  if (algorithm == "sha-512") return 64;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The older reader meets the same text; whatever it finds is one line's value.
  if (auto fp = qor_common::webrtc::sdp_fingerprint(text); fp)
    if (fp->empty() || fp->find('\n') != std::string::npos) std::abort();

  auto s = detail::parse_data_sdp(text);
  if (!s) {
    if (s.error().message.empty()) std::abort();
    return 0;
  }
  if (size > detail::kMaxSdpBytes || s->candidates.size() > detail::kMaxSdpCandidates) std::abort();
  if (s->fingerprint.size() != digest_length(s->fingerprint_algorithm) || s->fingerprint.empty()) std::abort();
  if (s->ice_ufrag.empty() || s->ice_pwd.empty() || s->sctp_port == 0) std::abort();
  if (s->data_index > s->other_media.size()) std::abort();

  const std::string once = detail::write_data_sdp(*s, size);
  auto again = detail::parse_data_sdp(once);
  const auto lines = static_cast<std::size_t>(std::count(once.begin(), once.end(), '\n'));
  if (once.size() > detail::kMaxSdpBytes || lines > detail::kMaxSdpLines) {
    if (again) std::abort();
    return 0;
  }
  if (!again || !(*again == *s)) std::abort();
  if (detail::write_data_sdp(*again, size) != once) std::abort();
  auto fp = qor_common::webrtc::sdp_fingerprint(once);
  if (!fp || *fp != s->fingerprint_algorithm + " " + detail::format_fingerprint(s->fingerprint)) std::abort();
  return 0;
}
