#pragma once
// The auto-update scheduler: the body of the service's "vexaloom-auto-update" thread. After a
// start delay and a back-off after a rolled-back update it runs one update round after another:
// session check, update lock, the option and application-name gates, stale work directories,
// version check, allowlisted download, session check again, installer. Module
// libvexaloom::updater.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/layout.hpp"
#include "qor_common/fs.hpp"
#include "qor_common/result.hpp"
#include "updater/download.hpp"

namespace libvexaloom::updater {

/// Installs a downloaded image of `version`: success once the update script runs.
using Installer =
    std::function<qor_common::Status(const std::filesystem::path& image_path, const std::string& version)>;

/// The installer of a build that has none: every call fails with
/// "[root-update] installer not available".
Installer installer_not_available();

using std::chrono::seconds;
inline constexpr seconds kStartDelay{30};
inline constexpr seconds kFailureBackoff{1800};
inline constexpr seconds kBusyWait{600};
inline constexpr seconds kErrorWait{1800};
inline constexpr seconds kInstalledWait{1800};
inline constexpr seconds kIdleWait{86400};
inline constexpr seconds kStaleAge{1800};
/// The application name the stock updates are for.
inline constexpr std::string_view kStockAppName = "Vexaloom";
/// The processor architecture in the image file name.
#if defined(__aarch64__)
inline constexpr std::string_view kImageArch = "aarch64";
#else
inline constexpr std::string_view kImageArch = "x86_64";
#endif

/// Everything a round reaches outside itself (system_scheduler_env gives the real ones; an empty
/// clock or sleeper means the system's).
struct SchedulerEnv {
  /// Roots the update lock ("/var/run"), the failure marker ("/var/root") and "/tmp".
  const platform::Layout* layout = &platform::system_layout();
  /// The owner the lock file and stale work directories must have (root).
  uid_t owner_uid = 0;
  std::function<std::chrono::system_clock::time_point()> now;  // wall clock
  /// Sleeps the whole duration (resuming after a signal).
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<bool()> no_active_session;
  /// The option "allow-auto-update" and APP_NAME, read fresh each round.
  std::function<std::string()> allow_auto_update;
  std::function<std::string()> app_name;
  /// The version check and SOFTWARE_UPDATE_URL it leaves behind.
  std::function<qor_common::Status()> check_software_update;
  std::function<std::string()> software_update_url;
  std::function<qor_common::Result<DownloadedImage>(const std::string& url)> download;
  Installer install;
  /// Runs the steps from the update lock on and gives their outcome; empty means locked_round in
  /// this process. The system's runs them in a child process (round_process.hpp), so that what the
  /// round's transfers page in and set up ends with it.
  std::function<qor_common::Result<std::chrono::seconds>()> run_locked_round;
};

/// The real components, with `install` as the installer and the locked steps in a child process
/// started as this executable with "--update-round".
SchedulerEnv system_scheduler_env(Installer install);

/// "/var/run/vexaloom-update.lock" and "/var/root/.vexaloomupdate_failed" of a layout.
std::filesystem::path update_lock_path(const platform::Layout& layout);
std::filesystem::path failure_marker_path(const platform::Layout& layout);

/// What a release page URL gives: the version and the image's download URL.
struct ReleaseDownload {
  std::string version;
  std::string url;
};
/// Every "tag" replaced by "download"; the version is what follows the last "/".
ReleaseDownload derive_download(std::string_view release_url);

/// The wait left after a failed update (the marker's modification time), its log line, the
/// sleep and the marker's removal.
void failure_backoff(const SchedulerEnv& env);

/// Opens the update lock (created if missing, never through a link), checks that it is a regular
/// file of the owner, sets it to 0600 and locks it without waiting.
qor_common::Result<qor_common::fs::UniqueFd> acquire_update_lock(const SchedulerEnv& env);

/// Removes the installer's and the download's private directories in "/tmp" that are at least
/// 1800 s old, exactly mode 0700 and owned by the owner; never follows a link.
void remove_stale_work_dirs(const SchedulerEnv& env);

/// The steps of a round from the update lock on: lock, the option and application-name gates, stale
/// work directories, version check, allowlisted download, session check again, installer. Gives
/// the wait the outcome selects, or the round's error; the lock is released before it returns.
qor_common::Result<std::chrono::seconds> locked_round(const SchedulerEnv& env);

/// One round: session check, then the locked steps (run_locked_round); returns the wait its outcome
/// selects. The lock is released before it returns, and so is the memory the round's transfers
/// left free: with the child, or by release_round_memory when the round ran in this process.
std::chrono::seconds run_update_round(const SchedulerEnv& env);

/// Gives the heap a round's transfers freed (in every allocator arena, the transfer threads' among
/// them) back to the system, so the service does not keep a round's peak for the day it idles.
void release_round_memory();

/// The thread's body: start line, start delay, back-off, then rounds and their waits for as long
/// as `keep_going` (checked before each round) says so.
void run_scheduler(const SchedulerEnv& env, const std::function<bool()>& keep_going);

/// The thread's body with the real components and `install`; never returns.
void root_update_scheduler(Installer install);

/// Text for a log line: printable ASCII kept, "\" doubled, every other byte as "\xHH".
std::string log_escaped(std::string_view text);

}  // namespace libvexaloom::updater
