/*
 * Runs the server side of one channel: it listens, accepts, checks peers on protected channels and
 * gives each connection its own coroutine. `start` loops over `accept_one` and spawns
 * `handle_connection`, which reads a message, awaits the handler and reads on until the connection
 * ends or a verdict closes it. Errors of a single accept or connection are logged and do not stop
 * the accept loop. `start_on_current_thread` wraps all this in a loop of its own for callers
 * without one.
 */
#include "ipc/server.hpp"

#include "ipc/ipc_auth/auth.hpp"
#include "ipc/ipc_fs/socket_dir.hpp"
#include "qor_common/fs.hpp"
#include "qor_common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>

namespace libvexaloom::ipc {
namespace {

constexpr std::string_view kTarget = "libvexaloom::ipc";

namespace asio = boost::asio;
using asio::use_awaitable;

// Gives log text: uid 1000 becomes "Some(1000)", an absent one "None".
std::string optional_uid(const std::optional<uid_t>& uid) {
  return uid ? fmt::format("Some({})", *uid) : std::string("None");
}

// Waits for the listening socket to be readable and takes one connection, close-on-exec and
// non-blocking from the start. Empty while the wait found nothing to take.
asio::awaitable<qor_common::Result<std::optional<Connection>>> accept_one(Incoming& incoming, PeerFacts facts) {
  // as_tuple hands the error back as a value instead of throwing, so a failed wait becomes an
  // ordinary failed Result.
  auto [ec] = co_await incoming.async_wait(asio::socket_base::wait_read, asio::as_tuple(use_awaitable));
  if (ec) co_return qor_common::fail(fmt::format("errno {} ({}): {}", ec.value(), ec.category().name(), ec.message()));
  qor_common::fs::UniqueFd fd(::accept4(incoming.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd) {
    const int e = errno;
    // Nothing was pending, a signal cut in or the client had already gone: the listener itself is
    // fine, so `start` waits again at once, without its error pause.
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) co_return std::optional<Connection>();
    co_return qor_common::fail(qor_common::fs::errno_detail(e));
  }
  Connection::Socket socket(incoming.get_executor());
  boost::system::error_code aec;
  // Until assign succeeds the descriptor belongs to `fd`; releasing it earlier would leak it on
  // the error return, and not releasing it afterwards would leave two owners.
  socket.assign(asio::local::stream_protocol(), fd.get(), aec);
  if (aec) co_return qor_common::fail(aec.message());
  const int owned = fd.release();  // the socket owns it now
  PeerIdentity peer = read_peer_identity(owned, facts);
  co_return std::optional<Connection>(Connection(std::move(socket), std::move(peer)));
}

}  // namespace

asio::awaitable<void> handle_connection(Connection conn, std::string postfix, Handler handler) {
  const bool service = postfix == "_service";
  for (;;) {
    Received got = co_await conn.next();
    if (!got) {
      QLOG_TRACE(kTarget, "ipc '{}' connection closed: {}", postfix, got.error().message);
      co_return;
    }
    // An error in `got` ended the loop above; an empty value only means this frame gave no
    // message, so other channels skip it and read on.
    if (!*got) {
      if (service) co_return;
      continue;
    }
    wire::Data message = std::move(**got);
    if (service && !std::holds_alternative<wire::data::SyncConfig>(message)) {
      QLOG_WARN(kTarget,
                "Rejected non-sync data on protected _service IPC channel: postfix={}, data_kind=Discriminant({}), "
                "peer_uid={}",
                postfix, message.index(), optional_uid(conn.peer().uid));
      co_return;
    }
    // `conn` lives in this coroutine's frame, so the handler's reference holds while its task is
    // awaited and must not be kept beyond that.
    auto handled = handler(std::move(message), conn);
    const Verdict verdict = co_await std::move(handled);
    if (verdict.closes()) {
      QLOG_ERROR(kTarget, "ipc '{}' connection task failed: {}", postfix, verdict.reason());
      co_return;
    }
  }
}

asio::awaitable<qor_common::Status> start(std::string postfix, Handler handler) {
  auto starting = ipc_fs::new_listener(postfix);
  auto listener = co_await std::move(starting);
  if (!listener) co_return listener.error();
  Incoming incoming = std::move(*listener);
  const bool is_protected = is_protected_postfix(postfix);
  const std::string console = console_path();
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await accept_one(incoming, is_protected ? PeerFacts::identity : PeerFacts::credentials);
    if (!accepted) {
      QLOG_ERROR(kTarget, "Couldn't get client: {}", accepted.error().message);
      // Out of descriptors and the like stay so for a while: pause instead of spinning on them.
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_awaitable);
      continue;
    }
    if (!*accepted) continue;
    Connection conn = std::move(**accepted);
    // Everything about the peer was read at accept, before any of its frames.
    if (is_protected && !ipc_auth::authenticate_peer(conn.peer(), postfix, console)) continue;
    // The coroutine takes its own copies of `postfix` and `handler`, so it does not depend on this
    // loop's variables. An exception that escapes it arrives in the completion handler and is
    // logged there, ending that one connection.
    asio::co_spawn(executor, handle_connection(std::move(conn), postfix, handler), [postfix](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        QLOG_ERROR(kTarget, "ipc '{}' connection task failed: {}", postfix, ex.what());
      } catch (...) {
        QLOG_ERROR(kTarget, "ipc '{}' connection task failed", postfix);
      }
    });
  }
}

qor_common::Status start_on_current_thread(std::string postfix, Handler handler) {
  asio::io_context loop(1);
  // Stays in place only if the loop ends before the completion handler below has run.
  qor_common::Status result = qor_common::fail("ipc server ended without a result");
  asio::co_spawn(loop, start(std::move(postfix), std::move(handler)),
                 [&result, &loop](std::exception_ptr e, qor_common::Status r) {
                   if (e) {
                     result = qor_common::fail("ipc server failed");
                   } else {
                     result = std::move(r);
                   }
                   // Connection tasks may still be pending, and without the stop `run` would wait
                   // for them before the result could be returned.
                   loop.stop();
                 });
  loop.run();
  return result;
}

}  // namespace libvexaloom::ipc
