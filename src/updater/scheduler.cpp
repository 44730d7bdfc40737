/*
 * Drives the auto-update loop: a start delay, one wait for an earlier failure, then rounds that
 * each return how long to sleep before the next. run_update_round makes the first session check
 * and passes the locked steps to run_locked_round if that is set, otherwise to locked_round in
 * this process. Those steps hold one descriptor from acquire_update_lock throughout, so two
 * processes cannot clean up, download or install at once. A release URL is turned into an image
 * URL, checked against the allowlist, downloaded and handed to the installer. Clock, sleep and
 * outside steps come through SchedulerEnv.
 */
#include "updater/scheduler.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "common/version_check.hpp"
#include "platform/command_runner.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "platform/peer.hpp"
#include "updater/round_process.hpp"
#include "updater/session_check.hpp"

namespace libvexaloom::updater {

namespace fs = std::filesystem;
using qor_common::fs::errno_text;
using qor_common::fs::UniqueFd;
using std::chrono::nanoseconds;

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
__extension__ typedef __int128 Wide;

// Nanoseconds since the epoch of a file time and of a clock reading, wide enough that no
// subtraction of the two overflows.
Wide nanos_of(const timespec& t) { return static_cast<Wide>(t.tv_sec) * kNanosPerSecond + t.tv_nsec; }
Wide nanos_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// Splits the duration for nanosleep, so 1.5 s becomes 1 s and 500000000 ns. An interrupted
// nanosleep writes the unslept time back into `left`, and the loop continues with that rather than
// starting over. Zero or negative durations return at once.
void sleep_fully(nanoseconds d) {
  if (d.count() <= 0) return;
  timespec left{static_cast<time_t>(d.count() / kNanosPerSecond), static_cast<long>(d.count() % kNanosPerSecond)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

void sleep_for(const SchedulerEnv& env, nanoseconds d) {
  if (env.sleep)
    env.sleep(d);
  else
    sleep_fully(d);
}

std::chrono::system_clock::time_point now(const SchedulerEnv& env) {
  return env.now ? env.now() : std::chrono::system_clock::now();
}

void close_lock(UniqueFd& lock) { lock.reset(); }

// A failed removal is only logged, so it never changes the outcome of the round.
void remove_download(const fs::path& directory) {
  if (auto removed = qor_common::fs::remove_tree(directory); !removed) {
    QLOG_WARN(kLogTarget, "[root-update] Failed to remove temp dir {}: {}", log_escaped(directory.string()),
              removed.error().message);
  }
}

}  // namespace

// The early error returns need no explicit unlock: destroying `lock` closes the descriptor, which
// releases the flock.
qor_common::Result<std::chrono::seconds> locked_round(const SchedulerEnv& env) {
  auto lock = acquire_update_lock(env);
  if (!lock) return lock.error();

  // Only the exact text "Y" lets the round go on; "y" or an empty option counts as disabled and
  // gives the one-day wait, not an error.
  if (env.allow_auto_update() != "Y") {
    QLOG_INFO(kLogTarget, "[root-update] Auto update is disabled, skipping.");
    close_lock(*lock);
    return kIdleWait;
  }
  if (env.app_name() != kStockAppName) {
    QLOG_INFO(kLogTarget, "[root-update] Custom client detected, skipping stock update.");
    close_lock(*lock);
    return kIdleWait;
  }
  // Runs under the lock and before this round's download, so it cannot meet a directory this round
  // is about to create.
  remove_stale_work_dirs(env);

  if (auto checked = env.check_software_update(); !checked)
    return qor_common::fail("[root-update] Failed to check for software update: " + checked.error().message);
  const std::string release_url = env.software_update_url();
  if (release_url.empty()) {
    QLOG_INFO(kLogTarget, "[root-update] No update available.");
    close_lock(*lock);
    return kIdleWait;
  }
  // The release URL comes from the version endpoint: until the allowlist has passed it, it is
  // written to the log only escaped.
  const ReleaseDownload release = derive_download(release_url);
  QLOG_INFO(kLogTarget, "[root-update] New version: {}, downloading from {}", log_escaped(release.version),
            log_escaped(release.url));
  // The check is on the derived URL, the same string that is passed to download, not on the
  // release page URL.
  if (!check_update_url_allowlist(release.url))
    return qor_common::fail("[root-update] URL failed allowlist check: " + log_escaped(release.url));

  auto downloaded = env.download(release.url);
  if (!downloaded) return downloaded.error();
  // A download can take long enough for a session to begin, so the earlier check is not relied on.
  // This return has to delete the image itself, because nothing later does.
  if (!env.no_active_session()) {
    remove_download(downloaded->directory);
    return qor_common::fail("[root-update] Active session started during download, deferring update.");
  }
  // The image is deleted whether or not the install succeeded, so an installer must be finished
  // with the file by the time it returns.
  auto installed = env.install(downloaded->image, release.version);
  remove_download(downloaded->directory);
  if (!installed) return installed.error();
  close_lock(*lock);
  return kInstalledWait;
}

Installer installer_not_available() {
  return [](const fs::path&, const std::string&) -> qor_common::Status {
    return qor_common::fail("[root-update] installer not available");
  };
}

SchedulerEnv system_scheduler_env(Installer install) {
  SchedulerEnv env;
  env.now = [] { return std::chrono::system_clock::now(); };
  env.sleep = sleep_fully;
  env.no_active_session = [] { return no_active_session_blocking(); };
  env.allow_auto_update = [] { return qor_common::config::Config::get_option("allow-auto-update"); };
  env.app_name = [] { return qor_common::config::app_name(); };
  env.check_software_update = [] { return common::check_software_update_blocking(); };
  env.software_update_url = [] { return common::software_update_url(); };
  env.download = [](const std::string& url) { return download_update_image(url); };
  env.install = std::move(install);
  // With this set, run_update_round starts a child and does not call `install` in this process.
  // The child's role calls locked_round directly, so it does not start a further child.
  env.run_locked_round = round_in_child(
      {[] { return platform::current_executable(); }, {std::string(kUpdateRoundArgument)}, kRoundProcessLimit});
  return env;
}

fs::path update_lock_path(const platform::Layout& layout) { return layout.var_run() / "vexaloom-update.lock"; }
fs::path failure_marker_path(const platform::Layout& layout) { return layout.var_root() / ".vexaloomupdate_failed"; }

// For a URL ending in "/releases/tag/1.4.2" the version is "1.4.2" and the result ends in
// "/releases/download/1.4.2/vexaloom-1.4.2-" plus the architecture and ".dmg". The search matches
// "tag" anywhere in the text, not just as a whole path segment. Without a slash the whole text is
// the version; with a trailing slash it is empty.
ReleaseDownload derive_download(std::string_view release_url) {
  std::string rewritten;
  for (std::size_t pos = 0;;) {
    const auto found = release_url.find("tag", pos);
    rewritten.append(release_url.substr(pos, found == std::string_view::npos ? std::string_view::npos : found - pos));
    if (found == std::string_view::npos) break;
    rewritten += "download";
    pos = found + 3;
  }
  const auto slash = rewritten.rfind('/');
  ReleaseDownload out;
  out.version = slash == std::string::npos ? rewritten : rewritten.substr(slash + 1);
  out.url = rewritten + "/vexaloom-" + out.version + "-" + std::string(kImageArch) + ".dmg";
  return out;
}

void failure_backoff(const SchedulerEnv& env) {
  const fs::path marker = failure_marker_path(*env.layout);
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) return;

  Wide remaining = static_cast<Wide>(kFailureBackoff.count()) * kNanosPerSecond;
  if (::stat(marker.c_str(), &st) == 0) {
    // A marker 600 s old leaves 1200 s to wait, and one of 1800 s or more leaves none. A
    // modification time in the future gives a negative age and keeps the full wait, so a clock set
    // back cannot lengthen it beyond 1800 s.
    const Wide age = nanos_of(now(env)) - nanos_of(st.st_mtim);
    if (age >= 0) remaining = age >= remaining ? 0 : remaining - age;
  }
  if (remaining > 0) {
    QLOG_INFO(kLogTarget, "[root-update] Previous update failed; retrying in {} seconds.",
              static_cast<std::int64_t>(remaining / kNanosPerSecond));
    sleep_for(env, nanoseconds(static_cast<std::int64_t>(remaining)));
  }
  // The marker goes only after the sleep, so a service restarted during the wait still finds it
  // and waits out the remainder. ENOENT means it is already gone and is not reported.
  if (::unlink(marker.c_str()) == 0) {
    QLOG_INFO(kLogTarget, "[root-update] Previous update retry interval elapsed.");
  } else if (errno != ENOENT) {
    QLOG_WARN(kLogTarget, "[root-update] Failed to clear failure marker: {}", errno_text(errno));
  }
}

// The caller owns the lock through the returned descriptor and must keep it open for as long as
// the lock is needed. Type and owner are read from the open descriptor, not the path, so they
// describe the very file that is then changed and locked.
qor_common::Result<UniqueFd> acquire_update_lock(const SchedulerEnv& env) {
  const fs::path path = update_lock_path(*env.layout);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return qor_common::fail("cannot open " + path.string() + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return qor_common::fail("cannot examine " + path.string() + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != env.owner_uid)
    return qor_common::fail("[root-update] update lock is not a root-owned regular file");
  while (::fchmod(fd.get(), 0600) != 0) {
    if (errno != EINTR) return qor_common::fail(errno_text(errno));
  }
  // LOCK_NB makes a held lock an immediate error, which run_update_round turns into the error wait
  // instead of blocking the thread.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return qor_common::fail("[root-update] another update is already running");
    return qor_common::fail(errno_text(errno));
  }
  return fd;
}

void remove_stale_work_dirs(const SchedulerEnv& env) {
  const fs::path tmp = env.layout->tmp();
  qor_common::fs::UniqueFd dir_fd(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  DIR* dir = ::fdopendir(dir_fd.get());
  if (!dir) return;
  (void)dir_fd.release();  // the directory stream owns it now
  // Names are gathered before anything is deleted, so the directory does not change under readdir.
  // The lossy text serves only the prefix test; the raw bytes are kept because they are what opens
  // the entry.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = platform::lossy_utf8(entry->d_name);
    if (name.starts_with(".vexaloomupdate-root-") || name.starts_with(".vexaloomdownload-"))
      names.emplace_back(entry->d_name);
  }
  const Wide now_ns = nanos_of(now(env));
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Comparing the whole mode tests type and permissions together: a link, a plain file, or a
    // directory with an extra bit such as sticky is left alone.
    if (st.st_mode != (S_IFDIR | 0700) || st.st_uid != env.owner_uid) continue;
    const Wide age = now_ns - nanos_of(st.st_mtim);
    // Age is cut to whole seconds, so 1799.9 s is kept and 1800 s is removed. Entries dated in the
    // future are kept.
    if (age < 0 || age / kNanosPerSecond < kStaleAge.count()) continue;
    const fs::path path = tmp / name;
    if (auto removed = qor_common::fs::remove_tree(path); !removed) {
      QLOG_WARN(kLogTarget, "[root-update] Failed to remove stale temp dir {}: {}",
                log_escaped(platform::lossy_utf8(path.string())), removed.error().message);
    }
  }
  ::closedir(dir);
}

// The session check comes before the lock and any child, so a busy machine costs neither. Errors
// end here as a log line and a wait, so a failed round does not stop the scheduler.
std::chrono::seconds run_update_round(const SchedulerEnv& env) {
  QLOG_INFO(kLogTarget, "[root-update] Running scheduled update check...");
  if (!env.no_active_session()) {
    QLOG_INFO(kLogTarget, "[root-update] Active session in progress, retrying in 10 min.");
    return kBusyWait;
  }
  // A round in a child leaves its transfers' memory with the child; of one run here the freed heap
  // is given back.
  auto outcome = env.run_locked_round ? env.run_locked_round() : locked_round(env);
  if (!env.run_locked_round) release_round_memory();
  if (!outcome) {
    QLOG_ERROR(kLogTarget, "[root-update] Update check failed: {}", outcome.error().message);
    return kErrorWait;
  }
  return *outcome;
}

void release_round_memory() { (void)::malloc_trim(0); }

// The back-off runs once, before the first round. `keep_going` is not consulted during a sleep, so
// a stop takes effect only after the current wait.
void run_scheduler(const SchedulerEnv& env, const std::function<bool()>& keep_going) {
  QLOG_INFO(kLogTarget, "[root-update] Auto-update scheduler thread started.");
  sleep_for(env, kStartDelay);
  failure_backoff(env);
  while (keep_going()) {
    const auto wait = run_update_round(env);
    sleep_for(env, wait);
  }
}

void root_update_scheduler(Installer install) {
  const SchedulerEnv env = system_scheduler_env(std::move(install));
  run_scheduler(env, [] { return true; });
}

// A newline becomes "\x0a", so foreign text cannot start a new log line. Doubling the backslash
// keeps a literal "\x0a" in the input distinct from an escaped newline. The unsigned cast keeps
// bytes from 0x80 up from becoming negative indexes into kHex.
std::string log_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace libvexaloom::updater
