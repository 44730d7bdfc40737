#pragma once
// The envelope forms of one message and the random text the round-trip generators fill strings
// with; shared by the decoder tests and the fuzz targets (no test framework here).
#include <cstddef>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace libvexaloom::ipc::testing {

/// {"t":name,"c":payload}: the payload is read from the text.
inline std::string t_first(std::string_view name, std::string_view payload) {
  return "{\"t\":\"" + std::string(name) + "\",\"c\":" + std::string(payload) + "}";
}
/// {"c":payload,"t":name}: the payload is buffered and read from a tree.
inline std::string c_first(std::string_view name, std::string_view payload) {
  return "{\"c\":" + std::string(payload) + ",\"t\":\"" + std::string(name) + "\"}";
}
/// [name,payload]: the payload is read from the text, with no defaults.
inline std::string array_form(std::string_view name, std::string_view payload) {
  return "[\"" + std::string(name) + "\"," + std::string(payload) + "]";
}

/// Up to seven pieces that a writer must escape or a reader may trip on: quotes, backslashes,
/// control characters, multi-byte UTF-8 and the envelope's own key letters and brackets.
inline std::string random_text(std::mt19937_64& rng) {
  static const char* pieces[] = {"a",
                                 "Z",
                                 " ",
                                 "\"",
                                 "\\",
                                 "/",
                                 "\t",
                                 "\n",
                                 "\x01",
                                 "\x1f",
                                 "\x7f",
                                 "\xC3\xA9",
                                 "\xE2\x82\xAC",
                                 "\xF0\x9F\x98\x80",
                                 "t",
                                 "c",
                                 "{",
                                 "]"};
  std::string s;
  for (auto n = rng() % 8; n > 0; --n) s += pieces[rng() % std::size(pieces)];
  return s;
}

/// An integer of T: its least, its greatest, zero or any, one time in four each.
template <class T>
T random_integer(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return std::numeric_limits<T>::min();
    case 1:
      return std::numeric_limits<T>::max();
    case 2:
      return 0;
    default:
      return static_cast<T>(rng());
  }
}

}  // namespace libvexaloom::ipc::testing
