/*
 * Exercises Stream from the client end and compares the outcome with raw bytes, derived keys or
 * exact error texts. The TCP coroutines open a TcpPair, work on the Stream it returns and, where
 * bytes matter, read or write the peer socket directly, so the frame layout itself is checked. A
 * key exchange replaces the keys on the open stream, which turns later frames from plain to
 * sealed. The WebRTC coroutine needs no peer, because its calls either fail or only change local
 * state. The TEST bodies own the io_context and the pair, and lend the pair to the coroutine by
 * pointer.
 */
#include "qor_common/stream.hpp"
#include "qor_common/testing/asio_run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <exception>

// A failed check inside a coroutine: record it and end the coroutine.
#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

namespace qor_common::stream {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
namespace qt = qor_common::tcp;
using namespace std::chrono_literals;

using qor_common::testing::run;

// Equal fill bytes give equal keys, so a test can rebuild the key it handed away. The result is
// unwrapped unchecked because 32 bytes is an accepted length.
qt::SecretKey key_of(std::uint8_t fill) { return *qt::SecretKey::from_bytes(Bytes(32, fill)); }

// The server version comes before the client version, and both are plain integers, so a swap would
// compile. The tests below show that the last one selects the scheme: (5, 1) gives version 1 keys
// and (0, 2) is refused as version 2.
qt::KeyExchangeTranscript transcript(const Bytes& client_pk, const Bytes& server_pk, std::uint32_t server_version,
                                     std::uint32_t client_version) {
  return {client_pk, server_pk, server_version, client_version};
}

// A TCP stream to a loopback peer whose socket the test drives by hand.
struct TcpPair {
  // Port 0 lets the system pick a free port. The peer socket stays unconnected until open()
  // assigns the accepted one to it.
  explicit TcpPair(asio::io_context& io)
      : acceptor(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), peer(io) {}
  // Connecting before accepting works in one coroutine because the kernel completes the connection
  // into the listen queue. Call this before read(), which needs the accepted peer.
  asio::awaitable<std::optional<Stream>> open() {
    auto framed = co_await qt::FramedStream::connect(acceptor.local_endpoint(), std::nullopt, 5000);
    if (!framed) co_return std::nullopt;
    peer = co_await acceptor.async_accept(asio::use_awaitable);
    co_return Stream(std::move(*framed));
  }
  // Waits for exactly n bytes and throws if the connection ends sooner, so n must be the full size
  // of the expected frame.
  asio::awaitable<Bytes> read(std::size_t n) {
    Bytes b(n);
    co_await asio::async_read(peer, asio::buffer(b), asio::use_awaitable);
    co_return b;
  }
  Tcp::acceptor acceptor;
  Tcp::socket peer;
};

asio::awaitable<void> empty_message_plain_then_sealed(TcpPair* pair) {
  auto s = co_await pair->open();
  // The gtest ASSERT macros contain a plain return, which a coroutine may not use, hence CO_ASSERT
  // with its co_return.
  CO_ASSERT(s);
  const rendezvous::RendezvousMessage empty;
  {
    Status sent = co_await s->send(empty);
    CO_ASSERT(sent);
  }
  // An empty body still produces a frame: a one-byte header holding length 0.
  Bytes plain = co_await pair->read(1);
  EXPECT_EQ(plain, Bytes(1, 0x00));

  const Bytes client_pk(32, 1), server_pk(32, 2);
  CO_ASSERT(s->set_exchanged_key(key_of(9), true, transcript(client_pk, server_pk, 0, 0)));
  CO_ASSERT((s->keys()) != (nullptr));
  EXPECT_FALSE(s->keys()->recv_key);  // version 0: one key for both directions
  {
    Status sent = co_await s->send(empty);
    CO_ASSERT(sent);
  }
  // Sealing adds 16 bytes even to an empty body, so the frame is 1 + 16 = 17 bytes and its header
  // is 16 << 2 = 0x40.
  Bytes sealed = co_await pair->read(17);
  EXPECT_EQ(sealed[0], 0x40);
  // A fresh key set can open this frame because it is the first sealed one; the earlier plain
  // frame did not advance the counter.
  qt::SessionKeys opener = qt::SessionKeys::single(key_of(9));
  Bytes body(sealed.begin() + 1, sealed.end());
  EXPECT_TRUE(qt::decrypt_frame(opener, body));
  EXPECT_TRUE(body.empty());
}

asio::awaitable<void> keys_by_version(TcpPair* pair) {
  auto s = co_await pair->open();
  CO_ASSERT(s);
  const Bytes client_pk(32, 1), server_pk(32, 2);
  CO_ASSERT(s->set_exchanged_key(key_of(9), true, transcript(client_pk, server_pk, 5, 1)));
  CO_ASSERT(s->keys() && s->keys()->recv_key);
  // Derives the keys again from the same inputs, which must give the same send key as the stream
  // now holds.
  auto expected = qt::derive_session_keys(key_of(9), true, transcript(client_pk, server_pk, 5, 1));
  CO_ASSERT(expected);
  EXPECT_TRUE(s->keys()->send_key == expected->send_key);

  auto bad = s->set_exchanged_key(key_of(3), true, transcript(client_pk, server_pk, 0, 2));
  CO_ASSERT(!(bad));
  EXPECT_EQ(bad.error().message, "unsupported key exchange version 2");
  EXPECT_TRUE(s->keys()->send_key == expected->send_key);  // old keys kept

  // The client key is one byte short, and version 1 refuses it because the transcript needs
  // full-length public keys.
  auto short_pk = s->set_exchanged_key(key_of(3), true, transcript(Bytes(31, 1), server_pk, 0, 1));
  CO_ASSERT(!(short_pk));
  EXPECT_EQ(short_pk.error().message, qt::kTranscriptKeyLength);
}

asio::awaitable<void> silent_then_frame(TcpPair* pair) {
  auto s = co_await pair->open();
  CO_ASSERT(s);
  // A time-out is a success without an item, not an error, so the outer result and the inner
  // optional are checked separately.
  auto silent = co_await s->next_timeout(50);
  CO_ASSERT(silent);
  EXPECT_FALSE(*silent);
  // The header is the body length shifted left by two: 2 << 2 = 0x08.
  const std::uint8_t frame[] = {0x08, 'h', 'i'};  // a 2-byte body
  co_await asio::async_write(pair->peer, asio::buffer(frame), asio::use_awaitable);
  auto item = co_await s->next_timeout(5000);
  CO_ASSERT(item && *item);
  EXPECT_EQ(**item, (Bytes{'h', 'i'}));
}

asio::awaitable<void> webrtc_stub() {
  auto connected = co_await WebRtcStream::connect("webrtc://x", 1000, false);
  CO_ASSERT(!(connected));
  EXPECT_EQ(connected.error().message, kWebRtcUnavailable);

  Stream s{WebRtcStream()};
  const rendezvous::RendezvousMessage empty;
  auto sent = co_await s.send(empty);
  CO_ASSERT(!(sent));
  EXPECT_EQ(sent.error().message, kWebRtcUnavailable);
  auto item = co_await s.next_timeout(1000);
  CO_ASSERT(!(item));
  EXPECT_EQ(item.error().message, kWebRtcUnavailable);

  const Bytes pk(32, 1);
  // Version 1 is refused here and must leave the flag unset. Version 0 below is accepted but only
  // sets the flag, so keys() stays null.
  auto v1 = s.set_exchanged_key(key_of(1), true, transcript(pk, pk, 1, 1));
  CO_ASSERT(!(v1));
  EXPECT_EQ(v1.error().message, kVersion1OnWebRtc);
  EXPECT_FALSE(s.get<WebRtcStream>()->exchanged_key_flag()->load());
  EXPECT_TRUE(s.set_exchanged_key(key_of(1), true, transcript(pk, pk, 0, 0)));
  EXPECT_TRUE(s.get<WebRtcStream>()->exchanged_key_flag()->load());
  EXPECT_EQ(s.keys(), nullptr);
}

TEST(Stream, EmptyMessageIsOneFramePlainAndSealedAfterTheKeyExchange) {
  asio::io_context io;
  // Declared after io so that its sockets are destroyed before the context they belong to.
  TcpPair pair(io);
  run(io, empty_message_plain_then_sealed(&pair));
}

TEST(Stream, SetExchangedKeyChoosesByVersion) {
  asio::io_context io;
  TcpPair pair(io);
  run(io, keys_by_version(&pair));
}

TEST(Stream, NextTimeoutOnSilentTcpIsTheEndAndTheLaterFrameArrives) {
  asio::io_context io;
  TcpPair pair(io);
  run(io, silent_then_frame(&pair));
}

TEST(Stream, WebRtcStubFailsClearlyAndOnlyFlagsVersionZero) {
  asio::io_context io;
  run(io, webrtc_stub());
}

}  // namespace
}  // namespace qor_common::stream
