#include "platform/macos/macos.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace libvexaloom::platform::macos {

namespace {

bool is_utf8(std::string_view s) { return lossy_utf8(s) == s; }

// Decodes one code point of valid UTF-8 at s[i], advancing i.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  std::uint32_t cp = len == 1 ? c : (c & (0x7Fu >> len));
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  i += len;
  return cp;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The words of a line of valid UTF-8, split at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    const std::size_t at = i;
    const bool space = is_white_space(next_code_point(line, i));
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

}  // namespace

std::string user_name_for_uid(uid_t uid) {
  std::vector<char> buf(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || !found || !entry.pw_name) return "unknown";
  std::string name(entry.pw_name);
  if (name.empty() || !is_utf8(name)) return "unknown";
  while (!name.empty() && name.back() == '\0') name.pop_back();
  return name;
}

std::string current_user_name() { return user_name_for_uid(::geteuid()); }

std::string console_owner_words(std::string_view option, CommandRunner& runner, const Layout& layout) {
  auto out = runner.run(layout.path("/bin/ls").string(), {std::string(option), layout.dev_console().string()});
  // The exit status of ls is not looked at: its output alone tells.
  if (!out) return {};
  const std::string text = lossy_utf8(out->stdout_bytes);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto w = words(line);
    if (w.size() >= 3) return std::string(w[2]);
  }
  return {};
}

}  // namespace libvexaloom::platform::macos
