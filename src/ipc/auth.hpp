#pragma once
// Peer authentication of the protected IPC channels: who may talk to "_service" and "_uinput_*".
// Module libvexaloom::ipc::ipc_auth (its log target).
#include "qor_common/result.hpp"

#include <sys/types.h>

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

}  // namespace ipc_auth
}  // namespace libvexaloom::ipc
