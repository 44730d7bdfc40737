// Arbitrary bytes through the strict parser, the skipping reader and the writer: nothing may
// crash, whatever parses must also be stepped over, and what is written must parse back equal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor_common/json.hpp"

using namespace qor_common::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = parse(text);

  TextReader skipper(text);
  const bool skipped = skipper.skip() && skipper.finish();
  if (v && !skipped) std::abort();

  TextReader raw(text);
  (void)raw.byte_string("bytes");
  TextReader lenient(text);
  (void)lenient.lenient_string();

  if (!v) return 0;
  const std::string out = write(*v);
  auto back = parse(out);
  if (!back || !(*back == *v) || write(*back) != out) std::abort();
  return 0;
}
