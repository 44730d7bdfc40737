#pragma once
// Version texts as comparable numbers. Module qor_common.
#include <cstdint>
#include <string_view>

namespace qor_common {

/// The number of a version text "a.b.c[-d]": each dotted part weighs 1000 times the next, the last
/// dotted part counts ten times its value, and the part after the first "-" is added. A part that is
/// not a signed 64-bit decimal number counts as 0; anything after a second "-" is ignored. The
/// arithmetic wraps in 64-bit two's complement instead of overflowing.
std::int64_t version_to_number(std::string_view version);

}  // namespace qor_common
