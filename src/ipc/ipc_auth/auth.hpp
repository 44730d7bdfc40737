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

/// The peer's effective uid from the peer credentials of a connected socket; absent when they
/// cannot be read.
std::optional<uid_t> peer_uid(int socket_fd);

namespace ipc_auth {

inline constexpr std::string_view kLogTarget = "libvexaloom::ipc::ipc_auth";

/// The canonical path of a process's executable, or the reason it cannot be had.
qor_common::Result<std::string> peer_executable_path(pid_t pid);

/// True when the two paths are equal component by component, or both can be read (following
/// links) and are the same file (device and inode).
bool same_path(const std::string& a, const std::string& b);

/// Decides whether the peer of a socket just accepted on a protected postfix may be served; logs
/// the rejection (uid rejections throttled process-wide to one line per 5 s). Reads everything it
/// needs from the socket and the system before any frame is read. `console_path` names the file
/// whose owner is the console user ("/dev/console" in production).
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
