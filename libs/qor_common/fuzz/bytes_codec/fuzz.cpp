// Feeds arbitrary bytes to the decoder in chunks the input itself chooses, and checks that every
// frame decoded re-encodes to bytes the decoder reads back unchanged. Odd inputs take the path of
// an IPC connection instead: reads into prepare()d room of the buffer with commit() of what
// arrived, frames viewed in place with decode_view, the encoded frames drained from a write buffer
// with consume(). Both paths must cut the bytes into the frames a plain reading of the headers
// gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "qor_common/bytes_codec.hpp"

using qor_common::ByteBuffer;
using qor_common::Bytes;
using qor_common::BytesCodec;

namespace {

// The frames of the whole stream read in one go, and whether it stopped at a too big header.
struct Expected {
  std::vector<Bytes> frames;
  bool too_big = false;
};

Expected frames_of(const std::uint8_t* data, std::size_t size, std::uint64_t max_packet) {
  Expected out;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t h = (data[at] & 3u) + 1;
    if (size - at < h) break;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < h; ++i) value |= static_cast<std::uint64_t>(data[at + i]) << (8 * i);
    const std::uint64_t n = value >> 2;
    if (n > max_packet) {
      out.too_big = true;
      break;
    }
    if (size - at - h < n) break;
    out.frames.emplace_back(data + at + h, data + at + h + n);
    at += h + static_cast<std::size_t>(n);
  }
  return out;
}

void check_reencodes(const Bytes& body) {
  BytesCodec again;
  ByteBuffer wire;
  if (!again.encode(body, wire)) std::abort();
  auto back = again.decode(wire);
  if (!back || !*back || **back != body || !wire.empty()) std::abort();
}

// The connection's read path: a read of at most `step` bytes into room of at least the buffer's
// free capacity, frames viewed in place, each one written back through a write buffer that the
// socket drains in pieces of `step` bytes. The buffers start small, so their room is reclaimed and
// grown as the frames come.
void connection_path(const std::uint8_t* data, std::size_t size, std::size_t step, BytesCodec& codec,
                     const Expected& expected) {
  ByteBuffer read_buf(step);
  ByteBuffer write_buf(step);
  std::size_t at = 0;
  std::size_t seen = 0;
  Bytes written;
  for (;;) {
    bool failed = false;
    for (;;) {
      auto frame = codec.decode_view(read_buf);
      if (!frame) {
        failed = true;
        break;
      }
      if (!*frame) break;
      const Bytes body((*frame)->begin(), (*frame)->end());
      if (seen >= expected.frames.size() || body != expected.frames[seen]) std::abort();
      ++seen;
      BytesCodec echo;
      if (!echo.encode(**frame, write_buf)) std::abort();
      // A partial send leaves the rest at the front of the write buffer.
      const std::size_t sent = std::min(write_buf.size(), step);
      written.insert(written.end(), write_buf.data(), write_buf.data() + sent);
      write_buf.consume(sent);
    }
    if (failed) {
      if (!expected.too_big || seen != expected.frames.size()) std::abort();
      break;
    }
    if (at == size) break;
    const std::size_t room = std::max(read_buf.free_capacity(), std::size_t{64});
    std::uint8_t* into = read_buf.prepare(room);
    const std::size_t got = std::min({room, step, size - at});
    std::memcpy(into, data + at, got);
    read_buf.commit(got);
    at += got;
  }
  if (seen != expected.frames.size()) std::abort();
  while (!write_buf.empty()) {
    const std::size_t sent = std::min(write_buf.size(), step);
    written.insert(written.end(), write_buf.data(), write_buf.data() + sent);
    write_buf.consume(sent);
  }
  // What was written back is the frames again, in their shortest headers.
  const Expected echoed = frames_of(written.data(), written.size(), UINT64_MAX);
  if (echoed.frames != expected.frames) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const bool in_place = data[0] & 0x80;
  BytesCodec codec;
  std::uint64_t max_packet = UINT64_MAX;
  if (data[1] & 1) {
    max_packet = data[1] >> 1;
    codec.set_max_packet_length(max_packet);
  }
  const Expected expected = frames_of(data + 2, size - 2, max_packet);
  if (in_place) {
    connection_path(data + 2, size - 2, step, codec, expected);
    return 0;
  }
  ByteBuffer buf;
  std::size_t at = 2;
  std::size_t seen = 0;
  while (at < size) {
    const std::size_t n = size - at < step ? size - at : step;
    buf.append(std::span<const std::uint8_t>(data + at, n));
    at += n;
    for (;;) {
      auto r = codec.decode(buf);
      if (!r) {
        if (!expected.too_big || seen != expected.frames.size()) std::abort();
        return 0;
      }
      if (!*r) break;
      const Bytes& body = **r;
      if (body.size() > size) std::abort();
      if (seen >= expected.frames.size() || body != expected.frames[seen]) std::abort();
      ++seen;
      check_reencodes(body);
    }
    // Whatever is still buffered is only the unfinished frame: never more than the input.
    if (buf.size() > size) std::abort();
  }
  if (seen != expected.frames.size()) std::abort();
  return 0;
}
