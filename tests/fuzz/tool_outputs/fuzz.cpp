// What the system tools print, read by the updater's session check and by the device fingerprint.
// The first byte picks the reader; the rest is split at NUL bytes into the outputs of the tools it
// runs (through a scripted runner; nothing is started):
//   0: who, id -u, ls -n /dev/console (launchctl print succeeding when bit 7 of the first byte
//      is set): the GUI session uids
//   1: route -n get default, networksetup -getmacaddress: the default route's hardware address
//   2: /proc/cpuinfo (the second part, when there is one, a maximum frequency in kHz)
//   3: one "cpu MHz" value
//   4: a line of /proc/PID/stat
//   5: PlistBuddy's print of the staged bundle's version (the second part, when there is one, the
//      version the round expects; bit 7 of the first byte: the tool failed)
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/layout.hpp"
#include "platform/machine_facts.hpp"
#include "platform/macos/macos.hpp"
#include "platform/peer.hpp"
#include "support/scripted_command_runner.hpp"
#include "updater/installer.hpp"

using namespace libvexaloom::platform;

namespace {

// Wide enough for any product the readers below must not let wrap.
__extension__ typedef unsigned __int128 Wide;

std::vector<std::string> parts_of(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    const auto nul = text.find('\0');
    parts.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return parts;
}

CommandOutput printed(std::string text, bool ok = true) {
  CommandOutput out;
  out.exit_code = ok ? 0 : 1;
  out.stdout_bytes = std::move(text);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view ascii_trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal text within `max`, or none.
std::optional<Wide> decimal(std::string_view s, Wide max) {
  if (s.empty()) return std::nullopt;
  Wide v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

const Layout& layout() {
  static const Layout l = Layout::rooted_at("/nonexistent-fuzz-root");
  return l;
}

void gui_sessions(const std::vector<std::string>& parts, bool gui_domains) {
  ScriptedCommandRunner runner;
  const std::string who = parts[0];
  const std::string id = parts.size() > 1 ? parts[1] : std::string();
  const std::string ls = parts.size() > 2 ? parts[2] : std::string();
  runner.script(layout().path("/usr/bin/who").string(), printed(who));
  runner.script(layout().path("/usr/bin/id").string(), printed(id));
  runner.script(layout().path("/bin/ls").string(), printed(ls));
  runner.script(layout().path("/bin/launchctl").string(), printed("", gui_domains));
  const std::vector<uid_t> uids = macos::gui_session_uids(runner, layout());
  if (uids.empty() || !std::is_sorted(uids.begin(), uids.end()) ||
      std::adjacent_find(uids.begin(), uids.end()) != uids.end())
    std::abort();
  // Every name is answered with the same id text, so at most that uid and the console owner's.
  if (uids.size() > 2) std::abort();
  if (!gui_domains && uids.size() != 1) std::abort();
  // A plain decimal uid within 32 bits is read as it is printed, whatever blanks surround it.
  const std::string_view id_text = ascii_trimmed(id);
  const auto plain = decimal(id_text.starts_with('+') ? id_text.substr(1) : id_text, UINT32_MAX);
  const bool named = std::any_of(who.begin(), who.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  if (gui_domains && plain && named && std::find(uids.begin(), uids.end(), static_cast<uid_t>(*plain)) == uids.end())
    std::abort();
  // A uid nobody printed is never made up: it is 0 or a number taken from the output.
  for (const uid_t uid : uids) {
    if (uid == 0) continue;
    const std::string digits = std::to_string(uid);
    if (id.find(digits) == std::string::npos && ls.find(digits) == std::string::npos) std::abort();
  }
}

void route_mac(const std::vector<std::string>& parts) {
  ScriptedCommandRunner runner;
  const std::string route = parts[0];
  const std::string mac = parts.size() > 1 ? parts[1] : std::string();
  runner.script(layout().path("/sbin/route").string(), printed(route));
  runner.script(layout().path("/usr/sbin/networksetup").string(), printed(mac));
  const auto got = default_route_mac(runner, layout());
  const auto calls = runner.calls();
  if (calls.size() > 1) {
    // The interface asked about is a word of a line of the route output that names "interface".
    const std::string& name = calls[1].args.at(1);
    if (name.empty() || route.find(name) == std::string::npos) std::abort();
    if (std::any_of(name.begin(), name.end(), is_space)) std::abort();
  }
  if (!got) return;
  if (calls.size() != 2) std::abort();
  // The first address-shaped text of the output, as printed.
  const std::string& text = *got;
  const auto at = mac.find(text);
  if (text.size() != 17 || at == std::string::npos) std::abort();
  for (std::size_t i = 0; i < 17; ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (i % 3 == 2 ? c != ':' : !hex) std::abort();
  }
}

void cpuinfo(const std::vector<std::string>& parts) {
  std::optional<std::uint64_t> max_khz;
  if (parts.size() > 1) {
    if (auto v = decimal(parts[1], UINT64_MAX)) max_khz = static_cast<std::uint64_t>(*v);
  }
  const ProcessorFacts facts = parse_cpuinfo(parts[0], max_khz);
  std::size_t entries = 0;
  for (std::string_view rest = parts[0]; !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && ascii_trimmed(line.substr(0, colon)) == "processor") ++entries;
  }
  if (facts.processors.size() != entries) std::abort();
  if (facts.physical_cores && (*facts.physical_cores < 1 || static_cast<std::size_t>(*facts.physical_cores) > entries))
    std::abort();
  if (max_khz && entries > 0 && *max_khz <= UINT64_MAX / 1000 && facts.processors[0].frequency_hz != *max_khz * 1000)
    std::abort();
}

// "2399.998": hertz with the fraction below one hertz dropped, none beyond 64 bits.
void megahertz(std::string_view value) {
  if (value.find('\n') != std::string_view::npos) return;
  const ProcessorFacts facts = parse_cpuinfo("processor : 0\ncpu MHz : " + std::string(value) + "\n");
  if (facts.processors.size() != 1) std::abort();
  const std::uint64_t got = facts.processors[0].frequency_hz;
  const std::string_view v = ascii_trimmed(value);
  const auto dot = v.find('.');
  const std::string_view whole = v.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view("0") : v.substr(dot + 1);
  // Leading zeros past 19 digits are no frequency a system prints.
  if (whole.size() > 19) return;
  const auto w = decimal(whole, static_cast<Wide>(UINT64_MAX) * 1000);
  if (!w || fraction.empty() || !decimal(std::string(fraction.substr(0, 6)), UINT64_MAX) ||
      fraction.find_first_not_of("0123456789") != std::string_view::npos) {
    if (got != 0) std::abort();
    return;
  }
  std::string six(fraction.substr(0, 6));
  six.resize(6, '0');
  const Wide hz = *w * 1'000'000 + *decimal(six, UINT64_MAX);
  if (got != (hz > UINT64_MAX ? 0 : static_cast<std::uint64_t>(hz))) std::abort();
}

void stat_line(std::string_view line) {
  const auto got = stat_start_time(line);
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) {
    if (got) std::abort();
    return;
  }
  // Field 22 counted from the last ")", fields split at blanks.
  std::vector<std::string_view> fields;
  std::string_view rest = line.substr(close + 1);
  for (;;) {
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t n = 0;
    while (n < rest.size() && !is_space(rest[n])) ++n;
    fields.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  if (fields.size() < 20) {
    if (got) std::abort();
    return;
  }
  const std::string_view start = fields[19];
  if (auto v = decimal(start, UINT64_MAX)) {
    if (!got || *got != static_cast<std::uint64_t>(*v)) std::abort();
  } else if (start.find_first_of("0123456789") == std::string_view::npos && got) {
    std::abort();
  }
}

void staged_version(const std::vector<std::string>& parts, bool tool_failed) {
  const std::string expected = parts.size() > 1 ? parts[1] : "1.4.3";
  qor_common::Result<CommandOutput> run = printed(parts[0], !tool_failed);
  const auto checked = libvexaloom::updater::check_staged_version(run, expected);
  // Accepted exactly when the tool succeeded and printed the expected version, blanks around it
  // aside; every refusal is a text of the round.
  if (checked) {
    if (tool_failed || expected.empty()) std::abort();
    const auto at = parts[0].find(expected);
    if (at == std::string::npos) std::abort();
    for (std::size_t i = 0; i < parts[0].size(); ++i) {
      if ((i < at || i >= at + expected.size()) && !is_space(parts[0][i]) &&
          static_cast<unsigned char>(parts[0][i]) < 0x80)
        std::abort();
    }
  } else if (!checked.error().message.starts_with("[root-update] ")) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<std::string> parts = parts_of(text);
  switch ((data[0] & 0x7F) % 6) {
    case 0:
      gui_sessions(parts, data[0] & 0x80);
      break;
    case 1:
      route_mac(parts);
      break;
    case 2:
      cpuinfo(parts);
      break;
    case 3:
      megahertz(text);
      break;
    case 4:
      stat_line(text);
      break;
    default:
      staged_version(parts, data[0] & 0x80);
      break;
  }
  return 0;
}
