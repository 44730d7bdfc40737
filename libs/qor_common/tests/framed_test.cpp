/*
 * Exercises framed reading and writing over a stream by running coroutines on a single-threaded
 * io_context. The reading tests push encoded bytes through a connected socket pair in chosen
 * chunks and collect what read_frame returns: a frame, an error, or an empty optional for the end.
 * The writing tests replace the socket with a sink that limits and records each write, which makes
 * buffering and partial writes visible. Coroutines are only queued by run; they make progress once
 * io.run() is called, so the objects they point to must outlive that call.
 */
#include "qor_common/framed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <exception>
#include <string>
#include <vector>

namespace qor_common {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Item = Result<std::optional<Bytes>>;

// Gives bytes such as 1, 14, 27 for seed 1. The sequence repeats only after 256 bytes, and
// differing seeds tell frames apart, so shifted or swapped data shows up in a comparison.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

// One codec appends all bodies to one buffer, giving the frames back to back as they would appear
// on the wire.
Bytes encoded(const std::vector<Bytes>& bodies) {
  BytesCodec codec;
  ByteBuffer out;
  for (const auto& b : bodies) EXPECT_TRUE(codec.encode(b, out));
  return Bytes(out.data(), out.data() + out.size());
}

template <class T>
void run(asio::io_context& io, asio::awaitable<T> task) {
  // The handler's trailing pack accepts a result value or none, so tasks of either kind fit.
  // Rethrowing carries a coroutine's exception out of io.run() and into the test instead of losing
  // it.
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e, auto&&...) {
    if (e) std::rethrow_exception(e);
  });
}

asio::awaitable<void> read_all(Framed<Socket>* reader, std::vector<Item>* items, int extra_after_end) {
  for (;;) {
    Item item = co_await reader->read_frame();
    // Taken before the item is moved away. An empty frame is a present but zero-length value and
    // does not count as the end; only a missing value does.
    const bool end = item && !*item;
    items->push_back(std::move(item));
    // Reads on after the first end to show that it repeats. With extra_after_end at 2, three ends
    // are stored before the loop stops.
    if (end && extra_after_end-- == 0) co_return;
    // Bounds the loop if a reader keeps returning frames or errors without reaching an end.
    if (items->size() > 100) co_return;
  }
}

// Writes each chunk with its own write (and a round trip through the loop between them), then
// closes the sending side.
asio::awaitable<void> write_chunks(Socket* s, std::vector<Bytes> chunks) {
  for (const auto& c : chunks) {
    co_await asio::async_write(*s, asio::buffer(c), asio::use_awaitable);
    // Gives the reader a turn between writes, so that chunks tend to arrive as separate reads.
    co_await asio::post(s->get_executor(), asio::use_awaitable);
  }
  s->shutdown(Socket::shutdown_send);
}

struct Pair {
  // Declared before the sockets because they are constructed from it and must be destroyed before
  // it.
  asio::io_context io;
  Socket a{io}, b{io};
  Pair() { asio::local::connect_pair(a, b); }
};

std::vector<Item> feed(std::vector<Bytes> chunks, int extra_after_end = 1) {
  Pair p;
  Framed<Socket> reader(std::move(p.b));
  std::vector<Item> items;
  run(p.io, write_chunks(&p.a, std::move(chunks)));
  run(p.io, read_all(&reader, &items, extra_after_end));
  // Returns once both coroutines have finished, so the pointers to the local pair, reader and
  // items stay valid for as long as they are used.
  p.io.run();
  return items;
}

TEST(Framed, SplitAndMergedReadsDeliverEveryFrameThenACleanEnd) {
  const std::vector<Bytes> bodies = {pattern(100, 1), Bytes{}, pattern(5, 2), pattern(300000, 3), pattern(7, 4)};
  const Bytes wire = encoded(bodies);
  // First frame byte by byte (its 2-byte header split), the rest merged into few writes.
  std::vector<Bytes> chunks;
  // The 2-byte header plus the 100-byte body of the first frame.
  const std::size_t first = 102;
  for (std::size_t i = 0; i < first; ++i) chunks.push_back(Bytes{wire[i]});
  // This chunk carries the two small frames and ends inside the 300,000-byte body. The next one
  // holds the rest of that body and the last frame, so reads both split and merge frames.
  chunks.emplace_back(wire.begin() + first, wire.begin() + first + 20000);
  chunks.emplace_back(wire.begin() + first + 20000, wire.end());

  auto items = feed(chunks, 2);
  // Five frames, then the first end and the two extra reads after it.
  ASSERT_EQ(items.size(), bodies.size() + 3);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    ASSERT_TRUE(items[i] && *items[i]) << i;
    EXPECT_EQ(**items[i], bodies[i]) << i;
  }
  for (std::size_t i = bodies.size(); i < items.size(); ++i) {
    ASSERT_TRUE(items[i]);
    EXPECT_FALSE(*items[i]);  // end, and it stays the end
  }
}

TEST(Framed, EndOfInputInsideAFrameIsAnErrorAndThenTheEnd) {
  const Bytes one = encoded({pattern(100)});
  struct Case {
    const char* name;
    std::size_t cut;
  };
  // The frame is 102 bytes long. The cuts leave one of two header bytes, the header alone, or the
  // header with 48 body bytes.
  for (const Case& c : {Case{"half header", 1}, Case{"after header", 2}, Case{"mid body", 50}}) {
    SCOPED_TRACE(c.name);
    auto items = feed({Bytes(one.begin(), one.begin() + c.cut)}, 0);
    ASSERT_EQ(items.size(), 2u);
    ASSERT_FALSE(items[0]);
    EXPECT_EQ(items[0].error().message, "bytes remaining on stream");
    ASSERT_TRUE(items[1]);
    EXPECT_FALSE(*items[1]);
  }
}

TEST(Framed, NoFramesAfterADecodeError) {
  Pair p;
  Framed<Socket> reader(std::move(p.b));
  // The limit applies to this reader only. The sender's codec in encoded() has its own settings,
  // so the 60-byte frame still gets onto the wire.
  reader.codec().set_max_packet_length(50);
  std::vector<Item> items;
  run(p.io, write_chunks(&p.a, {encoded({pattern(60), pattern(3)})}));
  run(p.io, read_all(&reader, &items, 0));
  p.io.run();
  // The valid 3-byte frame behind the oversized one is not delivered; after the error comes the
  // end.
  ASSERT_EQ(items.size(), 2u);
  ASSERT_FALSE(items[0]);
  EXPECT_EQ(items[0].error().message, "Too big packet");
  ASSERT_TRUE(items[1]);
  EXPECT_FALSE(*items[1]);
}

asio::awaitable<void> send_all(Framed<Socket>* writer, std::vector<Bytes> bodies, std::vector<Status>* results) {
  for (auto& b : bodies) results->push_back(co_await writer->send_frame(std::move(b)));
  writer->stream().shutdown(Socket::shutdown_send);
}

TEST(Framed, FramesSentByOneEndArriveWholeAtTheOther) {
  Pair p;
  Framed<Socket> writer(std::move(p.a));
  Framed<Socket> reader(std::move(p.b));
  const std::vector<Bytes> bodies = {pattern(1 << 20, 9), pattern(64, 1), Bytes{}, pattern(70000, 5)};
  std::vector<Status> sent;
  std::vector<Item> items;
  // The coroutine gets its own copy of bodies and moves from that, leaving the original intact for
  // the comparison. Sender and reader share one loop, so a send waiting for socket space lets the
  // reader drain it.
  run(p.io, send_all(&writer, bodies, &sent));
  run(p.io, read_all(&reader, &items, 0));
  p.io.run();
  ASSERT_EQ(sent.size(), bodies.size());
  for (auto& s : sent) EXPECT_TRUE(s);
  EXPECT_EQ(writer.pending_write(), 0u);
  ASSERT_EQ(items.size(), bodies.size() + 1);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    ASSERT_TRUE(items[i] && *items[i]);
    EXPECT_EQ(**items[i], bodies[i]);
  }
}

// A sink that accepts at most `accept` bytes per write (0: accepts nothing) and records each write.
struct FakeSink {
  using executor_type = asio::any_io_executor;
  executor_type ex;
  // Points outside the sink because Framed takes the sink by value; the test can still read the
  // record afterwards.
  std::vector<std::size_t>* writes;
  std::size_t accept;

  executor_type get_executor() const { return ex; }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // A short count is reported as success, as a real socket may do, which leaves it to the writer
    // to send the remainder.
    const std::size_t n = std::min(asio::buffer_size(buffers), accept);
    writes->push_back(n);
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, executor_type ex, std::size_t count) {
          // Completion is posted, not called in place, because an Asio operation must not run its
          // handler from inside the initiating call.
          asio::post(ex,
                     [h = std::move(handler), count]() mutable { std::move(h)(boost::system::error_code(), count); });
        },
        token, ex, n);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers&, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, executor_type ex) {
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(asio::error::eof, std::size_t{0}); });
        },
        token, ex);
  }
};

asio::awaitable<void> buffered_writes(Framed<FakeSink>* w, std::vector<Status>* results) {
  // Two frames of 5,002 wire bytes stay buffered until the buffer holds 8,192 bytes or more; the
  // third write_frame flushes first, then buffers its own frame.
  for (int i = 0; i < 3; ++i) results->push_back(co_await w->write_frame(pattern(5000)));
  // Without this the third frame would stay in the buffer and the last two recorded writes would
  // be missing.
  results->push_back(co_await w->flush());
}

TEST(Framed, WriterFlushesBeforeEncodingOnceTheBufferReachesTheThreshold) {
  asio::io_context io;
  std::vector<std::size_t> writes;
  Framed<FakeSink> w(FakeSink{io.get_executor(), &writes, 3000});
  std::vector<Status> results;
  run(io, buffered_writes(&w, &results));
  io.run();
  for (auto& s : results) EXPECT_TRUE(s);
  // Partial writes are retried: 10,004 bytes in four writes, then the third frame in two.
  EXPECT_EQ(writes, (std::vector<std::size_t>{3000, 3000, 3000, 1004, 3000, 2002}));
}

asio::awaitable<void> send_one(Framed<FakeSink>* w, Status* result) { *result = co_await w->send_frame(pattern(10)); }

TEST(Framed, AWriteThatAcceptsNothingFailsAndKeepsTheBytes) {
  asio::io_context io;
  std::vector<std::size_t> writes;
  Framed<FakeSink> w(FakeSink{io.get_executor(), &writes, 0});
  Status result;
  run(io, send_one(&w, &result));
  io.run();
  ASSERT_FALSE(result);
  // A successful write of zero bytes is reported as an error, since retrying it would make no
  // progress.
  EXPECT_EQ(result.error().message, "failed to write frame to transport");
  // The 1-byte header and the 10-byte body are both still queued after the failure.
  EXPECT_EQ(w.pending_write(), 11u);
}

}  // namespace
}  // namespace qor_common
