/*
 * Exercises the JSON code from both ends: whole-value parsing and writing, and the pull readers
 * that step through a text or an already built tree. Expected strings, error messages and reader
 * positions are spelled out in tables. Where a faster path exists, its result is compared with
 * that of the plain path on the same input. The pull tests keep a fixed order of calls: begin a
 * container, ask for the next element or key, then read, skip or buffer the value before asking
 * again. The helpers are templates where one decoding routine has to run over both kinds of
 * reader, so that a difference in behaviour shows up as a differing result.
 */
#include "qor_common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qor_common::json {
namespace {

// Wraps inner in depth pairs of brackets, so nested(2, "7") gives [[7]] and nested(1) gives [].
// The depth must not be negative, because it is converted to an unsigned string length.
std::string nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonParse, TreeKeepsOrderAndRepeatedNamesAndWritesBackCompact) {
  // White space stands before and after the value, including a carriage return and a tab, and must
  // not count as trailing characters.
  auto v = parse(" {\"b\":1,\"a\":[true,false,null],\"b\":\"x\",\"c\":{}}\r\n\t");
  ASSERT_TRUE(v) << v.error().message;
  const Object* o = v->as_object();
  ASSERT_NE(o, nullptr);
  // Four members, not three: the second "b" is kept as an entry of its own, at index 2, instead of
  // overwriting the first.
  ASSERT_EQ(o->size(), 4u);
  EXPECT_EQ((*o)[0].first, "b");
  EXPECT_EQ((*o)[2].first, "b");
  EXPECT_EQ(*v->find("b")->as_u64(), 1u);  // first of the repeated names
  EXPECT_EQ(v->find("zz"), nullptr);
  EXPECT_EQ(write(*v), "{\"b\":1,\"a\":[true,false,null],\"b\":\"x\",\"c\":{}}");
}

// The type a number lands in depends on its text. A plain non-negative integer is unsigned up to
// 2^64-1, a negative one is signed down to -2^63, and an integer one step beyond either end
// becomes a double. A fraction or an exponent makes it a double even when the value is whole, as
// with 1.0 and 1e3.
TEST(JsonParse, ClassifiesNumbers) {
  struct Case {
    const char* text;
    Value expected;
  };
  const Case cases[] = {
      {"0", Value(std::uint64_t{0})},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"-1", Value(std::int64_t{-1})},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.0", Value(1.0)},
      {"1e3", Value(1000.0)},
      {"-2.5E-1", Value(-0.25)},
      {"1e-400", Value(0.0)},
      {"123456789012345678901234567890", Value(123456789012345678901234567890.0)},
      // Around the digit count that is still converted while reading.
      {"9999999999999999999", Value(std::uint64_t{9999999999999999999u})},
      {"10000000000000000000", Value(std::uint64_t{10000000000000000000u})},
      {"-999999999999999999", Value(std::int64_t{-999999999999999999})},
      {"-9223372036854775807", Value(std::int64_t{-9223372036854775807})},
      {"-1000000000000000000", Value(std::int64_t{-1000000000000000000})},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    // The held alternative is compared on its own, so that 1.0 read as an integer would fail here
    // whatever the equality of Value makes of mixed number types.
    EXPECT_EQ(v->v.index(), c.expected.v.index()) << c.text;
    EXPECT_EQ(*v, c.expected) << c.text;
  }
  // Integers have no negative zero, so "-0" has to become a double to keep its sign. The sign bit
  // is tested because -0.0 == 0.0 is true and an equality check would miss a lost sign.
  auto negative_zero = parse("-0");
  ASSERT_TRUE(negative_zero);
  ASSERT_NE(negative_zero->as_double(), nullptr);
  EXPECT_TRUE(std::signbit(*negative_zero->as_double()));
  EXPECT_TRUE(std::signbit(*parse("-0.0")->as_double()));
}

TEST(JsonParse, ResolvesEscapesAndKeepsUtf8) {
  auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20ac", "\ud83d\ude00", "é€😀"])");
  ASSERT_TRUE(v) << v.error().message;
  const Array& a = *v->as_array();
  EXPECT_EQ(*a[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(*a[1].as_string(), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(*a[2].as_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(*a[3].as_string(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(JsonParse, RefusesWhatStrictJsonRefuses) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {" \n", "EOF while parsing a value"},
      {"\xEF\xBB\xBF{}", "expected value"},
      {"\v1", "expected value"},
      {"nul", "EOF while parsing a value"},
      {"nulx", "expected ident"},
      {"True", "expected value"},
      {"[1,]", "trailing comma"},
      {"{\"a\":1,}", "trailing comma"},
      {"[1 2]", "expected `,` or `]`"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
      {"{1:2}", "key must be a string"},
      {"{\"a\" 1}", "expected `:`"},
      {"[1", "EOF while parsing a list"},
      {"{\"a\":1", "EOF while parsing an object"},
      {"\"abc", "EOF while parsing a string"},
      {"[1] x", "trailing characters"},
      {"01", "invalid number"},
      {"1.", "invalid number"},
      {"1e", "invalid number"},
      {"-", "EOF while parsing a value"},
      {"+1", "expected value"},
      {".5", "expected value"},
      {"1e400", "number out of range"},
      {"-1e400", "number out of range"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\\x\"", "invalid escape"},
      {"\"\\u12g4\"", "invalid escape"},
      {"\"\\ud800\"", "unexpected end of hex escape"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape"},
      {"\"\xff\"", "invalid unicode code point"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point"},
      {"[/*c*/1]", "expected value"},
      {nested(128), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.error) << c.text;
  }
  // The other side of the limit tested by the last row above: 127 open levels are accepted, the
  // 128th is refused.
  EXPECT_TRUE(parse(nested(127)));
}

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string in;
    const char* out;
  };
  // The second input is built with an explicit length of 3, since it begins with a zero byte and
  // would otherwise be taken for an empty C string.
  const Case cases[] = {
      {"\t\"\x01\xC3\xA9/", R"("\t\"\u0001é/")"},
      {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\b\f\n\r\\", R"("\b\f\n\r\\")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(out, c.in);
    EXPECT_EQ(out, c.out);
    // Reading the output back must restore the input bytes, which shows that what was left
    // unescaped is also accepted by the parser.
    auto back = parse(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->as_string(), c.in);
  }
}

TEST(JsonWrite, FloatsInShortestRoundTripForm) {
  struct Case {
    float in;
    const char* out;
  };
  // The text has just enough digits to identify the float: 123456792 needs only 12345679, so its
  // last place is filled with a zero and gives 123456790.0. The rows also fix where the notation
  // changes: 1e12 is written out but 1e13 takes an exponent, and 0.0000015 is written out but
  // 1.5e-7 is not. A finite value carries a point or an exponent in each row, so it reads back as
  // a double.
  const Case cases[] = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {1e-7f, "1e-7"},
      {123456.5f, "123456.5"},
      {1e13f, "1e13"},
      {1e12f, "1000000000000.0"},
      {123456792.0f, "123456790.0"},
      {0.000015f, "0.000015"},
      {0.0000015f, "0.0000015"},
      {1.5e-7f, "1.5e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-12.34f, "-12.34"},
      {1.17549435e-38f, "1.1754944e-38"},
      {1.4e-45f, "1e-45"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f32(out, c.in);
    EXPECT_EQ(out, c.out);
    // NaN and the infinities are written as null, which holds no number to read back, so the round
    // trip applies to finite values only.
    if (std::isfinite(c.in)) {
      auto back = parse(out);
      ASSERT_TRUE(back);
      EXPECT_EQ(static_cast<float>(*back->as_double()), c.in) << out;
    }
  }
  std::string d;
  // Doubles switch to an exponent later than floats do: 1e15 is still written out in full here,
  // 1e16 is not. The writer appends, so the three results and their commas gather in one string.
  write_f64(d, 0.1);
  write_f64(d.append(","), 1e15);
  write_f64(d.append(","), 1e16);
  EXPECT_EQ(d, "0.1,1000000000000000.0,1e16");
}

// Byte arrays and small integers are written by their own short paths: the same text as the
// general conversion.
TEST(JsonWrite, SmallIntegersAndByteArraysAsTheGeneralForm) {
  // All 256 byte values go through in one array, which covers each one-, two- and three-digit
  // form. The expected text is built with std::to_string, independently of the writer under test.
  std::vector<std::uint8_t> all;
  std::string expected = "[";
  for (unsigned v = 0; v < 256; ++v) {
    all.push_back(static_cast<std::uint8_t>(v));
    expected += (v ? "," : "") + std::to_string(v);
  }
  // The output starts out non-empty to show that the array is appended and that the existing
  // content stays in front of it.
  std::string out = "x";
  write_byte_array(out, all);
  EXPECT_EQ(out, "x" + expected + "]");
  out.clear();
  write_byte_array(out, {});
  EXPECT_EQ(out, "[]");
  // The values sit on both sides of each change in digit count up to four digits (9 and 10, 99 and
  // 100, 999 and 1000), followed by 2^32 and the largest 64-bit value.
  for (std::uint64_t n : {0ull, 9ull, 10ull, 99ull, 100ull, 255ull, 999ull, 1000ull, 4294967296ull, ~0ull}) {
    std::string text;
    write_u64(text, n);
    EXPECT_EQ(text, std::to_string(n));
  }
}

TEST(JsonWrite, IntegerExtremes) {
  // The literal 2147483648 does not fit an int, so negating it yields a wider type, whereas
  // 2147483647 and 0 are plain ints. The row therefore builds Value from differing integer types
  // as well as from extreme values.
  EXPECT_EQ(write(Value(Array{Value(std::numeric_limits<std::int64_t>::min()),
                              Value(std::numeric_limits<std::uint64_t>::max()), Value(-2147483648), Value(2147483647),
                              Value(0)})),
            "[-9223372036854775808,18446744073709551615,-2147483648,2147483647,0]");
}

// --- pull readers

TEST(JsonTextReader, SkipChecksWellFormednessWithoutNestingLimit) {
  // A thousand levels is far beyond what parse accepts, and the string inside holds a lone
  // surrogate escape that parse refuses. skip takes both: it checks the structure and the form of
  // the escapes, not whether surrogates pair up.
  const std::string deep = nested(1000, "{\"a\":[1,-2.5e3,\"\\ud800\",null,true]}");
  const std::string text = deep + " ,";
  TextReader r(text);
  ASSERT_TRUE(r.skip());
  // The skip must end right behind the value; peek_char then passes over the space and finds the
  // comma.
  EXPECT_EQ(r.peek_char(), ',');

  for (const char* bad : {"[1,]", "[1 2]", "{\"a\" 1}", "{\"a\":}", "\"a\tb\"", "\"\\q\"", "{,}", "01", "[{]}", "[",
                          "tru", "{\"a\":1,}"}) {
    TextReader b(bad);
    EXPECT_FALSE(b.skip()) << bad;
  }
}

TEST(JsonTextReader, BufferingCountsNestingFromTheCurrentLevel) {
  // One level is already entered: the buffered value may nest 126 more, not 127.
  const std::string ok = "[" + nested(126) + "]";
  // Begin the outer array and step onto its element before buffering, so that one level is already
  // counted: 1 + 126 = 127 is within the limit.
  TextReader a(ok);
  ASSERT_TRUE(a.begin_array("x"));
  // The star unwraps the result of the call; the bool inside says whether an element follows. An
  // error and the end of the array are thus two separate outcomes.
  ASSERT_TRUE(*a.next_element());
  EXPECT_TRUE(a.read_value());

  // With 127 levels inside the one already entered the total is 128, and the refusal is the same
  // one parse gives for that depth.
  const std::string deep = "[" + nested(127) + "]";
  TextReader b(deep);
  ASSERT_TRUE(b.begin_array("x"));
  ASSERT_TRUE(*b.next_element());
  auto v = b.read_value();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
}

TEST(JsonTextReader, ByteStringIsReadRaw) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"\"a\tb\\n\"", "a\tb\n"},
      {"\"\\ud800\"", "\xED\xA0\x80"},
      {"\"\\udc00x\"", "\xED\xB0\x80x"},
      {"\"\\ud800\\n\"", "\xED\xA0\x80\n"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    TextReader r(c.text);
    auto s = r.byte_string("bytes");
    ASSERT_TRUE(s) << c.text << ": " << s.error().message;
    EXPECT_EQ(*s, c.bytes) << c.text;
  }
  TextReader refused("\"\\ud800\\u0041\"");
  EXPECT_FALSE(refused.byte_string("bytes"));
  TextReader strict("\"a\tb\"");
  EXPECT_FALSE(strict.string("a string"));
}

// A lenient read yields the string if there is one and an empty optional for other values. What
// matters is where the reader stands afterwards: either behind the value, or in front of an array
// or object it has not touched. If it stopped anywhere inside, the rest of the value could be
// taken for structure, so those inputs fail outright.
TEST(JsonTextReader, LenientStringNeverResumesInsideAValue) {
  struct Case {
    const char* text;
    bool accepted;
    std::optional<std::string> value;
    std::optional<char> next;  // the byte the reader stands at afterwards
  };
  const Case cases[] = {
      {"\"p\"}", true, "p", '}'},
      {"null}", true, std::nullopt, '}'},
      {"false}", true, std::nullopt, '}'},
      {"-5.5e3}", true, std::nullopt, '}'},
      {"1e400}", true, std::nullopt, '}'},         // read to its end, then refused
      {"\"a\\ud800\"}", true, std::nullopt, '}'},  // stopped behind the closing quote
      {"[1]}", true, std::nullopt, '['},           // left unread: the caller refuses at '['
      {"{}}", true, std::nullopt, '{'},
      {"\"a\\ud800x\"}", false, std::nullopt, {}},  // stopped inside the string
      {"\"a\\qb\"}", false, std::nullopt, {}},
      {"\"a\tb\"}", false, std::nullopt, {}},
      {"nul}", false, std::nullopt, {}},
      {"1.}", false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    TextReader r(c.text);
    auto s = r.lenient_string();
    ASSERT_EQ(bool(s), c.accepted) << c.text;
    // After a failure the position means nothing, so value and next are left empty in those rows
    // and are not compared.
    if (!c.accepted) continue;
    EXPECT_EQ(*s, c.value) << c.text;
    EXPECT_EQ(r.peek_char(), c.next) << c.text;
  }
  // Over a tree the array also gives an empty optional, but here the reader counts it as passed:
  // the following next_key reports the end of the object. A text reader would still stand at the
  // bracket.
  Object o;
  o.emplace_back("a", Value(Array{}));
  TreeReader t(Value(std::move(o)));
  ASSERT_TRUE(t.begin_object("m"));
  ASSERT_TRUE(*t.next_key());
  EXPECT_EQ(*t.lenient_string(), std::nullopt);
  EXPECT_EQ(*t.next_key(), std::nullopt);
}

// The same decoder, written once, over both readers.
template <class R>
Result<std::pair<std::string, std::uint64_t>> read_pair(R& r) {
  // Errors are handed up at once from every step, so the message that reaches the caller is that
  // of the first thing that went wrong.
  if (auto s = r.begin_array("a tuple of size 2"); !s) return s.error();
  std::pair<std::string, std::uint64_t> out;
  auto more = r.next_element();
  if (!more) return more.error();
  // The number given is how many elements were read before the array ended: 0 here, and 1 when
  // only the string was present.
  if (!*more) return invalid_length(0, "a tuple of size 2");
  auto s = r.string("a string");
  if (!s) return s.error();
  out.first = std::move(*s);
  more = r.next_element();
  if (!more) return more.error();
  if (!*more) return invalid_length(1, "a tuple of size 2");
  auto n = r.number("u64");
  if (!n) return n.error();
  // number() accepts any JSON number, so its type has to be checked here: -7 arrives as a signed
  // integer and 1.5 as a double, and both are refused with their own description.
  if (!std::holds_alternative<std::uint64_t>(*n)) return invalid_type(describe(*n), "u64");
  out.second = std::get<std::uint64_t>(*n);
  // Closing the tuple is what catches surplus elements. Without this call ["a",7,8] would be
  // accepted with the 8 unread.
  if (auto e = r.end_tuple("a tuple of size 2"); !e) return e.error();
  return out;
}

TEST(JsonReaders, OneDecoderServesTextAndTree) {
  struct Case {
    const char* text;
    const char* from_text;  // nullptr: accepted
    const char* from_tree;
  };
  // Text and tree agree except on a surplus element. The text reader has not seen how long the
  // array is and reports trailing characters, while the tree knows its size and can say that
  // ["a",7,8] has length 3.
  const Case cases[] = {
      {"[\"a\",7]", nullptr, nullptr},
      {"[\"a\",7,8]", "trailing characters", "invalid length 3, expected a tuple of size 2"},
      {"[\"a\",7,]", "trailing comma", "trailing comma"},  // the tree cannot be built
      {"[\"a\"]", "invalid length 1, expected a tuple of size 2", "invalid length 1, expected a tuple of size 2"},
      {"[]", "invalid length 0, expected a tuple of size 2", "invalid length 0, expected a tuple of size 2"},
      {"{\"a\":1}", "invalid type: map, expected a tuple of size 2", "invalid type: map, expected a tuple of size 2"},
      {"[5,7]", "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
      {"[\"a\",-7]", "invalid type: integer `-7`, expected u64", "invalid type: integer `-7`, expected u64"},
      {"[\"a\",1.5]", "invalid type: floating point `1.5`, expected u64",
       "invalid type: floating point `1.5`, expected u64"},
      {"[\"a\",\"b\\n\"]", "invalid type: string \"b\\n\", expected u64",
       "invalid type: string \"b\\n\", expected u64"},
      {"[null,1]", "invalid type: null, expected a string", "invalid type: null, expected a string"},
      {"[true,1]", "invalid type: boolean `true`, expected a string",
       "invalid type: boolean `true`, expected a string"},
      {"[[1],1]", "invalid type: sequence, expected a string", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    TextReader text(c.text);
    auto a = read_pair(text);
    if (c.from_text) {
      ASSERT_FALSE(a) << c.text;
      EXPECT_EQ(a.error().message, c.from_text) << c.text;
    } else {
      ASSERT_TRUE(a) << c.text << ": " << a.error().message;
      EXPECT_EQ(*a, std::make_pair(std::string("a"), std::uint64_t{7}));
    }
    auto tree = parse(c.text);
    // If the text does not parse there is no tree to decode, and the parse error takes the place
    // of the decoder's. Otherwise the tree is moved into a reader that lives just for this one
    // decoding.
    Result<std::pair<std::string, std::uint64_t>> b = tree ? [&] {
      TreeReader t(std::move(*tree));
      return read_pair(t);
    }()
                                                           : Result<std::pair<std::string, std::uint64_t>>(tree.error());
    if (c.from_tree) {
      ASSERT_FALSE(b) << c.text;
      EXPECT_EQ(b.error().message, c.from_tree) << c.text;
    } else {
      ASSERT_TRUE(b) << c.text;
      // A row accepted from the tree is also accepted from the text in this table, so a holds a
      // value here.
      EXPECT_EQ(*b, *a);
    }
  }
}

TEST(JsonReaders, ObjectMembersAndKeysWithEscapes) {
  const char* text = R"({"\u0074":1, "x":[{"y":2}], "c" : "v"})";
  TextReader r(text);
  ASSERT_TRUE(r.begin_object("m"));
  auto k = r.next_key();
  ASSERT_TRUE(k && *k);
  EXPECT_EQ(**k, "t");
  EXPECT_TRUE(r.number("n"));
  k = r.next_key();
  EXPECT_EQ(**k, "x");
  // One call passes over the whole nested value, array and inner object, so that the next key
  // found is "c" and not the "y" inside.
  EXPECT_TRUE(r.skip());
  k = r.next_key();
  EXPECT_EQ(**k, "c");
  EXPECT_EQ(*r.string("s"), "v");
  k = r.next_key();
  ASSERT_TRUE(k);
  // An engaged result holding an empty key is the normal end of the object; finish then confirms
  // that nothing but white space is left.
  EXPECT_FALSE(*k);
  EXPECT_TRUE(r.finish());
}

// The byte-array fast path reads exactly what reading element by element reads, stops before
// whatever it does not take, and leaves the reader where the slow reading would; on the text and
// on the tree the text parses to.
template <class R>
std::string read_bytes(R& r, bool fast) {
  // Everything observable is folded into one string so that two runs can be compared directly.
  // Errors start with "!", and a text reader adds its position and whether anything trails, so
  // [7]x gives "7,@3 trailing".
  std::vector<std::uint8_t> out;
  std::string got;
  if (auto s = r.begin_array("a"); !s) return "!" + s.error().message;
  for (;;) {
    // True means the fast path has read the array to its end. On false, the bytes it did take are
    // already in out and the loop reads one element the slow way, then offers the rest to the fast
    // path again.
    if (fast && r.plain_bytes(out)) break;
    auto more = r.next_element();
    if (!more) return "!" + more.error().message;
    if (!*more) break;
    auto n = r.number("u8");
    if (!n) return "!" + n.error().message;
    // The check covers both a wrong type and a wrong range: -1 and 1.0 are not held as unsigned
    // integers, and 256 is one too large.
    const auto* u = std::get_if<std::uint64_t>(&*n);
    if (!u || *u > 255) return std::string("!not a byte");
    out.push_back(static_cast<std::uint8_t>(*u));
  }
  for (auto b : out) got += std::to_string(b) + ",";
  // Only text readers have a position to compare, hence the compile-time branch. It catches a fast
  // path that returns the right bytes but stops a character too early or too late.
  if constexpr (R::kFromText) return got + "@" + std::to_string(r.position()) + (r.finish() ? "" : " trailing");
  return got;
}

// Reads text with read_fast and read_slow, from the text and, where it parses, from its tree.
template <class Read>
void expect_fast_agrees(const std::string& text, Read read) {
  // Long texts are shown by their last 24 characters, since that is where the generated ones
  // differ from each other.
  SCOPED_TRACE(text.size() > 40 ? text.substr(text.size() - 24) : text);
  TextReader fast(text), slow(text);
  EXPECT_EQ(read(fast, true), read(slow, false));
  // Malformed texts have no tree, so for them only the two text readings are compared. Both tree
  // readers are made from the same parsed value, which is left in place for the second.
  if (auto tree = parse(text)) {
    TreeReader tree_fast(*tree), tree_slow(*tree);
    EXPECT_EQ(read(tree_fast, true), read(tree_slow, false));
  }
}

TEST(JsonReaders, PlainBytesAgreeWithElementByElementReading) {
  const auto read = [](auto& r, bool fast) { return read_bytes(r, fast); };
  for (const char* text : {"[]",     " [ ] ",     "[0,1, 9 ,\t10\n,99,100,255]",
                           "[7]x",   "[1,256]",   "[1,2555]",
                           "[0,01]", "[1,]",      "[1 2]",
                           "[,1]",   "[1.0,2]",   "[1e2]",
                           "[1,-1]", "[1,\"a\"]", "[1,[2]]",
                           "[1,",    "[1",        "[1,2",
                           "[[1]]",  "[256,1]",   "[1,2,3.5]"}) {
    expect_fast_agrees(text, read);
  }
  // Arrays longer than the fast path's run, whole and stopping part-way.
  std::string many = "[";
  // 600 elements cycling through 0 to 255, so the numbers change between one, two and three digits
  // along the way. The closing bracket is left off so that each tail below can be attached, the
  // last text staying unterminated.
  for (int i = 0; i < 600; ++i) many += (i ? "," : "") + std::to_string(i % 256);
  for (const std::string& text : {many + "]", many + ",x]", many + ",256]", many + ",-1]", many}) {
    expect_fast_agrees(text, read);
  }
}

// The counterpart of read_bytes for objects whose values are strings. Here an error is appended to
// the members gathered so far, so the two readings must also agree on how many members came before
// the failure.
template <class R>
std::string read_string_members(R& r, bool fast) {
  std::string got;
  if (auto s = r.begin_object("a map"); !s) return "!" + s.error().message;
  auto add = [&got](std::string_view k, std::string_view v) { got += std::string(k) + "=" + std::string(v) + ";"; };
  for (;;) {
    // The fast path reports members through the same add as the slow one. When it returns false it
    // must stand in front of a member it has not reported, or the slow step below would repeat or
    // lose one.
    if (fast && r.plain_string_members(add)) break;
    auto key = r.next_key();
    if (!key) return got + "!" + key.error().message;
    if (!*key) break;
    // The name is copied before the value is read, so that add does not depend on the key's
    // storage surviving the next call on the reader.
    const std::string name(**key);
    auto v = r.string("a string");
    if (!v) return got + "!" + v.error().message;
    add(name, *v);
  }
  if constexpr (R::kFromText) return got + "@" + std::to_string(r.position()) + (r.finish() ? "" : " trailing");
  return got;
}

// The last texts: compact runs of members that stop part-way.
TEST(JsonReaders, PlainStringMembersAgreeWithMemberByMemberReading) {
  const auto read = [](auto& r, bool fast) { return read_string_members(r, fast); };
  for (const char* text : {"{}",
                           " { } ",
                           R"({"a":"1"})",
                           "{ \"a\" : \"1\" ,\n\"b\":\"\" ,\"c d\":\"~\x7f\"}",
                           R"({"a":"1","a":"2"})",
                           R"({"a":"1"}x)",
                           R"({"a":"1",})",
                           R"({"a":"1" "b":"2"})",
                           R"({,"a":"1"})",
                           R"({"a" "1"})",
                           R"({"a":1})",
                           R"({"a":"1","b":2,"c":"3"})",
                           R"({"a":"1","b":null})",
                           R"({"a":"x\"y","b":"2"})",
                           R"({"a\n":"1"})",
                           "{\"a\":\"\xc3\xa9\",\"b\":\"2\"}",
                           "{\"a\":\"\xff\"}",
                           "{\"a\":\"1\x01\"}",
                           R"({"a":"1","b":["2"]})",
                           R"({"a":"1)",
                           R"({"a":"1")",
                           R"({"a":"1",)",
                           R"({"a)",
                           R"({"a":)",
                           R"({"option-1":"Y","option-2":"N","custom-rendezvous-server":"rs.example.com"})",
                           R"({"a":"1","b":"2","c":3})",
                           R"({"a":"1","b":"x\ny","c":"3"})",
                           R"({"a":"1","b":"2",})",
                           R"({"a":"1","b"})",
                           R"({"a":"1","b":"2" ,"c":"3","d" :"4"})",
                           R"({"a":"1",",":"2","}":"3"})",
                           R"({"a":"1","b":"2","a":"3"})"}) {
    expect_fast_agrees(text, read);
  }
}

// A value buffered from the text reads back as the tree the text parses to (strings with and
// without escapes, member names among them, nesting beyond the reader's inline levels), refuses
// exactly as read_value refuses, and leaves the text reader behind the value.
// Buffered readers reuse the token store a finished one leaves behind: whatever the order in
// which they are made and go, each reads back exactly its own value.
TEST(JsonTextReader, BufferedReadersReusingTokenStoresReadTheirOwnValues) {
  // The 500-string array needs far more tokens than its neighbours in the list, so a store left by
  // it is later used for small values, and the other way round. Leftover tokens would then show up
  // in the wrong value.
  std::string big = "[";
  for (int i = 0; i < 500; ++i) big += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  big += "]";
  const std::vector<std::string> texts = {R"({"a":"1","b":[2,3]})", big, "[]", R"({"k":{"x":[true,null,1.5]}})", "7"};
  // The text reader ends with this function while the buffered one is handed out, so the result
  // must not depend on it. The text itself lives on in texts. A gtest ASSERT needs a function
  // returning void, which is why EXPECT is used here and ASSERT in the next lambda.
  const auto buffered = [](const std::string& text) {
    TextReader r(text);
    auto b = r.buffer();
    EXPECT_TRUE(b) << text;
    return std::move(*b);
  };
  const auto same = [](TreeReader& b, const std::string& text) {
    auto v = b.read_value();
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(write(*v), write(*parse(text))) << text;
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& text : texts) {
      TreeReader b = buffered(text);
      same(b, text);
    }
    // Two alive at once, made and gone in crossing order.
    std::optional<TreeReader> first(buffered(texts[round % texts.size()]));
    TreeReader second = buffered(texts[(round + 1) % texts.size()]);
    // Dropping first before third is made lets its store be taken over while second is still
    // alive. In round 0 second holds the long array and third the empty one; both are read only
    // afterwards, so any mix-up would show.
    first.reset();
    TreeReader third = buffered(texts[(round + 2) % texts.size()]);
    same(second, texts[(round + 1) % texts.size()]);
    same(third, texts[(round + 2) % texts.size()]);
  }
}

TEST(JsonTextReader, BufferedValueReadsAsItsTreeAndRefusesAsReadValue) {
  const std::string ok[] = {
      "null",
      "[true,false,0,18446744073709551615,-9223372036854775808,-0,1.5e3,\"\"]",
      R"({"a\n":"x\"y","":{"b":[]},"a\n":"plain","c":{"d":[1,{"e":"\u00e9"}]}})",
      nested(9, R"({"k":"v","n":[[],{}]})"),
      nested(126),
      " [ 0 , 9999999999999999999 , 99999999999999999999 , 1.0 , \"\xC3\xA9\\u0041\" ] ",
      "{ \"a\" : { } , \"b\" : [ ] , \"\xE2\x82\xAC\" : null }",
  };
  for (const std::string& text : ok) {
    // The value is framed as the first element of an array with a 7 behind it. Reading that 7
    // afterwards proves that buffering consumed exactly the value. The frame also brings
    // nested(126) to 127 levels, the deepest allowed.
    const std::string framed = "[" + text + ",7]";
    TextReader r(framed);
    ASSERT_TRUE(r.begin_array("x"));
    ASSERT_TRUE(*r.next_element());
    auto tree = r.buffer();
    ASSERT_TRUE(tree) << text << ": " << tree.error().message;
    EXPECT_EQ(*tree->read_value(), *parse(text)) << text;
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(std::get<std::uint64_t>(*r.number("n")), 7u);
  }
  for (const char* text : {"[1,]", "{\"a\":1 \"b\":2}", "\"\\ud800\"", "\"\xff\"", "[1e400]", "{\"a\"", "[01]", "[0 1]",
                           "{\"a\"}", "[tru]", "[\"\x80\"]", "{\"a\":1,}", "[1", "{,}"}) {
    // Two readers over the same text, one buffering and one building the value, must give the same
    // message: buffering checks strings, numbers and structure up front rather than leaving errors
    // to a later read.
    TextReader a(text);
    TextReader b(text);
    auto tree = a.buffer();
    ASSERT_FALSE(tree) << text;
    EXPECT_EQ(tree.error().message, b.read_value().error().message) << text;
  }
  // One level more than the accepted case: 127 inside the frame makes 128.
  const std::string deep = "[" + nested(127) + "]";
  TextReader d(deep);
  ASSERT_TRUE(d.begin_array("x"));
  ASSERT_TRUE(*d.next_element());
  auto refused = d.buffer();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
}

// Stepping through a buffered tree: nine levels (more than are kept inline), skipped members and
// elements, the surplus of a tuple, and a value handed on as a reader of its own that outlives
// nothing of its parent's reading.
TEST(JsonTreeReader, StepsThroughDeepAndSkippedValuesAndHandsValuesOn) {
  const std::string text = nested(9, R"({"skip":[1,[2,{"x":3}]],"keep":"v\u0041","n":[4,5,6]})");
  TextReader source(text);
  auto t = source.buffer();
  ASSERT_TRUE(t);
  // Each level is an array of one element, so the count is 1 before stepping onto it. The reader
  // stays inside all nine arrays until the matching loop further down.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(t->begin_array("a"));
    EXPECT_EQ(t->remaining_elements(), 1u);
    ASSERT_TRUE(*t->next_element());
  }
  ASSERT_TRUE(t->begin_object("o"));
  // An object has members, not elements, so the count is 0 even though three members are waiting.
  EXPECT_EQ(t->remaining_elements(), 0u);
  EXPECT_EQ(**t->next_key(), "skip");
  EXPECT_TRUE(t->skip());
  EXPECT_EQ(**t->next_key(), "keep");
  // Buffering takes the value out of the parent's sequence, so the parent goes straight on to "n".
  // The string is read from keep only at the end, after t has finished.
  auto keep = t->buffer();
  ASSERT_TRUE(keep);
  EXPECT_EQ(**t->next_key(), "n");
  ASSERT_TRUE(t->begin_array("a"));
  ASSERT_TRUE(*t->next_element());
  // The element stepped onto no longer counts, even before it is read: of 4, 5 and 6 only the last
  // two remain.
  EXPECT_EQ(t->remaining_elements(), 2u);
  EXPECT_TRUE(t->skip());
  // The length reported is that of the whole array, 3, not the two left over. After this refusal
  // the reader is out of the array, and next_key finds the end of the object.
  auto surplus = t->end_tuple("a tuple of size 1");
  ASSERT_FALSE(surplus);
  EXPECT_EQ(surplus.error().message, "invalid length 3, expected a tuple of size 1");
  EXPECT_EQ(*t->next_key(), std::nullopt);
  // One call per open array: each reports that no element is left and closes its level, so the
  // next call concerns the array around it.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(*t->next_element());
  EXPECT_EQ(*keep->string("s"), "vA");
  // A reader whose value has been used up answers with an error instead of giving the value again,
  // and describing the pending value fails the same way.
  EXPECT_EQ(keep->peek().error().message, "no value to read");
  EXPECT_EQ(t->invalid_type("x").message, "no value to read");

  // A copy reads on independently; a tree of its own survives the move of its reader.
  TreeReader own(*parse(R"(["a",{"b":-1}])"));
  ASSERT_TRUE(own.begin_array("a"));
  ASSERT_TRUE(*own.next_element());
  // The copy is taken while "a" is pending. Reading it from the copy leaves the original where it
  // was, so the moved reader can still deliver the same "a".
  TreeReader copy = own;
  EXPECT_EQ(*copy.string_view("s"), "a");
  TreeReader moved = std::move(own);
  EXPECT_EQ(*moved.string("s"), "a");
  ASSERT_TRUE(*moved.next_element());
  // Asking for the type error describes the pending value without consuming it; the object can
  // still be entered on the next line.
  EXPECT_EQ(moved.invalid_type("x").message, "invalid type: map, expected x");
  ASSERT_TRUE(moved.begin_object("o"));
  EXPECT_EQ(**moved.next_key(), "b");
  EXPECT_EQ(moved.invalid_type("u8").message, "invalid type: integer `-1`, expected u8");
}

// Plain runs are scanned several bytes at a time; whatever stands at any offset of a run must be
// read, skipped and written exactly as it is one byte at a time.
TEST(JsonFastPaths, SpecialBytesAtEveryOffsetOfAPlainRun) {
  struct Special {
    std::string raw;                    // as it stands inside the JSON text
    std::optional<std::string> strict;  // what string() gives; absent: refused
    bool skips = true;                  // skip() takes it (it leaves UTF-8 to the check of the whole text)
  };
  const std::vector<Special> specials = {
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\u00e9", "\xC3\xA9"},
      {"\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x01", std::nullopt, false},
      {"\x1f", std::nullopt, false},
      {"\xFF", std::nullopt},
      {"\xC3(", std::nullopt},
      {"\xED\xA0\x80", std::nullopt},
  };
  for (const auto& sp : specials) {
    // The filler is 16 characters in total and the special bytes move through it from the front to
    // the end. They therefore meet every offset of an eight-byte step, and sometimes straddle the
    // boundary between two.
    for (std::size_t k = 0; k <= 16; ++k) {
      const std::string before(k, 'a'), after(16 - k, 'b');
      const std::string text = "\"" + before + sp.raw + after + "\"";
      SCOPED_TRACE(testing::PrintToString(text));
      TextReader r(text);
      auto got = r.string("a string");
      ASSERT_EQ(got.has_value(), sp.strict.has_value()) << (got ? *got : got.error().message);
      // The added comma marks where skip should stop: a scan that overshoots the closing quote, or
      // ends early at an escaped one, would not find it next.
      const std::string then_comma = text + ",";
      TextReader skipping(then_comma);
      const bool skipped = static_cast<bool>(skipping.skip());
      EXPECT_EQ(skipped, sp.skips);
      if (skipped) {
        EXPECT_EQ(skipping.peek_char(), ',');
      }
      // For strings that string() accepts, raw reading must give the same bytes; the refused ones
      // are left out because byte_string follows looser rules.
      if (sp.strict) {
        EXPECT_EQ(*got, before + *sp.strict + after);
        TextReader raw(text);
        auto bytes = raw.byte_string("bytes");
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, before + *sp.strict + after);
      }
    }
  }
  // The writer: escaping a run equals escaping its pieces one at a time.
  const std::vector<std::string> pieces = {
      "\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xC3\xA9", "\xF0\x9F\x98\x80", std::string(1, '\0')};
  for (const std::string& special : pieces) {
    std::string alone;
    write_string(alone, special);
    // Removing the surrounding quotes leaves the escaped form of the piece alone, such as \n as
    // two characters. That is what must appear between the plain runs below.
    alone = alone.substr(1, alone.size() - 2);
    for (std::size_t k = 0; k <= 16; ++k) {
      const std::string before(k, 'a'), after(16 - k, 'b');
      std::string out;
      write_string(out, before + special + after);
      EXPECT_EQ(out, "\"" + before + alone + after + "\"") << testing::PrintToString(special) << " at " << k;
    }
  }
}

// Walks a value with the pull calls the typed decoders use and writes it back compact.
Status walk(TextReader& r, std::string& out) {
  // Peeking decides the branch without consuming anything. Containers are entered and walked
  // recursively, other values are read whole and written. On an error out keeps what was written
  // up to that point.
  auto k = r.peek();
  if (!k) return k.error();
  if (*k == Kind::array) {
    if (auto s = r.begin_array("a sequence"); !s) return s;
    out += '[';
    // The comma is written ahead of each element but the first, once next_element has confirmed
    // that there is one, so an empty array comes out as [].
    for (bool first = true;; first = false) {
      auto more = r.next_element();
      if (!more) return more.error();
      if (!*more) break;
      if (!first) out += ',';
      if (auto s = walk(r, out); !s) return s;
    }
    out += ']';
    return {};
  }
  if (*k == Kind::object) {
    if (auto s = r.begin_object("a map"); !s) return s;
    out += '{';
    for (bool first = true;; first = false) {
      auto key = r.next_key();
      if (!key) return key.error();
      if (!*key) break;
      if (!first) out += ',';
      // The key is written out before the recursive call moves the reader on to the member's
      // value.
      write_string(out, **key);
      out += ':';
      if (auto s = walk(r, out); !s) return s;
    }
    out += '}';
    return {};
  }
  auto v = r.read_value();
  if (!v) return v.error();
  out += write(*v);
  return {};
}

TEST(JsonFastPaths, DeepNestingWithElementsAroundEveryLevelRoundTrips) {
  // 125 arrays with objects and empty values beside every inner level: 127 levels at the
  // deepest, past the first word of the per-level bookkeeping; a level that closes empty must not
  // leave its mark on another.
  std::string text = "0";
  // The first turn gives [1,0,[],{},{"k":2,"l":[]},3], and each later one puts the previous text
  // in place of the 0. The object and the list under "l" add two levels to the 125 arrays.
  for (int i = 0; i < 125; ++i) text = "[1," + text + ",[],{},{\"k\":2,\"l\":[]},3]";
  TextReader r(text);
  std::string back;
  auto walked = walk(r, back);
  ASSERT_TRUE(walked) << walked.error().message;
  EXPECT_TRUE(r.finish());
  // The text has no white space and its numbers are already in the form the writer uses, so
  // walking it must reproduce it exactly. A container wrongly taken as empty or non-empty would
  // show as a missing or extra comma.
  EXPECT_EQ(back, text);
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(write(*v), text);
  // The same text goes through skip as a third route, and finish confirms that it ended at the
  // last bracket.
  TextReader s(text);
  EXPECT_TRUE(s.skip());
  EXPECT_TRUE(s.finish());
}

}  // namespace
}  // namespace qor_common::json
