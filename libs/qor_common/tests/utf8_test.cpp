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
    // The same inside plain runs of every length, which are checked 32 and 8 bytes at a time.
    for (std::size_t k = 0; k <= 70; ++k) {
      const std::string text = std::string(k, 'a') + std::string(c.text) + std::string(70 - k, 'b');
      EXPECT_EQ(valid(text), c.valid) << testing::PrintToString(text);
    }
  }
}

// The length at a position is what a reader steps by; a sequence cut off by the end of the view
// is refused even when the bytes behind it would complete it.
TEST(Utf8, SequenceLengthAtAPosition) {
  struct Case {
    std::string_view text;
    std::size_t pos;
    std::size_t length;
  };
  for (const Case& c :
       {Case{"ab", 1, 1}, Case{"a\xC3\xA9", 1, 2}, Case{"\xE2\x82\xAC", 0, 3}, Case{"x\xF0\x9F\x98\x80", 1, 4},
        Case{"\xC3\xA9", 1, 0}, Case{std::string_view("\xE2\x82\xAC", 2), 0, 0}, Case{"\xC1\xBF", 0, 0},
        Case{"\xED\xBF\xBF", 0, 0}, Case{"\xF4\x90\x80\x80", 0, 0}, Case{"\xC3(", 0, 0}}) {
    EXPECT_EQ(sequence_length(c.text, c.pos), c.length)
        << testing::PrintToString(std::string(c.text)) << " at " << c.pos;
  }
}

// Every form's boundaries encode to the shortest sequence and read back as one sequence of that
// length; a surrogate gets its three-byte form, which the checker refuses.
TEST(Utf8, AppendWritesTheShortestForm) {
  struct Case {
    char32_t cp;
    std::string_view bytes;
  };
  for (const Case& c : {Case{0x41, "A"}, Case{0x7F, "\x7F"}, Case{0x80, "\xC2\x80"}, Case{0x7FF, "\xDF\xBF"},
                        Case{0x800, "\xE0\xA0\x80"}, Case{0xFFFF, "\xEF\xBF\xBF"}, Case{0x10000, "\xF0\x90\x80\x80"},
                        Case{0x10FFFF, "\xF4\x8F\xBF\xBF"}}) {
    std::string out = "<";
    append(out, c.cp);
    EXPECT_EQ(out, "<" + std::string(c.bytes)) << std::hex << static_cast<std::uint32_t>(c.cp);
    EXPECT_EQ(sequence_length(out, 1), c.bytes.size());
  }
  std::string surrogate;
  append(surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\xED\xA0\x80");
  EXPECT_FALSE(valid(surrogate));
}

// White_Space at both ends goes, also beyond ASCII; inner space stays; bytes that are not UTF-8
// are text, so trimming never drops or loops on them.
TEST(Utf8, TrimWhiteSpace) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" 501\n", "501"},
      {"\xC2\xA0"
       "1.5.1\xE3\x80\x80",
       "1.5.1"},
      {"a b", "a b"},
      {"\xE2\x80\xAF x \xE2\x80\xA8", "x"},
      {" \xFF ", "\xFF"},
      {"\xC2 ", "\xC2"},
      {"\xE2\x80", "\xE2\x80"},
      {"\xC2\xA1 ", "\xC2\xA1"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qor_common::utf8
