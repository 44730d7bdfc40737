#pragma once
// The service's own macOS integration: the launchd property lists, the user and console facts and
// the service's threads. On Linux every facility here has its closest stand-in, reached through the platform
// seam (command runner, layout). Module libvexaloom::platform::macos.
#include "platform/command_runner.hpp"
#include "platform/layout.hpp"
#include "qor_common/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace libvexaloom::platform::macos {

inline constexpr std::string_view kLogTarget = "libvexaloom::platform::macos";

// ---------------------------------------------------------------------------------------------
// Users and the console.

/// The login name of the effective user; "unknown" when it has no password entry or the name is
/// empty or not UTF-8.
std::string current_user_name();
/// The same for any uid.
std::string user_name_for_uid(uid_t uid);

/// The owner field of the console device's listing: the third word of the first line of
/// `ls <option> <console>` that has three words, or empty text (also when ls cannot be run).
/// With "-n" it is the numeric uid of the user who owns the console.
std::string console_owner_words(std::string_view option, CommandRunner& runner = system_command_runner(),
                                const Layout& layout = system_layout());

/// The users with a graphical login session, ascending and without repeats, never empty: every
/// user "who" lists whose name "id -u" resolves and who has a gui domain ("launchctl print
/// gui/<uid>" succeeds), and the console owner (root without that check); uid 0 when there is
/// nobody else.
std::vector<uid_t> gui_session_uids(CommandRunner& runner = system_command_runner(),
                                    const Layout& layout = system_layout());

// ---------------------------------------------------------------------------------------------
// launchd property lists.

/// A named read-only file carried in the executable ("daemon.plist", "agent.plist", ...); none when
/// no resource has that name.
std::optional<std::string_view> embedded_resource(std::string_view name);

/// The identifier of the bundle the running executable lies in (CFBundleIdentifier of the bundle's
/// Info.plist); none outside a bundle.
std::optional<std::string> main_bundle_identifier();
/// The same for an executable path: ".../X.app/Contents/MacOS/exe" reads ".../Contents/Info.plist".
std::optional<std::string> bundle_identifier_of(const std::filesystem::path& executable);

/// A template with "com.tenvard.vexaloom" replaced by the bundle identifier (when there is one), then
/// "vexaloom" by the lower-case application name, then "Vexaloom" by the application name. The
/// inserted texts are escaped for XML.
std::string customise_plist_text(std::string_view template_text, const std::optional<std::string>& bundle_identifier,
                                 std::string_view app_name);

/// Writes `bytes` to `destination` through destination + ".tmp." + pid: created exclusively, mode
/// exactly 0644, fully written, flushed to the device, renamed over the destination. On failure the
/// temporary file is removed (also a stale one that made the creation fail) and the system's error
/// text is returned.
qor_common::Status write_file_atomically(const std::filesystem::path& destination, std::string_view bytes);

/// What the property-list writer needs from the process: where the launchd directories are, the
/// running bundle's identifier and the application name.
struct PlistContext {
  const Layout* layout = &system_layout();
  std::optional<std::string> bundle_identifier;
  std::string app_name;
};

/// The running process's context: the system layout, main_bundle_identifier() and APP_NAME.
PlistContext current_plist_context();

/// Builds both lists and writes the daemon list, then the agent list, to the layout's daemon_list
/// and agent_list of the application.
qor_common::Status write_launchd_plists(const PlistContext& context);
/// The same for the running process.
qor_common::Status write_launchd_plists();

/// The "--write-plists" role: 0 after both lists were written, else "Failed to write plists: " and
/// the error on standard error and 1.
int write_plists_role(const PlistContext& context);

// ---------------------------------------------------------------------------------------------
// Threads.

/// Starts a detached thread with a 2 MiB stack running `body`, named `name` as far as the system
/// allows (Linux keeps 15 bytes of it). Returns the system's error text when it cannot be created.
qor_common::Status start_detached_thread(std::string_view name, std::function<void()> body);

namespace detail {
/// One resource of the generated table.
struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};
/// The table generated at build time from the data files.
std::span<const EmbeddedFile> embedded_files();
}  // namespace detail

}  // namespace libvexaloom::platform::macos
