#include "updater/update_script.hpp"

#include "platform/macos/macos.hpp"

namespace libvexaloom::updater {

using qor_common::fail;

ScriptValues root_update_script_values(const platform::Layout& layout, const std::string& app_name,
                                       const std::string& uids, const std::filesystem::path& work_dir) {
  const std::string work = work_dir.string();
  return {
      // PATH is these four, in this order.
      {"USR_BIN", layout.path("/usr/bin").string()},
      {"BIN", layout.path("/bin").string()},
      {"USR_SBIN", layout.path("/usr/sbin").string()},
      {"SBIN", layout.path("/sbin").string()},
      {"LOCALE", "C"},
      {"NAME", app_name},
      {"UIDS", uids},
      {"AGENT_LIST", layout.agent_list(app_name).string()},
      {"DAEMON_LIST", layout.daemon_list(app_name).string()},
      {"AGENT_LABEL", platform::Layout::agent_label(app_name)},
      {"DAEMON_LABEL", platform::Layout::daemon_label(app_name)},
      {"WORK", work},
      {"APP", layout.installed_app(app_name).string()},
      {"DAEMON_BACKUP", work + "/daemon_plist.bak"},
      {"AGENT_BACKUP", work + "/agent_plist.bak"},
      {"STAGED", work + "/" + app_name + ".app"},
      {"IPC_ROOT", layout.tmp().string()},
      {"FAILURE_MARKER", (layout.var_root() / ".vexaloomupdate_failed").string()},
      {"SEQ", layout.path("/usr/bin/seq").string()},
  };
}

qor_common::Result<std::string> fill_script_template(std::string_view template_text, const ScriptValues& values) {
  std::string text(template_text);
  for (const auto& [name, value] : values) {
    for (char c : value) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '/' || c == ' ' || c == '-';
      if (!ok) return fail("[root-update] unsafe update script value for " + name);
    }
    const std::string placeholder = "@@" + name + "@@";
    const std::string replacement = "'" + value + "'";
    std::size_t pos = 0;
    while ((pos = text.find(placeholder, pos)) != std::string::npos) {
      text.replace(pos, placeholder.size(), replacement);
      pos += replacement.size();
    }
  }
  if (const auto left = text.find("@@"); left != std::string::npos) {
    const auto end = text.find("@@", left + 2);
    const std::string name = end == std::string::npos ? text.substr(left) : text.substr(left, end + 2 - left);
    return fail("[root-update] update script placeholder left unreplaced: " + name);
  }
  return {boost::system::in_place_value, std::move(text)};
}

qor_common::Result<std::string> root_update_script_text(const ScriptValues& values) {
  auto text = platform::macos::embedded_resource("root_update.sh");
  if (!text) return fail("[root-update] update script template not found in embedded resources");
  return fill_script_template(*text, values);
}

}  // namespace libvexaloom::updater
