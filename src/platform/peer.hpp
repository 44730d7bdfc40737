#pragma once
// Facts about the process at the other end of a local socket, and about processes by id, as the
// system reports them (on Linux: SO_PEERCRED, SO_PEERPIDFD, /proc). Module libvexaloom::platform.
#include "qor_common/fs.hpp"
#include "qor_common/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace libvexaloom::platform {

using qor_common::fs::UniqueFd;

/// What the peer credentials of a connected Unix-domain socket tell. A value is absent when the
/// system could not give it; a pid counts only when it is greater than 0.
struct PeerCredentials {
  std::optional<pid_t> pid;
  std::optional<uid_t> uid;  // the peer's effective uid when it connected
};

/// The peer credentials of a connected Unix-domain socket.
PeerCredentials peer_credentials(int socket_fd);

/// A process descriptor of the peer, pinned at connect time, when the kernel offers one
/// (SO_PEERPIDFD); an empty value otherwise, with the reason in `error` when given (ENOPROTOOPT
/// where the kernel has none).
UniqueFd peer_pidfd(int socket_fd, int* error = nullptr);

/// True while the process a pidfd refers to is alive; once it has exited its pid may be reused.
bool pidfd_alive(int pidfd);

/// The raw executable path of a process (at most 4096 bytes, invalid UTF-8 replaced), not made
/// canonical. Error "Failed to query peer process path from pid " + pid.
qor_common::Result<std::string> process_executable(pid_t pid);

/// The start time of a process in clock ticks since boot; absent when it cannot be read, with the
/// reason in `error` when given (ENOENT: no such process). Two equal values for one pid mean one
/// process (the pid was not reused in between).
std::optional<std::uint64_t> process_start_time(pid_t pid, int* error = nullptr);
/// The start time (field 22) of a line of /proc/PID/stat; absent when the line has none.
std::optional<std::uint64_t> stat_start_time(std::string_view line);

/// True for the errors that tell of a lack of resources (descriptors, memory) in this process or
/// the system, not of anything about the process asked for.
bool is_resource_error(int e);

/// The short name the system shows for a process; absent when there is no such process.
std::optional<std::string> process_name(pid_t pid);

/// The path of the running executable as the system reports it (not canonical).
qor_common::Result<std::string> current_executable();

/// The owner uid of a file, following links (for "/dev/console": the console user); absent when
/// its status cannot be read.
std::optional<uid_t> path_owner(const std::string& path);

}  // namespace libvexaloom::platform
