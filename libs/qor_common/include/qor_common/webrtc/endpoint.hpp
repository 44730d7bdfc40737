#pragma once
// WebRTC endpoint strings: a session description carried as "webrtc://" + Base64 of compact JSON,
// the certificate fingerprint of an SDP text, the session cache key and the size budget.
// Module qor_common::webrtc; pure functions, no state.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qor_common/result.hpp"

namespace qor_common::webrtc {

inline constexpr std::string_view kLogTarget = "qor_common::webrtc";

inline constexpr std::string_view kEndpointPrefix = "webrtc://";
inline constexpr std::string_view kInvalidEndpoint = "Invalid WebRTC endpoint format";
inline constexpr std::string_view kBadBase64 = "Failed to decode Base64 SDP";
inline constexpr std::string_view kBadUtf8 = "Failed to convert decoded bytes to UTF-8";
inline constexpr std::string_view kNoFingerprint = "SDP fingerprint attribute not found";
/// Largest endpoint written without the budget warning.
inline constexpr std::size_t kUdpBudget = 1024;

enum class SdpType : std::uint8_t { unspecified, offer, pranswer, answer, rollback };

/// "offer", "pranswer", "answer", "rollback" or "Unspecified".
std::string_view sdp_type_name(SdpType type);

struct SessionDescription {
  SdpType type = SdpType::unspecified;
  std::string sdp;
  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

/// The SDP without its candidate and end-of-candidates lines, every line ended with CRLF.
std::string strip_candidates(std::string_view sdp);

/// "webrtc://" + Base64 of {"ice_policy":"all" (only when not relay-only),"sdp":...,"type":...}.
Result<std::string> encode_endpoint(const SessionDescription& description, bool relay_only);

/// The payload text of an endpoint string (possibly empty). Errors (kind invalid input):
/// kInvalidEndpoint, kBadBase64, kBadUtf8.
Result<std::string> decode_endpoint(std::string_view text);

/// The payload as a session description: "type" (one of the five names) and "sdp" required, every
/// other member ignored.
Result<SessionDescription> parse_description(std::string_view payload);

/// The first session-level fingerprint value, else the first in an "application" media section.
/// An attribute without a value does not count.
Result<std::string> sdp_fingerprint(std::string_view sdp);

/// "offer:" or "answer:" + fingerprint.
std::string cache_key(bool offering, std::string_view fingerprint);

/// Logs the warning when the endpoint is over kUdpBudget bytes; true when it did.
bool check_udp_budget(std::string_view endpoint);

}  // namespace qor_common::webrtc
