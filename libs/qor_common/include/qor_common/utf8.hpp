#pragma once
// Checking text that arrives from files, peers and the environment before it is used as text.
// Module qor_common::utf8.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qor_common::utf8 {

/// Decodes the UTF-8 sequence that starts at text[pos] (pos < text.size()): its length (1 for an
/// ASCII byte) with its code point in cp, or 0 when the bytes there are not UTF-8 (a stray
/// continuation byte, an overlong form, a surrogate, a code point above U+10FFFF or a sequence cut
/// off by the end of the text; cp is then unspecified).
inline std::size_t decode(std::string_view text, std::size_t pos, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const unsigned char c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (text.size() - pos < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

/// Length of the UTF-8 sequence at text[pos] as decode() finds it, 0 when it is not UTF-8.
inline std::size_t sequence_length(std::string_view text, std::size_t pos) {
  char32_t cp;
  return decode(text, pos, cp);
}

/// Appends the UTF-8 form of a code point (at most U+10FFFF). A surrogate gets its three-byte
/// form, which is not valid UTF-8: a caller that must always write valid text maps it first.
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

/// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
/// U+10FFFF, no sequence cut off at the end.
bool valid(std::string_view text);
inline bool valid(std::span<const std::uint8_t> bytes) {
  return valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

/// Bytes as text: each maximal prefix of a valid sequence that is not completed (at least one
/// byte) replaced by one U+FFFD, everything valid kept as it is.
std::string lossy(std::string_view bytes);

/// Why bytes are not UTF-8: "invalid utf-8 sequence from index N" with the offset of the first
/// sequence that is not valid; none for valid text.
std::optional<std::string> error_text(std::string_view text);

/// The Unicode White_Space property (the ASCII tab, line feed, vertical tab, form feed, carriage
/// return and space among them, and e.g. the no-break and the ideographic space).
constexpr bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

/// The text without the White_Space characters at either end. A byte that is not part of a valid
/// sequence counts as text, never as white space.
std::string_view trim_white_space(std::string_view text);

/// The text as a debug form shows it between double quotes: a quote or backslash behind a backslash,
/// \n \r \t, the other control characters and DEL as \u{hex}; every other byte as it is.
std::string debug_escaped(std::string_view text);

}  // namespace qor_common::utf8
