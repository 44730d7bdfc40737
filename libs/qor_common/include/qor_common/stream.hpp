#pragma once
// Transport-independent stream to a rendezvous server: a framed TCP stream, a WebSocket stream or
// a WebRTC data channel. Sends one RendezvousMessage, receives the next frame body, and installs
// the session keys agreed by the secure handshake. Module qor_common::stream.
//
// A Stream belongs to one task at a time; sends and receives never overlap. Dropping it closes the
// connection and wipes its keys.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qor_common/rendezvous.hpp"
#include "qor_common/result.hpp"
#include "qor_common/tcp/secure_channel.hpp"
#include "qor_common/tcp/framed_stream.hpp"
#include "qor_common/webrtc/stream.hpp"
#include "qor_common/websocket.hpp"

namespace qor_common::stream {

using tcp::Bytes;

using webrtc::kWebRtcUnavailable;
inline constexpr std::string_view kVersion1OnWebRtc = "key exchange version 1 does not apply to WebRTC";

/// The WebRTC data-channel stream (qor_common::webrtc). Without a registered stack, connecting
/// fails with kWebRtcUnavailable, and so do the sends and receives of a record without a session.
using WebRtcStream = webrtc::WebRtcStream;

class Stream {
 public:
  /// A receive: a frame body, none at the end of the stream, or an error.
  using Item = Result<std::optional<Bytes>>;
  using Variant = std::variant<tcp::FramedStream, websocket::WebSocketStream, WebRtcStream>;

  explicit Stream(tcp::FramedStream s) : v_(std::move(s)) {}
  explicit Stream(websocket::WebSocketStream s) : v_(std::move(s)) {}
  explicit Stream(WebRtcStream s) : v_(std::move(s)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& o) noexcept;
  /// Releasing a WebRTC stream closes its session in the background, for every holder.
  ~Stream();

  /// Serialises message and sends it as one frame (sealed when keys are installed).
  boost::asio::awaitable<Status> send(const rendezvous::RendezvousMessage& message);
  /// The next frame body as the transport delivers it.
  boost::asio::awaitable<Item> next();
  /// As next, but the end of the stream when nothing arrived within timeout_ms; what arrives later
  /// goes to the next receive.
  boost::asio::awaitable<Item> next_timeout(std::uint64_t timeout_ms);

  /// Installs the keys of a completed key exchange, chosen by transcript.client_version: 0 uses
  /// key itself for both directions, 1 derives one key per direction (client_side selects which).
  /// Keys installed earlier are wiped. On a WebRTC stream version 0 only sets its flag. key is
  /// wiped on every path.
  Status set_exchanged_key(tcp::SecretKey key, bool client_side, const tcp::KeyExchangeTranscript& transcript);

  bool is_tcp() const { return std::holds_alternative<tcp::FramedStream>(v_); }
  bool is_websocket() const { return std::holds_alternative<websocket::WebSocketStream>(v_); }
  bool is_webrtc() const { return std::holds_alternative<WebRtcStream>(v_); }
  /// The session keys of a TCP or WebSocket stream, none before the key exchange (and on WebRTC).
  const tcp::SessionKeys* keys() const;

  template <class T>
  T* get() {
    return std::get_if<T>(&v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

 private:
  void release();
  Variant v_;
};

}  // namespace qor_common::stream
