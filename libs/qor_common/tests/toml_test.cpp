/*
 * Checks a TOML reader and writer from both ends. Documents go through parse(), and dump() turns
 * the resulting tree into one line of text that is compared with an expected string; refused
 * documents must give an error that names a line. The writer tests take trees built by hand or
 * parsed from text, send them through write() and parse() again, and compare the result. Unlike
 * standard TOML, repeated keys and tables are accepted and kept as separate entries, so many
 * expectations depend on entry order. The last part runs toml++ over data files and brings both
 * readers' trees into one canonical text before comparing them.
 */
#include "qor_common/toml.hpp"
#include "qor_common/testing/source_dir.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <limits>
#include <string>
#include <string_view>

namespace qor_common::toml {
namespace {

using namespace std::string_literals;

// Compact, unambiguous rendering of a tree: strings quoted with non-printable bytes as \xNN,
// floats tagged with "f:", date-times with "dt:".
std::string dump(const Value& v);

std::string quote(std::string_view s) {
  std::string out = "\"";
  // The loop variable must be unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be
  // negative, pass the test for control characters and be escaped. As it is, bytes from 0x80 up
  // are copied unchanged, and a tab in "a\tb" comes out as \x09.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Walks the entries in stored order and prints repeats one after the other, so a comparison of two
// dumps also compares order and duplicates.
std::string dump(const Table& t) {
  std::string out = "{";
  for (const auto& [k, v] : t.entries) {
    // A size above 1 means that something already follows the opening brace, so the comma goes
    // before every entry but the first. The arrays below use the same test.
    if (out.size() > 1) out += ",";
    // The check for an empty key is needed because find_first_not_of() finds nothing in an empty
    // string either, which would print that key as bare and leave nothing before the equals sign.
    bool bare = !k.empty() && k.find_first_not_of(
                                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789_-") == std::string::npos;
    out += (bare ? k : quote(k)) + "=" + dump(v);
  }
  return out + "}";
}

// Tries one kind after another; an accessor gives null when the value holds something else. The
// final line dereferences as_table() without a test, so a new kind of value needs its own branch
// before it.
std::string dump(const Value& v) {
  if (auto s = v.as_string()) return quote(*s);
  if (auto i = v.as_integer()) return std::to_string(*i);
  // The shortest form of 1.0 is "1", the same text as the integer 1. The "f:" tag keeps the two
  // apart, so a float read as an integer shows up as a mismatch.
  if (auto d = v.as_float()) {
    char buf[40];
    auto end = std::to_chars(buf, buf + sizeof buf, *d).ptr;  // shortest exact form
    return "f:" + std::string(buf, end);
  }
  if (auto b = v.as_bool()) return *b ? "true" : "false";
  if (auto dt = v.as_datetime()) return "dt:" + dt->text;
  if (auto a = v.as_array()) {
    std::string out = "[";
    for (const auto& e : *a) out += (out.size() > 1 ? "," : "") + dump(e);
    return out + "]";
  }
  return dump(*v.as_table());
}

// A refused document yields "ERROR " and the message. No tree begins that way, so a comparison
// with an expected tree fails and shows the reason, without touching an absent result.
std::string parse_dump(std::string_view text) {
  auto r = parse(text);
  return r ? dump(*r) : "ERROR " + r.error().message;
}

struct Case {
  const char* name;
  std::string_view text;
  const char* tree;
};

TEST(TomlParse, ReadsValidDocuments) {
  // The byte-order mark stands in a literal of its own because a hex escape takes in all hex
  // digits that follow, and the "a" of the key would become part of it. In the multi-line strings,
  // up to two quotes may stand directly before the closing three: the run of five double quotes is
  // two of content and then the end. An integer -0 reads as 0, while the float -0.0 keeps its
  // sign.
  const Case cases[] = {
      {"empty", "", "{}"},
      {"comments, blank lines and CRLF", "# head\r\n\r\na = 1 # tail\r\n  b = 'x'\t\r\n# end", "{a=1,b=\"x\"}"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a = 1\n",
       "{a=1}"},
      {"bare, quoted and dotted keys",
       "\"a b\" = 1\n'c.d' = 2\ne . f.\"g\" = 3\n\"\" = 4\n1234 = 5\n-_ = 6\n\"\\u00e9\" = 7\n",
       "{\"a b\"=1,\"c.d\"=2,e={f={g=3}},\"\"=4,1234=5,-_=6,\"\xC3\xA9\"=7}"},
      {"basic string escapes", R"(s = "\b\t\n\f\r\"\\\u00E9\U0001F600 tab	end")",
       "{s=\"\\x08\\x09\\x0A\\x0C\\x0D\\x22\\x5C\xC3\xA9\xF0\x9F\x98\x80 tab\\x09end\"}"},
      {"literal strings", R"(a = 'C:\dir\'
b = '''
x\n ''y'' ''''
c = '''''')",
       "{a=\"C:\\x5Cdir\\x5C\",b=\"x\\x5Cn ''y'' '\",c=\"\"}"},
      {"multi-line basic string", "s = \"\"\"\r\nline 1\r\n  \\\n\n   line 2 \"\" \\\"\"\" \"\"\"\"\"\n",
       "{s=\"line 1\\x0A  line 2 \\x22\\x22 \\x22\\x22\\x22 \\x22\\x22\"}"},
      {"integers",
       "a = +99\nb = -17\nc = 0\nd = 1_000\ne = 0xDEAD_beef\nf = 0o755\ng = 0b1101\nh = -0\n"
       "i = 9223372036854775807\nj = -9223372036854775808\nk = 0x7FFFFFFFFFFFFFFF\nl = 0x000F\n",
       "{a=99,b=-17,c=0,d=1000,e=3735928559,f=493,g=13,h=0,i=9223372036854775807,"
       "j=-9223372036854775808,k=9223372036854775807,l=15}"},
      {"floats",
       "a = 1.0\nb = -3.1415\nc = 5e+22\nd = 1e06\ne = -2E-2\nf = 224_617.445_991\ng = 1_0e1_0\n"
       "h = inf\ni = -inf\nj = +inf\nk = -0.0\nl = 4.9e-324\n",
       "{a=f:1,b=f:-3.1415,c=f:5e+22,d=f:1e+06,e=f:-0.02,f=f:224617.445991,g=f:1e+11,h=f:inf,"
       "i=f:-inf,j=f:inf,k=f:-0,l=f:5e-324}"},
      {"booleans and date-times",
       "t = true\nf = false\nodt1 = 1979-05-27T07:32:00Z\nodt2 = 1979-05-27t00:32:00.999999-07:00\n"
       "odt3 = 1979-05-27 07:32:00+05:30 # blank separator\nldt = 1979-05-27T07:32:00\n"
       "ld = 2000-02-29\nlt = 00:32:00.999999\nleap = 1990-12-31T23:59:60z\n",
       "{t=true,f=false,odt1=dt:1979-05-27T07:32:00Z,odt2=dt:1979-05-27t00:32:00.999999-07:00,"
       "odt3=dt:1979-05-27 07:32:00+05:30,ldt=dt:1979-05-27T07:32:00,ld=dt:2000-02-29,"
       "lt=dt:00:32:00.999999,leap=dt:1990-12-31T23:59:60z}"},
      {"arrays",
       "a = [ 1, \"x\", [2, 3.5], {k = 1}, 1979-05-27, ]\nb = [\n  1, # one\n\n  2\n  ,]\nc = []\n"
       "d = [[], [[]]]\n",
       "{a=[1,\"x\",[2,f:3.5],{k=1},dt:1979-05-27],b=[1,2],c=[],d=[[],[[]]]}"},
      {"inline tables", "p = { x = 1, y.z = 2, y.w = [ { } ], \"q r\" = {} }\ne = {}\n",
       "{p={x=1,y={z=2,w=[{}]},\"q r\"={}},e={}}"},
      {"tables and arrays of tables",
       "top = 0\n[a]\nx = 1\n[ a . \"b c\" ]\ny = 2\n[[c]]\nn = 1\n[[c]]\nn = 2\n[c.d]\nm = 3\n[[c.e]]\n",
       "{top=0,a={x=1,\"b c\"={y=2}},c=[{n=1},{n=2,d={m=3},e=[{}]}]}"},
      {"implicit table defined later", "[x.y.z]\n[x]\na = 1\n", "{x={y={z={}},a=1}}"},
      {"header below a dotted-key table", "[a]\nb.c = 1\n[a.b.d]\ne = 2\n", "{a={b={c=1,d={e=2}}}}"},
      {"non-ASCII text and comments", "# \xE2\x9C\x93 ok\ns = \"\xE6\x97\xA5\xE6\x9C\xAC\" # \xC3\xA9\n",
       "{s=\"\xE6\x97\xA5\xE6\x9C\xAC\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dump(c.text), c.tree) << c.name;
}

TEST(TomlParse, RefusesInvalidDocuments) {
  // The text with a NUL byte is given its length, 7, because a view made from the bare literal
  // would stop at the NUL. The document would then be an unterminated string and be refused for
  // another reason. Several numbers lie just past a limit: 9223372036854775808 is one above the
  // largest 64-bit integer, and 0x8000000000000000 is the same value in hex.
  const std::string_view cases[] = {
      // encoding and control characters
      "a = \"\xC3\x28\"",
      "a = \"\xC0\xAF\"",
      "a = \"\xED\xA0\x80\"",
      "a = \"\xF4\x90\x80\x80\"",
      "# \xFF\n",
      "a = \"\x01\"",
      "a = 'x\x7F'",
      "# bell \x07\n",
      "a = \"\"\"\x1B\"\"\"",
      std::string_view("a = \"\0\"", 7),
      "a = 1\rb = 2",
      "a = \"x\ry\"",
      // escapes and unterminated strings
      R"(a = "\x41")",
      R"(a = "\e")",
      R"(a = "\uD800")",
      R"(a = "\U00110000")",
      R"(a = "\u12")",
      R"(a = "\ ")",
      "a = \"abc",
      "a = 'abc\n'",
      "a = \"\"\"abc",
      "a = '''abc''",
      "a = \"ab\ncd\"",
      "a = \"\"\"x\"\"\"\"\"\"",
      // keys and lines
      "= 1",
      "a b = 1",
      "a. = 1",
      ".a = 1",
      "a..b = 1",
      "a = ",
      "a",
      "\"\"\"k\"\"\" = 1",
      "a = 1 b = 2",
      "a = 1\n=",
      "\"a\nb\" = 1",
      // a key both a value and a table; extending inline tables and static arrays
      "a = 1\na.b = 2",
      "a = 1\n[a]",
      "a.b = 1\na = 2",
      "[a]\nb = 1\n[a.b]",
      "[[a]]\n[a]",
      "[a]\n[[a]]",
      "a = []\n[[a]]",
      "a = [{}]\n[[a]]",
      "a = {b = 1}\na.c = 2",
      "a = {}\n[a]",
      "a = {b = {}}\n[a.b]",
      "a = {b.c = 1, b = 2}",
      "[a.b.c]\nz = 9\n[a]\nb.c.t = 1",
      "[a.b]\n[a]\nb.x = 1",
      // numbers
      "a = 01",
      "a = 1__0",
      "a = _1",
      "a = 1_",
      "a = 0x",
      "a = +0x1",
      "a = -0o7",
      "a = 0xG",
      "a = 0X1",
      "a = 0o8",
      "a = 0b2",
      "a = 9223372036854775808",
      "a = -9223372036854775809",
      "a = 0x8000000000000000",
      "a = 99999999999999999999999",
      "a = 1.",
      "a = .5",
      "a = 1e",
      "a = 1.e5",
      "a = 1e1.5",
      "a = 1e400",
      "a = infinity",
      "a = NaN",
      "a = 03.14",
      "a = 1._5",
      "a = 1e_5",
      "a = --1",
      "a = 1-2",
      // booleans and date-times
      "a = True",
      "a = truex",
      "a = 1979-13-01",
      "a = 1979-02-30",
      "a = 1900-02-29",
      "a = 1979-05-27T25:00:00",
      "a = 1979-05-27T07:60:00",
      "a = 1979-05-27T07:32",
      "a = 07:32:00Z",
      "a = 1979-05-27T07:32:00+24:00",
      "a = 1979-05-27T07:32:00.",
      "a = 1979-5-27",
      "a = 1979-05-27X07:32:00",
      "a = 1979-05-27T07:32:00+0530",
      // arrays, inline tables, headers
      "a = [1,,2]",
      "a = [,]",
      "a = [1 2]",
      "a = [1",
      "a = {b = 1,}",
      "a = {b = 1\n}",
      "a = {b = 1 c = 2}",
      "a = {",
      "a = {,}",
      "[a",
      "[]",
      "[[a]",
      "[a]]",
      "[a] b = 1",
      "[ [a] ]",
      "[a.]",
      "[[a]] x",
  };
  for (auto text : cases) {
    auto r = parse(text);
    // The message is built only when the document was wrongly accepted. quote() makes control
    // bytes in the text visible there, and the dump shows what the reader took it for.
    EXPECT_FALSE(r) << "accepted: " << quote(text) << " as " << (r ? dump(*r) : "");
    if (!r) {
      // Every refusal has to carry a position, whichever rule was broken; the next test checks
      // that the number is right.
      EXPECT_NE(r.error().message.find("line "), std::string::npos);
    }
  }
}

TEST(TomlParse, ErrorNamesTheLine) {
  auto r = parse("a = 1\nb = 2\nc = [1,\n  2,,]\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("line 4"), std::string::npos) << r.error().message;
}

TEST(TomlParse, RefusesNestingBeyondTheLimit) {
  // Brackets and braces are balanced here and below, so the depth is the only ground for refusal.
  // A reader that calls itself once per level without a limit could run out of stack on such
  // input.
  std::string deep_array = "a = " + std::string(5000, '[') + std::string(5000, ']');
  std::string deep_inline = "a = ";
  for (int i = 0; i < 5000; ++i) deep_inline += "{b=";
  deep_inline += "1" + std::string(5000, '}');
  // This path has 5001 parts and is used both as a dotted key and as a table header, since each
  // part adds a level to the tree without any bracket around a value.
  std::string deep_key = "a";
  for (int i = 0; i < 5000; ++i) deep_key += ".a";
  for (const std::string& text : {deep_array, deep_inline, deep_key + " = 1", "[" + deep_key + "]"})
    EXPECT_FALSE(parse(text)) << text.substr(0, 20);
  // Moderate nesting is fine.
  EXPECT_TRUE(parse("a = " + std::string(50, '[') + std::string(50, ']')));
}

TEST(TomlRepeats, RepeatedKeysAndTablesAreKeptInOrder) {
  // A repeat adds a second entry and leaves the first alone. Later headers go into the newest one:
  // in "[t] [t.u] [t] z = 1 [t.v]" the table u ends up in the first t and v in the second. Under
  // an array of tables the same header is no repeat, because each [[a]] starts a new element with
  // its own b.
  const Case cases[] = {
      {"plain key twice", "a = 1\nb = 0\na = \"x\"\n", "{a=1,b=0,a=\"x\"}"},
      {"inline table key twice", "t = {k = 1, k = 2}\n", "{t={k=1,k=2}}"},
      {"value after an inline table", "a = {x = 1}\na = 2\n", "{a={x=1},a=2}"},
      {"table header twice", "[t]\nx = 1\n[t]\ny = 2\n", "{t={x=1},t={y=2}}"},
      {"sub-table headers follow the latest entry", "[t]\n[t.u]\n[t]\nz = 1\n[t.v]\n", "{t={u={}},t={z=1,v={}}}"},
      {"header after dotted keys", "a.b = 1\n[a]\nc = 2\n", "{a={b=1},a={c=2}}"},
      {"repeat inside a map table", "[options]\nk = \"1\"\nk = \"2\"\n", "{options={k=\"1\",k=\"2\"}}"},
      {"arrays of tables do not repeat", "[[a]]\n[a.b]\n[[a]]\n[a.b]\n", "{a=[{b={}},{b={}}]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dump(c.text), c.tree) << c.name;

  auto t = parse("a = 1\nb = 2\na = 3\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->count("a"), 2u);
  EXPECT_EQ(t->count("b"), 1u);
  EXPECT_EQ(t->count("c"), 0u);
  ASSERT_NE(t->find("a"), nullptr);
  // find() gives the first of several entries with one name, so the result is 1 from the first
  // line and not 3 from the last. A missing key gives null, and so does asking a value for a kind
  // it does not hold.
  EXPECT_EQ(*t->find("a")->as_integer(), 1);
  EXPECT_EQ(t->find("c"), nullptr);
  EXPECT_EQ(t->find("a")->as_string(), nullptr);
}

Value str(std::string s) { return Value{std::move(s)}; }
Value tab(Table t) { return Value{std::move(t)}; }

// Writes the tree, reads the text back and wants an equal tree. The ASSERT stops only this helper
// and not the test that called it; it is needed because the next line dereferences the result.
void expect_round_trip(const Table& t) {
  std::string text = write(t);
  auto back = parse(text);
  ASSERT_TRUE(back) << back.error().message << "\n" << text;
  EXPECT_EQ(*back, t) << "written:\n" << text << "\nread: " << dump(*back) << "\nwant: " << dump(t);
}

TEST(TomlWrite, LaysOutRecordsInEntryOrder) {
  // From the outside in, the braces are the table, its list of entries and one pair of key and
  // value. The same nesting appears in the tables built further down.
  Table sub{{{"a", Value{true}}}};
  sub.add("nested", tab({}));
  Table root;
  root.add("name", str("x"));
  root.add("n", Value{std::int64_t{-5}});
  root.add("list", Value{Array{Value{std::int64_t{1}}, str("two")}});
  root.add("t", tab(sub));
  root.add("empty", tab({}));
  root.add("arr", Value{Array{tab({{{"k", Value{std::int64_t{1}}}}}), tab({})}});
  // Plain values come first and sections follow, each after a blank line. An empty table still
  // gets its header, as [empty] and the second [[arr]] show; without it the entry would be lost on
  // reading.
  EXPECT_EQ(write(root),
            "name = \"x\"\nn = -5\nlist = [1, \"two\"]\n\n[t]\na = true\n\n[t.nested]\n\n[empty]\n"
            "\n[[arr]]\nk = 1\n\n[[arr]]\n");
  expect_round_trip(root);
}

TEST(TomlWrite, HostileKeysAndValuesCannotInject) {
  std::string controls;
  // The characters are appended one at a time so that the string can begin with a NUL. Together
  // with 0x7F it holds 33 control characters.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += '\x7f';
  const std::string hostile[] = {
      "",       "a\"b",   "a\nb = 1", "k = \"v\"", "[x]",    "[[y]]", "a.b",
      "a b",    "#c",     "\\",       "'''",       "\"\"\"", "é日本", "\xF0\x9F\x98\x80",
      "x\r\ny", controls, "\\u0041",  "=",         "a\tb",   "}",     "\"\n[evil]\nk = 1\n#",
  };
  Table root;
  Table sub;
  // Each text is used as a key and as a string, both directly in the root and inside an array that
  // mixes a string with a table. A quoting mistake in any of these places changes the tree that is
  // read back.
  for (const auto& h : hostile) {
    root.add(h, str(h));
    sub.add(h, Value{Array{str(h), tab({{{h, str(h)}}})}});
  }
  root.add("sub", tab(sub));
  // The same names are added once more, now as tables, so that each of them also repeats an
  // earlier plain entry and is written for a table as well.
  for (const auto& h : hostile) root.add(h, tab({{{h, str(h)}}}));
  expect_round_trip(root);

  std::string text = write(root);
  EXPECT_NE(text.find("\xC3\xA9\xE6\x97\xA5"), std::string::npos) << "non-ASCII is kept as UTF-8";
  EXPECT_NE(text.find("\\u007F"), std::string::npos);
  EXPECT_NE(text.find("\\u0000"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\x7f'), std::string::npos);
}

TEST(TomlWrite, BadTextIsNeutralised) {
  // Bytes that are not UTF-8 would make the file unreadable: they become U+FFFD.
  Table t{{{"k\xFF", str("v\xC3")}}};
  auto back = parse(write(t));
  ASSERT_TRUE(back);
  // 0xFF can never occur in UTF-8, and 0xC3 announces a second byte that does not come. Each turns
  // into the three bytes EF BF BD. The tree read back therefore differs from the one written,
  // which is why the dump is compared here and not the trees.
  EXPECT_EQ(dump(*back), "{\"k\xEF\xBF\xBD\"=\"v\xEF\xBF\xBD\"}");
  // A date-time whose text is not one is written as a string, never as raw text.
  Table d{{{"ok", Value{Datetime{"1979-05-27 07:32:00.5+01:00"}}}, {"bad", Value{Datetime{"1979-05-27\nevil = 1"}}}}};
  back = parse(write(d));
  ASSERT_TRUE(back);
  // Written raw, the second value would end its line after the date and add an entry named evil.
  // As a string it stays one value, with the line break inside it. The valid one keeps its own
  // spelling, including the blank separator and the single fraction digit.
  EXPECT_EQ(dump(*back), "{ok=dt:1979-05-27 07:32:00.5+01:00,bad=\"1979-05-27\\x0Aevil = 1\"}");
}

TEST(TomlWrite, NumbersReadBackExactly) {
  const double floats[] = {0.1,
                           -0.0,
                           1.0,
                           1e300,
                           -1e-300,
                           5e-324,
                           DBL_MAX,
                           DBL_MIN,
                           123456789.0,
                           1.0 / 3,
                           1e21,
                           1e22,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  Table t;
  // All floats share the name "f", which works because repeats are kept, and the loop below finds
  // them by position. Whole numbers such as 1.0 must be written so that they read back as floats;
  // as integers they would make as_float() null there.
  for (double d : floats) t.add("f", Value{d});
  t.add("i", Value{std::numeric_limits<std::int64_t>::min()});
  t.add("i", Value{std::numeric_limits<std::int64_t>::max()});
  auto back = parse(write(t));
  ASSERT_TRUE(back) << write(t);
  // The sizes must match before the loop uses its indexes. The two integers come after the floats
  // and are covered by the comparison of the whole trees at the end.
  ASSERT_EQ(back->entries.size(), t.entries.size());
  for (std::size_t i = 0; i < std::size(floats); ++i) {
    double got = *back->entries[i].second.as_float();
    // NaN is unequal to itself and needs its own test. The sign is compared separately because
    // -0.0 == 0.0 is true, so a lost minus would pass unseen.
    if (std::isnan(floats[i])) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, floats[i]);
      EXPECT_EQ(std::signbit(got), std::signbit(floats[i]));
    }
  }
  // The tree contains a NaN, so this holds only if the equality of values counts two NaNs as
  // equal, unlike the == of double.
  EXPECT_EQ(*back, t);
}

TEST(TomlWrite, KeepsOrderAndRepeatsThatSectionsCannotShow) {
  // Gives an array holding a single table {n = n}, the shape that [[name]] headers produce.
  auto aot = [](std::int64_t n) { return Value{Array{tab({{{"n", Value{n}}}})}}; };
  // Written as sections, these trees would change or be refused. After "[a]" a line "b = 2" would
  // belong to a; "a = 1" followed by "[a]" is an error; two arrays written as [[a]] and [[a]]
  // would merge into one array of two elements. The writer has to choose another form for them and
  // still keep the order.
  const Table trees[] = {
      // a table before a plain value
      Table{{{"a", tab({{{"x", Value{std::int64_t{1}}}}})}, {"b", Value{std::int64_t{2}}}}},
      // a plain value and a table of one name
      Table{{{"a", Value{std::int64_t{1}}}, {"a", tab({})}}},
      // two tables, two arrays of tables, mixes of both, under one name
      Table{{{"a", tab({{{"b", tab({})}}})}, {"a", tab({{{"b", tab({})}}})}}},
      Table{{{"a", aot(1)}, {"a", aot(2)}}},
      Table{{{"a", tab({})}, {"a", aot(1)}, {"a", tab({})}}},
      Table{{{"a", aot(1)}, {"a", tab({})}}},
      // an array of tables inside an array of tables, and an array mixing tables and values
      Table{{{"a", Value{Array{tab({{{"b", aot(3)}}})}}}, {"m", Value{Array{tab({}), str("x")}}}}},
  };
  for (const auto& t : trees) expect_round_trip(t);
}

TEST(TomlWrite, ParsedDocumentsRoundTrip) {
  // The first document puts the dotted key b.c between two plain keys, so a table precedes the
  // plain value d. The third does the same inside x, where y exists before a is set, and adds nan
  // and -inf.
  const std::string_view docs[] = {
      "a = 1\nb.c = 2\nd = 3\n[e]\nf.g = 'x'\n[[h]]\n[h.i]\n[[h]]\nj = 1979-05-27\n",
      "a = {x = 1}\na = 2\n[t]\n[t]\nk = [1, 2.5, \"s\", {q = []}]\n[t.u]\n",
      "[x.y.z]\n[x]\na = nan\nb = -inf\n",
  };
  for (auto doc : docs) {
    auto t = parse(doc);
    ASSERT_TRUE(t) << doc;
    expect_round_trip(*t);
  }
}

// ---------------------------------------------------------------------------------------------
// An independent reader as an oracle: on valid documents without repeats both readers give the
// same tree, and it reads what our writer writes. Its tables are sorted, so both sides are compared
// in a canonical form with sorted keys and date-times reduced to their fields.

std::string canon_datetime(std::string_view s) {
  // Relies on fixed positions and so expects a text that already passed the reader. For example
  // "1979-05-27 07:32:00.5+05:30" becomes "1979-05-27T07:32:00.500000000@330".
  std::string out;
  std::size_t i = 0;
  // Only a text that starts with a date has a dash at index 4; in "07:32:00" that place holds a
  // digit. A date alone returns early, and either separator, "T" or a blank, becomes "T".
  if (s.size() >= 10 && s[4] == '-') {
    out += s.substr(0, 10);
    i = 10;
    if (i == s.size()) return out;
    out += 'T';
    ++i;
  }
  out += s.substr(i, 8);
  i += 8;
  std::string frac;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) frac += s[i];
  }
  // Nine digits match the nanoseconds that oracle_time() prints. A shorter fraction is filled up
  // with zeros, a missing one becomes all zeros and a longer one is cut.
  frac.resize(9, '0');
  out += "." + frac;
  // Whatever is left is the offset. "Z" gives "@0", while a local time gets no "@" at all, so the
  // two stay distinct.
  if (i < s.size()) {
    int minutes = 0;
    if (s[i] != 'Z' && s[i] != 'z') {
      // For "+05:30" the hours start one place after the sign and the minutes four places after
      // it: 5 * 60 + 30 = 330. For "-07:00" the result is -420.
      minutes =
          std::atoi(std::string(s.substr(i + 1, 2)).c_str()) * 60 + std::atoi(std::string(s.substr(i + 4, 2)).c_str());
      if (s[i] == '-') minutes = -minutes;
    }
    out += "@" + std::to_string(minutes);
  }
  return out;
}

std::string canon_float(double d) {
  // NaN gets one fixed text, so that a sign or payload shown by to_chars() cannot make two readers
  // seem to disagree.
  if (std::isnan(d)) return "f:nan";
  char buf[40];
  auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
  return "f:" + std::string(buf, end);
}

// Has to produce the same characters as the overload for toml++ nodes below; change the two
// together. Strings, integers and booleans fall through to dump(), as they have no inner values to
// bring into canonical form.
std::string canon(const Value& v) {
  if (auto d = v.as_float()) return canon_float(*d);
  if (auto dt = v.as_datetime()) return "dt:" + canon_datetime(dt->text);
  if (auto a = v.as_array()) {
    std::string out = "[";
    for (const auto& e : *a) out += (out.size() > 1 ? "," : "") + canon(e);
    return out + "]";
  }
  if (auto t = v.as_table()) {
    std::map<std::string, std::string> sorted;
    // emplace() does not replace an existing key, so of repeated entries only the first would be
    // seen. That is why this form suits only documents without repeats.
    for (const auto& [k, e] : t->entries) sorted.emplace(k, canon(e));
    std::string out = "{";
    for (const auto& [k, e] : sorted) out += (out.size() > 1 ? "," : "") + quote(k) + "=" + e;
    return out + "}";
  }
  return dump(v);
}

// The leading colons are needed: inside qor_common::toml a plain "toml::" would name this
// namespace and not the library.
std::string oracle_date(const ::toml::date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::string oracle_time(const ::toml::time& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%09u", t.hour, t.minute, t.second,
                static_cast<unsigned>(t.nanosecond));
  return buf;
}

// Mirrors the overload for our values, branch by branch. A node of no known kind gives "?", a text
// that the other side never produces, so it shows as a difference.
std::string canon(const ::toml::node& n) {
  if (auto t = n.as_table()) {
    std::map<std::string, std::string> sorted;
    for (const auto& [k, e] : *t) sorted.emplace(std::string(k.str()), canon(e));
    std::string out = "{";
    for (const auto& [k, e] : sorted) out += (out.size() > 1 ? "," : "") + quote(k) + "=" + e;
    return out + "}";
  }
  if (auto a = n.as_array()) {
    std::string out = "[";
    for (const auto& e : *a) out += (out.size() > 1 ? "," : "") + canon(e);
    return out + "]";
  }
  if (auto s = n.as_string()) return quote(s->get());
  if (auto i = n.as_integer()) return std::to_string(i->get());
  if (auto d = n.as_floating_point()) return canon_float(d->get());
  if (auto b = n.as_boolean()) return b->get() ? "true" : "false";
  if (auto d = n.as_date()) return "dt:" + oracle_date(d->get());
  if (auto t = n.as_time()) return "dt:" + oracle_time(t->get());
  if (auto dt = n.as_date_time()) {
    const auto& v = dt->get();
    std::string out = "dt:" + oracle_date(v.date) + "T" + oracle_time(v.time);
    // The offset is absent for a local date-time, which then gets no "@", just as in
    // canon_datetime().
    if (v.offset) out += "@" + std::to_string(v.offset->minutes);
    return out;
  }
  return "?";
}

std::filesystem::path data_dir() {
  return std::filesystem::path(qor_common::testing::source_dir()) / "libs/qor_common/tests/data/toml";
}

std::string read_file(const std::filesystem::path& p) {
  // Binary mode keeps line endings and all other bytes as they are in the file, so the reader gets
  // CRLF where the file has it.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TomlOracle, AgreesWithAnIndependentReaderOnValidDocuments) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "valid")) {
    ++files;
    std::string text = read_file(entry.path());
    std::string name = entry.path().filename().string();
    auto ours = parse(text);
    ASSERT_TRUE(ours) << name << ": " << ours.error().message;
    std::string want;
    try {
      // The oracle throws on refusal. FAIL() then leaves the test, as there is nothing to compare
      // with, while a refusal of our written text further down is only recorded and the loop goes
      // on.
      want = canon(::toml::parse(text, name));
    } catch (const ::toml::parse_error& e) {
      FAIL() << name << " refused by the oracle: " << e.description();
    }
    EXPECT_EQ(canon(Value{*ours}), want) << name;
    // The oracle reads our writer's output to the same tree.
    std::string written = write(*ours);
    try {
      EXPECT_EQ(canon(::toml::parse(written, name)), want) << name << " written as:\n" << written;
    } catch (const ::toml::parse_error& e) {
      ADD_FAILURE() << name << ": oracle refused our output: " << e.description() << "\n" << written;
    }
  }
  // Without a minimum count an empty directory would let the test pass with nothing compared.
  EXPECT_GE(files, 8u);
}

}  // namespace
}  // namespace qor_common::toml
