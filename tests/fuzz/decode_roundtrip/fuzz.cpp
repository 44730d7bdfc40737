// Payload round trip across the decoding paths. The first byte picks the variant, the rest is the
// payload's JSON text; the target wraps it into the three envelope forms itself, so every input
// reaches a payload decoder. Oracle:
//   - when two forms accept the payload (the array form and "t" first read it from the text,
//     "c" first from a tree), they give the same value;
//   - whatever decodes is written again, and the written text decodes to the same value on both
//     paths and is written the same once more.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/codec/decode.hpp"
#include "ipc/codec/encode.hpp"
#include "support/message_forms.hpp"

using namespace libvexaloom::ipc;
using namespace libvexaloom::ipc::wire;
using namespace libvexaloom::ipc::codec;

namespace {

using libvexaloom::ipc::testing::array_form;
using libvexaloom::ipc::testing::c_first;
using libvexaloom::ipc::testing::t_first;

void check(bool ok) {
  if (!ok) std::abort();
}

// The written text of d decodes to d on both paths and is stable.
void check_written(const Data& d) {
  const std::string text = encode_data(d);
  auto back = decode_data(text);
  check(back && *back == d && encode_data(*back) == text);
  const std::string name(data_name(d));
  const std::string head = "{\"t\":\"" + name + "\",\"c\":";
  if (text.size() <= head.size() || text.compare(0, head.size(), head) != 0) return;  // no payload
  const std::string payload = text.substr(head.size(), text.size() - head.size() - 1);
  auto buffered = decode_data(c_first(name, payload));
  check(buffered && *buffered == d);
  auto array = decode_data(array_form(name, payload));
  check(array && *array == d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view name = kDataVariants[data[0] % kDataVariantCount].name;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto direct = decode_data(t_first(name, payload));
  auto array = decode_data(array_form(name, payload));
  auto buffered = decode_data(c_first(name, payload));
  // Acceptance may differ: the tree refuses what the text reads raw or leniently, and a payload
  // that is not one value can pass as a skipped member after "c" but not in the array form.
  if (direct && array) check(*direct == *array);
  if (direct && buffered) check(*direct == *buffered);
  if (direct) check_written(*direct);
  if (array) check_written(*array);
  if (buffered) check_written(*buffered);
  return 0;
}
