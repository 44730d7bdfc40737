#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "qor_common/bytes_codec.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/socket_client.hpp"
#include "qor_common/testing/asio_run.hpp"
#include "qor_common/testing/config2_env.hpp"
#include "qor_common/testing/proxy_servers.hpp"

namespace qor_common::socket_client {
namespace {

namespace asio = boost::asio;
namespace bws = boost::beast::websocket;
using Tcp = asio::ip::tcp;
using config::Config;

// What a peer saw: connections accepted and the remote port of the last one.
struct Seen {
  int accepted = 0;
  unsigned short remote_port = 0;
};

Tcp::endpoint loopback_any() { return Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0); }

// Framed TCP peer: sends one frame "tcp" per connection, then waits for the client to close.
asio::awaitable<void> frame_peer(std::shared_ptr<Tcp::acceptor> acc, std::shared_ptr<Seen> seen) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++seen->accepted;
    seen->remote_port = sock.remote_endpoint().port();
    BytesCodec codec;
    ByteBuffer out;
    (void)codec.encode(Bytes{'t', 'c', 'p'}, out);
    co_await asio::async_write(sock, asio::buffer(out.data(), out.size()), asio::as_tuple(asio::use_awaitable));
    char c;
    co_await sock.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
  }
}

// WebSocket peer: upgrades each connection, sends one binary message "ws", reads until close.
asio::awaitable<void> ws_peer(std::shared_ptr<Tcp::acceptor> acc, std::shared_ptr<Seen> seen) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++seen->accepted;
    bws::stream<Tcp::socket> ws(std::move(sock));
    auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) continue;
    ws.binary(true);
    const std::string body = "ws";
    co_await ws.async_write(asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    boost::beast::flat_buffer b;
    co_await ws.async_read(b, asio::as_tuple(asio::use_awaitable));
  }
}

// "<kind>:<first body>" of the stream connect_tcp opens, or "error: <message>".
asio::awaitable<std::string> open_and_read(std::string target, std::shared_ptr<unsigned short> local_port) {
  auto s = co_await connect_tcp(target, 3000);
  if (!s) co_return "error: " + s.error().message;
  if (auto* framed = s->get<tcp::FramedStream>()) *local_port = framed->local_addr().port();
  const std::string kind = s->is_tcp() ? "tcp" : s->is_websocket() ? "ws" : "webrtc";
  auto item = co_await s->next_timeout(3000);
  if (!item) co_return "error: " + item.error().message;
  if (!*item) co_return kind + ":end";
  co_return kind + ":" + std::string((*item)->begin(), (*item)->end());
}

// Both peers on loopback; connect() runs connect_tcp against them.
struct Peers {
  asio::io_context io;
  std::shared_ptr<Tcp::acceptor> tcp_acc = std::make_shared<Tcp::acceptor>(io, loopback_any());
  std::shared_ptr<Tcp::acceptor> ws_acc = std::make_shared<Tcp::acceptor>(io, loopback_any());
  std::shared_ptr<Seen> tcp_seen = std::make_shared<Seen>();
  std::shared_ptr<Seen> ws_seen = std::make_shared<Seen>();
  std::shared_ptr<unsigned short> local_port = std::make_shared<unsigned short>(0);

  Peers() {
    asio::co_spawn(io, frame_peer(tcp_acc, tcp_seen), asio::detached);
    asio::co_spawn(io, ws_peer(ws_acc, ws_seen), asio::detached);
  }
  int tcp_port() const { return tcp_acc->local_endpoint().port(); }
  int ws_port() const { return ws_acc->local_endpoint().port(); }
  std::string connect(std::string target) {
    return qor_common::testing::run_coro(io, open_and_read(std::move(target), local_port));
  }
};

class SocketClientStream : public qor_common::testing::Config2Env {};

TEST_F(SocketClientStream, TransportFollowsTheEndpointAndTheOption) {
  Peers peers;
  const std::string tcp_target = "127.0.0.1:" + std::to_string(peers.tcp_port());
  const std::string ws_url = "ws://127.0.0.1:" + std::to_string(peers.ws_port()) + "/ws/id";
  const std::string no_webrtc = "error: " + std::string(stream::kWebRtcUnavailable);

  EXPECT_EQ(peers.connect(tcp_target), "tcp:tcp");
  EXPECT_EQ(peers.tcp_seen->remote_port, *peers.local_port);  // direct: the peer sees our local end
  EXPECT_EQ(peers.connect(ws_url), "ws:ws");                  // a WebSocket URL needs no option
  Config::set_option("allow-websocket", "Y");
  EXPECT_EQ(peers.connect(ws_url), "ws:ws");
  EXPECT_EQ(peers.connect("webrtc://"), no_webrtc);
  EXPECT_EQ(peers.connect("webrtc://v=0"), no_webrtc);
  EXPECT_EQ(peers.tcp_seen->accepted, 1);
  EXPECT_EQ(peers.ws_seen->accepted, 2);

  // With the option on, an IP endpoint is connected as WebSocket on the derived port: two above
  // the endpoint's port, three above when the endpoint is the port below the rendezvous port.
  const int p2 = peers.ws_port() - 2;
  Config::set_option("custom-rendezvous-server", "rs1:" + std::to_string(p2 + 10));
  EXPECT_EQ(peers.connect("127.0.0.1:" + std::to_string(p2)), "ws:ws");
  const int p3 = peers.ws_port() - 3;
  Config::set_option("custom-rendezvous-server", "rs1:" + std::to_string(p3 + 1));
  EXPECT_EQ(peers.connect("127.0.0.1:" + std::to_string(p3)), "ws:ws");
  EXPECT_EQ(peers.ws_seen->accepted, 4);

  // The rewritten target's WebSocket fails (the frame peer speaks no HTTP): that error, and the
  // frame peer sees no second, TCP, attempt beyond the refused upgrade.
  const int before = peers.tcp_seen->accepted;
  Config::set_option("custom-rendezvous-server", "rs1:" + std::to_string(peers.tcp_port() - 2 + 10));
  const std::string failed = peers.connect("127.0.0.1:" + std::to_string(peers.tcp_port() - 2));
  EXPECT_TRUE(failed.starts_with("error: WebSocket")) << failed;
  EXPECT_EQ(peers.tcp_seen->accepted, before + 1);

  Config::set_option("allow-websocket", "N");
  EXPECT_EQ(peers.connect(tcp_target), "tcp:tcp");
}

TEST_F(SocketClientStream, WebSocketIsDirectWhileTcpGoesThroughTheProxy) {
  if (!qor_common::testing::program_exists(qor_common::testing::kMicrosocks)) GTEST_SKIP() << "microsocks missing";
  auto socks = qor_common::testing::start_microsocks("carol", "pw");
  ASSERT_TRUE(socks);
  const std::string proxy_url = "socks5://127.0.0.1:" + std::to_string(socks->port);
  Peers peers;
  const std::string tcp_target = "127.0.0.1:" + std::to_string(peers.tcp_port());
  const std::string ws_url = "ws://127.0.0.1:" + std::to_string(peers.ws_port()) + "/";

  Config::set_socks(config::Socks5Server{proxy_url, "carol", "pw"});
  EXPECT_EQ(peers.connect(tcp_target), "tcp:tcp");
  // Through the proxy the peer is reached from the proxy's socket, not from our local end.
  EXPECT_NE(peers.tcp_seen->remote_port, *peers.local_port);

  // Wrong credentials: TCP fails at the proxy, WebSocket (given or rewritten) still connects.
  Config::set_socks(config::Socks5Server{proxy_url, "carol", "wrong"});
  const std::string refused = peers.connect(tcp_target);
  EXPECT_TRUE(refused.starts_with("error: SOCKS5 error:")) << refused;
  EXPECT_EQ(peers.connect(ws_url), "ws:ws");
  Config::set_option("allow-websocket", "Y");
  const int p = peers.ws_port() - 2;
  Config::set_option("custom-rendezvous-server", "rs1:" + std::to_string(p + 10));
  EXPECT_EQ(peers.connect("127.0.0.1:" + std::to_string(p)), "ws:ws");
  EXPECT_EQ(peers.tcp_seen->accepted, 1);
  EXPECT_EQ(peers.ws_seen->accepted, 2);
}

}  // namespace
}  // namespace qor_common::socket_client
