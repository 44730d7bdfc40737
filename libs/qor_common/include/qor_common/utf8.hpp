#pragma once
// Checking text that arrives from files, peers and the environment before it is used as text.
// Module qor_common::utf8.
#include <cstdint>
#include <span>
#include <string_view>

namespace qor_common::utf8 {

/// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
/// U+10FFFF, no sequence cut off at the end.
bool valid(std::string_view text);
inline bool valid(std::span<const std::uint8_t> bytes) {
  return valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace qor_common::utf8
