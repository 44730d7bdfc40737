#include "updater/session_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "ipc/ipc_auth/auth.hpp"
#include "platform/macos/macos.hpp"
#include "platform/peer.hpp"
#include "qor_common/config/config.hpp"

namespace libvexaloom::updater {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Whether the peer of a connected socket is the installed application running as `uid`. The
// pid names the peer only while it lives: a pidfd pins the process itself; without one, the start
// time read before and after the executable shows a reuse in between. (A peer that execs the
// application after connecting passes; pid-based checks on Linux cannot tell that apart.)
bool peer_is_session_process(int fd, uid_t uid, const platform::Layout& layout) {
  const platform::PeerCredentials cred = platform::peer_credentials(fd);
  if (!cred.pid || *cred.pid <= 0 || !cred.uid || *cred.uid != uid) return false;
  const platform::UniqueFd pidfd = platform::peer_pidfd(fd);
  const auto started = pidfd ? std::nullopt : platform::process_start_time(*cred.pid);
  if (!pidfd && !started) return false;
  auto peer_exe = ipc::ipc_auth::peer_executable_path(*cred.pid);
  if (!peer_exe) return false;
  if (pidfd ? !platform::pidfd_alive(pidfd.get()) : platform::process_start_time(*cred.pid) != started) return false;

  const std::string app = qor_common::config::app_name();
  std::error_code ec;
  const fs::path expected = fs::canonical(layout.applications() / (app + ".app") / "Contents" / "MacOS" / app, ec);
  if (ec) return false;
  return ipc::ipc_auth::same_path(*peer_exe, expected.string());
}

boost::asio::awaitable<void> store_check(SessionCheckEnv env, std::optional<bool>* out) {
  auto check = no_active_session(std::move(env));
  *out = co_await std::move(check);
}

}  // namespace

asio::awaitable<qor_common::Result<ipc::Connection>> connect_user_ipc(uid_t uid, SessionCheckEnv env) {
  const platform::Layout& layout = env.layout ? *env.layout : platform::system_layout();
  const std::string path =
      (layout.path(qor_common::config::Config::ipc_dir(static_cast<std::uint32_t>(uid), "")) / "ipc").string();
  auto connecting = ipc::connect_socket_with_timeout(path, kUserConnectMs);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return conn.error();
  if (!peer_is_session_process(conn->native_handle(), uid, layout)) {
    co_return qor_common::fail("Rejected user IPC peer for uid " + std::to_string(uid));
  }
  co_return std::move(*conn);
}

asio::awaitable<bool> no_active_session(SessionCheckEnv env) {
  const std::vector<uid_t> uids = env.gui_session_uids ? env.gui_session_uids() : platform::macos::gui_session_uids();
  for (const uid_t uid : uids) {
    auto connecting = connect_user_ipc(uid, env);
    auto conn = co_await std::move(connecting);
    if (!conn) co_return false;
    const ipc::Data question{ipc::data::HasNoActiveConns{}};
    auto sending = conn->send(question);
    auto sent = co_await std::move(sending);
    if (!sent) co_return false;
    auto receiving = conn->next_timeout(kUserAnswerMs);
    auto answer = co_await std::move(receiving);
    if (!answer || !*answer) co_return false;
    const auto* reply = std::get_if<ipc::data::HasNoActiveConns>(&**answer);
    if (!reply || reply->value != std::optional<bool>(true)) co_return false;
  }
  co_return true;
}

bool no_active_session_blocking(const SessionCheckEnv& env) {
  try {
    asio::io_context io(1);
    std::optional<bool> result;
    asio::co_spawn(io, store_check(env, &result), asio::detached);
    io.run();
    return result.value_or(false);
  } catch (const std::exception&) {
    return false;
  }
}

bool no_active_session_blocking() { return no_active_session_blocking(SessionCheckEnv{}); }

}  // namespace libvexaloom::updater
