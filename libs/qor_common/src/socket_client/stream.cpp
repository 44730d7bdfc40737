// Choosing the transport for an endpoint text and opening it as a Stream.
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "qor_common/socket_client.hpp"
#include "qor_common/stream.hpp"
#include "qor_common/websocket.hpp"

namespace qor_common::socket_client {

namespace asio = boost::asio;

namespace {

bool is_websocket_url(std::string_view text) { return text.starts_with("ws://") || text.starts_with("wss://"); }

}  // namespace

// The scheme decides first: WebRTC targets never reach the WebSocket mapping. Of the rest, those
// that websocket_endpoint yields as a ws or wss URL go over WebSocket, and the remainder use
// framed TCP, directly or through the proxy.
asio::awaitable<Result<stream::Stream>> connect_tcp(std::string target, std::uint64_t timeout_ms) {
  using R = Result<stream::Stream>;
  if (target.size() > 8 && target.starts_with("webrtc://")) {
    auto rtc_op = stream::WebRtcStream::connect(target, timeout_ms, false);
    auto rtc = co_await std::move(rtc_op);
    if (!rtc) co_return R(rtc.error());
    co_return R(stream::Stream(std::move(*rtc)));
  }
  // A target that already is a WebSocket URL comes back as it is. For plain TCP the original
  // target is used below, not this text.
  std::string url = websocket_endpoint(target);
  if (is_websocket_url(url)) {
    auto ws_op = websocket::WebSocketStream::connect(std::move(url), std::nullopt, timeout_ms);
    auto ws = co_await std::move(ws_op);
    if (!ws) co_return R(ws.error());
    co_return R(stream::Stream(std::move(*ws)));
  }
  auto tcp_op = connect_through_proxy(std::move(target), std::nullopt, timeout_ms);
  auto framed = co_await std::move(tcp_op);
  if (!framed) co_return R(framed.error());
  co_return R(stream::Stream(std::move(*framed)));
}

}  // namespace qor_common::socket_client
