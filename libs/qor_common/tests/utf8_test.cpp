#include "qor_common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qor_common::utf8 {
namespace {

TEST(Utf8, RejectsMalformedSequences) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  for (const Case& c :
       {Case{"plain", true}, Case{"\xC3\xA9", true}, Case{"\xF0\x9F\x98\x80", true}, Case{"\xEF\xBB\xBF", true},
        Case{"\xC0\xAF", false}, Case{"\xE0\x80\xAF", false}, Case{"\xED\xA0\x80", false},
        Case{"\xF4\x90\x80\x80", false}, Case{"\xE2\x82", false}, Case{"\x80", false}, Case{"a\xFF", false},
        Case{"\xF0\x8F\xBF\xBF", false}, Case{"\xF4\x8F\xBF\xBF", true}, Case{"\xF0\x9F\x98", false},
        Case{std::string_view("a\0b", 3), true}}) {
    EXPECT_EQ(valid(c.text), c.valid) << testing::PrintToString(std::string(c.text));
    // The same inside plain runs of every length, which are checked several bytes at a time.
    for (std::size_t k = 0; k <= 17; ++k) {
      const std::string text = std::string(k, 'a') + std::string(c.text) + std::string(17 - k, 'b');
      EXPECT_EQ(valid(text), c.valid) << testing::PrintToString(text);
    }
  }
}

}  // namespace
}  // namespace qor_common::utf8
