#pragma once
// The socket directory of an IPC channel, made safe before the server binds: created or repaired
// through a no-follow descriptor, stale entries removed, a live server detected, the pid file
// written. Module libvexaloom::ipc::ipc_fs (its log target).
#include "platform/layout.hpp"
#include "qor_common/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <string>
#include <string_view>

namespace libvexaloom::ipc {

/// The listening socket of a server (non-blocking, close-on-exec). Dropping it closes it; the
/// socket file and the pid file stay behind for the next start to clean up.
using Incoming = boost::asio::local::stream_protocol::acceptor;

/// The layout whose "/tmp" and "/dev/console" the IPC service uses: the system's, unless one was
/// injected before starting anything.
platform::Layout layout();
/// The injection point of that layout (a real seam: tests and the test-only executables root it in
/// a temporary directory).
void set_layout(platform::Layout layout);

/// Socket path of a channel for the effective user: the configuration's socket path with its
/// "/tmp" taken from the system layout (so tests can root it in a temporary directory).
std::string socket_path(std::string_view postfix);

/// The path of the file whose owner is the console user ("/dev/console"), from the system layout.
std::string console_path();

namespace ipc_fs {

inline constexpr std::string_view kLogTarget = "libvexaloom::ipc::ipc_fs";

/// Runs the start-up steps of a channel's server and returns its listening socket, registered
/// with the calling executor's loop, or the error that makes the start fail.
boost::asio::awaitable<qor_common::Result<Incoming>> new_listener(std::string postfix);

/// True when a server answers on the channel ("_service": only a SyncConfig reply with its
/// configuration counts; other channels: a successful connect). Never fails.
boost::asio::awaitable<bool> probe_existing_server(std::string postfix);

/// Removes one entry of an open directory without following links (an empty directory is
/// removed too, a non-empty one is an error); success when there is no such entry.
qor_common::Status remove_stale_parent_entry(int dir_fd, const std::string& dir, const std::string& name);

}  // namespace ipc_fs
}  // namespace libvexaloom::ipc
