#pragma once
// The root update script's text: the embedded template (src/data/root_update.sh) with every
// "@@NAME@@" placeholder replaced by its single-quoted value, the values being the application's
// name, the GUI users, the work directory and the absolute paths of the layout. Module
// libvexaloom::updater.
#include "platform/layout.hpp"
#include "qor_common/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace libvexaloom::updater {

/// The values the update script is filled with, as (placeholder name, value) pairs.
using ScriptValues = std::vector<std::pair<std::string, std::string>>;

/// The values for application `app_name`, the GUI user list `uids` (decimal, blank-separated) and
/// the work directory `work_dir`, every absolute path taken through `layout`.
ScriptValues root_update_script_values(const platform::Layout& layout, const std::string& app_name,
                                       const std::string& uids, const std::filesystem::path& work_dir);

/// Replaces every "@@NAME@@" of `template_text` with the single-quoted value of that name. Refuses
/// a value with a character outside [A-Za-z0-9._/ -] and a placeholder left unreplaced.
qor_common::Result<std::string> fill_script_template(std::string_view template_text, const ScriptValues& values);

/// The embedded update script filled with `values`.
qor_common::Result<std::string> root_update_script_text(const ScriptValues& values);

}  // namespace libvexaloom::updater
