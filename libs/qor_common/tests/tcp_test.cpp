/*
 * Checks FramedStream over real loopback connections, together with the socket and address helpers
 * it is used with. Most coroutines start with connect_pair, which leaves a framed client on one
 * end and a raw socket on the other; the raw end writes hand-cut frames or reads the exact bytes
 * sent. For sealed traffic the test keeps a second set of session keys for the peer, and its
 * counters must move in step with the client's. Receives have three outcomes that the tests keep
 * apart: an error, a success without a frame for end or time-out, and a frame.
 */
#include "qor_common/tcp/framed_stream.hpp"
#include "qor_common/testing/asio_run.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <thread>

#include "qor_common/timeout.hpp"

namespace qor_common::tcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Fills with seed + 7i modulo 256, for example 3, 10, 17 with the default seed. Neighbouring bytes
// differ, so lost or shifted data shows up in a comparison, which a constant fill would hide.
Bytes pattern(std::size_t n, std::uint8_t seed = 3) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Gives the bytes a peer would put on the wire, header included: the body {1} becomes 04 01.
Bytes framed(const Bytes& body) {
  BytesCodec codec;
  ByteBuffer out;
  EXPECT_TRUE(codec.encode(body, out));
  return Bytes(out.data(), out.data() + out.size());
}

SecretKey key_of(std::uint8_t fill) {
  Bytes b(kKeyBytes, fill);
  return *SecretKey::from_bytes(b);
}

using qor_common::testing::run;

// as_tuple turns a cancelled wait into an error code, which is dropped, so cancellation just ends
// the sleep early instead of throwing.
asio::awaitable<void> sleep_for(clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// If the peer closes early, the failure is recorded and the buffer is cut to the bytes that really
// came, so no zero padding is mistaken for data.
asio::awaitable<Bytes> read_exactly(tcp::socket* s, std::size_t n) {
  Bytes b(n);
  auto [ec, got] = co_await asio::async_read(*s, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
  b.resize(got);
  co_return b;
}

// Takes the bytes by value so that the coroutine frame owns them for as long as the write is
// pending.
asio::awaitable<void> write_all(tcp::socket* s, Bytes b) {
  auto [ec, n] = co_await asio::async_write(*s, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
  (void)n;
}

// io must stay the first member: the acceptor is built from it and has to be destroyed before it.
// With port 0 the system chooses the port, so target() asks the acceptor for the real one.
struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string target() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

// A connected client stream and the raw peer socket at the other end.
struct Pair {
  // Both ends are optional because they exist only after connect_pair succeeds. Callers test
  // client and return if it is empty.
  std::optional<FramedStream> client;
  std::optional<tcp::socket> peer;
};

// The connection completes in the kernel's listen queue, so accepting afterwards in the same
// coroutine does not deadlock. Checks use EXPECT followed by co_return, because the plain return
// inside ASSERT is not allowed in a coroutine.
asio::awaitable<void> connect_pair(Loopback* lb, Pair* p) {
  auto c = co_await FramedStream::connect(lb->target(), std::nullopt, 2000);
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  if (!c) co_return;
  p->client.emplace(std::move(*c));
  auto [ec, s] = co_await lb->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec);
  p->peer.emplace(std::move(s));
}

// Follows one connection from plain to sealed and then through incoming frames. The one-byte
// header is the length shifted left by two: 5 gives 0x14, the sealed 5 + 16 = 21 gives 0x54, and a
// sealed empty body of 16 gives 0x40. The order of the steps matters, since sealed frames depend
// on how many came before them.
asio::awaitable<void> wire_bytes(Loopback* lb) {
  Pair p;
  co_await connect_pair(lb, &p);
  if (!p.client) co_return;
  FramedStream& c = *p.client;
  EXPECT_EQ(c.local_addr().address().to_string(), std::string("127.0.0.1"));
  const Bytes body = {1, 2, 3, 4, 5};

  // Before keys: 14 then the body.
  {
    auto sent1 = co_await c.send(body);

    EXPECT_TRUE(sent1);
  }
  Bytes wire = co_await read_exactly(&*p.peer, 6);
  EXPECT_EQ(wire, (Bytes{0x14, 1, 2, 3, 4, 5}));

  // After keys: 54 then 21 sealed bytes; an empty body is 40 then 16 bytes.
  c.set_keys(SessionKeys::single(key_of(9)));
  // Plays the other side with the same key. It opens what the client sends and seals what the
  // client receives, so each call on it has to match one sealed frame on the wire, in order.
  SessionKeys peer = SessionKeys::single(key_of(9));
  {
    auto sent2 = co_await c.send(body);

    EXPECT_TRUE(sent2);
  }
  // 22 is the header byte plus 21 sealed bytes. decrypt_frame then replaces the sealed bytes with
  // the plain body in place.
  wire = co_await read_exactly(&*p.peer, 22);
  EXPECT_EQ(wire[0], 0x54);
  Bytes sealed(wire.begin() + 1, wire.end());
  EXPECT_TRUE(decrypt_frame(peer, sealed));
  EXPECT_EQ(sealed, body);
  {
    Bytes body13 = Bytes{};
    auto sent3 = co_await c.send(std::move(body13));

    EXPECT_TRUE(sent3);
  }
  wire = co_await read_exactly(&*p.peer, 17);
  EXPECT_EQ(wire[0], 0x40);
  sealed.assign(wire.begin() + 1, wire.end());
  EXPECT_TRUE(decrypt_frame(peer, sealed));
  EXPECT_TRUE(sealed.empty());

  // Incoming: a sealed frame is opened, a one-byte frame passes unopened, a frame that does not
  // open is an error that leaves the stream usable, and the next frame opens with the next counter.
  Bytes out1 = framed(encrypt_frame(peer, Bytes{'o', 'k'}));
  co_await write_all(&*p.peer, std::move(out1));
  auto got = co_await c.next();
  EXPECT_TRUE(got && *got && **got == (Bytes{'o', 'k'}));
  Bytes out2 = framed(Bytes{0x07});
  co_await write_all(&*p.peer, std::move(out2));
  got = co_await c.next();
  EXPECT_TRUE(got && *got && **got == Bytes{0x07});
  // Twenty bytes is more than the 16 that sealing adds, so the frame is really tried and fails to
  // open, unlike the one-byte frame before it.
  Bytes out3 = framed(Bytes(20, 0xEE));
  co_await write_all(&*p.peer, std::move(out3));
  got = co_await c.next();
  EXPECT_FALSE(got);
  if (got) co_return;
  EXPECT_EQ(got.error().message, std::string("decryption error"));
  (void)encrypt_frame(peer, Bytes{});  // the counter value the refused frame used
  // This is sealed with the peer's third counter value. Without the discarded encryption above it
  // would carry the second, which the client has already spent on the refused frame.
  Bytes out4 = framed(encrypt_frame(peer, Bytes{'a', 'g', 'a', 'i', 'n'}));
  co_await write_all(&*p.peer, std::move(out4));
  got = co_await c.next();
  EXPECT_TRUE(got && *got && **got == (Bytes{'a', 'g', 'a', 'i', 'n'}));
  // Three frames advanced the counter: "ok", the refused one and "again". The one-byte frame was
  // not opened and so did not count.
  EXPECT_EQ(c.keys()->recv_counter, 3u);
}

TEST(FramedStream, WireBytesPlainAndSealed) {
  Loopback lb;
  run(lb.io, wire_bytes(&lb));
}

asio::awaitable<void> sealed_both_ways(Loopback* lb) {
  Pair p;
  co_await connect_pair(lb, &p);
  if (!p.client) co_return;
  // Must be read before the socket is moved into the byte stream on the next line.
  const tcp::endpoint peer_local = p.peer->local_endpoint();
  FramedStream server(make_byte_stream(std::move(*p.peer)), peer_local);
  FramedStream& client = *p.client;

  Bytes cpk = pattern(32, 1), spk = pattern(32, 2);
  const KeyExchangeTranscript t{cpk, spk, 1, 1};
  // Both sides use the same secret and transcript and differ only in the role flag. What one side
  // sends with must be what the other receives with, which the traffic in both directions below
  // proves.
  auto ck = derive_session_keys(key_of(5), true, t);
  auto sk = derive_session_keys(key_of(5), false, t);
  EXPECT_TRUE(ck && sk);
  client.set_keys(std::move(*ck));
  server.set_keys(std::move(*sk));

  // The sizes cover the empty body, a single byte, whose sealed form of 17 bytes must be opened
  // rather than passed through, and the step from 63 to 64, where a plain length no longer fits a
  // one-byte header (64 << 2 = 256). The two large ones go past 65,535 bytes.
  for (std::size_t n : {0u, 1u, 63u, 64u, 70'000u, 300'000u}) {
    const Bytes body = pattern(n, static_cast<std::uint8_t>(n));
    {
      auto sent4 = co_await client.send(body);

      EXPECT_TRUE(sent4);
    }
    auto at_server = co_await server.next();
    EXPECT_TRUE(at_server && *at_server && **at_server == body) << n;
    {
      auto sent5 = co_await server.send(body);

      EXPECT_TRUE(sent5);
    }
    auto at_client = co_await client.next();
    EXPECT_TRUE(at_client && *at_client && **at_client == body) << n;
  }
}

TEST(FramedStream, SealedTrafficBothWays) {
  Loopback lb;
  run(lb.io, sealed_both_ways(&lb));
}

asio::awaitable<void> split_and_merged(Loopback* lb) {
  Pair p;
  co_await connect_pair(lb, &p);
  if (!p.client) co_return;
  // At 300 bytes the length needs a two-byte header, so the frame is 302 bytes and the pieces
  // below are 1, 99 and 202 bytes.
  const Bytes big = pattern(300);
  const Bytes wire = framed(big);
  // A frame in three pieces, the first cutting the two-byte header.
  Bytes out5 = Bytes(wire.begin(), wire.begin() + 1);
  co_await write_all(&*p.peer, std::move(out5));
  co_await sleep_for(20ms);
  Bytes out6 = Bytes(wire.begin() + 1, wire.begin() + 100);
  co_await write_all(&*p.peer, std::move(out6));
  co_await sleep_for(20ms);
  Bytes out7 = Bytes(wire.begin() + 100, wire.end());
  co_await write_all(&*p.peer, std::move(out7));
  auto got = co_await p.client->next();
  EXPECT_TRUE(got && *got && **got == big);

  // Two frames in one write, then a close at the frame boundary.
  Bytes two = framed(Bytes{1});
  // Together the two frames are only five bytes, 04 01 and 08 02 02, so one read can deliver both
  // and the second must be kept for the next call.
  const Bytes second = framed(Bytes{2, 2});
  two.insert(two.end(), second.begin(), second.end());
  Bytes out8 = two;
  co_await write_all(&*p.peer, std::move(out8));
  p.peer->close();
  // The peer has already closed, yet complete frames must still come out first. Only the third
  // call reports the end, as a success without a frame.
  got = co_await p.client->next();
  EXPECT_TRUE(got && *got && **got == Bytes{1});
  got = co_await p.client->next();
  EXPECT_TRUE(got && *got && **got == (Bytes{2, 2}));
  got = co_await p.client->next();
  EXPECT_TRUE(got && !*got);  // end of stream
}

TEST(FramedStream, SplitAndMergedFrames) {
  Loopback lb;
  run(lb.io, split_and_merged(&lb));
}

// One connection is used throughout, so each step also shows that the time-outs before it left the
// stream usable.
asio::awaitable<void> receive_time_outs(Loopback* lb) {
  Pair p;
  co_await connect_pair(lb, &p);
  if (!p.client) co_return;
  FramedStream& c = *p.client;

  // Nothing arrives: end of stream after the time-out.
  auto t0 = clock::now();
  auto got = co_await c.next_timeout(100);
  EXPECT_TRUE(got && !*got);
  EXPECT_GE(clock::now() - t0, 100ms);

  // Half a frame, a time-out, then the rest: the bytes that came early are not lost.
  const Bytes wire = framed(pattern(100));
  // The frame is 102 bytes: a two-byte header and 100 of body. The first 50 stay with the stream
  // across the time-out, and the other 52 complete the frame.
  Bytes out9 = Bytes(wire.begin(), wire.begin() + 50);
  co_await write_all(&*p.peer, std::move(out9));
  got = co_await c.next_timeout(100);
  EXPECT_TRUE(got && !*got);
  Bytes out10 = Bytes(wire.begin() + 50, wire.end());
  co_await write_all(&*p.peer, std::move(out10));
  got = co_await c.next_timeout(2000);
  EXPECT_TRUE(got && *got && **got == pattern(100));

  // A frame that arrives after a time-out is returned by the next plain receive; a send works
  // while the abandoned receive is still waiting.
  got = co_await c.next_timeout(50);
  EXPECT_TRUE(got && !*got);
  {
    Bytes body14 = Bytes{'p'};
    auto sent6 = co_await c.send(std::move(body14));

    EXPECT_TRUE(sent6);
  }
  // Two bytes, the header 1 << 2 = 0x04 and the body, prove that the send went out despite the
  // waiting receive.
  Bytes echoed = co_await read_exactly(&*p.peer, 2);
  EXPECT_EQ(echoed, (Bytes{0x04, 'p'}));
  Bytes out11 = framed(Bytes{'l', 'a', 't', 'e'});
  co_await write_all(&*p.peer, std::move(out11));
  got = co_await c.next();
  EXPECT_TRUE(got && *got && **got == (Bytes{'l', 'a', 't', 'e'}));

  // A close inside a frame: "bytes remaining on stream", then the end.
  Bytes out12 = Bytes{0x15, 0x00, 'x'};
  // The low two bits of 0x15 mark a two-byte header, and the rest gives a length of 5. Only one
  // body byte follows, so the close leaves an incomplete frame.
  co_await write_all(&*p.peer, std::move(out12));
  p.peer->close();
  got = co_await c.next_timeout(2000);
  EXPECT_FALSE(got);
  if (got) co_return;
  EXPECT_EQ(got.error().message, std::string("bytes remaining on stream"));
  // The cut-off frame is reported once; the next receive sees a plain end of stream.
  got = co_await c.next();
  EXPECT_TRUE(got && !*got);
}

TEST(FramedStream, ReceiveTimeOutsLoseNothing) {
  Loopback lb;
  run(lb.io, receive_time_outs(&lb));
}

asio::awaitable<void> drop_during_receive(Loopback* lb) {
  Pair p;
  co_await connect_pair(lb, &p);
  if (!p.client) co_return;
  auto got = co_await p.client->next_timeout(20);
  EXPECT_TRUE(got && !*got);
  p.client.reset();  // the abandoned receive is still pending; dropping must close and release it
  Bytes buf(1);
  // The peer reads end of file only if the client's socket was really closed. If the abandoned
  // receive kept it open, this read would go on waiting.
  auto [ec, n] = co_await p.peer->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  EXPECT_EQ(ec, asio::error::eof);
  (void)n;
}

TEST(FramedStream, DropWhileReceivePendingCloses) {
  Loopback lb;
  run(lb.io, drop_during_receive(&lb));
}

// closed_target is a port nobody listens on. The other cases cover name lookup, a chosen local
// address, a local address of the wrong family for the target, a missing port and a port above
// 65535. Malformed targets report the parse error, while failed attempts name the target.
asio::awaitable<void> connect_failures(Loopback* lb, std::string closed_target) {
  struct Case {
    std::string target;
    std::optional<tcp::endpoint> local;
    std::string want;  // empty: success
  } cases[] = {
      {closed_target, std::nullopt, "Failed to connect to " + closed_target},
      {"localhost:" + std::to_string(lb->acceptor.local_endpoint().port()), std::nullopt, ""},
      {lb->target(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ""},
      {lb->target(), tcp::endpoint(asio::ip::make_address("::"), 0), "Failed to connect to " + lb->target()},
      {"localhost", std::nullopt, "invalid socket address"},
      {"localhost:99999", std::nullopt, "invalid port value"},
  };
  for (const auto& c : cases) {
    auto r = co_await FramedStream::connect(c.target, c.local, 2000);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.target << ": " << (r ? "" : r.error().message);
      if (r) {
        // Takes the connection off the queue so that the next successful case accepts its own.
        // Comparing the two ends shows that local_addr() is the address the peer sees.
        auto [ec, s] = co_await lb->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(s.remote_endpoint(), r->local_addr());
      }
    } else {
      EXPECT_FALSE(r) << c.target;
      if (!r) {
        EXPECT_EQ(r.error().message, c.want) << c.target;
      }
    }
  }
  // The socket-address form names the target in its standard form.
  auto v6 = co_await FramedStream::connect(tcp::endpoint(asio::ip::make_address("::1"), 1), std::nullopt, 2000);
  EXPECT_FALSE(v6);
  if (!v6) {
    // The brackets keep the colons of the IPv6 address apart from the one before the port.
    EXPECT_EQ(v6.error().message, std::string("Failed to connect to [::1]:1"));
  }
}

TEST(FramedStream, ConnectOutcomes) {
  Loopback lb;
  std::string closed;
  {
    // Binding to port 0 finds a free port, and leaving the block closes the listener, so a
    // connection to that port is refused.
    tcp::acceptor gone(lb.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = "127.0.0.1:" + std::to_string(gone.local_endpoint().port());
  }
  run(lb.io, connect_failures(&lb, closed));
}

// Results go out through pointers, so the caller's variables must outlive the run. An empty error
// afterwards means that the connection succeeded.
asio::awaitable<void> connect_times_out(std::string target, clock::duration* took, std::string* error) {
  const auto t0 = clock::now();
  auto r = co_await FramedStream::connect(target, std::nullopt, 200);
  *took = clock::now() - t0;
  if (!r) *error = r.error().message;
}

TEST(FramedStream, ConnectTimesOutOnAFullAcceptQueue) {
  // A listener that never accepts, its queue filled: further connection attempts get no answer.
  asio::io_context io;
  tcp::acceptor silent(io);
  silent.open(tcp::v4());
  silent.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A backlog of 0 asks for the shortest queue, which a few connections can fill.
  silent.listen(0);
  const std::string target = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so that connect returns at once even when the queue is already full and gives
    // no answer.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const auto ep = silent.local_endpoint();
    (void)::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
    fillers.push_back(fd);
  }
  // Gives the kernel time to settle the filler connections before the measured attempt starts.
  std::this_thread::sleep_for(50ms);
  clock::duration took{};
  std::string error;
  run(io, connect_times_out(target, &took, &error));
  // The fillers are closed only after the attempt; closing them sooner could free a place in the
  // queue. If the attempt connected all the same, the test is skipped, because queue behaviour
  // depends on the system.
  for (int fd : fillers) ::close(fd);
  if (error.empty()) GTEST_SKIP() << "the loopback accept queue did not fill up here";
  EXPECT_EQ(error, "Failed to connect to " + target);
  // The lower bound shows that the 200 ms limit was waited for and not an immediate refusal. The
  // upper bound is loose to allow for a slow machine.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
}

asio::awaitable<void> send_times_out(Loopback* lb) {
  Pair p;
  co_await connect_pair(lb, &p);
  if (!p.client) co_return;
  p.client->set_send_timeout(100);
  // The peer never reads: a body far larger than the socket buffers cannot be sent in time.
  auto r = co_await p.client->send(Bytes(64u << 20, 1));
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_TRUE(r.error().is_timeout()) << r.error().message;
  }
}

TEST(FramedStream, SendTimeoutBoundsASend) {
  Loopback lb;
  run(lb.io, send_times_out(&lb));
}

// Reads the flags and options back from the descriptor itself, so it checks what the kernel holds.
// Port 0 was requested, and a non-zero port shows that the socket was really bound.
TEST(NewSocket, CloseOnExecNonBlockingAndBound) {
  asio::io_context io;
  auto s = new_socket(io.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(s);
  const int fd = s->native_handle();
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reuse, &len);
  EXPECT_EQ(reuse, 1);
  EXPECT_NE(s->local_endpoint().port(), 0);

  auto bad = new_socket(io.get_executor(), tcp::endpoint(asio::ip::make_address("192.0.2.1"), 0));
  EXPECT_FALSE(bad);  // not an address of this machine: binding fails
}

// Only literal addresses with a port are accepted: IPv6 needs brackets, host names are refused and
// the port ends at 65535. Accepted texts must come back unchanged from endpoint_text, so new good
// cases have to be written in the standard form.
TEST(SocketAddress, ParseAndFormat) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"1.2.3.4:5", true}, {"[::1]:80", true},       {"::1:80", false},  {"host:80", false},
               {"1.2.3.4", false},  {"1.2.3.4:65536", false}, {"[::1]80", false}, {"1.2.3.4:-1", false}};
  for (const auto& c : cases) {
    auto ep = parse_socket_address(c.text);
    EXPECT_EQ(ep.has_value(), c.ok) << c.text;
    if (ep) {
      EXPECT_EQ(endpoint_text(*ep), c.text);
    }
  }
}

}  // namespace
}  // namespace qor_common::tcp
