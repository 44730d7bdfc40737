/*
 * Turns SDP text for a data channel session into a DataSection and back. When parsing, text goes
 * line by line through SdpLineReader, split_sdp_line and split_attribute, and settings that may
 * stand at session or section level are gathered in two Level records. These are merged only after
 * the last line, with the section's own value winning. Other m= sections are kept in order, beside
 * the index of the data section, so that write_data_sdp can repeat the same layout. For a setting
 * that holds one value the first line counts, yet repeats must still be well formed.
 */
#include "detail/sdp.hpp"

#include <array>
#include <charconv>

namespace qor_common::webrtc::detail {

namespace {

constexpr std::string_view kDataProto = "UDP/DTLS/SCTP";
constexpr std::string_view kDataProtoTcp = "TCP/DTLS/SCTP";
constexpr std::string_view kDataFormat = "webrtc-datachannel";
constexpr std::string_view kLegacyProto = "DTLS/SCTP";  // with a=sctpmap:<port> webrtc-datachannel <streams>

// Names are in lower case because read_fingerprint lowers the received name before comparing. The
// byte count is the exact digest length it demands.
struct Algorithm {
  std::string_view name;
  std::size_t bytes;
};
// The hashes a certificate of the far side can be checked with.
constexpr std::array<Algorithm, 5> kAlgorithms{{
    {"sha-1", 20},
    {"sha-224", 28},
    {"sha-256", 32},
    {"sha-384", 48},
    {"sha-512", 64},
}};

std::string line_error(std::size_t number, std::string_view what) {
  return "SDP line " + std::to_string(number) + ": " + std::string(what);
}

// The whole text must be one number that fits T. For uint16_t, "70000" fails as out of range,
// "80x" because parsing stops before the end, and "+80" or " 80" because from_chars accepts
// neither a plus sign nor leading space.
template <class T>
std::optional<T> read_number(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ALPHA / DIGIT / "+" / "/", as ice-ufrag and ice-pwd are made of.
bool ice_chars(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Gives -1 for anything but a hex digit, so callers must test the sign before combining two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The words of a text separated by single spaces; none when a word is empty.
std::optional<std::vector<std::string_view>> words(std::string_view text, std::size_t at_most) {
  // The views point into text and are valid only as long as it is.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // Splitting stops one short of at_most, so the last word takes the rest, spaces included: with
  // at_most 4, "audio 9 RTP/AVP 0 8" ends in the word "0 8". SIZE_MAX in effect sets no limit.
  while (out.size() + 1 < at_most) {
    const std::size_t space = text.find(' ', pos);
    if (space == std::string_view::npos) break;
    out.push_back(text.substr(pos, space - pos));
    pos = space + 1;
  }
  out.push_back(text.substr(pos));
  for (auto w : out)
    if (w.empty()) return std::nullopt;
  return out;
}

// The algorithm is in lower case and the digest holds raw bytes, as many as kAlgorithms lists for
// it.
struct Fingerprint {
  std::string algorithm;
  std::vector<std::uint8_t> digest;
};

// "<hash> AB:CD:..." with a hash of kAlgorithms; none for another hash (the next one may do).
Result<std::optional<Fingerprint>> read_fingerprint(std::size_t number, std::string_view value) {
  using R = Result<std::optional<Fingerprint>>;
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos || space == 0)
    return fail(line_error(number, "a=fingerprint is not \"<hash> <hex pairs>\""));
  Fingerprint f{lower(value.substr(0, space)), {}};
  const Algorithm* algorithm = nullptr;
  for (const auto& a : kAlgorithms)
    if (a.name == f.algorithm) algorithm = &a;
  // An unknown hash is a success holding nothing, not a failure, so its hex part is never looked
  // at and parsing goes on.
  if (!algorithm) return R(boost::system::in_place_value, std::nullopt);
  const std::string_view hex = value.substr(space + 1);
  // Pairs joined by colons: 3 characters a byte, less the last colon.
  if (hex.size() + 1 != algorithm->bytes * 3)
    return fail(line_error(number, "a=fingerprint " + f.algorithm + " needs " + std::to_string(algorithm->bytes) +
                                       " bytes as colon-separated hex pairs"));
  // Byte i has its digits at 3i and 3i+1 and its colon at 3i+2. The last byte has no colon, and
  // the i + 1 test keeps the loop from reading one: sha-1 has 59 characters, so its byte 19 uses
  // 57 and 58, and 59 would be past the end.
  for (std::size_t i = 0; i < algorithm->bytes; ++i) {
    const int high = hex_value(hex[3 * i]);
    const int low = hex_value(hex[3 * i + 1]);
    if (high < 0 || low < 0 || (i + 1 < algorithm->bytes && hex[3 * i + 2] != ':'))
      return fail(line_error(number, "a=fingerprint is not colon-separated hex pairs"));
    f.digest.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return R(boost::system::in_place_value, std::move(f));
}

// What one level (the session, or the application section) says.
struct Level {
  // An empty optional means this level said nothing, which lets the other level's value stand in
  // during the merge.
  std::optional<std::string> ufrag, pwd;
  std::optional<Fingerprint> fingerprint;
  // Set by each well-formed fingerprint line, whatever its hash. It is read only when no usable
  // fingerprint was kept, to choose the error message.
  bool fingerprint_seen = false;  // one of another hash only
  std::optional<DtlsRole> setup;
  // False means an a=ice-options line without "trickle". Such a line in the data section therefore
  // overrides a session line that has it.
  std::optional<bool> trickle;
};

// An attribute that may stand at either level; false when it is not one of those.
Result<bool> read_level_attribute(std::size_t number, const SdpAttribute& a, Level& level) {
  if (a.name == "ice-ufrag") {
    if (!ice_chars(a.value)) return fail(line_error(number, "a=ice-ufrag is not 1 to 256 ICE characters"));
    if (!level.ufrag) level.ufrag = std::string(a.value);
  } else if (a.name == "ice-pwd") {
    if (!ice_chars(a.value)) return fail(line_error(number, "a=ice-pwd is not 1 to 256 ICE characters"));
    if (!level.pwd) level.pwd = std::string(a.value);
  } else if (a.name == "ice-options") {
    auto options = words(a.value, SIZE_MAX);
    if (!options) return fail(line_error(number, "a=ice-options is not a list of words"));
    bool trickle = false;
    for (auto o : *options) trickle = trickle || o == "trickle";
    if (!level.trickle) level.trickle = trickle;
  } else if (a.name == "fingerprint") {
    auto f = read_fingerprint(number, a.value);
    if (!f) return f.error();
    level.fingerprint_seen = true;
    // Two layers are unwrapped here: f is the Result, already checked, and *f is the optional that
    // is empty for an unknown hash.
    if (*f && !level.fingerprint) level.fingerprint = std::move(**f);
  } else if (a.name == "setup") {
    DtlsRole role;
    if (a.value == "actpass")
      role = DtlsRole::actpass;
    else if (a.value == "active")
      role = DtlsRole::active;
    else if (a.value == "passive")
      role = DtlsRole::passive;
    else
      return fail(line_error(number, "a=setup is not actpass, active or passive"));
    if (!level.setup) level.setup = role;
  } else {
    // Not an error: parse_data_sdp goes on to try the names that belong to the data section alone.
    return false;
  }
  return true;
}

// "m=<media> <port>[/<count>] <proto> <formats>".
struct MediaLine {
  // The text fields are views into the SDP being parsed, so whatever must outlast it has to be
  // copied, as parse_data_sdp does for OtherMedia.
  std::string_view media;
  std::uint16_t port = 0;
  std::string_view proto;
  std::string_view formats;
};

std::optional<MediaLine> read_media_line(std::string_view value) {
  auto w = words(value, 4);
  if (!w || w->size() != 4) return std::nullopt;
  MediaLine m{(*w)[0], 0, (*w)[2], (*w)[3]};
  std::string_view port = (*w)[1];
  if (const std::size_t slash = port.find('/'); slash != std::string_view::npos) {
    // The count after the slash must be a number but is then dropped: "9/2" gives port 9.
    if (!read_number<std::uint16_t>(port.substr(slash + 1))) return std::nullopt;
    port = port.substr(0, slash);
  }
  auto p = read_number<std::uint16_t>(port);
  if (!p) return std::nullopt;
  m.port = *p;
  return m;
}

// The m= line opens a data section we can use: port not 0, SCTP over DTLS for data channels.
bool is_data_section(const MediaLine& m) {
  // Port 0 marks a refused section in SDP, so a refused data section is treated like any other
  // media.
  if (m.media != "application" || m.port == 0) return false;
  if (m.proto == kDataProto || m.proto == kDataProtoTcp) return m.formats == kDataFormat;
  if (m.proto != kLegacyProto) return false;
  // In the legacy form the format field is itself the SCTP port, so "5000" passes while "0" or a
  // name does not.
  const auto port = read_number<std::uint16_t>(m.formats);
  return port && *port != 0;
}

void append_line(std::string& out, std::string_view a, std::string_view b = {}) {
  out.append(a);
  out.append(b);
  out.append("\r\n");
}

std::string_view role_name(DtlsRole role) {
  switch (role) {
    case DtlsRole::active:
      return "active";
    case DtlsRole::passive:
      return "passive";
    case DtlsRole::actpass:
      break;
  }
  return "actpass";
}

}  // namespace

// Accepts both LF and CRLF endings. A last line without LF is still returned, and a text that ends
// in LF yields no extra empty line after it.
std::optional<std::string_view> SdpLineReader::next() {
  if (pos_ >= text_.size()) return std::nullopt;
  const std::size_t lf = text_.find('\n', pos_);
  const std::size_t end = lf == std::string_view::npos ? text_.size() : lf;
  std::string_view line = text_.substr(pos_, end - pos_);
  pos_ = lf == std::string_view::npos ? text_.size() : lf + 1;
  // Empty lines are counted too, so numbers in error messages match the text as received.
  ++number_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The type must be one lower-case letter directly followed by '='. The value may be empty, as in
// "a=".
std::optional<SdpLine> split_sdp_line(std::string_view line) {
  if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return std::nullopt;
  return SdpLine{line[0], line.substr(2)};
}

// Only the first colon splits, so the colons of a fingerprint's hex pairs stay in the value. A
// bare flag such as "end-of-candidates" gets an empty value.
SdpAttribute split_attribute(std::string_view a_value) {
  const std::size_t colon = a_value.find(':');
  if (colon == std::string_view::npos) return {a_value, {}};
  return {a_value.substr(0, colon), a_value.substr(colon + 1)};
}

// Upper-case pairs joined by colons, the form read_fingerprint accepts: bytes 0x0A and 0xFF give
// "0A:FF".
std::string format_fingerprint(std::span<const std::uint8_t> digest) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(digest.size() * 3);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::string write_data_sdp(const DataSection& s, std::uint64_t session_id) {
  std::string out;
  append_line(out, "v=0");
  append_line(out, "o=- " + std::to_string(session_id), " 2 IN IP4 127.0.0.1");
  append_line(out, "s=-");
  append_line(out, "t=0 0");
  // Only the data section is bundled, since the others are written as refused.
  if (!s.mid.empty()) append_line(out, "a=group:BUNDLE ", s.mid);
  const std::size_t sections = s.other_media.size() + 1;
  // An index past the end puts the data section last: with two other media and data_index 5 it
  // becomes 2, the third of three sections. This also ensures that one section is the data
  // section, which keeps other within other_media.
  const std::size_t data_index = std::min(s.data_index, s.other_media.size());
  for (std::size_t i = 0, other = 0; i < sections; ++i) {
    if (i != data_index) {
      const OtherMedia& m = s.other_media[other++];
      append_line(out, "m=" + m.media + " 0 " + m.proto + " ", m.formats);
      append_line(out, "c=IN IP4 0.0.0.0");
      if (!m.mid.empty()) append_line(out, "a=mid:", m.mid);
      continue;
    }
    append_line(out, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    append_line(out, "c=IN IP4 0.0.0.0");
    append_line(out, "a=ice-ufrag:", s.ice_ufrag);
    append_line(out, "a=ice-pwd:", s.ice_pwd);
    if (s.ice_trickle) append_line(out, "a=ice-options:trickle");
    append_line(out, "a=fingerprint:" + s.fingerprint_algorithm + " ", format_fingerprint(s.fingerprint));
    append_line(out, "a=setup:", role_name(s.setup));
    if (!s.mid.empty()) append_line(out, "a=mid:", s.mid);
    append_line(out, "a=sctp-port:", std::to_string(s.sctp_port));
    append_line(out, "a=max-message-size:", std::to_string(s.max_message_size));
    // Candidates are held without the "a=candidate:" prefix, just as parse_data_sdp stores them.
    for (const auto& c : s.candidates) append_line(out, "a=candidate:", c);
    if (s.end_of_candidates) append_line(out, "a=end-of-candidates");
  }
  return out;
}

Result<DataSection> parse_data_sdp(std::string_view text) {
  if (text.size() > kMaxSdpBytes)
    return fail("SDP is " + std::to_string(text.size()) + " bytes, over the limit of " + std::to_string(kMaxSdpBytes));
  enum class Where { session, data, other };
  Where where = Where::session;
  Level session, media;
  DataSection out;
  // An empty mid has to mean that no a=mid was read yet, since the first one is taken only while
  // it is empty.
  out.mid.clear();
  bool have_data = false;
  std::size_t sections = 0;
  // Kept apart because the lines may come in any order; which one wins is settled after the loop.
  std::optional<std::uint16_t> legacy_port, sctpmap_port, sctp_port;
  bool begun = false;
  std::optional<std::uint32_t> max_message_size;
  std::size_t candidates = 0;
  SdpLineReader reader(text);
  while (auto line = reader.next()) {
    const std::size_t number = reader.number();
    if (number > kMaxSdpLines) return fail("SDP has more than " + std::to_string(kMaxSdpLines) + " lines");
    if (line->size() > kMaxSdpLineBytes)
      return fail(line_error(number, "longer than " + std::to_string(kMaxSdpLineBytes) + " bytes"));
    if (line->empty()) continue;
    auto l = split_sdp_line(*line);
    // The reader strips one CR at the line end, so any CR left here is a stray one. The explicit
    // length 2 is needed for the set to include the NUL.
    if (!l || l->value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
      return fail(line_error(number, "not <letter>=<value>"));
    if (!begun && (l->type != 'v' || l->value != "0")) return fail("SDP does not begin with v=0");
    begun = true;
    if (l->type == 'm') {
      auto m = read_media_line(l->value);
      if (!m) return fail(line_error(number, "m= is not \"<media> <port> <proto> <formats>\""));
      ++sections;
      // Only the first usable data section is taken; a later one goes to other_media.
      if (!have_data && is_data_section(*m)) {
        have_data = true;
        where = Where::data;
        // The counter was already raised for this line: after one audio section it is 2, so the
        // index is 1.
        out.data_index = sections - 1;
        if (m->proto == kLegacyProto) legacy_port = read_number<std::uint16_t>(m->formats);
      } else {
        where = Where::other;
        out.other_media.push_back(
            OtherMedia{std::string(m->media), std::string(m->proto), std::string(m->formats), {}});
      }
      continue;
    }
    if (l->type != 'a') continue;
    const SdpAttribute a = split_attribute(l->value);
    // Counted before the section is looked at, so candidates in other sections use up the limit
    // too.
    if (a.name == "candidate" && ++candidates > kMaxSdpCandidates)
      return fail("SDP has more than " + std::to_string(kMaxSdpCandidates) + " candidates");
    // Attributes of other media are not checked, apart from taking the first mid. Calling back()
    // is valid because this state is entered only together with a push_back.
    if (where == Where::other) {
      if (a.name == "mid" && out.other_media.back().mid.empty()) out.other_media.back().mid = std::string(a.value);
      continue;
    }
    auto level_attribute = read_level_attribute(number, a, where == Where::session ? session : media);
    if (!level_attribute) return level_attribute.error();
    // At session level the remaining names are ignored, so a port or candidate counts only inside
    // the data section.
    if (*level_attribute || where == Where::session) continue;
    if (a.name == "mid") {
      if (out.mid.empty()) out.mid = std::string(a.value);
    } else if (a.name == "sctp-port") {
      auto port = read_number<std::uint16_t>(a.value);
      if (!port || *port == 0) return fail(line_error(number, "a=sctp-port is not a port number"));
      if (!sctp_port) sctp_port = port;
    } else if (a.name == "sctpmap") {
      auto map = words(a.value, 3);
      auto port = map ? read_number<std::uint16_t>((*map)[0]) : std::nullopt;
      // The order of tests matters: a failed split leaves port empty, which ends the test before
      // map is dereferenced, and the size is checked before the second word is read.
      if (!port || *port == 0 || map->size() < 2 || (*map)[1] != kDataFormat)
        return fail(line_error(number, "a=sctpmap is not \"<port> webrtc-datachannel [<streams>]\""));
      if (!sctpmap_port) sctpmap_port = port;
    } else if (a.name == "max-message-size") {
      // Zero is accepted and stored as it is; the default applies only when the line is absent.
      auto size = read_number<std::uint32_t>(a.value);
      if (!size) return fail(line_error(number, "a=max-message-size is not a number below 2^32"));
      if (!max_message_size) max_message_size = size;
    } else if (a.name == "candidate") {
      if (a.value.empty()) return fail(line_error(number, "a=candidate has no value"));
      out.candidates.emplace_back(a.value);
    } else if (a.name == "end-of-candidates") {
      out.end_of_candidates = true;
    }
  }
  if (!begun) return fail("SDP is empty");
  if (!have_data) return fail("SDP has no data channel section (m=application ... webrtc-datachannel)");
  // Moves out of the level it picks from, so each field is picked once.
  auto pick = [](auto& m, auto& s) { return m ? std::move(m) : std::move(s); };
  auto ufrag = pick(media.ufrag, session.ufrag);
  auto pwd = pick(media.pwd, session.pwd);
  if (!ufrag || !pwd) return fail("SDP has no a=ice-ufrag and a=ice-pwd for its data channel section");
  auto fingerprint = pick(media.fingerprint, session.fingerprint);
  if (!fingerprint) {
    if (media.fingerprint_seen || session.fingerprint_seen)
      return fail("SDP has no a=fingerprint of a SHA hash (sha-1, sha-224, sha-256, sha-384, sha-512)");
    return fail("SDP has no a=fingerprint for its data channel section");
  }
  out.ice_ufrag = std::move(*ufrag);
  out.ice_pwd = std::move(*pwd);
  out.fingerprint_algorithm = std::move(fingerprint->algorithm);
  out.fingerprint = std::move(fingerprint->digest);
  out.setup = pick(media.setup, session.setup).value_or(DtlsRole::actpass);
  out.ice_trickle = pick(media.trickle, session.trickle).value_or(false);
  // An explicit a=sctp-port wins, then a=sctpmap, then the number in a legacy m= line: "DTLS/SCTP
  // 5000" with "a=sctpmap:5001 webrtc-datachannel" gives 5001. A legacy section always has its m=
  // port to fall back on, so only the newer forms can fail here.
  if (sctp_port)
    out.sctp_port = *sctp_port;
  else if (sctpmap_port)
    out.sctp_port = *sctpmap_port;
  else if (legacy_port)
    out.sctp_port = *legacy_port;
  else
    return fail("SDP has no a=sctp-port for its data channel section");
  out.max_message_size = max_message_size.value_or(kDefaultMaxMessageSize);
  return out;
}

}  // namespace qor_common::webrtc::detail
