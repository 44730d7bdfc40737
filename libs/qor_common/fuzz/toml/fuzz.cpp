// Reads arbitrary bytes as TOML; whatever is read must write out as text that reads back to the
// same tree, and writing that tree again must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor_common/toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace toml = qor_common::toml;
  auto tree = toml::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tree) return 0;
  std::string text = toml::write(*tree);
  auto again = toml::parse(text);
  if (!again || !(*again == *tree)) std::abort();
  if (toml::write(*again) != text) std::abort();
  return 0;
}
