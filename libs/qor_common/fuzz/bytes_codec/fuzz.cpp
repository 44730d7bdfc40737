// Feeds arbitrary bytes to the decoder in chunks the input itself chooses, and checks that every
// frame decoded re-encodes to bytes the decoder reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qor_common/bytes_codec.hpp"

using qor_common::ByteBuffer;
using qor_common::Bytes;
using qor_common::BytesCodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + data[0] % 64;
  BytesCodec codec;
  if (data[1] & 1) codec.set_max_packet_length(data[1] >> 1);
  ByteBuffer buf;
  std::size_t at = 2;
  while (at < size) {
    const std::size_t n = size - at < step ? size - at : step;
    buf.append(std::span<const std::uint8_t>(data + at, n));
    at += n;
    for (;;) {
      auto r = codec.decode(buf);
      if (!r) return 0;
      if (!*r) break;
      const Bytes& body = **r;
      if (body.size() > size) std::abort();
      BytesCodec again;
      ByteBuffer wire;
      if (!again.encode(body, wire)) std::abort();
      auto back = again.decode(wire);
      if (!back || !*back || **back != body || !wire.empty()) std::abort();
    }
    // Whatever is still buffered is only the unfinished frame: never more than the input.
    if (buf.size() > size) std::abort();
  }
  return 0;
}
