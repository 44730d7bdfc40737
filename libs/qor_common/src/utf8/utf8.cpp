// Strict UTF-8 check.
#include "qor_common/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace qor_common::utf8 {

// Skips ASCII in blocks, then steps over one multi-byte sequence at a time; sequence_length
// returning 0 marks a malformed one and ends the check. Empty text is valid.
bool valid(std::string_view text) {
  const auto* start = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = start;
  const auto* end = p + text.size();
  while (p < end) {
    // Runs of plain ASCII, the bulk of every message: 32 bytes at a time, then eight.
    while (end - p >= 32) {
      std::uint64_t w[4];
      // memcpy because p can stand at any byte offset, where reading through a uint64_t pointer
      // would need alignment.
      std::memcpy(w, p, sizeof w);
      // A byte of 0x80 or more has its top bit set, so one masked test covers all 32 bytes in
      // either byte order. On a hit p stays put and the narrower loops below find the exact byte.
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080u) break;
      p += 32;
    }
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (word & 0x8080808080808080u) break;
      p += 8;
    }
    // The block loops can consume the text exactly, and reading *p would then run past its end.
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    const std::size_t len = sequence_length(text, static_cast<std::size_t>(p - start));
    if (len == 0) return false;
    p += len;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must lie in (no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    std::size_t len = 0;
    // The usual continuation range; the lead bytes E0, ED, F0 and F4 narrow one end of it for the
    // second byte only.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c == 0xE0)
      len = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
      len = 3;
    else if (c == 0xED)
      len = 3, hi = 0x9F;
    else if (c == 0xF0)
      len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
      len = 4;
    else if (c == 0xF4)
      len = 4, hi = 0x8F;
    // k counts the bytes accepted so far, lead byte included, and is also the step to the next
    // position. For E2 82 41 it stops at 2: one replacement character is written and 41 is then
    // read afresh as "A". A byte that can't lead a sequence leaves len at 0 and k at 1.
    std::size_t k = 1;
    while (len != 0 && k < len && i + k < n) {
      const unsigned char d = s[i + k];
      const bool fits = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
      if (!fits) break;
      ++k;
    }
    if (len != 0 && k == len) {
      out.append(bytes.data() + i, len);
    } else {
      // One replacement character for the longest prefix of a valid sequence (at least one byte).
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

std::optional<std::string> error_text(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t n = sequence_length(text, pos);
    // The index counts bytes, not characters: "ab" followed by FF reports index 2.
    if (n == 0) return "invalid utf-8 sequence from index " + std::to_string(pos);
    pos += n;
  }
  return std::nullopt;
}

std::string_view trim_white_space(std::string_view text) {
  // begin equal to text.size() means that no character to keep has been seen yet, so blank and
  // empty text both give an empty view.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = decode(text, i, cp);
    const bool space = n != 0 && is_white_space(cp);
    // A malformed byte counts as text to keep, and the step of one keeps the loop moving.
    if (n == 0) n = 1;
    if (!space) {
      if (begin == text.size()) begin = i;
      // Moves past each kept character, so white space inside the text survives and only the
      // trailing run is cut.
      end = i + n;
    }
    i += n;
  }
  return begin == text.size() ? std::string_view() : text.substr(begin, end - begin);
}

std::string debug_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0x0F];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  return out;
}

}  // namespace qor_common::utf8
