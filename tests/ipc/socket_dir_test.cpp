// The socket directory and listener start-up, on a layout rooted in a temporary directory. Most
// cases change owners and so need root.
#include "ipc/ipc_fs/socket_dir.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "qor_common/testing/asio_run.hpp"

#include "ipc/connection.hpp"
#include "ipc/codec/decode.hpp"
#include "ipc/codec/encode.hpp"
#include "qor_common/bytes_codec.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/fs.hpp"
#include "qor_common/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>
#include <exception>
#include <optional>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace libvexaloom::ipc {

using namespace wire;
using namespace codec;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

uid_t owner_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_uid;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A bound Unix socket file with nobody listening (what a killed server leaves behind), or, with
// `listen`, an impostor that accepts.
int plant_socket(const fs::path& path, bool listen) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.string().size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  if (listen) {
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  return fd;
}

using qor_common::testing::run_until_idle;

class SocketDir : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "tmp");
    set_layout(platform::Layout::rooted_at(root_));
    qor_common::config::set_app_name("Vexatest");
  }
  void TearDown() override { set_layout(platform::system_layout()); }

  // Runs the listener start on a fresh loop; the listener is closed again before returning.
  qor_common::Status start(const std::string& postfix) {
    asio::io_context loop;
    auto r = run_until_idle(loop, ipc_fs::new_listener(postfix));
    if (!r) return r.error();
    return {};
  }

  fs::path service_dir() const { return root_ / "tmp" / "Vexatest-service"; }
  fs::path user_dir() const { return root_ / "tmp" / ("Vexatest-" + std::to_string(::geteuid())); }

  qor_common::testing::TempDir temp_{"ipcdir_"};
  fs::path root_ = temp_.path();
};

TEST_F(SocketDir, CreatesDirectorySocketAndPidFileWithTheirModes) {
  const mode_t old_mask = ::umask(0);
  for (const auto& [postfix, dir, dir_mode, sock_mode] :
       {std::tuple{std::string("_service"), service_dir(), 0711, 0666},
        std::tuple{std::string(""), user_dir(), 0700, 0600}}) {
    ASSERT_TRUE(start(postfix)) << postfix;
    EXPECT_EQ(mode_of(dir), static_cast<mode_t>(dir_mode)) << postfix;
    EXPECT_EQ(mode_of(dir / ("ipc" + postfix)), static_cast<mode_t>(sock_mode)) << postfix;
    EXPECT_EQ(mode_of(dir / ("ipc" + postfix + ".pid")), 0600u) << postfix;
    EXPECT_EQ(read_file(dir / ("ipc" + postfix + ".pid")), std::to_string(::getpid()));
    EXPECT_EQ(socket_path(postfix), (dir / ("ipc" + postfix)).string());
  }
  ::umask(old_mask);
}

TEST_F(SocketDir, SymlinkedDirectoryIsRefused) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_symlink(root_ / "elsewhere", service_dir());
  auto r = start("_service");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with(
      "failed to open ipc parent dir (no-follow): postfix=_service, parent=" + service_dir().string() + ", err="))
      << r.error().message;
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(SocketDir, StaleEntriesAreRemovedLinksNeverFollowed) {
  fs::create_directories(user_dir());
  fs::permissions(user_dir(), fs::perms(0700));
  // A stale socket of a killed server, and a pid file that is a link to a file we must not touch.
  ::close(plant_socket(user_dir() / "ipc_stale", false));
  std::ofstream(root_ / "victim") << "keep";
  fs::create_symlink(root_ / "victim", user_dir() / "ipc_stale.pid");
  qor_common::log::CaptureLog cap;
  ASSERT_TRUE(start("_stale"));
  EXPECT_TRUE(cap.contains("Failed to write pid file for postfix '_stale', path='" +
                           (user_dir() / "ipc_stale.pid").string() + "', err=failed to open pid file with no-follow '"))
      << cap.all_text();
  EXPECT_EQ(read_file(root_ / "victim"), "keep");

  // A link planted as the socket entry is removed itself; its target stays.
  fs::remove(user_dir() / "ipc_link");
  fs::create_symlink(root_ / "victim", user_dir() / "ipc_link");
  ASSERT_TRUE(start("_link"));
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(user_dir() / "ipc_link")));
  EXPECT_EQ(read_file(root_ / "victim"), "keep");

  // An empty directory in the socket's place goes; a non-empty one stays and the bind fails.
  fs::create_directories(user_dir() / "ipc_dir");
  ASSERT_TRUE(start("_dir"));
  fs::remove(user_dir() / "ipc_dir2");
  fs::create_directories(user_dir() / "ipc_dir2" / "x");
  cap.clear();
  EXPECT_FALSE(start("_dir2"));
  EXPECT_TRUE(cap.contains("Failed to start ipc_dir2 server at path " + (user_dir() / "ipc_dir2").string() + ": "));
  EXPECT_TRUE(fs::is_directory(user_dir() / "ipc_dir2" / "x"));
}

TEST_F(SocketDir, LiveServerKeepsItsSocketAndASecondStartFails) {
  asio::io_context loop;
  auto first = run_until_idle(loop, ipc_fs::new_listener(""));
  ASSERT_TRUE(first);
  qor_common::log::CaptureLog cap;
  // The probe connects and the first listener's backlog takes the connection: alive.
  EXPECT_FALSE(run_until_idle(loop, ipc_fs::new_listener("")));
  EXPECT_TRUE(cap.contains("Failed to start ipc server at path " + (user_dir() / "ipc").string() + ": "));
  EXPECT_TRUE(fs::is_socket(user_dir() / "ipc"));
}

// Listens on a planted socket and answers every connection as a live "_service" would.
class Impostor {
 public:
  explicit Impostor(const fs::path& path) : fd_(plant_socket(path, true)) {
    Data answer{data::SyncConfig{}};
    std::get<data::SyncConfig>(answer).value = std::pair<qor_common::config::Config, qor_common::config::Config2>();
    const std::string text = encode_data(answer);
    qor_common::ByteBuffer frame;
    EXPECT_TRUE(qor_common::BytesCodec().encode(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), frame));
    reply_.assign(reinterpret_cast<const char*>(frame.data()), frame.size());
    thread_ = std::thread([this] { serve(); });
  }
  ~Impostor() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int answered() const { return answered_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[512];
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 1000) == 1 && ::read(c, buf, sizeof buf) > 0) {
        // Counted before the reply leaves: the prober may act on the reply before this thread
        // runs again.
        ++answered_;
        (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  int fd_;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

TEST_F(SocketDir, ImpostorAnsweringLikeALiveServiceIsBelievedOnlyInATrustedDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Sanity: in a sound directory its answer counts as a live server, so the start fails (once
  // the reader knows the SyncConfig payload).
  fs::create_directories(service_dir());
  fs::permissions(service_dir(), fs::perms(0711));
  Data answer{data::SyncConfig{}};
  std::get<data::SyncConfig>(answer).value = std::pair<qor_common::config::Config, qor_common::config::Config2>();
  if (decode_data(encode_data(answer))) {
    Impostor impostor(service_dir() / "ipc_service");
    EXPECT_FALSE(start("_service"));
    EXPECT_GT(impostor.answered(), 0);
  }
  fs::remove(service_dir() / "ipc_service");

  // Another user's directory, writable by all, with the impostor inside and a pid file naming a
  // process of our own name: taken over, nothing in it is asked, both entries replaced.
  ASSERT_EQ(::chown(service_dir().c_str(), 65534, 65534), 0);
  fs::permissions(service_dir(), fs::perms(0777));
  std::ofstream(service_dir() / "ipc_service.pid") << ::getpid();
  Impostor impostor(service_dir() / "ipc_service");
  ASSERT_TRUE(start("_service"));
  EXPECT_EQ(impostor.answered(), 0);
  EXPECT_EQ(owner_of(service_dir()), 0u);
  EXPECT_EQ(mode_of(service_dir()), 0711u);
  EXPECT_EQ(mode_of(service_dir() / "ipc_service"), 0666u);
  EXPECT_EQ(owner_of(service_dir() / "ipc_service.pid"), 0u);
}

// Directories whose entries someone else could have planted: another user's made before the
// service (closed to others, so the mode alone gives nothing away), or the right owner's but
// writable by its group. Each holds an impostor answering like a live server and a pid file naming
// a process of our own name: nothing in it is asked, both entries are replaced, the start succeeds.
TEST_F(SocketDir, ImpostorInADirectoryOthersCouldWriteIsNeverAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const struct {
    const char* what;
    std::string postfix;
    fs::path dir;
    uid_t owner;
    mode_t mode;
    mode_t want_mode;
  } cases[] = {
      {"another user's, mode 0711", "_service", service_dir(), 65534, 0711, 0711},
      {"root's, group-writable", "_service", service_dir(), 0, 0731, 0711},
      {"the user's own, group-writable", "", user_dir(), ::geteuid(), 0770, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(c.dir);
    fs::create_directories(c.dir);
    ASSERT_EQ(::chown(c.dir.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(c.dir.c_str(), c.mode), 0);
    const fs::path socket = c.dir / ("ipc" + c.postfix);
    std::ofstream(socket.string() + ".pid") << ::getpid();
    Impostor impostor(socket);
    ASSERT_TRUE(start(c.postfix));
    EXPECT_EQ(impostor.answered(), 0);
    EXPECT_EQ(owner_of(c.dir), ::geteuid());
    EXPECT_EQ(mode_of(c.dir), c.want_mode);
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
    EXPECT_EQ(read_file(socket.string() + ".pid"), std::to_string(::getpid()));
  }
}

TEST_F(SocketDir, PlantedTreesInAnUntrustedDirectoryAreRemovedWholeLinksNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // What a local user can leave while the service is stopped: the directory made by them, writable
  // by all, with non-empty directories in the places of the socket and of the pid file, holding
  // links out of the tree and deeper directories owned by them.
  fs::create_directories(root_ / "outside" / "inner");
  std::ofstream(root_ / "outside" / "inner" / "file") << "keep";
  for (const char* rel : {"outside", "outside/inner", "outside/inner/file"}) {
    ASSERT_EQ(::chown((root_ / rel).c_str(), 65534, 65534), 0);
  }
  const mode_t outside_mode = mode_of(root_ / "outside");
  fs::create_directories(service_dir());
  fs::permissions(service_dir(), fs::perms(0777));
  for (const fs::path& entry : {service_dir() / "ipc_service", service_dir() / "ipc_service.pid"}) {
    fs::create_directories(entry / "sub" / "deeper");
    std::ofstream(entry / "sub" / "deeper" / "f") << "x";
    fs::create_symlink(root_ / "outside", entry / "sub" / "link-to-dir");
    fs::create_symlink(root_ / "outside" / "inner" / "file", entry / "link-to-file");
    ASSERT_EQ(::chmod((entry / "sub").c_str(), 0500), 0);  // not even writable by its owner
    for (const auto& p : fs::recursive_directory_iterator(entry))
      ASSERT_EQ(::lchown(p.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(service_dir().c_str(), 65534, 65534), 0);

  qor_common::log::CaptureLog cap;
  ASSERT_TRUE(start("_service")) << cap.all_text();
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(service_dir() / "ipc_service")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(service_dir() / "ipc_service.pid")));
  EXPECT_EQ(read_file(service_dir() / "ipc_service.pid"), std::to_string(::getpid()));
  // The planted trees were moved aside before the bind; their removal has a time bound, so on a
  // loaded machine one may be left under its moved-aside name, never under another.
  std::vector<std::string> others;
  for (const auto& e : fs::directory_iterator(service_dir())) {
    const std::string name = e.path().filename().string();
    if (name == "ipc_service" || name == "ipc_service.pid") continue;
    if (name.starts_with(".ipc_service.stale-") || name.starts_with(".ipc_service.pid.stale-")) continue;
    others.push_back(name);
  }
  EXPECT_TRUE(others.empty()) << others.front();
  EXPECT_EQ(read_file(root_ / "outside" / "inner" / "file"), "keep");
  // Nothing beyond the links was changed either.
  for (const char* rel : {"outside", "outside/inner", "outside/inner/file"}) {
    EXPECT_EQ(owner_of(root_ / rel), 65534u) << rel;
  }
  EXPECT_EQ(mode_of(root_ / "outside"), outside_mode);
}

// A local user who keeps growing directory trees where the socket and the pid file belong while
// the service starts: a child process (as uid 65534 when we are root) that makes the trees ever
// deeper and holds descriptors of the newest levels, so it can go on adding below whatever is
// locked or moved above them. It gives up on its own after a while.
class Planter {
 public:
  Planter(const fs::path& dir, const std::string& entry, uid_t uid) {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const std::string pid_entry = entry + ".pid";
    const char* names[2] = {entry.c_str(), pid_entry.c_str()};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      grow(dir.c_str(), names, uid, ready[1]);
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    pollfd p{ready[0], POLLIN, 0};
    EXPECT_TRUE(::poll(&p, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1) << "the planter did not get going";
    ::close(ready[0]);
  }
  ~Planter() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  // Runs in the forked child: system calls only.
  static void grow(const char* dir, const char* const names[2], uid_t uid, int ready) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) return;
    timespec start{}, now{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const int top = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    constexpr int kHeld = 64;
    int held[2][kHeld];
    int count[2] = {0, 0};
    for (int t = 0; t < 2; ++t) {
      if (::mkdirat(top, names[t], 0755) != 0) return;
      held[t][count[t]++] = ::openat(top, names[t], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    for (long levels = 0;; ++levels) {
      for (int t = 0; t < 2; ++t) {
        const int deepest = held[t][(count[t] - 1) % kHeld];
        if (::mkdirat(deepest, "d", 0755) != 0) continue;
        const int next = ::openat(deepest, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) continue;
        if (count[t] >= kHeld) ::close(held[t][count[t] % kHeld]);
        held[t][count[t]++ % kHeld] = next;
      }
      if (levels == 200) (void)!::write(ready, "r", 1);
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec > 15) return;
    }
  }

  pid_t pid_ = -1;
};

TEST_F(SocketDir, APlanterGrowingTheTreesMeanwhileDoesNotDelayTheStart) {
  const bool root = ::geteuid() == 0;
  const std::string postfix = root ? "_service" : "_planted";
  const fs::path dir = root ? service_dir() : user_dir();
  const std::string entry = "ipc" + postfix;
  // The directory as its user left it: made by them and writable by all.
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0777));
  const uid_t planter_uid = root ? 65534 : ::geteuid();
  if (root) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    // The planter must reach the directory through the temporary root.
    fs::permissions(root_, fs::perms(0711));
    fs::permissions(root_ / "tmp", fs::perms(0711));
  }

  {
    Planter planter(dir, entry, planter_uid);
    qor_common::log::CaptureLog cap;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(start(postfix)) << cap.all_text();
    const auto took = std::chrono::steady_clock::now() - started;
    // Removing the trees one level at a time took a minute and more with such a planter.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(planter.running()) << "the trees were not growing all the while";
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(dir / entry)));
    EXPECT_EQ(read_file(dir / (entry + ".pid")), std::to_string(::getpid()));
    // The planted trees were moved aside within the directory (and are left there while growing).
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name == entry || name == entry + ".pid") continue;
      EXPECT_TRUE(name.starts_with("." + entry + ".stale-") || name.starts_with("." + entry + ".pid.stale-")) << name;
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(e.path()))) << name;
    }
  }
  // The planter is gone; what it left is removed before the temporary directory goes.
  EXPECT_TRUE(qor_common::fs::remove_tree(dir));
}

TEST_F(SocketDir, OwnerOtherThanTheUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Root gives only the protected directory to itself; any other stays an error.
  fs::create_directories(user_dir());
  ASSERT_EQ(::chown(user_dir().c_str(), 65534, 65534), 0);
  auto r = start("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unsafe ipc parent owner, postfix=, expected uid 0, got 65534: " + user_dir().string());
}

// A socket path fills the address with its terminating NUL: 103 bytes are the most it may have.
TEST_F(SocketDir, SocketPathOfMoreThan103BytesIsRefused) {
  const std::size_t fixed = (user_dir() / "ipc").string().size();
  ASSERT_LT(fixed, 100u);
  const std::string fits(103 - fixed, 'p'), too_long(104 - fixed, 'q');
  ASSERT_TRUE(start(fits));
  EXPECT_TRUE(fs::is_socket(user_dir() / ("ipc" + fits)));
  auto r = start(too_long);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "socket path too long (104 bytes)");
  EXPECT_FALSE(fs::exists(user_dir() / ("ipc" + too_long)));
}

TEST(RemoveStaleParentEntry, RefusesNamesWithSlashAndPassesMissingEntries) {
  const int dir = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(ipc_fs::remove_stale_parent_entry(dir, "/tmp", "a/b").error().message,
            "invalid ipc parent entry name (contains '/'): parent=/tmp, entry=a/b");
  EXPECT_TRUE(ipc_fs::remove_stale_parent_entry(dir, "/tmp", "no-such-entry-" + std::to_string(::getpid())));
  ::close(dir);
}

}  // namespace
}  // namespace libvexaloom::ipc
