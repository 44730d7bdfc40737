/*
 * Cuts a line into words in one pass, where start marks the beginning of the open word, or npos
 * between words. The results are views into the line, so its text must outlive them.
 */
#include "platform/words.hpp"

#include "qor_common/utf8.hpp"

namespace libvexaloom::platform {

std::vector<std::string_view> unicode_words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    const std::size_t at = i;
    char32_t cp = 0;
    const std::size_t n = qor_common::utf8::decode(line, i, cp);
    const bool space = n != 0 && qor_common::utf8::is_white_space(cp);
    // A byte that does not decode is stepped over singly and counts as part of a word.
    i += n != 0 ? n : 1;
    if (space && start != std::string_view::npos) {
      out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

}  // namespace libvexaloom::platform
