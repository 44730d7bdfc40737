/*
 * Turns embedded property-list templates into the launchd lists of one application and puts them
 * in place. The bundle identifier is taken from the Info.plist beside the running executable and,
 * with the application name, substituted into each template as escaped text. Both results are
 * complete before the first write, and each file is replaced atomically. Errors travel up as texts
 * to the command-line role, which prints them.
 */
#include "platform/macos/macos.hpp"

#include "platform/peer.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/fs.hpp"
#include "qor_common/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace libvexaloom::platform::macos {

namespace {

using qor_common::fail;

// Continues after the inserted text, so a replacement that contains `from` is not expanded again.
// `from` must not be empty, or the search would match forever.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// Works in one pass over the input, so the ampersands it inserts are not escaped again: "A&B"
// becomes "A&amp;B".
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string xml_unescape(std::string_view text) {
  std::string out(text);
  for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}}) {
    out = replace_all(std::move(out), from, to);
  }
  // The ampersand comes last so that one level of escaping is undone: "&amp;lt;" becomes "&lt;"
  // and not "<".
  return replace_all(std::move(out), "&amp;", "&");
}

// Changes only A to Z, whatever the locale, and so leaves the bytes of multi-byte UTF-8 characters
// intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

qor_common::Result<std::string> customised_resource(std::string_view name, const PlistContext& context) {
  auto text = embedded_resource(name);
  if (!text) return fail(std::string(name) + " not found in embedded resources");
  // The conversion alters only invalid sequences, so any difference means the resource is not
  // UTF-8.
  if (lossy_utf8(*text) != *text) return fail("Failed to read " + std::string(name));
  return {boost::system::in_place_value, customise_plist_text(*text, context.bundle_identifier, context.app_name)};
}

}  // namespace

std::optional<std::string_view> embedded_resource(std::string_view name) {
  for (const auto& f : detail::embedded_files()) {
    if (f.name == name) return f.bytes;
  }
  return std::nullopt;
}

std::optional<std::string> bundle_identifier_of(const std::filesystem::path& executable) {
  const auto macos_dir = executable.parent_path();
  const auto contents = macos_dir.parent_path();
  // A check of the path text alone: for "/Applications/X.app/Contents/MacOS/exe" the two
  // directories are "MacOS" and "Contents", and the parent of the latter ends in ".app".
  if (macos_dir.filename() != "MacOS" || contents.filename() != "Contents" ||
      contents.parent_path().extension() != ".app") {
    return std::nullopt;
  }
  std::ifstream in(contents / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // The value of the key in the top dictionary of an XML property list.
  constexpr std::string_view kKey = "<key>CFBundleIdentifier</key>";
  auto pos = text.find(kKey);
  if (pos == std::string::npos) return std::nullopt;
  pos = text.find_first_not_of(" \t\r\n", pos + kKey.size());
  constexpr std::string_view kOpen = "<string>";
  // Only blanks may stand between the key and its string element; a value of another type gives no
  // identifier.
  if (pos == std::string::npos || text.compare(pos, kOpen.size(), kOpen) != 0) return std::nullopt;
  pos += kOpen.size();
  const auto end = text.find("</string>", pos);
  if (end == std::string::npos) return std::nullopt;
  // The value is raw XML; it is decoded here because customise_plist_text escapes it again on
  // insertion.
  std::string id = xml_unescape(std::string_view(text).substr(pos, end - pos));
  if (id.empty() || lossy_utf8(id) != id) return std::nullopt;
  return id;
}

std::optional<std::string> main_bundle_identifier() {
  auto exe = current_executable();
  if (!exe) return std::nullopt;
  return bundle_identifier_of(*exe);
}

std::string customise_plist_text(std::string_view template_text, const std::optional<std::string>& bundle_identifier,
                                 std::string_view app_name) {
  std::string text(template_text);
  // Must run before the next step, which would otherwise rewrite the "vexaloom" inside the longer
  // name. Without an identifier that is what happens: for the application "Acme",
  // "com.tenvard.vexaloom" becomes "com.tenvard.acme".
  if (bundle_identifier) text = replace_all(std::move(text), "com.tenvard.vexaloom", xml_escape(*bundle_identifier));
  text = replace_all(std::move(text), "vexaloom", xml_escape(ascii_lower(app_name)));
  // The search is case-sensitive, so the capitalised form in the template is left over from the
  // step above and gets the name in its own spelling.
  return replace_all(std::move(text), "Vexaloom", xml_escape(app_name));
}

qor_common::Status write_file_atomically(const std::filesystem::path& destination, std::string_view bytes) {
  // A fixed temporary name beside the list: one left by a crashed run fails this write and is
  // removed, so the next run succeeds and nothing else builds up in the launchd directory.
  qor_common::fs::WriteOptions options;
  options.temp_path = destination.string() + ".tmp." + std::to_string(::getpid());
  // Mode 0644 lets every user read the list but only its owner change it.
  auto written = qor_common::fs::write_atomic(destination, bytes, 0644, options);
  if (!written) return fail(qor_common::fs::errno_text(written.error().error_number));
  return {};
}

PlistContext current_plist_context() {
  PlistContext c;
  c.layout = &system_layout();
  c.bundle_identifier = main_bundle_identifier();
  c.app_name = qor_common::config::app_name();
  return c;
}

qor_common::Status write_launchd_plists(const PlistContext& context) {
  // The file names use the application name as it is; only the text inside the lists gets the
  // XML-escaped form.
  const auto daemon_path = context.layout->daemon_list(context.app_name);
  const auto agent_path = context.layout->agent_list(context.app_name);
  // Both texts are built before either file is touched.
  auto daemon = customised_resource("daemon.plist", context);
  if (!daemon) return daemon.error();
  auto agent = customised_resource("agent.plist", context);
  if (!agent) return agent.error();
  // The daemon list goes first, and if it fails the agent list is not touched. Atomic replacement
  // holds for each file, not for the pair.
  if (auto ok = write_file_atomically(daemon_path, *daemon); !ok) return ok;
  if (auto ok = write_file_atomically(agent_path, *agent); !ok) return ok;
  QLOG_INFO(kLogTarget, "[write-plists] Wrote daemon and agent plists");
  return {};
}

qor_common::Status write_launchd_plists() { return write_launchd_plists(current_plist_context()); }

int write_plists_role(const PlistContext& context) {
  auto ok = write_launchd_plists(context);
  if (ok) return 0;
  // Success is logged by write_launchd_plists, while a failure is reported on standard error here.
  std::fprintf(stderr, "Failed to write plists: %s\n", ok.error().message.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace libvexaloom::platform::macos
