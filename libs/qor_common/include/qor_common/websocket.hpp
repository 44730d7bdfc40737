#pragma once
// WebSocket stream: the same sequence of frame bodies as a FramedStream, each body one binary
// WebSocket message (no length header), sealed with the session keys once they are installed.
// Module qor_common::websocket.
//
// Connecting runs the TLS fallback chain for "wss://" URLs and remembers in the TLS-type cache
// what worked; "ws://" URLs make one attempt without TLS. Connections always go directly to the
// server, never through the configured proxy.
//
// A WebSocketStream belongs to one task at a time and is used from the executor it was connected
// on. Messages are read by a background read-ahead, so a receive that gives up (next_timeout, or
// a next run under with_timeout) loses nothing: the message is handed out by the next receive.
// Dropping the stream closes the connection and wipes its keys.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor_common/result.hpp"
#include "qor_common/tcp/secure_channel.hpp"

namespace qor_common::websocket {

using tcp::Bytes;
using tcp::SessionKeys;

inline constexpr std::string_view kLogTarget = "qor_common::websocket";
inline constexpr std::string_view kTextAfterEncryption = "WebSocket text frame received after encryption was enabled";

class WebSocketStream {
 public:
  /// A receive: a frame body, none at the end of the stream, or an error.
  using Item = Result<std::optional<Bytes>>;

  WebSocketStream(WebSocketStream&&) noexcept;
  WebSocketStream& operator=(WebSocketStream&&) noexcept;
  ~WebSocketStream();

  /// Opens a "ws://" or "wss://" URL; each attempt of the TLS fallback chain is bounded by
  /// timeout_ms, and an attempt that times out ends the connect ("deadline has elapsed"). Other
  /// failures: "WebSocket connection failed (<e>). The server may not support WebSocket." when the
  /// server answered the upgrade with a 3xx status, else "WebSocket error: <e>". local is not used
  /// (the socket is bound by the system). The send timeout becomes timeout_ms.
  static boost::asio::awaitable<Result<WebSocketStream>> connect(std::string url,
                                                                 std::optional<boost::asio::ip::tcp::endpoint> local,
                                                                 std::uint64_t timeout_ms);

  /// Seals body when keys are installed (empty bodies too), then sends it as one binary message.
  boost::asio::awaitable<Status> send(Bytes body);
  /// Sends body unchanged as one binary message, within the send timeout (0: unbounded). A send
  /// that times out closes the connection (a half-written message cannot be taken back).
  boost::asio::awaitable<Status> send_raw(std::shared_ptr<const Bytes> body);
  /// The next message: binary messages opened when keys are installed ("decryption error" drops
  /// that message only); text messages as their bytes, refused once keys are installed. A close or
  /// a closed connection gives the end; another error is reported once ("WebSocket protocol error:
  /// ...") and then the end. Safe to cancel: nothing is lost.
  boost::asio::awaitable<Item> next();
  /// As next, but the end of the stream when nothing arrived within timeout_ms.
  boost::asio::awaitable<Item> next_timeout(std::uint64_t timeout_ms);

  /// Installs the session keys; keys installed earlier are wiped.
  void set_keys(SessionKeys keys) { keys_ = std::move(keys); }
  bool has_keys() const { return keys_.has_value(); }
  const SessionKeys* keys() const { return keys_ ? &*keys_ : nullptr; }

  /// The remote end of the TCP connection, read right after the upgrade.
  const boost::asio::ip::tcp::endpoint& peer_addr() const { return peer_; }
  std::uint64_t send_timeout() const { return send_timeout_ms_; }
  boost::asio::any_io_executor get_executor() const;
  /// Closes the connection now (also done on drop).
  void close();

  struct Shared;  // connection state shared with the background read

 private:
  WebSocketStream(std::shared_ptr<Shared> shared, boost::asio::ip::tcp::endpoint peer, std::uint64_t send_timeout_ms);
  boost::asio::awaitable<Item> receive(std::optional<std::uint64_t> timeout_ms);

  std::shared_ptr<Shared> shared_;
  boost::asio::ip::tcp::endpoint peer_;
  std::optional<SessionKeys> keys_;
  std::uint64_t send_timeout_ms_ = 0;
};

}  // namespace qor_common::websocket
