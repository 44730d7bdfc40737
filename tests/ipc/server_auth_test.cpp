// Peer authentication of the protected channels, for real: copies of the test peer executable run
// as server and as clients under accepted and refused names and places.
#include "ipc/ipc_auth/auth.hpp"
#include "platform/peer.hpp"
#include "qor_common/log.hpp"

#include <gtest/gtest.h>
#include "qor_common/testing/private_mounts.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kApp = "Vexatest";

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs argv[0] with the arguments, stdout captured; stderr to `err_file` when given.
RunResult run(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  RunResult r;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class Server {
 public:
  Server(const fs::path& exe, const fs::path& root, const std::string& postfix, bool as_nobody = false)
      : log_(root / ("server" + std::to_string(++started_) + postfix + ".log")) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(fd, 2);
      if (as_nobody) {
        ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe.c_str(), "serve",
                root.c_str(), kApp, postfix.c_str(), nullptr);
      }
      ::execl(exe.c_str(), exe.c_str(), "serve", root.c_str(), kApp, postfix.c_str(), nullptr);
      ::_exit(127);
    }
    const bool is_protected = postfix == "_service" || postfix.rfind("_uinput_", 0) == 0;
    socket_ = root / "tmp" / (std::string(kApp) + (is_protected ? "-service" : "-0")) / ("ipc" + postfix);
    for (int i = 0; i < 500 && !has(log(), "Started "); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Server() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string log() const { return read_file(log_); }
  std::string socket() const { return socket_.string(); }
  // Records are written before the connection closes, but let a slow machine catch up.
  bool log_has(const std::string& text) const {
    for (int i = 0; i < 200; ++i) {
      if (has(log(), text)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  static inline int started_ = 0;  // each server its own log file
  fs::path log_;
  fs::path socket_;
  pid_t pid_ = -1;
};

class ServerAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // Test tools are built beside the test binary.
    tool_ = fs::read_symlink("/proc/self/exe").parent_path() / "ipc_test_peer";
    ASSERT_TRUE(fs::exists(tool_)) << tool_;
    fs::permissions(root_, fs::perms(0755));
    fs::create_directories(root_ / "tmp");
    fs::permissions(root_ / "tmp", fs::perms(01777));
    fs::create_directories(root_ / "dev");
    std::ofstream(root_ / "dev" / "console") << "";
  }

  // A copy of the peer executable at root/rel, readable and runnable by everyone.
  fs::path place(const std::string& rel) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    fs::permissions(p.parent_path(), fs::perms(0755));
    fs::copy_file(tool_, p, fs::copy_options::overwrite_existing);
    fs::permissions(p, fs::perms(0755));
    return p;
  }

  static RunResult send(const fs::path& client, const Server& s, const std::string& json, bool as_nobody = false) {
    if (as_nobody) {
      return run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", client.string(), "send",
                  s.socket(), json});
    }
    return run({client.string(), "send", s.socket(), json});
  }

  fs::path tool_;
  qor_common::testing::TempDir temp_{"ipcauth_"};
  fs::path root_ = temp_.path();
};

constexpr const char* kSync = R"({"t":"SyncConfig","c":null})";
constexpr const char* kOptions = R"({"t":"Options","c":null})";

TEST_F(ServerAuth, ExecutableRulesOnServiceAndUinputChannels) {
  const fs::path server_exe = place("app/service");
  fs::create_symlink(server_exe, root_ / "app" / "link-to-service");
  const fs::path upper = place("app/VEXATEST");
  const fs::path other = place("app/other");
  const fs::path elsewhere = place("elsewhere/service");
  Server service(server_exe, root_, "_service");
  Server uinput(server_exe, root_, "_uinput_test");
  ASSERT_TRUE(has(service.log(), "Started protected ipc service server: postfix=_service")) << service.log();

  struct Case {
    fs::path client;
    const Server* server;
    std::string expect;
  } cases[] = {
      {upper, &service, "served"},                              // same directory, APP_NAME in other case
      {root_ / "app" / "link-to-service", &service, "served"},  // this executable through a link
      {root_ / "app" / "link-to-service", &uinput, "served"},
      {upper, &uinput, "closed"},  // the directory rule is for "_service" only
      {other, &service, "closed"},
      {elsewhere, &service, "closed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(c.client, *c.server, kSync).out, c.expect) << c.client << " on " << c.server->socket();
  }

  const std::string canon = fs::canonical(server_exe).string();
  EXPECT_TRUE(
      service.log_has("Rejected unauthorized connection on protected service-scoped IPC channel due to executable "
                      "mismatch: postfix=_service, peer_pid=Some("));
  for (const auto& [log, peer] :
       {std::pair{service.log(), other}, std::pair{service.log(), elsewhere}, std::pair{uinput.log(), upper}}) {
    EXPECT_TRUE(has(log, ", peer_exe='" + fs::canonical(peer).string() + "', current_exe='" + canon + "'"))
        << peer << "\n"
        << log;
  }
  EXPECT_TRUE(has(uinput.log(), "err=Peer executable path mismatch on ipc channel '_uinput_test': peer_pid="));
}

TEST_F(ServerAuth, OwnNameMustBeServiceOrAppNameForTheDirectoryRule) {
  const fs::path server_exe = place("app/vexaloom-other");
  const fs::path client = place("app/service");
  Server service(server_exe, root_, "_service");
  EXPECT_EQ(send(client, service, kSync).out, "closed");
  EXPECT_TRUE(service.log_has("err=Peer executable path mismatch on ipc channel '_service'"));
}

TEST_F(ServerAuth, GateLetsOnlySyncConfigThroughOnService) {
  const fs::path server_exe = place("app/service");
  const fs::path client = place("app/Vexatest");
  Server service(server_exe, root_, "_service");
  Server main_channel(server_exe, root_, "");

  EXPECT_EQ(send(client, service, kOptions).out, "closed");
  EXPECT_TRUE(service.log_has(
      "Rejected non-sync data on protected _service IPC channel: postfix=_service, data_kind=Discriminant(11), "
      "peer_uid=Some(0)"));
  EXPECT_EQ(send(client, service, "not json").out, "closed");
  EXPECT_EQ(send(client, service, kSync).out, "served");
  EXPECT_TRUE(service.log_has("ipc '_service' connection closed: reset by the peer"));

  // The main channel is not authenticated and serves every variant; a bad frame is skipped there.
  EXPECT_EQ(send(client, main_channel, kOptions).out, "served");
  EXPECT_EQ(send(client, main_channel, "not json").out, "timeout");
}

TEST_F(ServerAuth, ForeignUidIsRefusedUnlessItOwnsTheConsole) {
  const fs::path server_exe = place("app/service");
  const fs::path client = place("app/Vexatest");
  {
    Server service(server_exe, root_, "_service");
    EXPECT_EQ(send(client, service, kSync, true).out, "closed");
    EXPECT_TRUE(
        service.log_has("Rejected unauthorized connection on protected service-scoped IPC channel: "
                        "postfix=_service, peer_uid=Some(65534), active_uid=Some(0)\n"));
  }
  // The console user is the file's owner, never its group.
  for (const gid_t group : {gid_t{0}, gid_t{65534}}) {
    SCOPED_TRACE(group);
    ASSERT_EQ(::chown((root_ / "dev" / "console").c_str(), 65534, group), 0);
    Server service(server_exe, root_, "_service");
    EXPECT_EQ(send(client, service, kSync, true).out, "served");
  }
  fs::remove(root_ / "dev" / "console");
  {
    Server service(server_exe, root_, "_service");
    EXPECT_EQ(send(client, service, kSync, true).out, "closed");
    EXPECT_TRUE(service.log_has("peer_uid=Some(65534), active_uid=None\n"));
  }
}

TEST_F(ServerAuth, UidRejectionsAreThrottledWithARepeatCount) {
  const fs::path server_exe = place("app/service");
  const fs::path client = place("app/Vexatest");
  Server service(server_exe, root_, "_service");
  const std::string line = "Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_service";
  // The server's window opens at the first rejection: after `start`, before the first answer.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send(client, service, kSync, true).out, "closed");
  const auto first_answered = std::chrono::steady_clock::now();
  for (int i = 1; i < 5; ++i) EXPECT_EQ(send(client, service, kSync, true).out, "closed");
  // Each attempt spawns a client; a heavily loaded machine may not fit them into the interval.
  if (std::chrono::steady_clock::now() - start >= 4s) GTEST_SKIP() << "too slow to test the 5 s interval";
  ASSERT_TRUE(service.log_has(line)) << service.log();
  EXPECT_EQ(count_of(service.log(), line), 1u);
  EXPECT_FALSE(has(service.log(), " (x"));

  std::this_thread::sleep_until(first_answered + 5500ms);
  EXPECT_EQ(send(client, service, kSync, true).out, "closed");
  EXPECT_TRUE(service.log_has("active_uid=Some(0) (x5)\n")) << service.log();
  EXPECT_EQ(count_of(service.log(), line), 2u);
}

TEST_F(ServerAuth, DirectoryOfAnotherUsersServerIsTakenOver) {
  // Another user runs a server first and so owns the directory; root takes the directory over.
  const fs::path server_exe = place("app/service");
  const fs::path client = place("app/Vexatest");
  Server impostor(server_exe, root_, "_service", true);
  ASSERT_TRUE(has(impostor.log(), "Started protected ipc service server")) << impostor.log();
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "tmp" / "Vexatest-service").c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 65534u);

  Server service(server_exe, root_, "_service");
  ASSERT_TRUE(has(service.log(), "Started protected ipc service server: postfix=_service")) << service.log();
  ASSERT_EQ(::stat((root_ / "tmp" / "Vexatest-service").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(send(client, service, kSync).out, "served");
  EXPECT_TRUE(service.log_has("ipc '_service' connection closed: reset by the peer"));
}

// Takes every descriptor the process may still open, under a soft limit lowered to just above
// the highest one open; gives them back and restores the limit when destroyed.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    int highest = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename()));
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) held_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~DescriptorsUsedUp() {
    for (const int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// At the descriptor limit nothing about the peer can be read: that is a failure of the check,
// told as such and throttled, not a peer whose process changed.
TEST(PeerCheck, LackOfDescriptorsIsRefusedAsSuchAndThrottled) {
  namespace ipc = libvexaloom::ipc;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The peer is this process: its uid owns the console file, its executable is ours.
  char console[] = "/tmp/ipcauth_console_XXXXXX";
  const int console_fd = ::mkstemp(console);
  ASSERT_GE(console_fd, 0);
  ::close(console_fd);
  ASSERT_TRUE(ipc::ipc_auth::authenticate_peer(sv[0], "_service", console));

  qor_common::log::CaptureLog cap;
  // One record before the limit: the sanitizer runtime needs descriptors to check a call through
  // the log backend the first time.
  QLOG_WARN("test", "before the limit");
  bool accepted = true;
  std::optional<std::uint64_t> start_time;
  int start_error = 0;
  {
    DescriptorsUsedUp used_up;
    for (int i = 0; i < 3; ++i) accepted = accepted && ipc::ipc_auth::authenticate_peer(sv[0], "_service", console);
    // Where the kernel has no pidfds the start time is read instead; it fails for the same reason.
    start_time = libvexaloom::platform::process_start_time(::getpid(), &start_error);
  }
  EXPECT_FALSE(accepted);
  const std::string line = "Failed to check peer on ipc channel '_service': peer_pid=" + std::to_string(::getpid()) +
                           ", err=" + std::strerror(EMFILE);
  EXPECT_EQ(count_of(cap.all_text(), line), 1u) << cap.all_text();
  EXPECT_FALSE(has(cap.all_text(), "Peer process changed")) << cap.all_text();
  EXPECT_FALSE(start_time);
  EXPECT_EQ(start_error, EMFILE);
  EXPECT_TRUE(libvexaloom::platform::is_resource_error(start_error));

  // With descriptors to spare the same peer passes again, and a pid with no process is no lack of
  // resources.
  EXPECT_TRUE(ipc::ipc_auth::authenticate_peer(sv[0], "_service", console));
  EXPECT_FALSE(libvexaloom::platform::process_start_time(0x3fffffff, &start_error));
  EXPECT_EQ(start_error, ENOENT);
  ::unlink(console);
  ::close(sv[0]);
  ::close(sv[1]);
}

// Two files of the same inode number on two file systems are two files.
TEST(SamePath, SameInodeNumberOnAnotherFileSystemIsAnotherFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  qor_common::testing::TempDir dir{"samepath_"};
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  const fs::path report = dir.path() / "report";
  const int code = qor_common::testing::run_in_private_mounts([&] {
    const auto failed = [&](const std::string& why) {
      std::ofstream(report) << why;
      return 1;
    };
    for (const fs::path& m : {a, b})
      if (::mount("tmpfs", m.c_str(), "tmpfs", 0, "size=64k") != 0) return failed("mount: " + m.string());
    std::ofstream(a / "f") << "a";
    std::ofstream(b / "f") << "b";
    struct stat sa {
    }, sb{};
    if (::stat((a / "f").c_str(), &sa) != 0 || ::stat((b / "f").c_str(), &sb) != 0) return failed("stat");
    if (sa.st_ino != sb.st_ino) return 2;  // fresh mounts number their first files alike, else nothing to show
    if (libvexaloom::ipc::ipc_auth::same_path((a / "f").string(), (b / "f").string()))
      return failed("same inode number on two file systems taken for the same file");
    if (!libvexaloom::ipc::ipc_auth::same_path((a / "f").string(), (a / "." / "f").string()))
      return failed("one file under two spellings not taken for the same file");
    return 0;
  });
  if (code == 2) GTEST_SKIP() << "the two mounts gave their files different inode numbers";
  EXPECT_EQ(code, 0) << read_file(report);
}

// The pid of a peer that exits can be handed to another process running the same executable. A
// child in a pid namespace of its own makes that happen on purpose (ns_last_pid), once before the
// check (the pidfd pinned at connect tells) and once while it runs on a kernel without pidfds (the
// start time read before and after the executable tells).
struct PidReuse {
  pid_t peer = -1;
  int peer_go = -1;     // the peer exits once this is written to
  int taker_hold = -1;  // the process given the peer's pid lives until this is closed
  bool done = false;
  std::string error;
};

PidReuse* g_reuse = nullptr;

// Clock ticks since boot, the unit of process start times.
std::uint64_t ticks_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(ts.tv_sec) * hz + static_cast<std::uint64_t>(ts.tv_nsec) * hz / 1'000'000'000u;
}

// Lets the peer exit, reaps it and starts a process under its pid, a clock tick later at least.
void take_over(PidReuse& r) {
  r.done = true;
  const auto started = libvexaloom::platform::process_start_time(r.peer);
  if (::write(r.peer_go, "x", 1) != 1 || ::waitpid(r.peer, nullptr, 0) != r.peer || !started) {
    r.error = "the peer did not exit";
    return;
  }
  while (ticks_now() <= *started + 1) ::usleep(1000);
  int hold[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    r.error = "no pipe";
    return;
  }
  std::ofstream("/proc/sys/kernel/ns_last_pid") << r.peer - 1;
  const pid_t taker = ::fork();
  if (taker == 0) {
    ::close(hold[1]);
    char c;
    if (::read(hold[0], &c, 1) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(hold[0]);
  r.taker_hold = hold[1];
  if (taker != r.peer) r.error = "the peer's pid went to no new process: " + std::to_string(taker);
}

libvexaloom::platform::UniqueFd no_pidfd(int, int* error) {
  if (error) *error = ENOPROTOOPT;
  return {};
}

std::optional<std::uint64_t> start_time_then_take_over(pid_t pid, int* error) {
  auto started = libvexaloom::platform::process_start_time(pid, error);
  if (g_reuse && !g_reuse->done) take_over(*g_reuse);
  return started;
}

// One peer connected to a fresh listener; returns the accepted socket (-1 on failure).
int connect_peer(PidReuse& r, const std::string& name) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract namespace
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 4) != 0) return -1;
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return -1;
  r.peer = ::fork();
  if (r.peer == 0) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(1);
    char x;
    if (::read(go[0], &x, 1) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(go[0]);
  r.peer_go = go[1];
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return accepted;
}

TEST(PeerCheck, PeerWhosePidWentToAnotherProcessIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  namespace ipc_auth = libvexaloom::ipc::ipc_auth;
  qor_common::testing::TempDir dir{"pidreuse_"};
  const fs::path report = dir.path() / "report";
  const std::string name = "pid_reuse_test_" + std::to_string(::getpid());
  const int code = qor_common::testing::run_in_private_mounts(
      [&] {
        std::string failures;
        for (const bool fallback : {false, true}) {
          const std::string path = fallback ? "start-time check: " : "pidfd check: ";
          if (fallback) ipc_auth::testing::set_peer_probes({no_pidfd, start_time_then_take_over});
          PidReuse r;
          const int sock = connect_peer(r, name + (fallback ? "_b" : "_a"));
          if (sock < 0) {
            std::ofstream(report) << failures << path << "no peer connected\n";
            return 1;
          }
          // While the peer lives it passes.
          if (!ipc_auth::authenticate_peer(sock, "_service", "/dev/null"))
            failures += path + "the live peer was refused\n";
          if (!fallback) take_over(r);
          g_reuse = &r;
          qor_common::log::CaptureLog cap;
          const bool accepted = ipc_auth::authenticate_peer(sock, "_service", "/dev/null");
          g_reuse = nullptr;
          if (!r.error.empty()) failures += path + r.error + "\n";
          if (accepted) failures += path + "the process under the reused pid was accepted\n";
          const std::string line =
              "Peer process changed while resolving its executable on ipc channel '_service': "
              "peer_pid=" +
              std::to_string(r.peer);
          if (!has(cap.all_text(), line)) failures += path + "no line \"" + line + "\" in: " + cap.all_text() + "\n";
          if (r.taker_hold >= 0) ::close(r.taker_hold);
          ::close(r.peer_go);
          ::close(sock);
          while (::waitpid(-1, nullptr, 0) > 0) {}
        }
        ipc_auth::testing::set_peer_probes({});
        std::ofstream(report) << failures;
        return failures.empty() ? 0 : 1;
      },
      /*new_pid_namespace=*/true);
  EXPECT_EQ(code, 0) << read_file(report);
}

}  // namespace
