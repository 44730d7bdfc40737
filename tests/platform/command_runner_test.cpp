#include "platform/command_runner.hpp"

#include "qor_common/testing/temp_dir.hpp"
#include "support/scripted_command_runner.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace libvexaloom::platform {
namespace {

CommandOutput run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto out = system_command_runner().run(program, args);
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  return out ? *out : CommandOutput{};
}

TEST(CommandRunner, RefusesRelativeProgramsAndReportsStartFailures) {
  auto& runner = system_command_runner();
  for (const char* program : {"ls", "bin/ls", "./ls", ""}) {
    auto r = runner.run(program, {});
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error().message, std::string("program path is not absolute: ") + program);
    EXPECT_FALSE(runner.spawn_detached(program, {}));
  }
  // The failure names the program that is missing.
  auto missing = runner.run("/nonexistent/tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "cannot start /nonexistent/tool: No such file or directory");
  EXPECT_FALSE(runner.run("/bin/echo", {std::string("a\0b", 3)}));
}

TEST(CommandRunner, CapturesOutputsAndStatus) {
  auto out = run_ok("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(out.stdout_bytes, "out");
  EXPECT_EQ(out.stderr_bytes, "err");
  ASSERT_TRUE(out.exit_code);
  EXPECT_EQ(*out.exit_code, 3);
  EXPECT_FALSE(out.success());
  EXPECT_EQ(out.status_text(), "exit status: 3");

  auto killed = run_ok("/bin/sh", {"-c", "kill -9 $$"});
  EXPECT_FALSE(killed.exit_code);
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(killed.status_text(), "signal: 9");

  // More than a pipe buffer on both streams at once must not dead-lock.
  auto big = run_ok("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  EXPECT_EQ(big.stdout_bytes.size(), 300000u);
  EXPECT_EQ(big.stderr_bytes.size(), 300000u);
  EXPECT_TRUE(big.success());
}

TEST(CommandRunner, PassesArgumentsLiterallyWithFixedEnvironment) {
  ::setenv("QOR_RUNNER_PROBE", "leak", 1);
  auto env = run_ok("/usr/bin/env", {});
  EXPECT_EQ(env.stdout_bytes, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C\n");
  ::unsetenv("QOR_RUNNER_PROBE");

  auto echo = run_ok("/bin/echo", {"$HOME; ls *", "`id`", "a b"});
  EXPECT_EQ(echo.stdout_bytes, "$HOME; ls * `id` a b\n");

  // Standard input is the null device, not ours.
  auto cat = run_ok("/bin/cat", {});
  EXPECT_EQ(cat.stdout_bytes, "");
  EXPECT_TRUE(cat.success());
}

TEST(CommandRunner, ChildInheritsNoDescriptorAndDefaultSigpipe) {
  // A descriptor opened without close-on-exec still does not reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto fds = run_ok("/bin/ls", {"/proc/self/fd"});
  ::close(leaky);
  // 0, 1, 2 and the directory descriptor ls itself reads.
  EXPECT_EQ(fds.stdout_bytes, "0\n1\n2\n3\n");

  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  auto status = run_ok("/bin/sh", {"-c", "grep SigIgn /proc/self/status"});
  ::sigaction(SIGPIPE, &old, nullptr);
  // SIGPIPE is bit 13 (mask 0x1000); it must not be ignored in the child.
  ASSERT_NE(status.stdout_bytes.find("SigIgn:"), std::string::npos);
  const auto mask = std::stoull(status.stdout_bytes.substr(status.stdout_bytes.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & 0x1000u, 0u);
}

// The parent pid of `pid` (the fourth field of /proc/PID/stat), or -1.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

TEST(CommandRunner, DetachedProgramLeadsItsOwnGroupAsNoChildOfOurs) {
  // Orphans must go to init, not to this process.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
  qor_common::testing::TempDir dir;
  const std::string report = (dir.path() / "report").string();
  auto pid = system_command_runner().spawn_detached(
      "/bin/sh", {"-c", "readlink /proc/$$/fd/0 >\"$1.tmp\"; env >>\"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 30",
                  "sh", report});
  ASSERT_TRUE(pid) << pid.error().message;
  // The group is set before exec, so it holds as soon as the spawn has returned; and nothing here
  // has to collect its status: it is not our child.
  EXPECT_EQ(::getpgid(*pid), *pid);
  EXPECT_NE(::getpgid(*pid), ::getpgrp());
  EXPECT_NE(parent_of(*pid), ::getpid());
  int st = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(*pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  for (int i = 0; i < 3000 && !std::filesystem::exists(report); ++i) ::usleep(10000);
  ASSERT_TRUE(std::filesystem::exists(report));
  std::ifstream in(report);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.substr(0, text.find('\n')), "/dev/null");
  EXPECT_NE(text.find("\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("HOME="), std::string::npos) << text;
  ::kill(*pid, SIGKILL);

  // A program that cannot be started is still reported.
  auto missing = system_command_runner().spawn_detached("/nonexistent/tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "cannot start /nonexistent/tool: No such file or directory");
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xE2\x82", "a" + r},  // a cut sequence is one replacement
      {"\xE2\x82z", r + "z"},
      {"\xC0\xAF", r + r},                  // overlong forms are never valid
      {"\xED\xA0\x80", r + r + r},          // nor are surrogates
      {"\xF4\x90\x80\x80", r + r + r + r},  // nor anything above U+10FFFF
      {"\xFF\x80", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(ScriptedCommandRunner, RecordsCallsAndAnswersFromItsTable) {
  ScriptedCommandRunner fake;
  fake.script("/bin/ls", CommandOutput{0, 0, "listing", ""});
  fake.script_failure("/usr/bin/who", "Permission denied");
  auto ls = fake.run("/bin/ls", {"-n", "/dev/console"});
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->stdout_bytes, "listing");
  auto who = fake.run("/usr/bin/who", {});
  ASSERT_FALSE(who);
  EXPECT_EQ(who.error().message, "Permission denied");
  EXPECT_FALSE(fake.run("/bin/other", {}));
  EXPECT_FALSE(fake.run("ls", {}));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-n", "/dev/console"}));
}

}  // namespace
}  // namespace libvexaloom::platform
