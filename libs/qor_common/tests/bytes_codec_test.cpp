/*
 * Checks the length-prefixed framing of BytesCodec and the ByteBuffer it reads from and writes to.
 * encode appends header and body to a buffer; decode and decode_view take frames off the front.
 * Their result has two layers: an error, or success with an optional that is empty while more
 * bytes are needed. Between calls the codec remembers the length of a body whose header it has
 * already consumed, so one codec must stay with one stream. The last tests drive ByteBuffer alone:
 * prepare lends room, commit turns part of it into content, and the front is consumed, viewed or
 * moved out.
 */
#include "qor_common/bytes_codec.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qor_common {
namespace {

// The bytes step by 31 modulo 256, so pattern(3) is 1, 32, 63. Neighbouring bytes differ, which
// makes a shifted or truncated body show up in a comparison, and the seed tells bodies of equal
// length apart.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

ByteBuffer buffer_of(const Bytes& b) {
  ByteBuffer buf;
  buf.append(b);
  return buf;
}

TEST(BytesCodec, HeaderSizesAtEveryBoundaryAndRoundTrip) {
  struct Case {
    std::size_t n;
    Bytes header;
  };
  // The header is the length shifted left by two, little-endian, with the header size minus one in
  // the low two bits. For 100 that is 400 + 1 = 0x191, written 91 01. The sizes sit on both sides
  // of the points where the header grows: 63/64, 16383/16384 and 4194303/4194304.
  const std::vector<Case> cases = {
      {0, {0x00}},
      {5, {0x14}},
      {63, {0xFC}},
      {64, {0x01, 0x01}},
      {100, {0x91, 0x01}},
      {16383, {0xFD, 0xFF}},
      {16384, {0x02, 0x00, 0x01}},
      {4194303, {0xFE, 0xFF, 0xFF}},
      {4194304, {0x03, 0x00, 0x00, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const Bytes body = pattern(c.n);
    BytesCodec codec;
    ByteBuffer out;
    ASSERT_TRUE(codec.encode(body, out));
    ASSERT_EQ(out.size(), c.header.size() + c.n);
    EXPECT_EQ(Bytes(out.data(), out.data() + c.header.size()), c.header);

    auto frame = codec.decode(out);
    // Success alone does not mean a frame came out, so the optional inside is checked separately
    // before it is dereferenced.
    ASSERT_TRUE(frame);
    ASSERT_TRUE(*frame);
    EXPECT_EQ(**frame, body);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(codec.pending_body());
  }
}

TEST(BytesCodec, LargestBodyIsAcceptedAndOneMoreOverflows) {
  // Read-only zero pages: the input costs no memory until it is copied.
  constexpr std::size_t kMax = 0x3FFFFFFF;
  void* map = mmap(nullptr, kMax + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  const auto* zeros = static_cast<const std::uint8_t*>(map);
  BytesCodec codec;
  {
    ByteBuffer out;
    // A byte already in the buffer lets the size check below prove that a refused encode appends
    // nothing, not even a header.
    out.append(std::string_view("x"));
    auto st = codec.encode(std::span<const std::uint8_t>(zeros, kMax + 1), out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Overflow");
    EXPECT_EQ(out.size(), 1u);
  }
  {
    ByteBuffer out;
    ASSERT_TRUE(codec.encode(std::span<const std::uint8_t>(zeros, kMax), out));
    ASSERT_EQ(out.size(), kMax + 4);
    EXPECT_EQ(Bytes(out.data(), out.data() + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  }
  munmap(map, kMax + 1);
}

TEST(BytesCodec, DecoderAcceptsNonMinimalHeaders) {
  // All three headers say 5 in a wider form than needed. 0x15 is 5 * 4 + 1, so two bytes are read,
  // and the remaining zeros are the high part of the length.
  for (const Bytes& header : {Bytes{0x15, 0x00}, Bytes{0x16, 0x00, 0x00}, Bytes{0x17, 0x00, 0x00, 0x00}}) {
    Bytes wire = header;
    wire.insert(wire.end(), {'h', 'e', 'l', 'l', 'o'});
    ByteBuffer buf = buffer_of(wire);
    BytesCodec codec;
    auto frame = codec.decode(buf);
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ(**frame, (Bytes{'h', 'e', 'l', 'l', 'o'}));
  }
}

TEST(BytesCodec, PartialHeaderConsumesNothingAndBodyWaitsForAllBytes) {
  BytesCodec codec;
  ByteBuffer buf;
  const Bytes body = pattern(100);
  ByteBuffer wire;
  ASSERT_TRUE(codec.encode(body, wire));
  // 102 bytes: a two-byte header and a body of 100.
  const Bytes all(wire.data(), wire.data() + wire.size());

  buf.append(std::span(all.data(), 1));  // first byte of a 2-byte header
  auto r = codec.decode(buf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(buf.size(), 1u);
  // An incomplete header stays in the buffer and leaves no state in the codec, so the next call
  // parses it again from its first byte.
  EXPECT_FALSE(codec.pending_body());

  buf.append(std::span(all.data() + 1, 50));  // rest of the header, half the body
  r = codec.decode(buf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Now the header is consumed and its length kept. The value is the full body length of 100, not
  // the 51 bytes still to come.
  EXPECT_EQ(codec.pending_body(), 100u);

  buf.append(std::span(all.data() + 51, all.size() - 51));
  r = codec.decode(buf);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, body);
}

TEST(BytesCodec, MergedFramesComeOutOneByOneInOrder) {
  BytesCodec codec;
  ByteBuffer buf;
  // The empty body must come out as a frame holding no bytes, which differs from the empty
  // optional returned once the buffer is used up.
  const std::vector<Bytes> bodies = {pattern(3, 1), Bytes{}, pattern(70, 2), pattern(20000, 3)};
  for (const auto& b : bodies) ASSERT_TRUE(codec.encode(b, buf));
  for (const auto& b : bodies) {
    auto r = codec.decode(buf);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, b);
  }
  auto r = codec.decode(buf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(BytesCodec, RandomChunkingNeverChangesTheFrames) {
  std::mt19937 rng(7);
  BytesCodec enc;
  ByteBuffer wire;
  std::vector<Bytes> bodies;
  for (int i = 0; i < 300; ++i) {
    // About one body in four may reach 99999 bytes and the rest stay below 200, so the run mixes
    // header sizes, with many frames in one chunk and single frames spread over many chunks.
    std::size_t n = rng() % 4 == 0 ? rng() % 100000 : rng() % 200;
    bodies.push_back(pattern(n, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(enc.encode(bodies.back(), wire));
  }
  const Bytes all(wire.data(), wire.data() + wire.size());

  // Bodies copied out and bodies viewed in place in the receive buffer.
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "decode_view" : "decode");
    BytesCodec dec;
    ByteBuffer buf;
    std::vector<Bytes> got;
    std::size_t at = 0;
    while (at < all.size()) {
      // Chunks are 1 to 9000 bytes. The generator is not reseeded between the two modes, so they
      // see different cuts of the same wire bytes.
      std::size_t n = std::min<std::size_t>(all.size() - at, 1 + rng() % 9000);
      std::uint8_t* p = buf.prepare(n);
      std::copy_n(all.data() + at, n, p);
      buf.commit(n);
      at += n;
      // One chunk can complete several frames, so decoding repeats until it reports that more
      // bytes are needed.
      for (;;) {
        if (in_place) {
          auto r = dec.decode_view(buf);
          ASSERT_TRUE(r);
          if (!*r) break;
          // The view points into buf, so its bytes are copied before the buffer changes again.
          got.emplace_back((*r)->begin(), (*r)->end());
        } else {
          auto r = dec.decode(buf);
          ASSERT_TRUE(r);
          if (!*r) break;
          got.push_back(std::move(**r));
        }
      }
    }
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(got, bodies);
  }
}

TEST(BytesCodec, TooBigPacketConsumesNothingAndKeepsHeadState) {
  BytesCodec codec;
  codec.set_max_packet_length(10);
  // The single byte 44 is a complete header for length 11. No body follows, so the limit is
  // enforced on the header alone.
  ByteBuffer buf = buffer_of(Bytes{11 << 2});
  auto r = codec.decode(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Too big packet");
  EXPECT_EQ(buf.size(), 1u);
  EXPECT_FALSE(codec.pending_body());

  // The same codec goes on with a fresh buffer, showing that the refusal left nothing behind. A
  // length equal to the limit of 10 is accepted.
  ByteBuffer ok = buffer_of(Bytes{10 << 2});
  r = codec.decode(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(codec.pending_body(), 10u);
}

TEST(BytesCodec, ForgedHugeHeaderReservesAtMostAQuarterMebibyte) {
  BytesCodec codec;
  // The header announces 0x3FFFFFFF bytes, but three arrive. Space set aside must follow the
  // reserve cap and not the announced length, or seven bytes of input could claim a gigabyte.
  ByteBuffer buf = buffer_of(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3});
  auto r = codec.decode(buf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(codec.pending_body(), 0x3FFFFFFFu);
  EXPECT_EQ(buf.size(), 3u);
  EXPECT_GE(buf.free_capacity(), bytes_codec::kMaxReserve);
  EXPECT_LE(buf.size() + buf.free_capacity(), 2 * bytes_codec::kMaxReserve);
}

TEST(BytesCodec, RawModeHasNoHeader) {
  BytesCodec codec;
  codec.set_raw(true);
  ByteBuffer buf;
  ASSERT_TRUE(codec.encode(Bytes{1, 2, 3}, buf));
  ASSERT_TRUE(codec.encode(Bytes{}, buf));
  ASSERT_TRUE(codec.encode(Bytes{4}, buf));
  EXPECT_EQ(Bytes(buf.data(), buf.data() + buf.size()), (Bytes{1, 2, 3, 4}));
  // Without headers the boundaries between the three encodes are lost: whatever is buffered comes
  // out as one frame. An empty buffer gives no frame rather than an empty one.
  auto r = codec.decode(buf);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (Bytes{1, 2, 3, 4}));
  r = codec.decode(buf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(ByteBuffer, LargeWholeBufferBodyIsMovedOutAndBufferStaysUsable) {
  ByteBuffer buf;
  const Bytes big = pattern(200000);
  buf.append(big);
  const std::uint8_t* storage = buf.data();
  Bytes out = buf.take_front(big.size());
  // Equal addresses prove that the storage itself was handed over and the 200000 bytes were not
  // copied.
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out, big);
  EXPECT_TRUE(buf.empty());
  buf.append(std::string_view("ab"));
  buf.consume(1);
  EXPECT_EQ(buf.take_front(1), (Bytes{'b'}));
}

TEST(ByteBuffer, ViewedFrontStaysInPlaceAndDrainedBufferStartsAfresh) {
  ByteBuffer buf(64);
  buf.append(std::string_view("abcdef"));
  const std::uint8_t* storage = buf.data();
  auto first = buf.view_front(2);
  EXPECT_EQ(first.data(), storage);
  EXPECT_EQ(Bytes(first.begin(), first.end()), (Bytes{'a', 'b'}));
  EXPECT_EQ(buf.size(), 4u);
  auto rest = buf.view_front(10);  // clamped to what is there
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), (Bytes{'c', 'd', 'e', 'f'}));
  EXPECT_TRUE(buf.empty());
  // The view still reads the bytes; the next change reuses the storage from its start.
  EXPECT_EQ(rest[3], 'f');
  buf.append(std::string_view("xy"));
  EXPECT_EQ(buf.data(), storage);
  // Viewed bytes do not use up capacity for good: after the drain, all 64 bytes are available
  // again.
  EXPECT_EQ(buf.free_capacity() + buf.size(), 64u);
  buf.view_front(2);
  // Draining through a view resets the start as well, so prepare returns the beginning of the
  // storage and not an offset of 2.
  EXPECT_EQ(buf.prepare(3), storage);
  buf.commit(0);
}

// Room handed out by prepare and not committed never becomes content, whether the buffer later
// reuses it (prepare, append) or hands its storage over whole (take_front).
TEST(ByteBuffer, UncommittedRoomNeverBecomesContent) {
  ByteBuffer buf(16);
  // More than the initial 16 bytes, so the buffer has to grow. All 100 bytes are filled but 10
  // committed, and the append must land directly after those 10.
  std::uint8_t* p = buf.prepare(100);
  std::fill_n(p, 100, 'x');
  buf.commit(10);
  buf.append(std::string_view("abc"));
  EXPECT_EQ(Bytes(buf.data(), buf.data() + buf.size()),
            (Bytes{'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'a', 'b', 'c'}));
  buf.consume(buf.size());
  // The pointer is fetched again after each prepare, since an earlier one need not refer to the
  // current storage.
  p = buf.prepare(50);
  std::fill_n(p, 5, 'y');
  buf.commit(5);
  EXPECT_EQ(Bytes(buf.data(), buf.data() + buf.size()), Bytes(5, 'y'));
  buf.consume(5);

  // A large body that fills the buffer exactly is moved out with exactly its bytes, though the
  // storage behind it holds more initialised room.
  const Bytes big = pattern(200000);
  p = buf.prepare(300000);
  // Filling all the room with 'z' makes any of the 100000 uncommitted bytes visible if they came
  // along with the moved-out body.
  std::fill_n(p, 300000, 'z');
  std::copy(big.begin(), big.end(), p);
  buf.commit(big.size());
  Bytes out = buf.take_front(big.size());
  EXPECT_EQ(out, big);
  EXPECT_TRUE(buf.empty());
  p = buf.prepare(4);
  std::copy_n("wxyz", 4, p);
  buf.commit(2);
  // Four bytes were written but two committed, so asking for nine yields just those two.
  EXPECT_EQ(buf.take_front(9), (Bytes{'w', 'x'}));
}

}  // namespace
}  // namespace qor_common
