#pragma once
// The session description of a data-only session: one application section carrying the ICE
// credentials, the DTLS fingerprint and role, and the SCTP port and message size. The writer gives
// our offers and answers; the reader takes what the far side wrote, within fixed bounds. Also the
// line reader that every SDP reading of the module goes through.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_common/result.hpp"

namespace qor_common::webrtc::detail {

/// Bounds of a description read from the far side.
inline constexpr std::size_t kMaxSdpBytes = 64 * 1024;
inline constexpr std::size_t kMaxSdpLines = 1024;
inline constexpr std::size_t kMaxSdpLineBytes = 4096;  // without the line end
inline constexpr std::size_t kMaxSdpCandidates = 256;

/// a=max-message-size when the description carries none.
inline constexpr std::uint32_t kDefaultMaxMessageSize = 65536;

enum class DtlsRole : std::uint8_t { actpass, active, passive };

/// A media section beside the data one ("m=audio ...", a second application section): never used,
/// an answer carries it back with port 0.
struct OtherMedia {
  std::string media;    // "audio", "video", ...
  std::string proto;    // e.g. "UDP/TLS/RTP/SAVPF"
  std::string formats;  // the rest of the m= line
  std::string mid;      // its a=mid, empty when it has none
  friend bool operator==(const OtherMedia&, const OtherMedia&) = default;
};

/// One data-only session, the one application section.
struct DataSection {
  std::string ice_ufrag, ice_pwd;         // session or media level, media level wins
  std::string fingerprint_algorithm;      // lower-case, e.g. "sha-256"
  std::vector<std::uint8_t> fingerprint;  // digest bytes
  DtlsRole setup = DtlsRole::actpass;     // also when the description names none
  std::string mid = "0";                  // empty: the section has no a=mid (nor the session a BUNDLE group)
  std::uint16_t sctp_port = 5000;
  std::uint32_t max_message_size = 262144;  // absent -> 65536 as RFC 8841 says; 0: no limit
  std::vector<std::string> candidates;      // values after "a=candidate:"
  bool end_of_candidates = false;
  bool ice_trickle = true;
  std::vector<OtherMedia> other_media;  // the other m= sections, in their order
  std::size_t data_index = 0;           // position of the application section among all m= sections
  friend bool operator==(const DataSection&, const DataSection&) = default;
};

/// The description as CRLF lines: v=, o=- <session_id> 2 IN IP4 127.0.0.1, s=-, t=0 0, the BUNDLE
/// group, then the application section (m=application 9 UDP/DTLS/SCTP webrtc-datachannel) with
/// its attributes and candidates; other_media written with port 0 in their places. The values are
/// written as they are: they hold no line end (the reader never yields one).
std::string write_data_sdp(const DataSection& s, std::uint64_t session_id);

/// Reads what aiortc and webrtcbin write: a=sctp-port and the older a=sctpmap form, session- or
/// media-level attributes (media level wins), other m= sections kept in other_media. Bounded: text
/// at most kMaxSdpBytes, at most kMaxSdpLines lines each at most kMaxSdpLineBytes, at most
/// kMaxSdpCandidates candidates. Needs ICE credentials and a fingerprint of a SHA algorithm.
Result<DataSection> parse_data_sdp(std::string_view text);

/// "AB:CD:...": upper-case hex pairs joined by colons; "" for no bytes.
std::string format_fingerprint(std::span<const std::uint8_t> digest);

/// The lines of an SDP text: split at LF, a CR at the end of a line dropped; the last line may lack
/// its LF, and a text ending in LF has no empty line after it.
class SdpLineReader {
 public:
  explicit SdpLineReader(std::string_view text) : text_(text) {}
  /// The next line without its line end; none at the end of the text.
  std::optional<std::string_view> next();
  /// 1-based number of the line next() returned last.
  std::size_t number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t number_ = 0;
};

/// A line of the form <type>=<value> with a lower-case letter as type.
struct SdpLine {
  char type = 0;
  std::string_view value;
};
/// The line split, none when it is not of that form.
std::optional<SdpLine> split_sdp_line(std::string_view line);

/// An a= value split at its first colon; the value part is empty when there is no colon.
struct SdpAttribute {
  std::string_view name;
  std::string_view value;
};
SdpAttribute split_attribute(std::string_view a_value);

}  // namespace qor_common::webrtc::detail
