#pragma once
// Peer authentication of the protected IPC channels: who may talk to "_service" and "_uinput_*".
// Module libvexaloom::ipc::ipc_auth (its log target).
#include "platform/peer.hpp"
#include "qor_common/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace libvexaloom::ipc {

/// "_service" exactly, and every postfix whose first 8 bytes are "_uinput_".
bool is_protected_postfix(std::string_view postfix);

/// Who is at the other end of a connected local socket, read once when the connection is made
/// and carried by it.
struct PeerIdentity {
  std::optional<pid_t> pid;  // from the peer credentials; only greater than 0
  std::optional<uid_t> uid;  // the peer's effective uid when it connected
  /// Why `executable` is empty: `none` once it was read.
  enum class Unknown : std::uint8_t {
    none,
    not_read,    // only the credentials were asked for
    no_pid,      // the credentials named no process
    unreadable,  // the facts about the process could not be had (`error`, `resource_error`)
    changed,     // the pid named another process by the time the executable was read
    path,        // the executable path could not be had (`path_error`)
  };
  Unknown unknown = Unknown::not_read;
  /// The canonical path of the peer's executable, read while the pid was known to name the peer.
  std::string executable;
  /// The peer's start time in clock ticks since boot, where no process descriptor pinned it.
  std::optional<std::uint64_t> start_time;
  int error = 0;                // unreadable: the errno
  bool resource_error = false;  // unreadable: for a lack of resources, not for anything the peer did
  qor_common::Error path_error;
};

/// What is read about the peer when a connection is made.
enum class PeerFacts : std::uint8_t {
  credentials,  // pid and uid
  identity,     // and the executable
};

/// The peer's identity from a connected socket: its credentials and, for PeerFacts::identity, its
/// executable. The pid names the peer only while it lives: a process descriptor taken from the
/// socket pins the peer; without one, the start time read before and after the executable shows
/// a reuse in between. (A peer that execs a trusted binary after connecting passes; pid-based
/// checks on Linux cannot tell that apart.)
PeerIdentity read_peer_identity(int socket_fd, PeerFacts facts);

namespace ipc_auth {

inline constexpr std::string_view kLogTarget = "libvexaloom::ipc::ipc_auth";

/// The canonical path of a process's executable, or the reason it cannot be had.
qor_common::Result<std::string> peer_executable_path(pid_t pid);

/// True when the two paths are equal component by component, or both can be read (following
/// links) and are the same file (device and inode).
bool same_path(const std::string& a, const std::string& b);

/// Decides whether the peer of a socket just accepted on a protected postfix may be served, from
/// its identity read at accept (PeerFacts::identity); logs the rejection (uid rejections throttled
/// process-wide to one line per 5 s). `console_path` names the file whose owner is the console
/// user ("/dev/console" in production).
bool authenticate_peer(const PeerIdentity& peer, std::string_view postfix, const std::string& console_path);
/// The same for a socket whose identity is read here.
bool authenticate_peer(int socket_fd, std::string_view postfix, const std::string& console_path);

namespace testing {
/// What the peer check reads about the peer's process: the system's answers unless replaced (tests
/// force the start-time check of kernels without SO_PEERPIDFD, and act between its two reads).
struct PeerProbes {
  platform::UniqueFd (*pidfd)(int socket_fd, int* error) = platform::peer_pidfd;
  std::optional<std::uint64_t> (*start_time)(pid_t pid, int* error) = platform::process_start_time;
};
/// Replaces the probes (a default-made PeerProbes restores the system's).
void set_peer_probes(PeerProbes probes);
}  // namespace testing

}  // namespace ipc_auth
}  // namespace libvexaloom::ipc
