/*
 * Finds the users with a graphical login session by running system tools and reading their output.
 * Names from who become uids through id -u, and a uid counts when launchctl can print its gui
 * domain. The numeric owner of the console is then added to the same set, which sorts the uids and
 * drops duplicates.
 */
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/macos/macos.hpp"
#include "platform/words.hpp"
#include "qor_common/utf8.hpp"

namespace libvexaloom::platform::macos {

namespace {

// A uid as the tools print it: decimal digits with an optional leading "+", within 32 bits.
std::optional<uid_t> parse_uid(std::string_view text) {
  text = qor_common::utf8::trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  // The whole text must be one number that fits 32 bits: "+501" gives 501, while "501x" and
  // "4294967296" give nothing.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<uid_t>(value);
}

bool has_gui_domain(uid_t uid, CommandRunner& runner, const Layout& layout) {
  auto ran = runner.run(layout.path("/bin/launchctl").string(), {"print", "gui/" + std::to_string(uid)});
  return ran && ran->success();
}

}  // namespace

std::vector<uid_t> gui_session_uids(CommandRunner& runner, const Layout& layout) {
  std::set<uid_t> uids;
  if (auto who = runner.run(layout.path("/usr/bin/who").string(), {})) {
    const std::string text = lossy_utf8(who->stdout_bytes);
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const auto words = unicode_words(line);
      if (words.empty()) continue;
      const std::string name(words.front());
      auto id = runner.run(layout.path("/usr/bin/id").string(), {"-u", name});
      if (!id) continue;
      const auto uid = parse_uid(lossy_utf8(id->stdout_bytes));
      // A user may have several lines in who; a uid already accepted is not put to launchctl
      // again.
      if (!uid || uids.contains(*uid)) continue;
      if (has_gui_domain(*uid, runner, layout)) uids.insert(*uid);
    }
  }
  if (const auto owner = parse_uid(console_owner_words("-n", runner, layout))) {
    // Uid 0 as console owner is taken without asking launchctl; another owner must have a gui
    // domain.
    if (*owner == 0 || (!uids.contains(*owner) && has_gui_domain(*owner, runner, layout))) uids.insert(*owner);
  }
  // Callers get at least one uid, 0 when nobody was found.
  if (uids.empty()) uids.insert(0);
  return {uids.begin(), uids.end()};
}

}  // namespace libvexaloom::platform::macos
