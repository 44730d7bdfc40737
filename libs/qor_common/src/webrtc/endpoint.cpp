/*
 * Packs a session description into one line of prefixed base64 text, unpacks it again, and finds
 * the fingerprint in an SDP. encode_endpoint drops the candidate lines, builds a JSON object and
 * encodes it; decode_endpoint undoes only the prefix and the base64, and its payload is the JSON
 * that parse_description reads. The type names written by sdp_type_name must match those
 * parse_description accepts, or a description would not survive the round trip. Bad input comes
 * back as a failed Result.
 */
#include "qor_common/webrtc/endpoint.hpp"

#include <span>
#include <vector>

#include "qor_common/json.hpp"
#include "qor_common/log.hpp"
#include "qor_common/password_security.hpp"
#include "qor_common/utf8.hpp"
#include "detail/sdp.hpp"

namespace qor_common::webrtc {

namespace {

constexpr std::string_view kCandidatePrefix = "a=candidate:";
constexpr std::string_view kEndOfCandidates = "a=end-of-candidates";

}  // namespace

std::string_view sdp_type_name(SdpType type) {
  // No default label, so a compiler can warn when an enumerator is added without a name here.
  switch (type) {
    case SdpType::offer:
      return "offer";
    case SdpType::pranswer:
      return "pranswer";
    case SdpType::answer:
      return "answer";
    case SdpType::rollback:
      return "rollback";
    case SdpType::unspecified:
      break;
  }
  return "Unspecified";
}

// Copies the SDP line by line without its candidate and end-of-candidates lines. Each kept line
// ends in CRLF whatever it had before, so "v=0\na=candidate:1\ns=-" becomes "v=0\r\ns=-\r\n".
std::string strip_candidates(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t lf = sdp.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? sdp.size() : lf;
    std::string_view line = sdp.substr(pos, end - pos);
    // A CR is dropped only as part of a CRLF pair; one at the end of a last line without LF stays
    // as content.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Moves on before the filter below, whose continue would otherwise repeat the same line
    // forever.
    pos = lf == std::string_view::npos ? sdp.size() : lf + 1;
    if (line.starts_with(kCandidatePrefix) || line.starts_with(kEndOfCandidates)) continue;
    out.append(line);
    out.append("\r\n");
  }
  return out;
}

Result<std::string> encode_endpoint(const SessionDescription& description, bool relay_only) {
  // Members in ascending byte order of their names.
  std::string json = "{";
  // Written only when relays aren't required, so for relay_only the member is absent rather than
  // set to another value. It comes first to keep the names in byte order, and its trailing comma
  // relies on "sdp" following.
  if (!relay_only) json += "\"ice_policy\":\"all\",";
  json += "\"sdp\":";
  json::write_string(json, strip_candidates(description.sdp));
  json += ",\"type\":";
  json::write_string(json, sdp_type_name(description.type));
  json += "}";
  std::string out(kEndpointPrefix);
  out += password_security::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<std::string> decode_endpoint(std::string_view text) {
  if (text.size() < kEndpointPrefix.size() || !text.starts_with(kEndpointPrefix))
    return fail(std::string(kInvalidEndpoint));
  std::string_view body = text.substr(kEndpointPrefix.size());
  // The bare prefix decodes to an empty payload and succeeds here; parse_description is where the
  // JSON gets judged.
  if (body.empty()) return Result<std::string>(boost::system::in_place_value, std::string());
  auto bytes = password_security::base64_decode(body);
  if (!bytes) return fail(std::string(kBadBase64));
  std::string payload(bytes->begin(), bytes->end());
  // Base64 can carry any bytes, so the text is checked before it is handed on as a string.
  if (!utf8::valid(payload)) return fail(std::string(kBadUtf8));
  return Result<std::string>(boost::system::in_place_value, std::move(payload));
}

Result<SessionDescription> parse_description(std::string_view payload) {
  auto tree = json::parse(payload);
  if (!tree) return tree.error();
  const json::Object* obj = tree->as_object();
  if (!obj) return json::invalid_type(json::describe(*tree), "struct RTCSessionDescription");
  // Both members are looked up before either value is examined, so a missing "sdp" is reported
  // ahead of a "type" of the wrong kind. Other members, such as ice_policy, are ignored.
  const json::Value* type = tree->find("type");
  if (!type) return json::missing_field("type");
  const json::Value* sdp = tree->find("sdp");
  if (!sdp) return json::missing_field("sdp");
  const std::string* type_text = type->as_string();
  if (!type_text) return json::invalid_type(json::describe(*type), "a session description type");
  SessionDescription d;
  // The match is exact and case-sensitive: "Offer" is refused as an unknown variant.
  if (*type_text == "offer")
    d.type = SdpType::offer;
  else if (*type_text == "pranswer")
    d.type = SdpType::pranswer;
  else if (*type_text == "answer")
    d.type = SdpType::answer;
  else if (*type_text == "rollback")
    d.type = SdpType::rollback;
  else if (*type_text == "Unspecified")
    d.type = SdpType::unspecified;
  else
    return json::unknown_variant(*type_text, "`offer`, `pranswer`, `answer`, `rollback` or `Unspecified`");
  const std::string* sdp_text = sdp->as_string();
  if (!sdp_text) return json::invalid_type(json::describe(*sdp), "a string");
  d.sdp = *sdp_text;
  return d;
}

// Returns the value after "fingerprint:", algorithm and digest together, preferring the session
// level to an application section. The whole text is read before choosing, so a malformed line
// fails the call even after a fingerprint was found.
Result<std::string> sdp_fingerprint(std::string_view sdp) {
  // A session part, then media sections opened by "m=".
  bool in_media = false;
  bool application = false;
  std::optional<std::string> session_value;
  std::optional<std::string> media_value;
  bool session_seen = false;  // the first session-level fingerprint attribute was looked at
  detail::SdpLineReader reader(sdp);
  while (auto text = reader.next()) {
    if (text->empty()) continue;
    auto line = detail::split_sdp_line(*text);
    if (!line) return fail("invalid SDP line " + std::to_string(reader.number()));
    if (line->type == 'm') {
      in_media = true;
      // Only the first word of the m= value counts; with no space, find gives npos and substr
      // takes the whole value.
      application = line->value.substr(0, line->value.find(' ')) == "application";
      continue;
    }
    if (line->type != 'a') continue;
    const detail::SdpAttribute a = detail::split_attribute(line->value);
    if (a.name != "fingerprint") continue;
    if (!in_media) {
      if (session_seen) continue;
      // Set even when the value is empty, so a later session-level fingerprint can't stand in for
      // an empty first one.
      session_seen = true;
      if (!a.value.empty()) session_value = std::string(a.value);
    } else if (application && !media_value) {
      // Only the first fingerprint attribute of a section counts.
      application = false;
      // An empty value leaves media_value unset, and with application now false the rest of this
      // section is passed over; a later application section can still supply one.
      if (!a.value.empty()) media_value = std::string(a.value);
    }
  }
  if (session_value) return Result<std::string>(boost::system::in_place_value, std::move(*session_value));
  if (media_value) return Result<std::string>(boost::system::in_place_value, std::move(*media_value));
  return fail(std::string(kNoFingerprint));
}

std::string cache_key(bool offering, std::string_view fingerprint) {
  // The role prefix keeps an offer and an answer with the same fingerprint under different keys.
  return std::string(offering ? "offer:" : "answer:") + std::string(fingerprint);
}

bool check_udp_budget(std::string_view endpoint) {
  // True means over budget: a text of exactly kUdpBudget bytes still returns false. The function
  // only warns and reports; it doesn't shorten or refuse the endpoint.
  if (endpoint.size() <= kUdpBudget) return false;
  QLOG_WARN(kLogTarget,
            "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over UDP may never receive it",
            endpoint.size(), kUdpBudget);
  return true;
}

}  // namespace qor_common::webrtc
