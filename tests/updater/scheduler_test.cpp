// The update rounds on a fake clock with fake components; the lock, the failure marker and the
// stale work directories are real files in a layout rooted in a temporary directory.
#include "updater/scheduler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qor_common/log.hpp"
#include "qor_common/testing/proxy_servers.hpp"
#include "qor_common/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace libvexaloom;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

const std::string kRelease = "https://releases.vexaloom.net/vexaloom/vexaloom/releases/tag/1.4.3";
// What derive_download must make of kRelease: tag becomes download, and the version and kImageArch
// go into the name of the image.
const std::string kDownload =
    "https://releases.vexaloom.net/vexaloom/vexaloom/releases/download/1.4.3/vexaloom-1.4.3-" +
    std::string(updater::kImageArch) + ".dmg";

// Splits the time into whole seconds and the nanoseconds left over, so 1.5 s becomes 1 and
// 500000000. A symbolic link is dated itself, not its target. Adding an entry to a directory
// changes its time, so call this after filling it. A failed assertion here returns from this
// helper only and lets the test go on.
void set_mtime(const fs::path& p, system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const timespec times[2] = {{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)},
                             {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The functions in env_ read the fixture's members at each call, so a test steers a round by
// assigning option_, check_ and the like after SetUp. events_ keeps the order in which the round
// called its session check, version check, download and installer.
class UpdateScheduler : public ::testing::Test {
 public:  // the case table's set-up functions reach the fixture's state
  void SetUp() override {
    fs::create_directories(layout_.var_run());
    fs::create_directories(layout_.var_root());
    fs::create_directories(layout_.tmp());
    env_.layout = &layout_;
    env_.owner_uid = ::geteuid();
    env_.now = [this] { return now_; };
    // Returns at once and moves the clock instead. The sleep is recorded before on_sleep_ runs, so
    // a hook can tell from sleeps_.size() which sleep it is in.
    env_.sleep = [this](nanoseconds d) {
      sleeps_.push_back(d);
      now_ += std::chrono::duration_cast<system_clock::duration>(d);
      if (on_sleep_) on_sleep_();
    };
    env_.no_active_session = [this] {
      events_.push_back("session");
      // An empty queue means idle. With {true, false} the check at the start passes and the one
      // after the download finds a session.
      if (idle_.empty()) return true;
      const bool idle = idle_.front();
      idle_.pop_front();
      return idle;
    };
    env_.allow_auto_update = [this] { return option_; };
    env_.app_name = [this] { return app_; };
    env_.check_software_update = [this]() -> qor_common::Status {
      events_.push_back("check");
      return check_;
    };
    env_.software_update_url = [this] { return release_url_; };
    env_.download = [this](const std::string& url) -> qor_common::Result<updater::DownloadedImage> {
      // Recorded before the error is looked at, so a failed download still shows in events_. On
      // success a real directory with an image is made, for the round to remove.
      events_.push_back("download " + url);
      if (!download_error_.empty()) return qor_common::fail(download_error_);
      const fs::path dir = layout_.tmp() / ".vexaloomdownload-TEST01";
      fs::create_directories(dir);
      std::ofstream(dir / "image.dmg") << "image";
      return updater::DownloadedImage{dir, dir / "image.dmg"};
    };
    env_.install = [this](const fs::path& image, const std::string& version) -> qor_common::Status {
      events_.push_back("install " + image.filename().string() + " " + version);
      // The download directory must last until the installer is called.
      EXPECT_TRUE(fs::exists(image));
      return install_;
    };
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Records of other targets are left out, so a test compares just the updater's own lines.
    for (const auto& r : cap_.records())
      if (r.target == updater::kLogTarget)
        out.push_back(std::string(qor_common::log::level_name(r.level)) + " " + r.message);
    return out;
  }
  fs::path lock() const { return updater::update_lock_path(layout_); }
  fs::path marker() const { return updater::failure_marker_path(layout_); }
  bool download_dir_exists() const { return fs::exists(layout_.tmp() / ".vexaloomdownload-TEST01"); }

  qor_common::testing::TempDir root_{"vexaloom_sched_"};
  platform::Layout layout_ = platform::Layout::rooted_at(root_.path());
  updater::SchedulerEnv env_;
  system_clock::time_point now_ = system_clock::now();
  std::vector<nanoseconds> sleeps_;
  std::function<void()> on_sleep_;
  std::deque<bool> idle_;
  std::string option_ = "Y", app_ = "Vexaloom", release_url_ = kRelease, download_error_;
  qor_common::Status check_, install_;
  std::vector<std::string> events_;
  qor_common::log::CaptureLog cap_;
};

TEST_F(UpdateScheduler, OutcomeSelectsTheWait) {
  struct Case {
    const char* name;
    std::function<void(UpdateScheduler&)> setup;
    std::chrono::seconds wait;
    std::string last_line;
    std::vector<std::string> events;
  };
  // Rows follow the order of the steps. The wait is 600 s for a session at the start, 86400 s when
  // there is nothing to do and 1800 s after a failure. A session that starts during the download
  // counts as a failure, and a successful install waits 1800 s as well. The client's name is
  // compared with its case, so "vexaloom" is a custom client.
  const std::vector<Case> cases = {
      {"busy at the start",
       [](UpdateScheduler& t) { t.idle_ = {false}; },
       600s,
       "INFO [root-update] Active session in progress, retrying in 10 min.",
       {"session"}},
      {"updates disabled",
       [](UpdateScheduler& t) { t.option_ = "N"; },
       86400s,
       "INFO [root-update] Auto update is disabled, skipping.",
       {"session"}},
      {"option unset",
       [](UpdateScheduler& t) { t.option_ = ""; },
       86400s,
       "INFO [root-update] Auto update is disabled, skipping.",
       {"session"}},
      {"custom client",
       [](UpdateScheduler& t) { t.app_ = "OsterbynRadoziv"; },
       86400s,
       "INFO [root-update] Custom client detected, skipping stock update.",
       {"session"}},
      {"name in other case",
       [](UpdateScheduler& t) { t.app_ = "vexaloom"; },
       86400s,
       "INFO [root-update] Custom client detected, skipping stock update.",
       {"session"}},
      {"check fails",
       [](UpdateScheduler& t) { t.check_ = qor_common::fail("no route"); },
       1800s,
       "ERROR [root-update] Update check failed: [root-update] Failed to check for software update: no route",
       {"session", "check"}},
      {"nothing newer",
       [](UpdateScheduler& t) { t.release_url_ = ""; },
       86400s,
       "INFO [root-update] No update available.",
       {"session", "check"}},
      {"not allowlisted",
       [](UpdateScheduler& t) { t.release_url_ = "https://example.com/vexaloom/vexaloom/releases/tag/1.4.3"; },
       1800s,
       "ERROR [root-update] Update check failed: [root-update] URL failed allowlist check: "
       "https://example.com/vexaloom/vexaloom/releases/download/1.4.3/vexaloom-1.4.3-" +
           std::string(updater::kImageArch) + ".dmg",
       {"session", "check"}},
      {"download fails",
       [](UpdateScheduler& t) { t.download_error_ = "[root-update] Failed to download: 404 Not Found"; },
       1800s,
       "ERROR [root-update] Update check failed: [root-update] Failed to download: 404 Not Found",
       {"session", "check", "download " + kDownload}},
      {"busy after the download",
       [](UpdateScheduler& t) {
         t.idle_ = {true, false};
       },
       1800s,
       "ERROR [root-update] Update check failed: [root-update] Active session started during download, deferring "
       "update.",
       {"session", "check", "download " + kDownload, "session"}},
      {"installer fails",
       [](UpdateScheduler& t) {
         t.install_ = qor_common::fail("[root-update] Active session detected, deferring update.");
       },
       1800s,
       "ERROR [root-update] Update check failed: [root-update] Active session detected, deferring update.",
       {"session", "check", "download " + kDownload, "session", "install image.dmg 1.4.3"}},
      {"installed",
       [](UpdateScheduler&) {},
       1800s,
       "INFO [root-update] New version: 1.4.3, downloading from " + kDownload,
       {"session", "check", "download " + kDownload, "session", "install image.dmg 1.4.3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(lock());
    cap_.clear();
    events_.clear();
    idle_.clear();
    option_ = "Y";
    app_ = "Vexaloom";
    release_url_ = kRelease;
    download_error_.clear();
    check_ = {};
    install_ = {};
    c.setup(*this);

    EXPECT_EQ(updater::run_update_round(env_), c.wait);
    const auto got = lines();
    ASSERT_FALSE(got.empty());
    // The opening line is logged before the session check, so a busy round has it too.
    EXPECT_EQ(got.front(), "INFO [root-update] Running scheduled update check...");
    EXPECT_EQ(got.back(), c.last_line);
    EXPECT_EQ(events_, c.events);
    // The lock is taken after the first session check, and released when the round ends.
    EXPECT_EQ(fs::exists(lock()), c.wait != 600s);
    if (fs::exists(lock())) {
      // The file stays after the round, so its presence says nothing about the lock; taking the
      // lock once more does.
      EXPECT_TRUE(updater::acquire_update_lock(env_));
    }
    EXPECT_FALSE(download_dir_exists());
  }
}

TEST_F(UpdateScheduler, LockedStepsElsewhereKeepTheSessionCheckAndTheFailureLine) {
  // Where the system's env runs them in a child: the service checks for a session, takes no lock
  // itself and logs a failed child as a failed round.
  struct Case {
    const char* name;
    bool idle;
    // What the replaced locked steps report. In the busy row the 86400 s must not come through, as
    // the steps are not run and the wait is 600 s.
    qor_common::Result<std::chrono::seconds> outcome;
    std::chrono::seconds wait;
    std::string last_line;
    int runs;
  };
  const std::vector<Case> cases = {
      {"an outcome", true, 86400s, 86400s, "INFO [root-update] Running scheduled update check...", 1},
      {"a failed child", true, qor_common::fail("[root-update] Round process ended with signal: 9"), 1800s,
       "ERROR [root-update] Update check failed: [root-update] Round process ended with signal: 9", 1},
      {"busy", false, 86400s, 600s, "INFO [root-update] Active session in progress, retrying in 10 min.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap_.clear();
    events_.clear();
    idle_ = {c.idle};
    int runs = 0;
    // Holds runs and c by reference, so it is valid for this iteration only and is set again in
    // the next.
    env_.run_locked_round = [&] {
      ++runs;
      return c.outcome;
    };
    EXPECT_EQ(updater::run_update_round(env_), c.wait);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(lines().back(), c.last_line);
    EXPECT_EQ(events_, std::vector<std::string>{"session"});
    EXPECT_FALSE(fs::exists(lock()));
  }
}

TEST_F(UpdateScheduler, FullRoundLogOrder) {
  // A stale download directory of an earlier run is removed before the version check.
  const fs::path stale = layout_.tmp() / ".vexaloomdownload-OLD123";
  fs::create_directory(stale);
  fs::permissions(stale, fs::perms::owner_all, fs::perm_options::replace);
  // A directory counts as stale with mode 0700 and an age of at least 1800 s; this one is 3600 s
  // old.
  set_mtime(stale, now_ - 3600s);
  env_.check_software_update = [&]() -> qor_common::Status {
    // Looked at inside the check, which proves the order and not just that the directory is gone
    // by the end of the round.
    EXPECT_FALSE(fs::exists(stale));
    return {};
  };
  EXPECT_EQ(updater::run_update_round(env_), 1800s);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO [root-update] Running scheduled update check...",
                         "INFO [root-update] New version: 1.4.3, downloading from " + kDownload,
                     }));
}

TEST_F(UpdateScheduler, UpdateLock) {
  // Created 0600 when missing; an existing file gets its mode reset.
  ASSERT_TRUE(updater::acquire_update_lock(env_));
  struct stat st {};
  fs::permissions(lock(), fs::perms(0644), fs::perm_options::replace);
  ASSERT_TRUE(updater::acquire_update_lock(env_));
  ASSERT_EQ(::stat(lock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Another process holds it, exclusively or shared: either one keeps a second round out.
  for (const std::vector<std::string>& mode : {std::vector<std::string>{"-n"}, std::vector<std::string>{"-s", "-n"}}) {
    SCOPED_TRACE(mode.size() == 1 ? "exclusive holder" : "shared holder");
    qor_common::testing::ChildProcess holder;
    const fs::path held = root_.path() / "held";
    // It holds the lock until the test removes the file it made.
    std::vector<std::string> args = mode;
    // flock runs the shell once it has the lock, so the file it touches is the signal that the
    // lock is taken and the round can be tried.
    for (const std::string& a :
         {lock().string(), std::string("/bin/sh"), std::string("-c"),
          "touch '" + held.string() + "' && while [ -e '" + held.string() + "' ]; do sleep 0.05; done"})
      args.push_back(a);
    ASSERT_TRUE(holder.start("/usr/bin/flock", args, root_.path() / "flock.log"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(held)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "flock never took the lock";
      std::this_thread::sleep_for(10ms);
    }
    cap_.clear();
    events_.clear();
    // The holder keeps the lock until the test lets it go, so returning at all shows that the
    // round does not wait for it. It fails before the version check instead.
    EXPECT_EQ(updater::run_update_round(env_), 1800s);
    EXPECT_EQ(lines().back(),
              "ERROR [root-update] Update check failed: [root-update] another update is already running");
    EXPECT_EQ(events_, std::vector<std::string>{"session"});
    // Ends the shell's loop and with it flock. Waiting for the exit makes sure the lock is free
    // for the next pass.
    fs::remove(held);
    EXPECT_EQ(holder.wait(), 0);
  }
  EXPECT_TRUE(updater::acquire_update_lock(env_));

  // A link at the lock path is never followed, whatever it points at.
  const fs::path target = root_.path() / "elsewhere";
  std::ofstream(target) << "";
  fs::remove(lock());
  fs::create_symlink(target, lock());
  cap_.clear();
  EXPECT_EQ(updater::run_update_round(env_), 1800s);
  EXPECT_EQ(lines().back(), "ERROR [root-update] Update check failed: cannot open " + lock().string() +
                                ": Too many levels of symbolic links");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Taking the lock sets mode 0600 on the file it opens. A target still at its creation mode, 0644
  // with umask 022, was not changed through the link.
  EXPECT_NE(st.st_mode & 07777, 0600u);

  // A regular file of another owner, and something else than a regular file.
  fs::remove(lock());
  std::ofstream(lock()) << "";
  // The file belongs to this user, so expecting the next uid makes it foreign without a chown.
  env_.owner_uid = ::geteuid() + 1;
  auto foreign = updater::acquire_update_lock(env_);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "[root-update] update lock is not a root-owned regular file");
  // Back to the right owner, so the FIFO is refused for its type alone.
  env_.owner_uid = ::geteuid();
  fs::remove(lock());
  ASSERT_EQ(::mkfifo(lock().c_str(), 0600), 0);
  // A FIFO opened for reading and writing does not block.
  auto fifo = updater::acquire_update_lock(env_);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "[root-update] update lock is not a root-owned regular file");
}

TEST_F(UpdateScheduler, FailureBackoff) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> age;  // none: no marker
    std::optional<nanoseconds> sleep;
    std::vector<std::string> lines;
  };
  // The sleep is what is left of 1800 s: a marker 60 s old leaves 1740 s. At 1799.5 s it is
  // exactly 500 ms, while the message drops the fraction and says 0 seconds. From 1800 s on there
  // is no sleep. A marker dated 100 s ahead gives 1800 s and not 1900 s, so a clock set back
  // cannot stretch the wait.
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, std::nullopt, {}},
      {"just short of the interval",
       1799500ms,
       500ms,
       {"INFO [root-update] Previous update failed; retrying in 0 seconds.",
        "INFO [root-update] Previous update retry interval elapsed."}},
      {"a minute old",
       60s,
       1740s,
       {"INFO [root-update] Previous update failed; retrying in 1740 seconds.",
        "INFO [root-update] Previous update retry interval elapsed."}},
      {"exactly the interval", 1800s, std::nullopt, {"INFO [root-update] Previous update retry interval elapsed."}},
      {"long ago", 86400s, std::nullopt, {"INFO [root-update] Previous update retry interval elapsed."}},
      {"in the future",
       -100s,
       1800s,
       {"INFO [root-update] Previous update failed; retrying in 1800 seconds.",
        "INFO [root-update] Previous update retry interval elapsed."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap_.clear();
    sleeps_.clear();
    if (c.age) {
      std::ofstream(marker()) << "";
      set_mtime(marker(), now_ - *c.age);
    }
    updater::failure_backoff(env_);
    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(sleeps_, c.sleep ? std::vector<nanoseconds>{*c.sleep} : std::vector<nanoseconds>{});
    EXPECT_FALSE(fs::exists(marker()));
  }

  // Gone while the wait ran: nothing more is said.
  cap_.clear();
  std::ofstream(marker()) << "";
  set_mtime(marker(), now_);
  // Runs inside the sleep, after the marker was found and before it would be cleared, so the line
  // about the elapsed interval is missing.
  on_sleep_ = [this] { fs::remove(marker()); };
  updater::failure_backoff(env_);
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO [root-update] Previous update failed; retrying in 1800 seconds."});

  // It cannot be removed.
  on_sleep_ = nullptr;
  cap_.clear();
  // A directory at the marker's path cannot be removed as a file, even by root, whom missing
  // permissions would not stop.
  fs::create_directory(marker());
  std::ofstream(marker() / "x") << "";
  // Set after x was made, since that changed the directory's time. At 7200 s no sleep is due, and
  // the warning takes the place of the line about the elapsed interval.
  set_mtime(marker(), now_ - 7200s);
  updater::failure_backoff(env_);
  EXPECT_EQ(lines(), std::vector<std::string>{"WARN [root-update] Failed to clear failure marker: Is a directory"});
}

TEST_F(UpdateScheduler, StaleWorkDirectories) {
  // The real work directories below each get a link to this one; deleting their trees must drop
  // the link and leave what it points at.
  const fs::path outside = root_.path() / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "keep") << "keep";
  struct Entry {
    std::string name;
    std::chrono::seconds age;
    fs::perms mode = fs::perms::owner_all;
    bool link = false;  // a link to an old 0700 directory
    bool removed = false;
  };
  // The first two go. The others stay, each for one reason: 1799 s is one short, 0755 is not 0700,
  // a sticky or set-group-ID bit also makes the mode differ, a time in the future is not old, a
  // link is not a directory, and the last two names lack the leading dot or the root part.
  const std::vector<Entry> entries = {
      {".vexaloomdownload-AAAAAA", 1800s, fs::perms::owner_all, false, true},
      {".vexaloomupdate-root-BBBBBB", 7200s, fs::perms::owner_all, false, true},
      {".vexaloomdownload-CCCCCC", 1799s},
      {".vexaloomdownload-DDDDDD", 7200s, fs::perms(0755)},
      {".vexaloomdownload-EEEEEE", 7200s, fs::perms::owner_all | fs::perms::sticky_bit},
      {".vexaloomdownload-FFFFFF", 7200s, fs::perms::owner_all | fs::perms::set_gid},
      {".vexaloomdownload-GGGGGG", -60s},
      {".vexaloomdownload-HHHHHH", 7200s, fs::perms::owner_all, true},
      {"vexaloomdownload-IIIIII", 7200s},
      {".vexaloomupdate-JJJJJJ", 7200s},
  };
  // Old enough and 0700, so it would pass those checks if the link to it were followed.
  const fs::path linked = root_.path() / "linked";
  fs::create_directory(linked);
  fs::permissions(linked, fs::perms::owner_all, fs::perm_options::replace);
  set_mtime(linked, now_ - 7200s);
  for (const auto& e : entries) {
    const fs::path p = layout_.tmp() / e.name;
    if (e.link) {
      fs::create_directory_symlink(linked, p);
    } else {
      fs::create_directory(p);
      fs::create_directory(p / "nested");
      std::ofstream(p / "nested" / "file") << "x";
      fs::create_directory_symlink(outside, p / "out");
      fs::permissions(p, e.mode, fs::perm_options::replace);
    }
    // Comes last because filling the directory changed its time. The link gets the old time
    // itself, so it is kept for being a link and not for being new.
    set_mtime(p, now_ - e.age);
  }
  updater::remove_stale_work_dirs(env_);
  // symlink_status looks at the entry itself; plain exists would follow the link and say whether
  // its target is there.
  for (const auto& e : entries) EXPECT_EQ(fs::exists(fs::symlink_status(layout_.tmp() / e.name)), !e.removed) << e.name;
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::exists(linked));

  // Owned by another user: stays.
  const fs::path old = layout_.tmp() / ".vexaloomdownload-KKKKKK";
  fs::create_directory(old);
  fs::permissions(old, fs::perms::owner_all, fs::perm_options::replace);
  set_mtime(old, now_ - 7200s);
  env_.owner_uid = ::geteuid() + 1;
  updater::remove_stale_work_dirs(env_);
  EXPECT_TRUE(fs::exists(old));

  // No "/tmp" at all: nothing happens.
  fs::remove_all(layout_.tmp());
  updater::remove_stale_work_dirs(env_);
  EXPECT_TRUE(lines().empty());
}

TEST_F(UpdateScheduler, DownloadUrlDerivation) {
  // The word tag is replaced wherever it stands, before the version is taken from behind the last
  // slash, so v1-tagged gives v1-downloadged in both the version and the URL. Without a slash the
  // whole text is the version, and the image's name is still added behind it.
  const struct {
    std::string release, version, url;
  } cases[] = {
      {kRelease, "1.4.3", kDownload},
      {"https://h/x/releases/tag/v1-tagged", "v1-downloadged",
       "https://h/x/releases/download/v1-downloadged/vexaloom-v1-downloadged-" + std::string(updater::kImageArch) +
           ".dmg"},
      {"1.4.3", "1.4.3", "1.4.3/vexaloom-1.4.3-" + std::string(updater::kImageArch) + ".dmg"},
  };
  for (const auto& c : cases) {
    const auto got = updater::derive_download(c.release);
    EXPECT_EQ(got.version, c.version) << c.release;
    EXPECT_EQ(got.url, c.url) << c.release;
  }
}

TEST_F(UpdateScheduler, HostileReleaseUrlsNeverReachTheDownload) {
  const std::string base = "https://releases.vexaloom.net/vexaloom/vexaloom/releases/tag/";
  // All but the last begin like a good release, so it is the tail that must get them refused:
  // steps up the path, line breaks, a tab, a percent escape, a backslash, or 10 KiB of text ending
  // in control and non-ASCII bytes.
  const std::vector<std::string> hostile = {
      base + "../../../../evil",
      base + "1.4.3/../../x",
      base + "1.4\n3",
      base + "1.4.3\r\nINFO [root-update] forged line",
      base + "1.4.3\t",
      base + "1.4%2F3",
      base + "1.4\\3",
      base + std::string(10 * 1024, 'A') + "\x1b[2J\xff",
      std::string(10 * 1024, '\n'),
  };
  for (const auto& url : hostile) {
    SCOPED_TRACE(url.substr(0, 80));
    cap_.clear();
    events_.clear();
    release_url_ = url;
    EXPECT_EQ(updater::run_update_round(env_), 1800s);
    EXPECT_EQ(events_, (std::vector<std::string>{"session", "check"}));
    for (const auto& line : lines()) {
      for (const char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        // 0x20 to 0x7e is printable ASCII. A raw newline, 0x0a, would let the text after it pass
        // for a log line of its own.
        ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "raw byte " << int(c) << " in: " << line.substr(0, 200);
      }
    }
    EXPECT_TRUE(
        lines().back().starts_with("ERROR [root-update] Update check failed: [root-update] URL failed "
                                   "allowlist check: "));
  }
  // The backslash is doubled, so a URL that spells out \x0a reads differently in the log from one
  // that holds the byte.
  EXPECT_EQ(updater::log_escaped("a\\b\n\xff"), "a\\\\b\\x0a\\xff");
}

TEST_F(UpdateScheduler, ThreadBodyWaits) {
  std::ofstream(marker()) << "";
  // 1000 s old now but 1030 s after the start delay of 30 s, which leaves 770 s to wait.
  set_mtime(marker(), now_ - 1000s);
  // Only the first round is busy and waits 600 s. The queue is then empty, so the other two get as
  // far as the disabled option and wait 86400 s each.
  idle_ = {false};
  option_ = "N";
  // A marker written while the rounds run is not looked at again.
  on_sleep_ = [this] {
    // The third sleep is the 600 s after the first round, past the back-off, so this marker must
    // still be there at the end.
    if (sleeps_.size() == 3) std::ofstream(marker()) << "";
  };
  int rounds = 0;
  // True for three calls and false at the fourth, which comes after the last round's wait; hence
  // five sleeps for three rounds.
  updater::run_scheduler(env_, [&] { return rounds++ < 3; });
  // The back-off is measured after the start delay.
  EXPECT_EQ(sleeps_, (std::vector<nanoseconds>{30s, 770s, 600s, 86400s, 86400s}));
  const auto got = lines();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "INFO [root-update] Auto-update scheduler thread started.");
  EXPECT_EQ(got[1], "INFO [root-update] Previous update failed; retrying in 770 seconds.");
  EXPECT_EQ(got[2], "INFO [root-update] Previous update retry interval elapsed.");
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(updater::installer_not_available()("x", "1").error().message, "[root-update] installer not available");
}

}  // namespace
