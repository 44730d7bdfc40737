// A configuration file's text read as one of the three records (first byte: Config, Config2,
// LocalConfig): whatever reads is written, the written text reads back to the same record, and
// writing that record again gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qor_common/config/config.hpp"

using namespace qor_common::config;

namespace {

template <class R>
void round_trip(std::string_view text) {
  auto first = R::from_toml_text(text);
  if (!first) return;
  auto written = first->to_toml_text();
  if (!written) std::abort();
  auto again = R::from_toml_text(*written);
  if (!again || !(*again == *first)) std::abort();
  auto rewritten = again->to_toml_text();
  if (!rewritten || *rewritten != *written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      round_trip<Config>(text);
      break;
    case 1:
      round_trip<Config2>(text);
      break;
    default:
      round_trip<LocalConfig>(text);
      break;
  }
  return 0;
}
