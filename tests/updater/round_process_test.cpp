// A round in a child process. The service's side against children that are shell scripts writing
// what a round's child writes, or failing to: the records relayed, the outcome taken, and every
// other end a failed round whose message says what happened, with the child reaped. Then both
// sides together against the same round run in this process.
#include "updater/round_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/layout.hpp"
#include "qor_common/log.hpp"
#include "qor_common/testing/temp_dir.hpp"

namespace {

using namespace libvexaloom;
using namespace std::chrono_literals;
namespace log = qor_common::log;

// One log record expected on the service's side, compared in order with what CaptureLog caught.
// The file and line come off the channel, not from the code that relays the record.
struct Relayed {
  log::Level level;
  std::string target, file;
  std::uint32_t line;
  std::string message;
};

TEST(RoundProcess, OutcomesRecordsAndFailures) {
  struct Case {
    const char* name;
    std::string script;  // run by /bin/sh with the path of a file for a left-behind process's pid as $1
    std::chrono::milliseconds limit;
    // A set wait means the round must succeed with that many seconds; an unset one, written {}
    // below, means it must fail with error as the exact message.
    std::optional<std::chrono::seconds> wait;  // else the failure message
    std::string error;
    std::vector<Relayed> records;
  };
  // A channel line is a word and its fields, split by tabs, with tab, newline and backslash
  // escaped inside a field. printf undoes one layer first: a\\tb\\\\c\\nd in the script goes out
  // as a\tb\\c\nd and must be read as a, tab, b, backslash, c, newline, d. A log line carries
  // level, line number, target, file and message, where 1, 2 and 3 are error, warn and info.
  const std::vector<Case> cases = {
      {"records, then the wait",
       R"(printf 'log\t3\t42\tlibvexaloom::updater\tsrc/updater/x.cpp\ta\\tb\\\\c\\nd\n')"
       R"(; printf 'log\t1\t7\tqor_common::tls\t\tbare\nwait\t1800\n')",
       30s,
       1800s,
       "",
       {{log::Level::info, "libvexaloom::updater", "src/updater/x.cpp", 42, "a\tb\\c\nd"},
        {log::Level::error, "qor_common::tls", "", 7, "bare"}}},
      {"the round's error, a record after it",
       R"(printf 'failed\t[root-update] no\\nway\nlog\t2\t9\tt\tf\tlate\n')",
       30s,
       {},
       "[root-update] no\nway",
       {{log::Level::warn, "t", "f", 9, "late"}}},
      {"an outcome while a process it left holds the channel",
       R"(sleep 60 & echo $! >"$1"; printf 'wait\t7\n')",
       30s,
       7s,
       "",
       {}},
      {"ends without an outcome", "exit 0", 30s, {}, "[root-update] Round process ended without an outcome", {}},
      {"fails after its outcome",
       R"(printf 'wait\t5\n'; exit 3)",
       30s,
       {},
       "[root-update] Round process ended with exit status: 3",
       {}},
      {"killed", R"(printf 'wait\t5\n'; kill -9 $$)", 30s, {}, "[root-update] Round process ended with signal: 9", {}},
      {"garbage, and then it would hang",
       "echo hello; exec sleep 60",
       30s,
       {},
       "[root-update] Round process wrote an unreadable line: hello",
       {}},
      {"an escape that does not read",
       R"(printf 'failed\tx\\q\n')",
       30s,
       {},
       R"([root-update] Round process wrote an unreadable line: failed\x09x\\q)",
       {}},
      {"a level out of range",
       R"(printf 'log\t6\t1\tt\tf\tm\nwait\t5\n')",
       30s,
       {},
       R"([root-update] Round process wrote an unreadable line: log\x096\x091\x09t\x09f\x09m)",
       {}},
      {"a second outcome",
       R"(printf 'wait\t5\nwait\t6\n')",
       30s,
       {},
       R"([root-update] Round process wrote an unreadable line: wait\x096)",
       {}},
      {"a last line without its newline",
       R"(printf 'wait\t5')",
       30s,
       {},
       R"([root-update] Round process wrote an unreadable line: wait\x095)",
       {}},
      {"hangs", "exec sleep 60", 1s, {}, "[root-update] Round process did not end within 1 s and was killed", {}},
  };
  qor_common::testing::TempDir dir("vexaloom_roundproc_");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each case, so that a pid from an earlier case is not read and killed again.
    const std::string pid_file = (dir.path() / "left").string();
    std::remove(pid_file.c_str());
    log::CaptureLog cap;
    // sh -c takes the first word after the script as $0, so the extra "sh" makes pid_file arrive
    // as $1. The outcome comes from calling run, so the clock starts just before that call.
    const auto run = updater::round_in_child(
        {[] { return qor_common::Result<std::string>(boost::system::in_place_value, "/bin/sh"); },
         {"-c", c.script, "sh", pid_file},
         c.limit});
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = run();
    // The scripts' sleeps last 60 s, so with a 30 s limit the bound of 35 s breaks if the service
    // waits for the left-behind process to close the channel, or lets the child run on after a
    // garbage line.
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.limit + 5s);
    if (c.wait) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(*outcome, *c.wait);
    } else {
      ASSERT_FALSE(outcome) << outcome->count();
      EXPECT_EQ(outcome.error().message, c.error);
    }
    const auto records = cap.records();
    ASSERT_EQ(records.size(), c.records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, c.records[i].level);
      EXPECT_EQ(records[i].target, c.records[i].target);
      EXPECT_EQ(records[i].file, c.records[i].file);
      EXPECT_EQ(records[i].line, c.records[i].line);
      EXPECT_EQ(records[i].message, c.records[i].message);
    }
    // The child was reaped.
    errno = 0;
    // With no children left waitpid gives -1 and ECHILD; a running child would give 0 and an
    // unreaped one its pid. A process the script left behind is not a child of this one and does
    // not count.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    std::ifstream left(pid_file);
    pid_t pid = 0;
    // Only the case that leaves a sleep behind writes a pid; elsewhere the file is missing, the
    // read fails and nothing is killed.
    if (left >> pid) ::kill(pid, SIGKILL);
  }
}

TEST(RoundProcess, ChildThatCannotStartFailsTheRound) {
  using R = qor_common::Result<std::string>;
  struct Case {
    // A function rather than a path, so that finding the program can fail as well. The first case
    // gives a path that cannot be started, the second gives none, and both errors end up behind
    // the same prefix.
    std::function<R()> program;
    std::string error;
  };
  for (const Case& c : {Case{[] { return R(boost::system::in_place_value, "/nonexistent/service"); },
                             "[root-update] Failed to start the round process: cannot start /nonexistent/service: "
                             "No such file or directory"},
                        Case{[]() -> R { return qor_common::fail("no executable"); },
                             "[root-update] Failed to start the round process: no executable"}}) {
    const auto outcome = updater::round_in_child({c.program, {}, 30s})();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.error);
  }
}

// The child's side writes what the service's side reads back into the same records and outcome as
// the round run in this process: the round's child, forked here, writes its channel into a file,
// which a child that only prints it hands to the service's side.
TEST(RoundProcess, ChildRoundReachesTheServiceAsTheRoundRunHere) {
  qor_common::testing::TempDir dir("vexaloom_roundrole_");
  const platform::Layout layout = platform::Layout::rooted_at(dir.path() / "root");
  for (const auto& p : {layout.var_run(), layout.var_root(), layout.tmp()}) std::filesystem::create_directories(p);
  // env reads this by reference, so assigning it in the loop changes the next round's answer. No
  // download or install is set, as the three cases end before either.
  std::string release_url;
  updater::SchedulerEnv env;
  env.layout = &layout;
  env.owner_uid = ::geteuid();
  env.no_active_session = [] { return true; };
  env.allow_auto_update = [] { return std::string("Y"); };
  env.app_name = [] { return std::string(updater::kStockAppName); };
  env.software_update_url = [&] { return release_url; };
  struct Case {
    const char* name;
    std::string check_error;  // empty: the check passes
    std::string release_url;
  };
  for (const Case& c : {Case{"the check fails", "a\tb\\c\nd \xff", ""}, Case{"no update", "", ""},
                        Case{"a release the allowlist refuses", "", "https://elsewhere.example/x/tag/1.9.9\n"}}) {
    SCOPED_TRACE(c.name);
    release_url = c.release_url;
    // Set anew for each case because it holds c by reference. The warning puts a tab, a backslash
    // and a newline into a record, so escaping is tested even where the outcome is a plain wait.
    env.check_software_update = [&c]() -> qor_common::Status {
      QLOG_WARN(updater::kLogTarget, "checking\t{}\\\n", c.name);
      if (c.check_error.empty()) return {};
      return qor_common::fail(c.check_error);
    };

    std::vector<log::CapturedRecord> here;
    qor_common::Result<std::chrono::seconds> here_outcome = qor_common::fail("not run");
    {
      // This capture ends before the fork and the next begins after the child has exited, so each
      // list holds one round.
      log::CaptureLog cap;
      here_outcome = updater::locked_round(env);
      here = cap.records();
    }
    ASSERT_FALSE(here.empty());

    const std::string channel = (dir.path() / "channel").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it neither returns into the test runner nor runs
    // destructors such as the one of dir. The file becomes its standard output before the round
    // starts; 99 marks a failure to set that up.
    if (pid == 0) {
      const int fd = ::open(channel.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(99);
      ::_exit(updater::update_round_role(env, log::Filter(log::Level::trace)));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Zero is required when the round fails too: its error travels through the channel, not the
    // exit status.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    log::CaptureLog cap;
    const auto there_outcome = updater::round_in_child(
        {[] { return qor_common::Result<std::string>(boost::system::in_place_value, "/bin/cat"); }, {channel}, 30s})();
    const auto there = cap.records();
    ASSERT_EQ(there.size(), here.size());
    for (std::size_t i = 0; i < there.size(); ++i) {
      EXPECT_EQ(there[i].level, here[i].level) << i;
      EXPECT_EQ(there[i].target, here[i].target) << i;
      EXPECT_EQ(there[i].file, here[i].file) << i;
      EXPECT_EQ(there[i].line, here[i].line) << i;
      EXPECT_EQ(there[i].message, here[i].message) << i;
    }
    ASSERT_EQ(bool(there_outcome), bool(here_outcome));
    if (here_outcome) {
      EXPECT_EQ(*there_outcome, *here_outcome);
    } else {
      EXPECT_EQ(there_outcome.error().message, here_outcome.error().message);
    }
  }
}

}  // namespace
