/*
 * Turns uids into user names through the password database, and reads the owner of the console
 * device from the output of ls. A name lookup that fails gives the text "unknown", whereas a
 * console owner that cannot be read gives an empty string.
 */
#include "platform/macos/macos.hpp"

#include "platform/words.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace libvexaloom::platform::macos {

namespace {

bool is_utf8(std::string_view s) { return lossy_utf8(s) == s; }

}  // namespace

std::string user_name_for_uid(uid_t uid) {
  std::vector<char> buf(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with found still null means there is no such user.
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || !found || !entry.pw_name) return "unknown";
  // The strings of entry lie in buf, so the name is copied out before buf goes.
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
    const auto w = unicode_words(line);
    // In "crw------- 1 501 4" the third word, 501, is the owner; lines with fewer words are passed
    // over.
    if (w.size() >= 3) return std::string(w[2]);
  }
  return {};
}

}  // namespace libvexaloom::platform::macos
