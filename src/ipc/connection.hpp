#pragma once
// One local IPC stream: a Unix-domain stream socket carrying one length-prefixed frame per `Data`
// message, the JSON text of that message as its body. The same type serves the server (accepted
// sockets) and the clients. Module libvexaloom::ipc.
#include "ipc/ipc_auth/auth.hpp"
#include "ipc/wire/data.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace libvexaloom::ipc {

/// The result of one receive: a message; no message (`std::nullopt`: a frame whose body is not
/// UTF-8 JSON of one `Data` value, consumed, the connection stays usable); or an error ("reset by
/// the peer" once the peer has closed).
using Received = qor_common::Result<std::optional<wire::Data>>;

class Connection {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  /// Wraps a connected socket (non-blocking, close-on-exec) with empty 8192-byte buffers; `peer`
  /// is what was read about the other end when the connection was made.
  explicit Connection(Socket socket, PeerIdentity peer = {});
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  /// Writes the message as one frame and returns once all of it is handed to the socket. What the
  /// socket takes at once is written without suspending; only the rest waits.
  boost::asio::awaitable<qor_common::Status> send(const wire::Data& data);
  /// Writes the message text that is the concatenation of `parts` as one frame, like `send`: for a
  /// message whose text is kept in pieces where they are held. Each part is copied once, into the
  /// frame, when the send starts (it is awaited), before anything waits; so the parts need to stay
  /// as they are only until then.
  boost::asio::awaitable<qor_common::Status> send_parts(std::span<const std::string_view> parts);
  /// Waits for the next frame without a time-out.
  boost::asio::awaitable<Received> next();
  /// `next` raced against a timer of `ms` milliseconds; on time-out the bytes read so far stay
  /// buffered, so a later receive continues the same frame.
  boost::asio::awaitable<Received> next_timeout(std::uint64_t ms);

  /// The identity of the other end, read when the connection was made.
  const PeerIdentity& peer() const;
  /// The socket descriptor.
  int native_handle();
  Socket& socket();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

/// The error text of a receive that gave up waiting.
inline constexpr std::string_view kTimeoutText = "timed out";

/// Connects to the socket file at `path`; the whole connect must finish within `ms` milliseconds.
/// Then reads `facts` about the server.
boost::asio::awaitable<qor_common::Result<Connection>> connect_socket_with_timeout(
    std::string path, std::uint64_t ms, PeerFacts facts = PeerFacts::credentials);

/// Connects to the channel `postfix` of the effective user.
boost::asio::awaitable<qor_common::Result<Connection>> connect(std::uint64_t ms, std::string postfix);

/// Proxy settings and "allow-websocket" from the user's main channel when it answers (and the
/// answer comes from our own uid or root), from the local configuration otherwise. Never fails.
boost::asio::awaitable<std::pair<std::optional<qor_common::config::Socks5Server>, std::string>> get_socks_ws_async();

/// The option map from the user's main channel when it answers (as above), local otherwise.
boost::asio::awaitable<qor_common::config::OptionMap> get_options_async();

}  // namespace libvexaloom::ipc
