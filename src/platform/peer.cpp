#include "platform/peer.hpp"

#include "qor_common/utf8.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5 and later; older kernels answer ENOPROTOOPT
#endif

namespace libvexaloom::platform {

namespace {

// Bytes as text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(const char* p, std::size_t n) {
  const std::string_view bytes(p, n);
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    if (const std::size_t len = qor_common::utf8::sequence_length(bytes, i); len != 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

PeerCredentials peer_credentials(int socket_fd) {
  PeerCredentials out;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return out;
  if (cred.pid > 0) out.pid = cred.pid;
  out.uid = cred.uid;
  return out;
}

UniqueFd peer_pidfd(int socket_fd, int* error) {
  int fd = -1;
  socklen_t len = sizeof fd;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &fd, &len) != 0 || len != sizeof fd || fd < 0) {
    if (error) *error = errno;
    return UniqueFd();
  }
  UniqueFd owned(fd);
  // The kernel hands pidfds out close-on-exec; make sure of it anyway.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return owned;
}

bool pidfd_alive(int pidfd) {
#ifdef SYS_pidfd_send_signal
  // EPERM still means the process exists (we may not signal it, but it has not exited).
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
#else
  (void)pidfd;
  return false;
#endif
}

qor_common::Result<std::string> process_executable(pid_t pid) {
  char buf[4096];
  const auto link = fmt::format("/proc/{}/exe", pid);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 1) return qor_common::fail(fmt::format("Failed to query peer process path from pid {}", pid));
  return {boost::system::in_place_value, lossy_utf8(buf, static_cast<std::size_t>(n))};
}

std::optional<std::uint64_t> process_start_time(pid_t pid, int* error) {
  const auto failed = [error](int e) -> std::optional<std::uint64_t> {
    if (error) *error = e;
    return std::nullopt;
  };
  // Read with the descriptor itself, so the reason of a failure (no such process, or no descriptor
  // left) is known.
  UniqueFd fd(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failed(errno);
  std::string line;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  const auto start = stat_start_time(line);
  if (!start) return failed(EINVAL);
  return start;
}

std::optional<std::uint64_t> stat_start_time(std::string_view line) {
  // The name in field 2 is in parentheses and may hold blanks or ')'; fields count from the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream rest{std::string(line.substr(close + 1))};
  std::string field;
  // Field 3 (state) is the first after ')'; the start time is field 22.
  for (int i = 3; i < 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  std::uint64_t start = 0;
  if (!(rest >> start)) return std::nullopt;
  return start;
}

bool is_resource_error(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS; }

std::optional<std::string> process_name(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  return name;
}

qor_common::Result<std::string> current_executable() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return qor_common::fail(qor_common::fs::errno_text(errno));
  return {boost::system::in_place_value, lossy_utf8(buf, static_cast<std::size_t>(n))};
}

std::optional<uid_t> path_owner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace libvexaloom::platform
