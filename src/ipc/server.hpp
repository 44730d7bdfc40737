#pragma once
// The server of one IPC channel: the hardened listener, peer authentication on the protected
// channels, one task per connection on the calling event loop, and the "_service" gate that lets
// only SyncConfig through. Module libvexaloom::ipc.
#include "ipc/connection.hpp"
#include "ipc/wire/data.hpp"
#include "qor_common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace libvexaloom::ipc {

/// What a handled message leaves for its connection: read the next frame, or end the connection,
/// which is logged as the failure of the connection's task for `reason`.
class Verdict {
 public:
  /// Keeps the connection.
  Verdict() = default;
  static Verdict keep() { return Verdict(); }
  static Verdict close(std::string reason) {
    Verdict v;
    v.reason_ = std::move(reason);
    return v;
  }
  bool closes() const { return reason_.has_value(); }
  /// The reason of a close ("" when kept).
  const std::string& reason() const { return reason_ ? *reason_ : empty(); }

 private:
  static const std::string& empty() {
    static const std::string* e = new std::string();
    return *e;
  }
  // Empty while kept: a kept verdict moves without touching a string.
  std::optional<std::string> reason_;
};

/// Serves one message that came on `conn`: the request handler in the service, a stand-in in
/// tests. It may write at most one reply on `conn` and must neither read from it nor close it; the
/// connection's next frame is read only once the returned task has finished, and only when it
/// says to keep the connection.
using Handler = std::function<boost::asio::awaitable<Verdict>(wire::Data message, Connection& conn)>;

/// Runs the server of the channel `postfix` on the calling executor: returns only with the error
/// that kept it from listening; once listening it accepts for ever.
boost::asio::awaitable<qor_common::Status> start(std::string postfix, Handler handler);

/// The loop of one accepted connection: reads a message, awaits `handler`, reads the next; ends
/// when the connection ends or the handler closes it (on "_service" also on an undecodable frame or
/// any message other than SyncConfig).
boost::asio::awaitable<void> handle_connection(Connection conn, std::string postfix, Handler handler);

/// Builds a single-threaded event loop on the calling thread and runs `start` on it until that
/// returns; returns the server's error.
qor_common::Status start_on_current_thread(std::string postfix, Handler handler);

}  // namespace libvexaloom::ipc
