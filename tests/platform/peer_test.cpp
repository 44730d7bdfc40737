/*
 * Checks how the process at the other end of a Unix socket is identified, and how its exit is
 * noticed. A pid can be reused, so the tests look at what ties it to one process: a pidfd where
 * the kernel offers it, and the start time from /proc. Child processes are held on pipes, which
 * lets the test decide when they exit. The last test covers the owner of a path.
 */
#include "platform/peer.hpp"

#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace libvexaloom::platform {
namespace {

TEST(PeerCredentials, NameTheConnectingProcessAndItsExecutable) {
  int sv[2];
  // Both ends belong to this process, so the reported peer has to be the test itself.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);

  const PeerCredentials cred = peer_credentials(a.get());
  ASSERT_TRUE(cred.pid && cred.uid);
  EXPECT_EQ(*cred.pid, ::getpid());
  EXPECT_EQ(*cred.uid, ::geteuid());

  auto exe = process_executable(*cred.pid);
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_EQ(std::filesystem::path(*exe), std::filesystem::read_symlink("/proc/self/exe"));
  auto self = current_executable();
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, *exe);

  // Where the kernel pins the peer, the pidfd is alive while we are.
  if (UniqueFd pidfd = peer_pidfd(a.get())) {
    EXPECT_TRUE(pidfd_alive(pidfd.get()));
  }

  // Not a socket: nothing is known.
  const PeerCredentials none = peer_credentials(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(none.pid || none.uid);
}

TEST(PeerCredentials, ExitedPeerIsDetectedByPidfdOrStartTime) {
  // A child connects to our listening socket and exits before we look at it.
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "peer_test_" + std::to_string(::getpid());
  // The first byte of sun_path stays zero from the initialisation above, which marks the name as
  // abstract: no file is created, and none has to be removed. The pid keeps parallel runs apart.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract namespace
  // Counts the zero byte and the name but not the rest of sun_path. In an abstract address every
  // byte within the length is part of the name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  // Keeps the child alive: after connecting it blocks in read() until the test writes a byte.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  // The child leaves through _exit, so the test framework's exit handlers and buffered output are
  // not run a second time.
  if (child == 0) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(1);
    char go = 0;
    if (::read(ready[0], &go, 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  const PeerCredentials cred = peer_credentials(accepted.get());
  ASSERT_EQ(cred.pid, child);
  UniqueFd pidfd = peer_pidfd(accepted.get());
  const auto started = process_start_time(child);
  ASSERT_TRUE(started);
  // The start time has to be the same on each reading, or it could not serve to recognise the
  // process.
  EXPECT_EQ(process_start_time(child), started);
  if (pidfd) {
    EXPECT_TRUE(pidfd_alive(pidfd.get()));
  }

  // Lets the child go. The wait that follows also reaps it; an unreaped child would still have its
  // /proc entry, and the start time could still be read.
  ASSERT_EQ(::write(ready[1], "x", 1), 1);
  ::waitpid(child, nullptr, 0);
  if (pidfd) {
    EXPECT_FALSE(pidfd_alive(pidfd.get()));
  }
  EXPECT_FALSE(process_start_time(child));
  ASSERT_FALSE(process_executable(child));
  EXPECT_EQ(process_executable(child).error().message,
            "Failed to query peer process path from pid " + std::to_string(child));
  ::close(ready[0]);
  ::close(ready[1]);
}

// Field 22 of /proc/PID/stat, read here on its own: the fields after the name in parentheses.
std::optional<std::uint64_t> stat_field_22(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name may itself contain spaces and parentheses, so splitting starts after the last closing
  // one.
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
  if (fields.size() < 20) return std::nullopt;
  // The first word after the name is field 3, so field 22 is at index 19, and at least 20 words
  // are needed.
  return std::stoull(fields[22 - 3]);
}

// Time since boot in clock ticks, the unit of field 22. Multiplying before dividing keeps the part
// of a second: at 100 Hz, 5 s and 250'000'000 ns give 500 + 25 = 525.
std::uint64_t ticks_since_boot() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(ts.tv_sec) * hz + static_cast<std::uint64_t>(ts.tv_nsec) * hz / 1'000'000'000u;
}

TEST(ProcessStartTime, IsField22AndTellsApartProcessesStartedATickApart) {
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  // Forks a child that waits until the pipe is closed. It closes its own copy of the write end
  // first, as otherwise its read would never see the end of the pipe.
  const auto child = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(hold[1]);
      char c;
      if (::read(hold[0], &c, 1) < 0) ::_exit(1);
      ::_exit(0);
    }
    return pid;
  };
  const pid_t first = child();
  ASSERT_GT(first, 0);
  const auto first_start = process_start_time(first);
  ASSERT_TRUE(first_start);
  // The second starts two clock ticks later at least (10 ms each at the usual 100 Hz).
  while (ticks_since_boot() <= *first_start + 1) ::usleep(1000);
  // If the first child started at tick 1000, the loop above ends at tick 1002 at the earliest, so
  // the two start times must differ.
  const pid_t second = child();
  ASSERT_GT(second, 0);
  const auto second_start = process_start_time(second);
  EXPECT_EQ(first_start, stat_field_22(first));
  EXPECT_EQ(second_start, stat_field_22(second));
  ASSERT_TRUE(second_start);
  EXPECT_GT(*second_start, *first_start);
  ::close(hold[1]);
  ::close(hold[0]);
  ::waitpid(first, nullptr, 0);
  ::waitpid(second, nullptr, 0);
}

TEST(PathOwner, FollowsLinksAndIsAbsentForMissingFiles) {
  // The pid in the name keeps runs at the same time from sharing the directory.
  const auto dir = std::filesystem::temp_directory_path() / ("peer_owner_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  std::filesystem::create_symlink(dir / "file", dir / "link");
  EXPECT_EQ(path_owner((dir / "link").string()), ::geteuid());
  EXPECT_FALSE(path_owner((dir / "missing").string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace libvexaloom::platform
