#include "qor_common/version.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace qor_common {
namespace {

TEST(VersionToNumber, Table) {
  struct Case {
    const char* text;
    std::int64_t number;
  };
  const Case cases[] = {
      {"1.2.3", 1002030},
      {"1.2.3-4", 1002034},
      {"1.2.10", 1002100},
      {"1.4", 1040},
      {"1.5.0", 1005000},
      {"1.2.3-rc1", 1002030},
      {"", 0},
      {"7", 70},
      {"1.x.3", 1000030},
      {"1.2.3-4-5", 1002034},
      {"1.2.3-4.5", 1002030},
      {"+1.-2.3", 1000},
      {"1..3", 1000030},
      {"1.2.3-+4", 1002034},
      {"1.2.3--4", 1002030},
      {"1.+-2", 1002},
      {" 1.2", 20},                    // a blank makes the part no number
      {"99999999999999999999.1", 10},  // a part beyond 64 bits counts as 0
  };
  for (const auto& c : cases) EXPECT_EQ(version_to_number(c.text), c.number) << '"' << c.text << '"';
}

TEST(VersionToNumber, OrdersReleasesAndWrapsWithoutOverflow) {
  EXPECT_GT(version_to_number("2.0.0-1"), version_to_number("1.99.999"));
  EXPECT_LT(version_to_number("1.2.3-9"), version_to_number("1.2.4"));

  // Every step wraps modulo 2^64 (the sanitizer build would trap signed overflow).
  const std::string big = std::to_string(std::numeric_limits<std::int64_t>::max());
  std::uint64_t expect = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) * 10u;
  EXPECT_EQ(version_to_number(big), static_cast<std::int64_t>(expect));
  std::uint64_t two = 9223372036854775807ull * 1000u + 1u;
  two = two - 1u + 10u;
  EXPECT_EQ(version_to_number(big + ".1"), static_cast<std::int64_t>(two));
  EXPECT_EQ(version_to_number("1-" + big), static_cast<std::int64_t>(10ull + 9223372036854775807ull));
  EXPECT_EQ(version_to_number("-9223372036854775808"), 0);  // the text before "-" is empty
}

}  // namespace
}  // namespace qor_common
