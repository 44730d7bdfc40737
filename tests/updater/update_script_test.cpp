// The generated root update script run for real under /bin/bash against the fake tools and the
// fake launchd in a temporary root: the old installation runs (daemon, agents, a window), a new
// bundle is staged, and the script either commits the new one or rolls back to the old one. And
// the script's text: every value quoted, unsafe ones refused, no fixed path left in the template.
#include "updater/update_script.hpp"

#include "platform/macos/macos.hpp"
#include "support/fake_mac_root.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace libvexaloom::updater {
namespace {

namespace fs = std::filesystem;
using testing::FakeMacRoot;
using testing::read_file;
using testing::socket_answer;

constexpr const char* kName = "Vexaloom";
// A user with a graphical session besides the login window, when the tests run as root.
constexpr uid_t kOtherUser = 12345;

// The detached start of the runner without its hand-over to init, so that the test can collect
// the script's exit status.
std::optional<pid_t> spawn_script(const std::string& bash, const std::string& script) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none;
  sigemptyset(&none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv{const_cast<char*>(bash.c_str()), const_cast<char*>(script.c_str()), nullptr};
  std::vector<char*> envp;
  for (auto e : platform::kCommandEnvironment) envp.push_back(const_cast<char*>(e.data()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, bash.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  return pid;
}

struct ScriptRun {
  FakeMacRoot mac;
  std::vector<uid_t> uids;
  uid_t window_user = 0;
  fs::path app;
  fs::path work;
  std::string old_daemon;
  std::string old_agent;

  explicit ScriptRun(const FakeMacRoot::Bundle& staged, bool old_agents_run = true) {
    // As root: the login window (0) and one user with the application open; otherwise the user
    // the tests run as.
    if (::geteuid() == 0) {
      uids = {0, kOtherUser};
      window_user = kOtherUser;
    } else {
      uids = {::geteuid()};
      window_user = ::geteuid();
    }
    app = mac.make_bundle(mac.layout().applications(), kName, {});
    EXPECT_EQ(mac.run("/Applications/Vexaloom.app/Contents/MacOS/service", {"--write-plists"}), 0);
    old_daemon = read_file(mac.daemon_list(kName));
    old_agent = read_file(mac.agent_list(kName));
    EXPECT_NE(old_daemon.find("<string>old</string>"), std::string::npos);

    work = mac.layout().tmp() / ".vexaloomupdate-root-test";
    fs::create_directory(work);
    fs::permissions(work, fs::perms(0700));
    fs::copy_file(mac.daemon_list(kName), work / "daemon_plist.bak");
    fs::copy_file(mac.agent_list(kName), work / "agent_plist.bak");
    mac.make_bundle(work, kName, staged);

    EXPECT_EQ(launchctl({"load", "-w", mac.daemon_list(kName).string()}), 0);
    if (old_agents_run) {
      for (uid_t uid : uids) {
        if (uid == 0) {
          EXPECT_EQ(launchctl({"load", "-w", "-S", "LoginWindow", mac.agent_list(kName).string()}), 0);
        } else {
          EXPECT_EQ(launchctl({"bootstrap", "gui/" + std::to_string(uid), mac.agent_list(kName).string()}), 0);
        }
      }
    }
    mac.start_process((app / "Contents/MacOS" / kName).string(), {}, window_user);
    EXPECT_TRUE(FakeMacRoot::wait_for([&] { return service_answer() == "old\n"; }));
    if (old_agents_run) {
      for (uid_t uid : uids) {
        EXPECT_TRUE(FakeMacRoot::wait_for([&] { return agent_answer(uid) == "old\n"; })) << uid;
      }
    }

    std::string uid_text;
    for (uid_t uid : uids) uid_text += (uid_text.empty() ? "" : " ") + std::to_string(uid);
    auto text = root_update_script_text(root_update_script_values(mac.layout(), kName, uid_text, work));
    EXPECT_TRUE(text) << text.error().message;
    std::ofstream(work / "vexaloom_update.sh") << *text;
  }

  int launchctl(const std::vector<std::string>& args) const { return mac.run("/usr/bin/launchctl", args); }

  std::optional<std::string> service_answer() const {
    return socket_answer(mac.layout().tmp() / "Vexaloom-service/ipc_service");
  }
  std::optional<std::string> agent_answer(uid_t uid) const {
    return socket_answer(mac.layout().tmp() / ("Vexaloom-" + std::to_string(uid)) / "ipc");
  }

  // Runs the script as the installer does (its own process group, stdio on the null device, the
  // fixed environment), but as a child of this process, and returns its wait status; `meanwhile`
  // runs while it does.
  int run_script(const std::function<void(pid_t)>& meanwhile = {}) {
    auto pid = spawn_script(mac.layout().path("/bin/bash").string(), (work / "vexaloom_update.sh").string());
    EXPECT_TRUE(pid);
    if (!pid) return -1;
    if (meanwhile) meanwhile(*pid);
    int status = -1;
    const bool ended =
        FakeMacRoot::wait_for([&] { return ::waitpid(*pid, &status, WNOHANG) == *pid; }, std::chrono::seconds(240));
    if (!ended) {
      ::kill(-*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
      ADD_FAILURE() << "the script did not end";
    }
    return status;
  }

  std::string log() const { return read_file(work / "vexaloom_root_update.log"); }
  std::string generation(const fs::path& bundle) const {
    return read_file(bundle / "Contents/Resources/fake/generation");
  }
  bool marker() const { return fs::exists(mac.layout().var_root() / ".vexaloomupdate_failed"); }

  // The state every rollback that could restore must leave: the old bundle, both lists as they
  // were, the marker, and the old daemon and agents answering.
  void expect_restored() const {
    EXPECT_EQ(generation(app), "old\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(app.string() + ".bak")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(app.string() + ".failed-update")));
    EXPECT_EQ(read_file(mac.daemon_list(kName)), old_daemon);
    EXPECT_EQ(read_file(mac.agent_list(kName)), old_agent);
    EXPECT_TRUE(marker());
    EXPECT_EQ(service_answer(), "old\n");
    for (uid_t uid : uids) EXPECT_EQ(agent_answer(uid), "old\n") << uid;
  }
};

// The lines appear in this order in the log (other lines may come between).
void expect_lines_in_order(const std::string& log, const std::vector<std::string>& lines) {
  std::size_t pos = 0;
  for (const auto& line : lines) {
    const auto at = log.find(line + "\n", pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\nlog:\n" << log;
    pos = at + line.size();
  }
}

TEST(UpdateScript, CommitsTheNewBundleAndReopensOnlyTheWindowsThatWereOpen) {
  FakeMacRoot::Bundle staged;
  staged.generation = "new";
  ScriptRun run(staged);
  // Entries the image left writable by group or others.
  const fs::path open_dir = run.work / "Vexaloom.app/Contents/Resources/open";
  fs::create_directory(open_dir);
  std::ofstream(open_dir / "file") << "x";
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((open_dir / "file").c_str(), 0666), 0);
  const int status = run.run_script();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << run.log();

  EXPECT_EQ(run.generation(run.app), "new\n");
  // The daemon runs code from the installed bundle: nothing in it is writable by group or others.
  EXPECT_TRUE(fs::exists(run.app / "Contents/Resources/open/file"));
  for (const auto& e : fs::recursive_directory_iterator(run.app)) {
    if (e.is_symlink()) continue;
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u) << e.path();
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(run.app.string() + ".bak")));
  EXPECT_FALSE(fs::exists(run.work));
  EXPECT_FALSE(run.marker());
  // The lists come from the new binary; the jobs run from the new bundle.
  EXPECT_NE(read_file(run.mac.daemon_list(kName)).find("<string>new</string>"), std::string::npos);
  EXPECT_NE(read_file(run.mac.agent_list(kName)).find("<string>new</string>"), std::string::npos);
  EXPECT_EQ(run.service_answer(), "new\n");
  for (uid_t uid : run.uids) EXPECT_EQ(run.agent_answer(uid), "new\n") << uid;
  // Only the user who had the application open gets it back (the login window had an agent only).
  EXPECT_EQ(run.mac.tool_log("open"), std::to_string(run.window_user) + " -a " + run.app.string() + "\n");
  const std::string launchctl = run.mac.tool_log("launchctl");
  if (::geteuid() == 0) {
    EXPECT_NE(launchctl.find("load -w -S LoginWindow " + run.mac.agent_list(kName).string()), std::string::npos);
    EXPECT_NE(launchctl.find("bootstrap gui/12345 "), std::string::npos);
  }
  EXPECT_NE(run.mac.tool_log("xattr").find("-r -d com.apple.quarantine " + run.app.string()), std::string::npos);
  EXPECT_NE(run.mac.tool_log("chown").find("-R root:wheel " + run.app.string()), std::string::npos);
}

struct Rollback {
  const char* name;
  std::vector<std::string> marks;  // faults of the new bundle
  std::vector<std::string> lines;  // before the rollback's verdict
  friend void PrintTo(const Rollback& r, std::ostream* os) { *os << r.name; }
};

class UpdateScriptRollback : public ::testing::TestWithParam<Rollback> {};

TEST_P(UpdateScriptRollback, RestoresTheOldInstallation) {
  FakeMacRoot::Bundle staged;
  staged.generation = "new";
  staged.marks = GetParam().marks;
  ScriptRun run(staged);
  const int status = run.run_script();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  auto lines = GetParam().lines;
  lines.push_back("[root-update] Rollback daemon and agents verified healthy");
  expect_lines_in_order(run.log(), lines);
  EXPECT_EQ(run.log().find("[root-update] Done!"), std::string::npos);
  run.expect_restored();
}

INSTANTIATE_TEST_SUITE_P(
    NewBundleFaults, UpdateScriptRollback,
    ::testing::Values(Rollback{"AgentNeverReady",
                               {"agent-exits"},
                               {"[root-update] Plist definitions written by new binary",
                                "[root-update] CRITICAL: agent bootstrap failed, rolling back"}},
                      Rollback{"DaemonDiesAfterLoad",
                               {"service-exits"},
                               {"[root-update] Plist definitions written by new binary",
                                "[root-update] CRITICAL: daemon failed readiness check, restoring"}},
                      // Running without a socket of its own: the one the old job left
                      // behind proves nothing.
                      Rollback{"DaemonNeverBinds",
                               {"service-never-binds"},
                               {"[root-update] Plist definitions written by new binary",
                                "[root-update] CRITICAL: daemon failed readiness check, restoring"}},
                      Rollback{"AgentNeverBinds",
                               {"agent-never-binds"},
                               {"[root-update] Plist definitions written by new binary",
                                "[root-update] CRITICAL: agent bootstrap failed, rolling back"}},
                      // The writer's own output follows the line.
                      Rollback{"WritePlistsFails",
                               {"write-plists-fails"},
                               {"[root-update] CRITICAL: new binary failed to write plists",
                                "Failed to write plists: simulated failure of new"}},
                      Rollback{"WritePlistsHangs",
                               {"write-plists-hangs"},
                               {"[root-update] CRITICAL: new binary failed to write plists"}}),
    [](const ::testing::TestParamInfo<Rollback>& p) { return std::string(p.param.name); });

TEST(UpdateScript, UnhealthyOldAgentStopsBeforeAnythingIsTouched) {
  FakeMacRoot::Bundle staged;
  staged.generation = "new";
  ScriptRun run(staged, /*old_agents_run=*/false);
  const int status = run.run_script();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string log = run.log();
  EXPECT_EQ(log.find("[root-update] old LaunchAgent readiness check failed before shutdown\n"), 0u) << log;
  expect_lines_in_order(log, {"[root-update] Rollback daemon and agents verified healthy"});
  EXPECT_FALSE(fs::exists(run.work / "staged.app"));
  EXPECT_EQ(run.mac.tool_log("ditto"), "");
  // The rollback started the agents from the unchanged bundle.
  run.expect_restored();
}

TEST(UpdateScript, LeftoverFailedUpdateKeepsTheNewBundleInPlace) {
  FakeMacRoot::Bundle staged;
  staged.generation = "new";
  staged.marks = {"service-exits"};
  ScriptRun run(staged);
  const fs::path leftover = run.app.string() + ".failed-update";
  fs::create_directory(leftover);
  std::ofstream(leftover / "keep") << "earlier";
  const int status = run.run_script();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  expect_lines_in_order(run.log(), {"[root-update] CRITICAL: daemon failed readiness check, restoring",
                                    "[root-update] CRITICAL: could not vacate failed bundle safely",
                                    "[root-update] CRITICAL: rollback restoration failed"});
  EXPECT_EQ(run.generation(run.app), "new\n");
  EXPECT_EQ(run.generation(run.app.string() + ".bak"), "old\n");
  EXPECT_EQ(read_file(leftover / "keep"), "earlier");
  EXPECT_EQ(read_file(run.mac.daemon_list(kName)), run.old_daemon);
  EXPECT_EQ(read_file(run.mac.agent_list(kName)), run.old_agent);
  EXPECT_TRUE(run.marker());
}

TEST(UpdateScript, TerminatedMidSwapRollsBack) {
  FakeMacRoot::Bundle staged;
  staged.generation = "new";
  ScriptRun run(staged);
  run.mac.fail("chown-blocks");
  const int status = run.run_script([&](pid_t pid) {
    // The bundles are swapped once the recursive chown runs.
    ASSERT_TRUE(FakeMacRoot::wait_for([&] { return fs::exists(run.mac.fake_dir() / "chown-reached"); },
                                      std::chrono::seconds(120)));
    EXPECT_EQ(run.generation(run.app), "new\n");
    fs::remove(run.mac.fake_dir() / "fail/chown-blocks");
    ::kill(-pid, SIGTERM);
    fs::remove(run.mac.fake_dir() / "chown-reached");
  });
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = run.log();
  EXPECT_EQ(log.find("[root-update] Plist definitions written by new binary"), std::string::npos) << log;
  expect_lines_in_order(log, {"[root-update] Rollback daemon and agents verified healthy"});
  run.expect_restored();
}

// The pids of the processes whose command line holds `word` and a path under `root`.
std::vector<pid_t> processes_with(const fs::path& root, const std::string& word) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(e.path() / "cmdline");
    for (auto& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(word) != std::string::npos && cmdline.find(root.string() + "/") != std::string::npos &&
        testing::process_alive(std::stoi(name))) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

TEST(UpdateScript, TerminatedWhileTheNewBinaryWritesTheListsEndsTheWriterFirst) {
  FakeMacRoot::Bundle staged;
  staged.generation = "new";
  // A writer that hangs and ignores TERM.
  staged.marks = {"write-plists-hangs"};
  ScriptRun run(staged);
  const int status = run.run_script([&](pid_t pid) {
    ASSERT_TRUE(FakeMacRoot::wait_for([&] { return !processes_with(run.mac.root(), "--write-plists").empty(); },
                                      std::chrono::seconds(120)));
    // The script alone is told to stop; its writer keeps hanging.
    ::kill(pid, SIGTERM);
  });
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The rejected bundle's writer did not outlive the rollback.
  EXPECT_EQ(processes_with(run.mac.root(), "--write-plists"), std::vector<pid_t>{});
  const std::string log = run.log();
  EXPECT_EQ(log.find("[root-update] Plist definitions written by new binary"), std::string::npos) << log;
  expect_lines_in_order(log, {"[root-update] Rollback daemon and agents verified healthy"});
  run.expect_restored();
}

TEST(UpdateScriptText, QuotesEveryValueAndRefusesUnsafeOnes) {
  const std::string tmpl = "A=@@A@@\nB=@@B@@ @@A@@\n";
  auto ok = fill_script_template(tmpl, {{"A", "/x y/z-1.2_3"}, {"B", ""}});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "A='/x y/z-1.2_3'\nB='' '/x y/z-1.2_3'\n");

  for (const char* bad : {"a'b", "a;b", "$(id)", "`id`", "a\nb", "a\"b", "a\\b", "a*b", "a~b", "é"}) {
    SCOPED_TRACE(bad);
    auto refused = fill_script_template(tmpl, {{"A", bad}, {"B", "x"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "[root-update] unsafe update script value for A");
  }
  auto left = fill_script_template(tmpl, {{"A", "x"}});
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().message, "[root-update] update script placeholder left unreplaced: @@B@@");
}

TEST(UpdateScriptText, EveryAbsolutePathOfTheScriptIsAValue) {
  const auto layout = platform::Layout::rooted_at("/r");
  auto text = root_update_script_text(root_update_script_values(layout, kName, "501 0", "/r/tmp/.w"));
  ASSERT_TRUE(text) << text.error().message;
  // PATH and the locale come first, then the values, each quoted.
  EXPECT_EQ(text->substr(0, text->find("\nexport")),
            "#!/bin/sh\nPATH='/r/usr/bin':'/r/bin':'/r/usr/sbin':'/r/sbin'\nLC_ALL='C'");
  for (const char* line : {"APP='/r/Applications/Vexaloom.app'\n", "IPC_ROOT='/r/tmp'\n",
                           "FAILURE_MARKER='/r/var/root/.vexaloomupdate_failed'\n", "SEQ='/r/usr/bin/seq'\n",
                           "DAEMON_LIST='/r/Library/LaunchDaemons/com.tenvard.Vexaloom_service.plist'\n",
                           "STAGED='/r/tmp/.w/Vexaloom.app'\n", "UIDS='501 0'\n"}) {
    EXPECT_NE(text->find(line), std::string::npos) << line;
  }
  // No fixed system path is left in the template itself.
  const auto tmpl = platform::macos::embedded_resource("root_update.sh");
  ASSERT_TRUE(tmpl);
  for (const char* fixed : {"/Applications", "/Library", "/var/", "/tmp", "/usr/", "/sbin"}) {
    EXPECT_EQ(tmpl->find(fixed), std::string::npos) << fixed;
  }
  auto system = root_update_script_text(root_update_script_values(platform::Layout::system(), kName, "", "/tmp/.w"));
  ASSERT_TRUE(system);
  EXPECT_NE(system->find("\nPATH='/usr/bin':'/bin':'/usr/sbin':'/sbin'\n"), std::string::npos);
}

}  // namespace
}  // namespace libvexaloom::updater
