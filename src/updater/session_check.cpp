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
#include "qor_common/config/config.hpp"

namespace libvexaloom::updater {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Whether the peer, its identity read at connect, is the installed application running as `uid`.
bool peer_is_session_process(const ipc::PeerIdentity& peer, uid_t uid, const platform::Layout& layout) {
  if (!peer.pid || !peer.uid || *peer.uid != uid || peer.unknown != ipc::PeerIdentity::Unknown::none) return false;
  const std::string app = qor_common::config::app_name();
  std::error_code ec;
  const fs::path expected = fs::canonical(layout.installed_app(app) / "Contents" / "MacOS" / app, ec);
  if (ec) return false;
  return ipc::ipc_auth::same_path(peer.executable, expected.string());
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
  auto connecting = ipc::connect_socket_with_timeout(path, kUserConnectMs, ipc::PeerFacts::identity);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return conn.error();
  if (!peer_is_session_process(conn->peer(), uid, layout)) {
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
    const ipc::wire::Data question{ipc::wire::data::HasNoActiveConns{}};
    auto sending = conn->send(question);
    auto sent = co_await std::move(sending);
    if (!sent) co_return false;
    auto receiving = conn->next_timeout(kUserAnswerMs);
    auto answer = co_await std::move(receiving);
    if (!answer || !*answer) co_return false;
    const auto* reply = std::get_if<ipc::wire::data::HasNoActiveConns>(&**answer);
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
