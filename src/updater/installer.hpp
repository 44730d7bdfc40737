#pragma once
// The silent root installer: stages a downloaded release disk image in a private work directory,
// checks the copy (file tree, version, code signature, service binary), backs up the installed
// launchd lists, writes the root update script and launches it detached. The bundle swap, the
// reload of the jobs and the rollback are the script's. Module libvexaloom::updater; its lines keep
// the log target of the macOS integration (libvexaloom::platform::macos).
#include "platform/command_runner.hpp"
#include "platform/layout.hpp"
#include "qor_common/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace libvexaloom::updater {

/// What the installer needs from the rest of the service. Every fixed path (programs, /tmp,
/// /Applications, the launchd folders, /var/root) is taken through `layout`.
struct InstallerEnv {
  const platform::Layout* layout = &platform::system_layout();
  platform::CommandRunner* runner = &platform::system_command_runner();
  /// True when no logged-in user has an active remote session (empty: always busy).
  std::function<bool()> no_active_session;
  /// The uids of the graphical sessions, 0 for the login window (empty: none).
  std::function<std::vector<uid_t>()> gui_session_uids;
  /// The pause before the launch (empty: the thread sleeps).
  std::function<void(std::chrono::nanoseconds)> sleep;
};

/// Prepares and launches one update from the disk image at `image_path`, whose bundle must carry
/// exactly `version`. Success means the script runs; an error carries the text the scheduler logs.
qor_common::Status silent_root_update(const std::filesystem::path& image_path, const std::string& version,
                                      const InstallerEnv& env);

/// Checks what "PlistBuddy" printed of the staged bundle's short version (`printed`: its run)
/// against `version`; the error carries the text the round ends with.
qor_common::Status check_staged_version(const qor_common::Result<platform::CommandOutput>& printed,
                                        const std::string& version);

/// Attaches the image on a private mount directory, copies `<app_name>.app` out of it into
/// `work_dir` and detaches it again (on every path after the attach).
qor_common::Status extract_app_from_dmg(const std::filesystem::path& image_path, const std::filesystem::path& work_dir,
                                        const std::string& app_name, const InstallerEnv& env);

/// Detaches the image mounted at `mount_dir` forcibly and removes the directory when it is empty;
/// reports nothing.
void detach_dmg(const std::filesystem::path& mount_dir, const InstallerEnv& env);

/// Accepts a tree of regular files and directories; symbolic links only inside a "*.framework"
/// directory and only when they resolve inside it; anything else is refused with its path.
qor_common::Status validate_bundle_tree(const std::filesystem::path& path,
                                        const std::optional<std::filesystem::path>& framework_root = std::nullopt);

/// Copies the installed list at `installed` (a regular file, not a link) to `backup`, replacing a
/// file there, with its contents and permission bits.
qor_common::Status backup_installed_plist(const std::filesystem::path& installed, const std::filesystem::path& backup);

}  // namespace libvexaloom::updater
