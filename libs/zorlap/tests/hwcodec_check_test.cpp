// The check process against this test binary itself, which main.cpp turns into the child when it
// is started with "--check-hwcodec-config" (what the child does comes from ZORLAP_CHECK_CHILD).
#include "zorlap/common/hwcodec.hpp"

#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/testing/config2_env.hpp"
#include "qor_common/testing/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zorlap::common::hwcodec;
using qor_common::log::CaptureLog;
using qor_common::log::Level;

constexpr std::string_view kKillSite = ", zorlap::common::hwcodec:libs/zorlap/src/common/hwcodec:738:21";

qor_common::Result<std::string> found(std::string path) { return {boost::system::in_place_value, std::move(path)}; }
qor_common::Result<std::string> self_exe() { return found(fs::read_symlink("/proc/self/exe").string()); }

// What the child started by the next run does.
void child_does(const std::string& what) { ::setenv("ZORLAP_CHECK_CHILD", what.c_str(), 1); }

// True when this process has a child (running or unreaped).
bool has_child() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Blocks until a child of this process has ended, leaving it unreaped.
void wait_for_child_end() {
  siginfo_t info{};
  while (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
}

// Fast settings for this binary as the executable; every pause is recorded (in milliseconds),
// slept, and first handed to `before_pause` with its number (from 1) when that is set.
struct CheckRun {
  explicit CheckRun(int polls = 5, std::chrono::milliseconds interval = 20ms) {
    settings.executable = self_exe;
    settings.polls = polls;
    settings.interval = interval;
    settings.grace = 30ms;
    settings.sleep = [this](std::chrono::milliseconds d) {
      pauses.push_back(d.count());
      if (before_pause) before_pause(static_cast<int>(pauses.size()));
      std::this_thread::sleep_for(d);
    };
  }
  void operator()() { run_hwcodec_check(settings); }
  // The messages the run logged under the module's target, "LEVEL message" each.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : log.records())
      if (r.target == kLogTarget) out.push_back(std::string(qor_common::log::level_name(r.level)) + " " + r.message);
    return out;
  }

  CheckSettings settings;
  std::vector<long> pauses;
  std::function<void(int)> before_pause;
  CaptureLog log;
};

std::vector<long> polls_then_grace(int polls, long interval) {
  std::vector<long> v(static_cast<std::size_t>(polls), interval);
  v.push_back(30);
  return v;
}

TEST(HwcodecCheck, AnEndIsNoticedAtThePollAfterItAndLoggedAfterThePause) {
  qor_common::testing::TempDir dir("zorlap_check_");
  struct Case {
    std::string child;
    int ends_before_poll;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"exit 0 0", 3, "INFO Check hwcodec config, exit with: exit status: 0"},
      {"exit 7 0", 1, "INFO Check hwcodec config, exit with: exit status: 7"},
      {"crash 6", 5, "INFO Check hwcodec config, exit with: signal: 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.child);
    const fs::path go = dir.path() / ("go" + std::to_string(c.ends_before_poll));
    child_does("after " + go.string() + " " + c.child);
    CheckRun run(5);
    run.before_pause = [&](int n) {
      if (n != c.ends_before_poll) return;
      std::ofstream(go).put('x');
      wait_for_child_end();
    };
    run();
    EXPECT_EQ(run.pauses, polls_then_grace(c.ends_before_poll, 20));
    EXPECT_EQ(run.lines(), std::vector<std::string>{c.logged});
    EXPECT_FALSE(has_child());
  }
}

TEST(HwcodecCheck, ChildStillRunningAfterTheLastPollIsKilled) {
  child_does("hang");
  CheckRun run(3, 10ms);
  run();
  EXPECT_EQ(run.pauses, polls_then_grace(3, 10));
  EXPECT_EQ(run.lines(), std::vector<std::string>{"INFO Check hwcodec config, exit with: signal: 9"});
  EXPECT_FALSE(has_child());
}

TEST(HwcodecCheck, FailedKillIsLoggedAtDebugAndAChildNotYetEndedIsWaitedFor) {
  qor_common::testing::TempDir dir("zorlap_check_");
  const fs::path go = dir.path() / "go";
  child_does("after " + go.string() + " exit 5 0");
  CheckRun run(2, 10ms);
  run.settings.kill_signal = 1000;  // refused by the system
  // The child ends only once the run says it waits for it.
  std::thread release([&] {
    for (int i = 0; i < 1000 && !run.log.contains("status not ready yet"); ++i) std::this_thread::sleep_for(10ms);
    std::ofstream(go).put('x');
  });
  run();
  release.join();
  EXPECT_EQ(run.pauses, polls_then_grace(2, 10));
  EXPECT_EQ(run.lines(), (std::vector<std::string>{
                             "DEBUG Invalid argument" + std::string(kKillSite),
                             "INFO Check hwcodec config, status not ready yet, let's really wait",
                             "INFO Check hwcodec config, wait result: exit status: 5",
                         }));
  EXPECT_FALSE(has_child());
}

TEST(HwcodecCheck, ChildReapedElsewhereEndsTheRunWithoutAKill) {
  child_does("exit 0 0");
  CheckRun run(3, 10ms);
  run.settings.kill_signal = 1000;  // any attempt to signal would be logged
  run.before_pause = [](int n) {
    if (n != 1) return;
    int status = 0;
    while (::waitpid(-1, &status, 0) < 0 && errno == EINTR) {}
  };
  run();
  EXPECT_EQ(run.pauses, std::vector<long>{10});
  EXPECT_EQ(run.lines(),
            std::vector<std::string>{"ERROR Check hwcodec config, error attempting to wait: No child processes"});
}

TEST(HwcodecCheck, ChildHasOnlyTheStandardDescriptorsOfThisProcess) {
  qor_common::testing::TempDir dir("zorlap_check_");
  const fs::path list = dir.path() / "fds";
  // A descriptor that missed close-on-exec still does not reach the child.
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);
  child_does("fds " + list.string());
  CheckRun run(250, 20ms);
  run.before_pause = [&](int) {
    if (fs::exists(list)) wait_for_child_end();
  };
  run();
  ::close(stray[0]);
  ::close(stray[1]);
  ASSERT_EQ(run.lines(), std::vector<std::string>{"INFO Check hwcodec config, exit with: exit status: 0"});
  std::map<int, std::string> fds;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    const auto blank = line.find(' ');
    fds[std::stoi(line.substr(0, blank))] = line.substr(blank + 1);
  }
  std::map<int, std::string> standard;
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    standard[fd] = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  }
  EXPECT_EQ(fds, standard);
}

TEST(HwcodecCheck, NoExecutableOrNoStartEndsTheRunSilently) {
  qor_common::testing::TempDir dir("zorlap_check_");
  const fs::path plain = dir.write("not-a-program", "data");
  child_does("exit 0 0");
  const std::vector<std::function<qor_common::Result<std::string>()>> executables = {
      [] { return qor_common::Result<std::string>(qor_common::fail("unknown")); },
      [] { return found("/"); },
      [] { return found("/usr/.."); },
      [&] { return found((dir.path() / "missing").string()); },
      [&] { return found(plain.string()); },
      [&] { return found(dir.path().string()); },
  };
  for (std::size_t i = 0; i < executables.size(); ++i) {
    SCOPED_TRACE(i);
    CheckRun run;
    run.settings.executable = executables[i];
    run();
    EXPECT_TRUE(run.pauses.empty());
    EXPECT_EQ(run.log.records().size(), 0u) << run.log.all_text();
    EXPECT_FALSE(has_child());
  }
}

TEST(HwcodecCheck, RealTimingKillsAHangingChildAfterThirtySeconds) {
  child_does("hang");
  CheckSettings settings;
  settings.executable = self_exe;
  CaptureLog log;
  const auto start = std::chrono::steady_clock::now();
  run_hwcodec_check(settings);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 30030ms);
  EXPECT_LT(took, 60s);
  // A loaded machine may not have reaped the killed child by the poll after the kill; the check
  // then waits for it, which names the same signal in its other line.
  EXPECT_TRUE(log.contains("Check hwcodec config, exit with: signal: 9") ||
              log.contains("Check hwcodec config, wait result: signal: 9"))
      << log.all_text();
  EXPECT_FALSE(has_child());
}

// ---- the gates and the thread

class HwcodecCheckGates : public qor_common::testing::Config2Env {
 protected:
  // Settings whose executable lookup is counted and fails, so that a started thread ends at once.
  CheckSettings counted() {
    CheckSettings s;
    s.executable = [this] {
      std::lock_guard lock(mutex_);
      ++lookups_;
      changed_.notify_all();
      return qor_common::Result<std::string>(qor_common::fail("none"));
    };
    return s;
  }
  bool wait_for_lookups(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return lookups_ >= n; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int lookups_ = 0;
};

TEST_F(HwcodecCheckGates, OnlyExactlyNDisablesTheCheck) {
  struct Case {
    std::string value;
    bool starts;
  };
  for (const Case& c : std::vector<Case>{{"N", false}, {"n", true}, {"no", true}, {"", true}, {"Y", true}}) {
    SCOPED_TRACE(c.value);
    qor_common::config::Config::set_option("enable-hwcodec", c.value);
    ConfigStore config;
    CheckLauncher launcher;
    EXPECT_EQ(launcher.start(config, counted()), c.starts);
    EXPECT_EQ(launcher.started(), c.starts);
  }
  EXPECT_TRUE(wait_for_lookups(4));
}

TEST_F(HwcodecCheckGates, ConfigurationFromIpcDisablesTheCheck) {
  ConfigStore config;
  config.set("not json");  // a malformed one counts as much as any
  CheckLauncher launcher;
  EXPECT_FALSE(launcher.start(config, counted()));
  EXPECT_FALSE(launcher.started());
}

TEST_F(HwcodecCheckGates, OneThreadPerLauncherEvenAfterItsRunEnded) {
  ConfigStore config;
  CheckLauncher launcher;
  // The gates come first: a refused call does not use up the one start.
  qor_common::config::Config::set_option("enable-hwcodec", "N");
  EXPECT_FALSE(launcher.start(config, counted()));
  qor_common::config::Config::set_option("enable-hwcodec", "");
  EXPECT_TRUE(launcher.start(config, counted()));
  ASSERT_TRUE(wait_for_lookups(1));
  EXPECT_FALSE(launcher.start(config, counted()));
  EXPECT_TRUE(launcher.started());
}

TEST_F(HwcodecCheckGates, StartedThreadRunsTheCheck) {
  child_does("exit 4 0");
  CaptureLog log;
  ConfigStore config;
  CheckLauncher launcher;
  CheckSettings settings;
  settings.executable = self_exe;
  settings.interval = 10ms;
  ASSERT_TRUE(launcher.start(config, settings));
  for (int i = 0; i < 1000 && !log.contains("exit with"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log.contains("Check hwcodec config, exit with: exit status: 4")) << log.all_text();
  EXPECT_FALSE(has_child());
}

}  // namespace
