// Arbitrary bytes through the configuration reader: nothing may crash, and whatever it accepts
// must read back equal from both written forms.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zorlap/common/hwcodec.hpp"

using namespace zorlap::common::hwcodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = hwcodec_config_json_read(text);
  if (!config) return 0;
  (void)debug_string(*config);
  auto pretty = hwcodec_config_json_write(*config);
  auto tree = hwcodec_config_json_value(*config);
  if (!pretty || !tree) std::abort();
  auto from_pretty = hwcodec_config_json_read(*pretty);
  auto from_compact = hwcodec_config_json_read(qor_common::json::write(*tree));
  if (!from_pretty || !(*from_pretty == *config) || !from_compact || !(*from_compact == *config)) std::abort();
  return 0;
}
