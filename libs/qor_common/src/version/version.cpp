#include "qor_common/version.hpp"

#include <charconv>

namespace qor_common {

namespace {

// A signed 64-bit decimal with an optional "+" or "-"; 0 when the whole text is not such a number.
std::uint64_t parse_part(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), last, magnitude);
  if (text.empty() || ec != std::errc() || ptr != last) return 0;
  constexpr std::uint64_t kMaxPositive = 9223372036854775807ull;
  if (magnitude > kMaxPositive + (negative ? 1u : 0u)) return 0;
  return negative ? 0u - magnitude : magnitude;
}

}  // namespace

std::int64_t version_to_number(std::string_view version) {
  const auto dash = version.find('-');
  const std::string_view head = version.substr(0, dash);
  // Unsigned arithmetic: wraps modulo 2^64, which is the two's complement result.
  std::uint64_t n = 0;
  std::uint64_t last = 0;
  std::size_t pos = 0;
  for (;;) {
    const auto dot = head.find('.', pos);
    last = parse_part(head.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    n = n * 1000u + last;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  n = n - last + last * 10u;
  if (dash != std::string_view::npos) {
    std::string_view rest = version.substr(dash + 1);
    n += parse_part(rest.substr(0, rest.find('-')));
  }
  return static_cast<std::int64_t>(n);
}

}  // namespace qor_common
