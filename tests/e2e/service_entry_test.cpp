// Runs the built service executable: the role switch, its exit statuses, its process set-up and its
// log file. The service role binds its socket under /tmp, so it runs in a mount namespace of its own
// with a private /tmp (root only; skipped elsewhere). Its standard streams are closed, so its sanitizer
// reports go to files in the test's directory, and a report there fails the test.
#include "ipc/wire/data.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "ipc/codec/encode.hpp"
#include "platform/command_runner.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using libvexaloom::platform::CommandOutput;
using libvexaloom::platform::system_command_runner;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool private_tmp_available() {
  if (::geteuid() != 0) return false;
  auto probe = system_command_runner().run(
      "/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c", "mount -t tmpfs tmpfs /tmp"});
  return probe && probe->success();
}

// A path of the outer file system as the service sees it from inside its private /tmp.
std::string inside(const std::string& path) {
  return path.starts_with("/tmp/") ? "/mnt/outer-tmp" + path.substr(4) : path;
}

// A running service: its pid is the service's own (unshare and sh exec into it).
struct Service {
  pid_t pid = -1;
  ~Service() { stop(); }
  // The exit status, or -1 when it did not end within the time.
  int wait_exit(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
  }
};

// The sanitizer options of the test run (or those of scripts/test), with the reports written to
// `log_prefix`.<pid> instead of standard error.
std::vector<std::string> sanitizer_env(const std::string& log_prefix) {
  std::vector<std::string> env;
  for (const auto& [name, fallback] : {std::pair{"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1"},
                                       std::pair{"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"}}) {
    const char* set = std::getenv(name);
    env.push_back(std::string(name) + "=" + (set && *set ? set : fallback) + ":log_path=" + log_prefix);
  }
  return env;
}

class ServiceBinary : public ::testing::Test {
 protected:
  // Every service of the test has ended by now (its Service went out of scope).
  void TearDown() override {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_, ec))
      if (e.path().filename().string().starts_with(kSanitizerLog + "."))
        ADD_FAILURE() << "sanitizer report of the service in " << e.path() << ":\n" << read_file(e.path());
  }
  std::string sanitizer_log(bool seen_from_service) const {
    const std::string prefix = (home_ / kSanitizerLog).string();
    return seen_from_service ? inside(prefix) : prefix;
  }

  // Starts the service with standard input, output and error closed, in a private /tmp prepared by
  // `tmp_setup` (shell commands).
  Service start(const std::vector<std::string>& args, const std::string& filter = "",
                const std::string& tmp_setup = "true", const std::string& binary = QOR_SERVICE_BINARY) {
    // The build tree may itself lie under /tmp: the outer /tmp stays reachable under /mnt/outer-tmp.
    std::vector<std::string> argv = {"/usr/bin/unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "/bin/sh",
                                     "-c",
                                     "mount -t tmpfs tmpfs /mnt && mkdir /mnt/outer-tmp && "
                                     "mount --bind /tmp /mnt/outer-tmp && mount -t tmpfs tmpfs /tmp && " +
                                         tmp_setup + " && exec \"$@\"",
                                     "sh",
                                     inside(binary)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"HOME=" + inside(home_.string()), "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    if (!filter.empty()) env.push_back("VEXALOOM_LOG=" + filter);
    for (auto& option : sanitizer_env(sanitizer_log(true))) env.push_back(std::move(option));
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&fa, fd);
    Service s;
    const int rc = ::posix_spawn(&s.pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    return s;
  }
  // Runs the binary with `role` as its only argument in a private /tmp, with the further namespaces
  // `unshare_flags` and after the shell commands `setup`; `listed` is listed once it has ended.
  qor_common::Result<CommandOutput> run_role(const std::string& role, const std::vector<std::string>& unshare_flags,
                                             const std::string& setup, const std::string& listed) const {
    std::vector<std::string> command = {"HOME=" + inside(home_.string())};
    for (auto& option : sanitizer_env(sanitizer_log(true))) command.push_back(std::move(option));
    command.insert(command.end(), {"/usr/bin/timeout", "-s", "KILL", "20", "/usr/bin/unshare", "--mount"});
    command.insert(command.end(), unshare_flags.begin(), unshare_flags.end());
    command.insert(command.end(),
                   {"--propagation", "private", "/bin/sh", "-c",
                    "mount -t tmpfs tmpfs /mnt && mkdir /mnt/outer-tmp && mount --bind /tmp /mnt/outer-tmp && "
                    "mount -t tmpfs tmpfs /tmp && " +
                        setup + " && \"$0\" " + role + "; rc=$?; ls -A " + listed + "; exit $rc",
                    inside(QOR_SERVICE_BINARY)});
    return system_command_runner().run("/usr/bin/env", command);
  }
  fs::path current_log() const { return home_ / "Library/Logs/OsterbynRadoziv/service/service_rCURRENT.log"; }
  std::size_t rotated_files() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(current_log().parent_path(), ec))
      n += e.path().filename() != "service_rCURRENT.log";
    return n;
  }
  // Waits until the current log holds `text` and `rotated` earlier files lie beside it.
  bool wait_for_log(const std::string& text, std::size_t rotated = 0) const {
    for (int i = 0; i < 500; ++i) {
      if (rotated_files() == rotated && read_file(current_log()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static inline const std::string kSanitizerLog = "sanitizer";
  // Not under /tmp, which the service role sees replaced by its private one.
  qor_common::testing::TempDir temp_{"home_", QOR_E2E_WORK_DIR};
  fs::path home_ = temp_.path();
};

TEST_F(ServiceBinary, WritePlistsRoleFailsWithoutLaunchdDirectories) {
  if (fs::exists("/Library/LaunchDaemons")) GTEST_SKIP() << "a real launchd directory is present";
  for (const auto& args : {std::vector<std::string>{"--write-plists"}, {"--write-plists", "--other"}}) {
    std::vector<std::string> command = {"HOME=" + home_.string()};
    for (auto& option : sanitizer_env(sanitizer_log(false))) command.push_back(std::move(option));
    command.insert(command.end(), {"/usr/bin/timeout", "-s", "KILL", "10", QOR_SERVICE_BINARY, args[0],
                                   args.size() > 1 ? args[1] : ""});
    auto out = system_command_runner().run("/usr/bin/env", command);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_TRUE(out->exit_code);
    EXPECT_EQ(*out->exit_code, 1);
    EXPECT_EQ(out->stderr_bytes, "Failed to write plists: No such file or directory\n");
    EXPECT_EQ(out->stdout_bytes, "");
  }
  // This role sets up no logging.
  EXPECT_FALSE(fs::exists(home_ / "Library"));
}

TEST_F(ServiceBinary, AnyOtherCommandLineServesUntilKilled) {
  if (!private_tmp_available()) GTEST_SKIP() << "needs root and mount namespaces";
  passwd* self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  const std::regex username_line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] INFO \[src/service/service\.cpp:\d+\] )"
      R"(Username: )" +
      std::string(self->pw_name) + "\n");
  std::size_t starts = 0;
  for (const auto& args :
       {std::vector<std::string>{}, {"--WRITE-PLISTS"}, {"-write-plists"}, {""}, {"x", "--write-plists"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    Service s = start(args);
    // Every start first moves the earlier current file to its rotated name.
    ASSERT_TRUE(wait_for_log("[root-update] Auto-update scheduler thread started.", starts++))
        << read_file(current_log());
    const std::string log = read_file(current_log());
    std::smatch m;
    EXPECT_TRUE(std::regex_search(log, m, username_line)) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(s.wait_exit(std::chrono::seconds(0)), -1) << "the service ended on its own";
  }
}

TEST_F(ServiceBinary, ProcessSetUpOfTheRunningService) {
  if (!private_tmp_available()) GTEST_SKIP() << "needs root and mount namespaces";
  Service s = start({});
  ASSERT_TRUE(wait_for_log("[root-update] Auto-update scheduler thread started."));
  const std::string proc = "/proc/" + std::to_string(s.pid);
  // The closed standard descriptors were opened on the null device.
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(fs::read_symlink(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  // SIGPIPE (bit 13) is ignored.
  const std::string status = read_file(proc + "/status");
  const auto at = status.find("SigIgn:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(std::stoull(status.substr(at + 7), nullptr, 16) & 0x1000u, 0u);
  // The process keeps its own name; the updater thread bears the longest prefix Linux allows.
  EXPECT_EQ(read_file(proc + "/comm"), "service\n");
  bool updater = false;
  for (const auto& t : fs::directory_iterator(proc + "/task"))
    updater |= read_file(t.path() / "comm") == "vexaloom-auto-u\n";
  EXPECT_TRUE(updater);
  // The WebRTC stack is a module the first session loads: an idle service maps none of it.
  const std::string maps = read_file(proc + "/maps");
  for (const char* library : {"vexaloom_webrtc", "libnice", "libusrsctp", "libglib"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped by an idle service";
}

TEST_F(ServiceBinary, ServerThatCannotStartEndsWithStatusZero) {
  if (!private_tmp_available()) GTEST_SKIP() << "needs root and mount namespaces";
  // A regular file where the socket directory belongs.
  Service s = start({}, "", "touch /tmp/OsterbynRadoziv-service");
  EXPECT_EQ(s.wait_exit(std::chrono::seconds(20)), 0);
  const std::string log = read_file(current_log());
  EXPECT_NE(log.find("] ERROR [src/service/service.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to start ipc_service: "), std::string::npos) << log;
}

TEST_F(ServiceBinary, FilterVariableDecidesWhatIsLogged) {
  if (!private_tmp_available()) GTEST_SKIP() << "needs root and mount namespaces";
  {
    Service s = start({}, "warn", "touch /tmp/OsterbynRadoziv-service");
    EXPECT_EQ(s.wait_exit(std::chrono::seconds(20)), 0);
    const std::string quiet = read_file(current_log());
    EXPECT_EQ(quiet.find("Username: "), std::string::npos) << quiet;
    EXPECT_NE(quiet.find("Failed to start ipc_service: "), std::string::npos) << quiet;
  }
  // One entry that does not parse: the built-in filter, which writes info lines.
  Service s = start({}, "warn,libvexaloom::platform::macos=nonsense", "touch /tmp/OsterbynRadoziv-service");
  EXPECT_EQ(s.wait_exit(std::chrono::seconds(20)), 0);
  const std::string builtin = read_file(current_log());
  EXPECT_NE(builtin.find("Username: "), std::string::npos) << builtin;
}

// Hard-links (or copies) a built program into a bundle laid out for a test.
void place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

TEST_F(ServiceBinary, SyncConfigOverTheProtectedChannelFromAClientBesideTheService) {
  if (!private_tmp_available()) GTEST_SKIP() << "needs root and mount namespaces";
  // A bundle with the client beside the service under the application's name, which the
  // protected channel accepts.
  const fs::path macos = home_ / "Vexaloom.app/Contents/MacOS";
  fs::create_directories(macos);
  fs::create_directories(home_ / "Vexaloom.app/Contents/Resources");
  place(QOR_SERVICE_BINARY, macos / "service");
  place(QOR_SERVICE_CLIENT, macos / "OsterbynRadoziv");
  Service s = start({}, "", "true", (macos / "service").string());
  ASSERT_TRUE(wait_for_log("Started protected ipc service server")) << read_file(current_log());

  using namespace libvexaloom;
  ipc::wire::data::SyncConfig push;
  qor_common::config::Config config;
  config.salt = "e2esalt";
  config.key_confirmed = true;
  qor_common::config::Config2 config2;
  config2.nat_type = 1;
  config2.options["e2e-marker"] = "pushed";
  push.value = std::make_pair(config, config2);
  const std::string socket = "/tmp/OsterbynRadoziv-service/ipc_service";
  const std::vector<std::string> client = {
      "-t", std::to_string(s.pid), "-m", "--", inside((macos / "OsterbynRadoziv").string()), socket};
  auto run_client = [&](const std::vector<std::string>& messages) {
    std::vector<std::string> args = client;
    args.insert(args.end(), messages.begin(), messages.end());
    auto out = system_command_runner().run("/usr/bin/nsenter", args);
    EXPECT_TRUE(out && out->success()) << (out ? out->stdout_bytes + out->stderr_bytes : out.error().message);
    return out ? out->stdout_bytes : std::string();
  };

  // A push is answered with the question form; the question is answered with the stored records.
  const std::string replies =
      run_client({ipc::codec::encode_data(ipc::wire::Data(push)), R"({"t":"SyncConfig","c":null})"});
  const auto newline = replies.find('\n');
  ASSERT_NE(newline, std::string::npos) << replies;
  EXPECT_EQ(replies.substr(0, newline), R"({"t":"SyncConfig","c":null})");
  const std::string answer = replies.substr(newline + 1);
  EXPECT_NE(answer.find(R"("e2e-marker":"pushed")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("salt":"e2esalt")"), std::string::npos) << answer;

  // The root copies of the records are on disk.
  const fs::path prefs = home_ / "Library/Preferences/com.tenvard.OsterbynRadoziv";
  EXPECT_NE(read_file(prefs / "OsterbynRadoziv2.toml").find("e2e-marker"), std::string::npos);
  EXPECT_NE(read_file(prefs / "OsterbynRadoziv.toml").find("e2esalt"), std::string::npos);

  // Anything else closes the connection and is logged.
  EXPECT_EQ(run_client({R"({"t":"Test"})"}), "closed\n");
  EXPECT_TRUE(wait_for_log("Rejected non-sync data on protected _service IPC channel: postfix=_service"))
      << read_file(current_log());

  // Idle resident memory, for the record (a sanitizer build holds much more than a release build).
  const std::string status = read_file("/proc/" + std::to_string(s.pid) + "/status");
  const auto rss = status.find("VmRSS:");
  ASSERT_NE(rss, std::string::npos);
  std::printf("idle service %s\n", status.substr(rss, status.find('\n', rss) - rss).c_str());
}

TEST_F(ServiceBinary, CheckChildRoleEndsAtOnceBeforeAnySetUp) {
  if (!private_tmp_available()) GTEST_SKIP() << "needs root and mount namespaces";
  // In a private /tmp, which is listed once the program has ended: the role binds no socket there.
  auto out = run_role("--check-hwcodec-config", {}, "true", "/tmp");
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->exit_code) << out->status_text();
  EXPECT_EQ(*out->exit_code, 0);
  EXPECT_EQ(out->stdout_bytes, "");
  EXPECT_EQ(out->stderr_bytes, "");
  // No log file, no configuration: nothing under the home directory.
  EXPECT_FALSE(fs::exists(home_ / "Library"));
}

TEST_F(ServiceBinary, UpdateRoundRoleHandsItsRecordsAndOutcomeToItsStandardOutput) {
  if (!private_tmp_available()) GTEST_SKIP() << "needs root and mount namespaces";
  // In a private /tmp and /run (where the update lock is made) without a network, under a home
  // whose configuration leaves automatic updates off: the round stops at that gate.
  auto out = run_role("--update-round", {"--net"}, "mount -t tmpfs tmpfs /run", "/run");
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->exit_code) << out->status_text();
  EXPECT_EQ(*out->exit_code, 0) << out->stderr_bytes;
  EXPECT_TRUE(
      std::regex_match(out->stdout_bytes, std::regex("log\t3\t\\d+\tlibvexaloom::updater\tsrc/updater/scheduler\\.cpp\t"
                                                     "\\[root-update\\] Auto update is disabled, skipping\\.\n"
                                                     "wait\t86400\nvexaloom-update\\.lock\n")))
      << out->stdout_bytes;
  // The service writes the records: the child opens no log file.
  EXPECT_FALSE(fs::exists(home_ / "Library/Logs"));
}

TEST_F(ServiceBinary, ProtectedChannelRefusesTheHardwareCodecRequests) {
  if (!private_tmp_available()) GTEST_SKIP() << "needs root and mount namespaces";
  const fs::path macos = home_ / "Vexaloom.app/Contents/MacOS";
  fs::create_directories(macos);
  fs::create_directories(home_ / "Vexaloom.app/Contents/Resources");
  place(QOR_SERVICE_BINARY, macos / "service");
  place(QOR_SERVICE_CLIENT, macos / "OsterbynRadoziv");
  Service s = start({}, "", "true", (macos / "service").string());
  ASSERT_TRUE(wait_for_log("Started protected ipc service server")) << read_file(current_log());

  const std::vector<std::string> client = {"-t",
                                           std::to_string(s.pid),
                                           "-m",
                                           "--",
                                           inside((macos / "OsterbynRadoziv").string()),
                                           "/tmp/OsterbynRadoziv-service/ipc_service"};
  struct Case {
    std::string message;
    std::string kind;  // the variant's number in the rejection line
  };
  for (const Case& c : {Case{R"({"t":"HwCodecConfig","c":"{\"signature\":5}"})", "51"},
                        Case{R"({"t":"HwCodecConfig","c":null})", "51"}, Case{R"({"t":"CheckHwcodec"})", "48"}}) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = client;
    args.push_back(c.message);
    auto out = system_command_runner().run("/usr/bin/nsenter", args);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_bytes, "closed\n") << out->stderr_bytes;
    EXPECT_TRUE(
        wait_for_log("Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                     "data_kind=Discriminant(" +
                     c.kind + ")"))
        << read_file(current_log());
  }
  // Nothing was stored, and no check child was started.
  EXPECT_FALSE(fs::exists(home_ / "Library/Preferences/com.tenvard.OsterbynRadoziv/OsterbynRadoziv_hwcodec.toml"));
  const std::string log = read_file(current_log());
  EXPECT_EQ(log.find("hwcodec"), std::string::npos) << log;
  const std::string proc = "/proc/" + std::to_string(s.pid);
  for (const auto& t : fs::directory_iterator(proc + "/task"))
    EXPECT_EQ(read_file(t.path() / "children"), "") << t.path();
}

}  // namespace
