/*
 * Presents framed TCP, WebSocket and WebRTC connections as one message stream, held in a variant.
 * Sending and receiving find the active transport and forward to it, and WebRTC results are
 * converted to the common Status and Item types. After a key exchange, session keys are installed
 * on TCP and WebSocket, whereas on WebRTC just a flag is set. Destruction and move assignment
 * first close a WebRTC connection in the background.
 */
#include "qor_common/stream.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "qor_common/timeout.hpp"

namespace qor_common::stream {

namespace asio = boost::asio;

// Puts an empty WebRtcStream in place of the closed one. The other transports are left to their
// own destructors.
void Stream::release() {
  if (auto* rtc = std::get_if<WebRtcStream>(&v_)) {
    rtc->close_in_background();
    *rtc = WebRtcStream();
  }
}

Stream::~Stream() { release(); }

// The old connection is released before it is overwritten. Without the self check, assigning a
// stream to itself would close its own connection.
Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    release();
    v_ = std::move(o.v_);
  }
  return *this;
}

asio::awaitable<Status> Stream::send(const rendezvous::RendezvousMessage& message) {
  Bytes bytes = message.write_to_bytes();
  if (auto* t = std::get_if<tcp::FramedStream>(&v_)) {
    Status sent = co_await t->send(std::move(bytes));
    co_return sent;
  }
  if (auto* w = std::get_if<websocket::WebSocketStream>(&v_)) {
    Status sent = co_await w->send(std::move(bytes));
    co_return sent;
  }
  // Reached by elimination, so a further transport needs its own branch above or std::get throws.
  // bytes stays in this coroutine's frame until the send has finished.
  auto rtc_op = std::get<WebRtcStream>(v_).send(bytes);
  webrtc::SendResult rtc_sent = co_await std::move(rtc_op);
  if (!rtc_sent) co_return Status(rtc_sent.error());
  co_return Status();
}

asio::awaitable<Stream::Item> Stream::next() {
  if (auto* t = std::get_if<tcp::FramedStream>(&v_)) {
    Item item = co_await t->next();
    co_return item;
  }
  if (auto* w = std::get_if<websocket::WebSocketStream>(&v_)) {
    Item item = co_await w->next();
    co_return item;
  }
  auto rtc_op = std::get<WebRtcStream>(v_).next();
  webrtc::NextResult rtc_item = co_await std::move(rtc_op);
  if (!rtc_item) co_return Item(rtc_item.error());
  co_return Item(std::move(*rtc_item));
}

asio::awaitable<Stream::Item> Stream::next_timeout(std::uint64_t timeout_ms) {
  // The TCP and WebSocket streams bound their own receives so that nothing is lost.
  if (auto* t = std::get_if<tcp::FramedStream>(&v_)) {
    Item item = co_await t->next_timeout(timeout_ms);
    co_return item;
  }
  if (auto* w = std::get_if<websocket::WebSocketStream>(&v_)) {
    Item item = co_await w->next_timeout(timeout_ms);
    co_return item;
  }
  auto rtc_op = std::get<WebRtcStream>(v_).next_timeout(timeout_ms);
  webrtc::NextResult rtc_item = co_await std::move(rtc_op);
  if (!rtc_item) co_return Item(rtc_item.error());
  co_return Item(std::move(*rtc_item));
}

// Null for WebRTC, where set_exchanged_key stores no session keys.
const tcp::SessionKeys* Stream::keys() const {
  if (auto* t = std::get_if<tcp::FramedStream>(&v_)) return t->keys();
  if (auto* w = std::get_if<websocket::WebSocketStream>(&v_)) return w->keys();
  return nullptr;
}

// Version 0 uses the exchanged key itself and version 1 derives one key per direction. Refusals
// and failed derivations return before set_keys is called, so the stream keeps the keys it had.
Status Stream::set_exchanged_key(tcp::SecretKey key, bool client_side, const tcp::KeyExchangeTranscript& transcript) {
  const std::uint32_t version = transcript.client_version;
  if (version > 1) return fail("unsupported key exchange version " + std::to_string(version));
  if (auto* rtc = std::get_if<WebRtcStream>(&v_)) {
    if (version == 1) return fail(std::string(kVersion1OnWebRtc));
    rtc->exchanged_key_flag()->store(true);
    return Status();  // key is wiped when it goes out of scope
  }
  tcp::SessionKeys keys;
  if (version == 0) {
    keys = tcp::SessionKeys::single(std::move(key));
  } else {
    auto derived = tcp::derive_session_keys(std::move(key), client_side, transcript);
    if (!derived) return derived.error();
    keys = std::move(*derived);
  }
  if (auto* t = std::get_if<tcp::FramedStream>(&v_))
    t->set_keys(std::move(keys));
  else
    std::get<websocket::WebSocketStream>(v_).set_keys(std::move(keys));
  return Status();
}

}  // namespace qor_common::stream
