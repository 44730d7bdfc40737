#pragma once
// The session check of the updater: asks the session process of every user with a graphical
// login whether it has an active remote session, over that user's main IPC channel. Every doubt
// (unreachable, a peer that is not the installed application running as that user, no answer in
// time, any answer but "no active connections") counts as busy. Module libvexaloom::updater.
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <vector>

#include "ipc/connection.hpp"
#include "platform/layout.hpp"
#include "qor_common/result.hpp"

namespace libvexaloom::updater {

/// Where the check looks: the layout roots the users' sockets ("/tmp") and the installed
/// application ("/Applications"); the uid list comes from macos::gui_session_uids.
struct SessionCheckEnv {
  const platform::Layout* layout = &platform::system_layout();
  std::function<std::vector<uid_t>()> gui_session_uids;  // empty: macos::gui_session_uids()
};

/// Time limits per user: for the connection, and for the answer.
inline constexpr std::uint64_t kUserConnectMs = 1000;
inline constexpr std::uint64_t kUserAnswerMs = 1000;

/// Connects to the main channel of `uid` ("/tmp/<APP_NAME>-<uid>/ipc") and accepts the peer only
/// when it runs as `uid` and from the installed application's executable. The connect's own
/// error, or "Rejected user IPC peer for uid " + uid.
boost::asio::awaitable<qor_common::Result<ipc::Connection>> connect_user_ipc(uid_t uid, SessionCheckEnv env);

/// True when every graphical user's session process answers that it has no active connection;
/// the first busy user ends the check.
boost::asio::awaitable<bool> no_active_session(SessionCheckEnv env);

/// The same on an event loop of its own, on the calling thread.
bool no_active_session_blocking(const SessionCheckEnv& env);
/// The same for the real system.
bool no_active_session_blocking();

}  // namespace libvexaloom::updater
