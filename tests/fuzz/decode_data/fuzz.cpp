// Arbitrary bytes as one IPC message: decoding never crashes; whatever decodes is written back
// and must decode to the same value, and the text written for it is stable. The one exception is
// the wire's own: a single-precision number beyond the float range reads as an infinity, which is
// written as null, and null is refused where a number is expected.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/codec/decode.hpp"
#include "ipc/codec/encode.hpp"

using namespace libvexaloom::ipc;
using namespace libvexaloom::ipc::wire;
using namespace libvexaloom::ipc::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = decode_data(text);
  if (!d) return 0;
  const std::string out = encode_data(*d);
  auto back = decode_data(out);
  if (!back && back.error().message.find("null") != std::string::npos &&
      back.error().message.find("f32") != std::string::npos)
    return 0;
  if (!back || !(*back == *d) || encode_data(*back) != out) std::abort();
  return 0;
}
