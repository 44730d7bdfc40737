/*
 * Reads TOML text into an ordered tree of tables and writes such a tree back as TOML text. Reading
 * makes one UTF-8 check over the whole input, then a single recursive descent that shares one
 * cursor and grows a tree of Nodes, which remember how each table arose so that later lines can be
 * accepted or refused. At the end that tree is moved into plain Values, and a thrown ParseError
 * becomes a failed Result with a line number. Repeated keys and headers are kept as separate
 * entries, so the writer must pick between inline form and sections with care for names that occur
 * twice.
 */
#include "qor_common/toml.hpp"

#include "qor_common/utf8.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace qor_common::toml {

// ---------------------------------------------------------------------------------------------
// Tree helpers

const Value* Table::find(std::string_view key) const {
  // Scans from the front, so with repeated keys the first entry wins: after a = 1 and a = 2 this
  // yields 1. The parser's own lookup goes the other way and takes the latest.
  for (const auto& [k, val] : entries)
    if (k == key) return &val;
  return nullptr;
}

Value* Table::find(std::string_view key) {
  for (auto& [k, val] : entries)
    if (k == key) return &val;
  return nullptr;
}

// A result above 1 is how a caller learns of a repeated key, because the parser keeps repeats
// instead of refusing them.
std::size_t Table::count(std::string_view key) const {
  std::size_t n = 0;
  for (const auto& e : entries)
    if (e.first == key) ++n;
  return n;
}

// Appends without looking for the key, so order is kept and an existing entry of the same name
// stays in place ahead of the new one.
void Table::add(std::string key, Value value) { entries.emplace_back(std::move(key), std::move(value)); }

// Integer 1 and float 1.0 are unequal, since the alternatives must match first; that check also
// keeps std::get<double> from throwing. Two NaNs count as equal, which plain double comparison
// would deny.
bool operator==(const Value& a, const Value& b) {
  if (a.v.index() != b.v.index()) return false;
  if (const double* x = std::get_if<double>(&a.v)) {
    double y = std::get<double>(b.v);
    return (std::isnan(*x) && std::isnan(y)) || *x == y;
  }
  return a.v == b.v;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Character classes and UTF-8

// Nesting of arrays, inline tables and tables; deeper documents are refused so that neither the
// recursive reader nor the tree's destructor can exhaust the stack.
constexpr int kMaxDepth = 200;

// Shared by reader and writer, so a key is written bare exactly when the reader can take it bare.
// The explicit ASCII ranges keep the answer independent of the locale.
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Control characters that TOML allows in no string and no comment (tab is allowed everywhere).
bool is_forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not valid UTF-8
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) { return utf8::sequence_length(s, i); }

void append_utf8(std::string& out, char32_t cp) { utf8::append(out, cp); }

// ---------------------------------------------------------------------------------------------
// Date-times

bool digits_at(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Exactly n digits are needed, so a one-digit month fails. On failure out may be left unset or
  // partly built, and callers use it only after success.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(s[pos + i])) return false;
    out = out * 10 + (s[pos + i] - '0');
  }
  return true;
}

// Only sorts a token into the date branch; it proves nothing about the rest. A token such as
// 1979-xx is therefore reported as a bad date-time and not as a bad number.
bool looks_like_date(std::string_view s) {
  return s.size() >= 5 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) && s[4] == '-';
}

bool looks_like_time(std::string_view s) { return s.size() >= 3 && is_digit(s[0]) && is_digit(s[1]) && s[2] == ':'; }

// "YYYY-MM-DD" at pos with a day that exists in that month.
bool valid_date_at(std::string_view s, std::size_t pos) {
  int y, m, d;
  // The order matters: the first digits_at only proves four characters exist, so the length test
  // must come before s[pos + 4] and s[pos + 7] are read.
  if (!digits_at(s, pos, 4, y) || pos + 10 > s.size() || s[pos + 4] != '-' || !digits_at(s, pos + 5, 2, m) ||
      s[pos + 7] != '-' || !digits_at(s, pos + 8, 2, d))
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  // 2000 is a leap year through the 400 rule and 1900 is not, so 2000-02-29 passes with a maximum
  // of 29 while 1900-02-29 fails against 28.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= max;
}

// "HH:MM:SS" with an optional fraction at pos; returns the end or npos.
std::size_t valid_time_at(std::string_view s, std::size_t pos) {
  int h, mi, se;
  if (!digits_at(s, pos, 2, h) || pos + 8 > s.size() || s[pos + 2] != ':' || !digits_at(s, pos + 3, 2, mi) ||
      s[pos + 5] != ':' || !digits_at(s, pos + 6, 2, se))
    return std::string_view::npos;
  if (h > 23 || mi > 59 || se > 60) return std::string_view::npos;  // 60: a leap second
  std::size_t end = pos + 8;
  if (end < s.size() && s[end] == '.') {
    // start marks the first character after the dot; if no digit follows, end stays there and a
    // text like 07:32:00. is refused.
    std::size_t start = ++end;
    while (end < s.size() && is_digit(s[end])) ++end;
    if (end == start) return std::string_view::npos;
  }
  return end;
}

// Whether the whole text is one of TOML's four date-time forms.
bool valid_datetime(std::string_view s) {
  // The time must reach the end of the text, so a time on its own cannot carry an offset. A failed
  // time gives npos, which cannot equal the size either.
  if (looks_like_time(s)) return valid_time_at(s, 0) == s.size();
  if (!valid_date_at(s, 0)) return false;
  if (s.size() == 10) return true;
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return false;
  // The time starts at 11: ten characters of date and one separator. Whatever is left after it
  // must be a Z or a numeric offset.
  std::size_t end = valid_time_at(s, 11);
  if (end == std::string_view::npos) return false;
  if (end == s.size()) return true;
  if ((s[end] == 'Z' || s[end] == 'z') && end + 1 == s.size()) return true;
  if (s[end] != '+' && s[end] != '-') return false;
  int oh, om;
  // An offset is exactly six characters, as in +05:30. Testing the total length first makes the
  // read of s[end + 3] valid, and oh and om are compared only once both have been filled.
  return end + 6 == s.size() && digits_at(s, end + 1, 2, oh) && s[end + 3] == ':' && digits_at(s, end + 4, 2, om) &&
         oh <= 23 && om <= 59;
}

// ---------------------------------------------------------------------------------------------
// Numbers

// Digits of one base with single underscores between digits.
bool valid_digit_run(std::string_view s, bool (*ok)(char)) {
  // None of the digit tests passed in accepts an underscore, so checking both ends rules out a
  // leading or trailing one. In the loop 1_000 passes, while 1__0 fails at the second underscore
  // because its neighbour is one too.
  if (s.empty() || !ok(s.front()) || !ok(s.back())) return false;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i] == '_' ? s[i - 1] == '_' : !ok(s[i])) return false;
  return true;
}

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }
bool is_dec(char c) { return is_digit(c); }

// std::from_chars and strtod_l stop at an underscore, so it has to go before conversion; the
// callers check its placement first.
std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// Decimal parsing of floats must not follow the process locale.
locale_t c_locale() {
  // Built on first use and kept for the life of the process. Under the process locale, strtod
  // could expect a comma as the decimal mark and stop at the dot.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// ---------------------------------------------------------------------------------------------
// Reader

struct ParseError {
  std::string message;
  // Byte offset into the text given to the Parser; parse() turns it into a line number.
  std::size_t pos;
};

struct Node;
using NodePtr = std::unique_ptr<Node>;

enum class Kind { value, table, table_array };
// How a table came to exist; it decides what may extend it later.
enum class Origin { root, implicit, header, dotted, inline_table };

// Working form of an entry while reading. Nodes are held through unique_ptr, so a Node* such as
// the current table in run() stays valid when the vectors around it grow. The root has depth 0 and
// each step down adds 1.
struct Node {
  Kind kind = Kind::table;
  Origin origin = Origin::implicit;
  int depth = 0;
  Value value;  // Kind::value: scalars, static arrays and inline tables, all final
  std::vector<std::pair<std::string, NodePtr>> entries;  // Kind::table
  // A repeat overwrites the index, so later headers and dotted keys extend the newest entry of
  // that name and older ones can no longer be reached.
  std::unordered_map<std::string, std::size_t> last;     // key -> index of its most recent entry
  // header() adds an item straight after creating the array, and descend_header relies on this
  // when it calls back().
  std::vector<NodePtr> items;                            // Kind::table_array, never empty
};

Value to_value(Node& n);

// Moves keys and values out, so a Node can be converted only once. Entry order, repeats included,
// carries over, and the recursion depth is bounded by the limit enforced while the nodes were
// built.
Table to_table(Node& n) {
  Table t;
  t.entries.reserve(n.entries.size());
  for (auto& [k, child] : n.entries) t.entries.emplace_back(std::move(k), to_value(*child));
  return t;
}

Value to_value(Node& n) {
  switch (n.kind) {
    case Kind::value:
      return std::move(n.value);
    case Kind::table:
      return Value{to_table(n)};
    case Kind::table_array: {
      Array a;
      a.reserve(n.items.size());
      for (auto& item : n.items) a.push_back(Value{to_table(*item)});
      return Value{std::move(a)};
    }
  }
  return {};
}

class Parser {
 public:
  // Keeps only a view, so the text must outlive the parser. The resulting tree owns its strings
  // and does not refer back to the text.
  explicit Parser(std::string_view text) : s_(text) {}

  Table run() {
    // Must come first: the string and comment readers step byte by byte and copy bytes above 0x7f
    // without checking them again.
    check_utf8();
    Node root;
    root.origin = Origin::root;
    // The table that plain key lines go into. It starts as the root and changes only when a header
    // is read.
    Node* current = &root;
    while (true) {
      skip_ws();
      if (at_end()) break;
      char c = s_[pos_];
      if (c == '#' || c == '\n' || c == '\r') {
        end_of_line();
        continue;
      }
      if (c == '[') {
        // Header paths are absolute, so they are resolved from the root and not from the current
        // table.
        current = header(root);
      } else {
        key_value(*current);
      }
      // Allows one expression per line; a = 1 b = 2 stops here at the b.
      end_of_line();
    }
    return to_table(root);
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;

  // Reports at the cursor as it stands, which is why key_value, inline_table and header move pos_
  // back before they touch the tree.
  [[noreturn]] void error(std::string message) const { throw ParseError{std::move(message), pos_}; }
  [[noreturn]] void error_at(std::size_t pos, std::string message) const { throw ParseError{std::move(message), pos}; }

  bool at_end() const { return pos_ >= s_.size(); }
  // Past the end this gives a NUL, which matches no syntax character, so most tests need no
  // separate end check. A real NUL byte in the text looks the same, so loops that must tell them
  // apart ask at_end().
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool starts_with(std::string_view p) const { return s_.substr(pos_).starts_with(p); }

  void check_utf8() const {
    for (std::size_t i = 0; i < s_.size();) {
      std::size_t n = utf8_sequence_length(s_, i);
      if (n == 0) error_at(i, "invalid UTF-8");
      i += n;
    }
  }

  void skip_ws() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }

  // A newline (LF or CRLF) at pos_: consumes it and returns true.
  bool newline() {
    if (peek() == '\n') {
      ++pos_;
      return true;
    }
    if (peek() == '\r') {
      if (peek(1) != '\n') error("carriage return without line feed");
      pos_ += 2;
      return true;
    }
    return false;
  }

  void comment() {
    if (peek() != '#') return;
    ++pos_;
    while (!at_end() && s_[pos_] != '\n') {
      auto c = static_cast<unsigned char>(s_[pos_]);
      // Leaves CRLF for newline() to consume. A carriage return without a line feed falls through
      // to the next test and is refused as a control character.
      if (c == '\r' && peek(1) == '\n') break;
      if (is_forbidden_control(c)) error("control character in comment");
      ++pos_;
    }
  }

  // Rest of a line after an expression: blanks, an optional comment, then a newline or the end.
  void end_of_line() {
    skip_ws();
    comment();
    // The last line need not end in a newline.
    if (at_end()) return;
    if (!newline()) error("expected the end of the line");
  }

  // Blanks, newlines and comments between array elements.
  void skip_ws_comments_newlines() {
    while (true) {
      skip_ws();
      comment();
      if (!newline()) return;
    }
  }

  // ----- keys

  std::string simple_key() {
    // Quoted keys use the single-line string readers and may be empty. A bare key needs at least
    // one character, so a..b fails at the second dot.
    char c = peek();
    if (c == '"') return basic_string();
    if (c == '\'') return literal_string();
    std::size_t start = pos_;
    while (!at_end() && is_bare_key_char(s_[pos_])) ++pos_;
    if (pos_ == start) error("expected a key");
    return std::string(s_.substr(start, pos_ - start));
  }

  std::vector<std::string> key() {
    // Returns at least one part and leaves the cursor past any blanks, so callers can test the
    // next character directly. A dot inside quotes does not split: a . "b.c" gives the two parts a
    // and b.c.
    std::vector<std::string> parts;
    while (true) {
      skip_ws();
      parts.push_back(simple_key());
      skip_ws();
      if (peek() != '.') return parts;
      ++pos_;
    }
  }

  // ----- tree building

  static Node* most_recent(Node& t, const std::string& k) {
    auto it = t.last.find(k);
    return it == t.last.end() ? nullptr : t.entries[it->second].second.get();
  }

  // Does not look for an existing entry; the callers have already decided that a new one is right,
  // even if the name is taken.
  Node* add_entry(Node& t, std::string k, Kind kind, Origin origin) {
    int depth = t.depth + 1;
    if (depth > kMaxDepth) error("nesting too deep");
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->origin = origin;
    n->depth = depth;
    Node* raw = n.get();
    // Has to run before the next statement: the current size is the index the new entry will get,
    // and k is moved from there.
    t.last[k] = t.entries.size();
    t.entries.emplace_back(std::move(k), std::move(n));
    return raw;
  }

  Node* new_array_item(Node& arr) {
    // The array and its element each take a level, matching the finished tree, where a table sits
    // inside an array inside its parent.
    if (arr.depth + 1 > kMaxDepth) error("nesting too deep");
    auto n = std::make_unique<Node>();
    n->origin = Origin::header;
    n->depth = arr.depth + 1;
    arr.items.push_back(std::move(n));
    return arr.items.back().get();
  }

  // One non-final part of a dotted key: it may only reach into tables that dotted keys made.
  Node* descend_dotted(Node& t, const std::string& k) {
    Node* e = most_recent(t, k);
    if (!e) return add_entry(t, k, Kind::table, Origin::dotted);
    // Lets a.b = 1 be followed by a.c = 2. Under [a], by contrast, b.c = 1 is refused if [a.b] was
    // seen before, since b then comes from a header.
    if (e->kind == Kind::table && e->origin == Origin::dotted) return e;
    if (e->kind == Kind::value) {
      // Inline tables are stored as finished values, so this test only picks the clearer message;
      // both cases are errors.
      if (e->value.is_table()) error("cannot extend inline table '" + k + "'");
      error("key '" + k + "' is already a value");
    }
    error("cannot add to '" + k + "' with dotted keys: it is defined by a table header");
  }

  // One non-final part of a header: any table, or the last element of an array of tables.
  Node* descend_header(Node& t, const std::string& k) {
    Node* e = most_recent(t, k);
    if (!e) return add_entry(t, k, Kind::table, Origin::implicit);
    if (e->kind == Kind::table) return e;
    // After [[a]], the header [a.b] puts b into the newest element of a, not into the array
    // itself.
    if (e->kind == Kind::table_array) return e->items.back().get();
    if (e->value.is_table()) error("cannot extend inline table '" + k + "'");
    error("key '" + k + "' is already a value");
  }

  void insert(Node& t, const std::vector<std::string>& parts, Value v) {
    Node* cur = &t;
    // Walks all parts but the last, creating tables as needed; the last part names the value.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) cur = descend_dotted(*cur, parts[i]);
    const std::string& k = parts.back();
    // A value may repeat an earlier value and becomes a second entry, but it may not take the name
    // of a table or an array of tables.
    if (Node* e = most_recent(*cur, k); e && e->kind != Kind::value) error("key '" + k + "' is already a table");
    // The origin given here has no effect, because origin is looked at only on nodes of kind
    // table.
    Node* n = add_entry(*cur, k, Kind::value, Origin::inline_table);
    n->value = std::move(v);
  }

  void key_value(Node& t) {
    std::size_t start = pos_;
    auto parts = key();
    if (peek() != '=') error("expected '=' after a key");
    ++pos_;
    skip_ws();
    // The value is read before its parent tables exist, so its depth is worked out ahead: a.b = 1
    // in the root gives 0 + 2, the depth insert() will reach.
    Value v = value(t.depth + static_cast<int>(parts.size()));
    std::size_t after = pos_;
    pos_ = start;  // a conflict is reported at the key
    insert(t, parts, std::move(v));
    pos_ = after;
  }

  Node* header(Node& root) {
    std::size_t start = pos_;
    ++pos_;
    // The two brackets must touch. With a blank between them this is false, and the second bracket
    // then fails as a key.
    bool array = peek() == '[';
    if (array) ++pos_;
    auto parts = key();
    if (peek() != ']' || (array && peek(1) != ']')) error(array ? "expected ']]'" : "expected ']'");
    pos_ += array ? 2 : 1;
    std::size_t after = pos_;
    // Conflicts found below are reported at the opening bracket; after holds the place where
    // reading resumes.
    pos_ = start;
    Node* cur = &root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) cur = descend_header(*cur, parts[i]);
    const std::string& k = parts.back();
    Node* e = most_recent(*cur, k);
    Node* result;
    if (array) {
      if (!e)
        e = add_entry(*cur, k, Kind::table_array, Origin::header);
      else if (e->kind != Kind::table_array)
        error("'" + k + "' is not an array of tables");
      // Every [[a]] adds an element, the first one included, so an array made just above never
      // stays empty.
      result = new_array_item(*e);
    } else if (!e) {
      result = add_entry(*cur, k, Kind::table, Origin::header);
    } else if (e->kind == Kind::table && e->origin == Origin::implicit) {
      // The table existed only as a step on a longer path, as a does after [a.b]. Its first own
      // header claims it and keeps its contents; the next [a] finds origin header and makes a new
      // entry instead.
      e->origin = Origin::header;
      result = e;
    } else if (e->kind == Kind::table) {
      result = add_entry(*cur, k, Kind::table, Origin::header);  // a repeat, kept as an entry
    } else if (e->kind == Kind::table_array) {
      error("'" + k + "' is an array of tables");
    } else if (e->value.is_table()) {
      error("cannot extend inline table '" + k + "'");
    } else {
      error("key '" + k + "' is already a value");
    }
    pos_ = after;
    return result;
  }

  // ----- values

  Value value(int depth) {
    // Arrays and inline tables come back through here for their contents, so this check stops the
    // recursion before the stack grows too deep.
    if (depth > kMaxDepth) error("nesting too deep");
    char c = peek();
    switch (c) {
      case '"':
        return Value{starts_with("\"\"\"") ? multiline_basic_string() : basic_string()};
      case '\'':
        return Value{starts_with("'''") ? multiline_literal_string() : literal_string()};
      case '[':
        return array(depth);
      case '{':
        return inline_table(depth);
      case 't':
        // Only the prefix is compared. With truex the x is left over and the caller fails on it,
        // since it expects a separator or the end of the line.
        if (starts_with("true")) {
          pos_ += 4;
          return Value{true};
        }
        break;
      case 'f':
        if (starts_with("false")) {
          pos_ += 5;
          return Value{false};
        }
        break;
      default:
        if (c == '+' || c == '-' || c == 'i' || c == 'n' || is_digit(c)) return number_or_datetime();
        break;
    }
    error("expected a value");
  }

  // Wider than any number or date, so that a malformed token such as 12abc is taken whole and
  // refused as one piece.
  static bool token_char(char c) { return is_bare_key_char(c) || c == '+' || c == '.' || c == ':'; }

  Value number_or_datetime() {
    std::size_t start = pos_;
    while (!at_end() && token_char(s_[pos_])) ++pos_;
    std::string_view tok = s_.substr(start, pos_ - start);
    // A date followed by a blank and a time is one date-time.
    if (tok.size() == 10 && valid_date_at(tok, 0) && peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) &&
        peek(3) == ':') {
      // The blank is consumed only when two digits and a colon follow it, so a date with a
      // trailing comment stays a plain date. The token is cut again from start and so contains the
      // blank.
      ++pos_;
      while (!at_end() && token_char(s_[pos_])) ++pos_;
      tok = s_.substr(start, pos_ - start);
    }
    if (looks_like_date(tok) || looks_like_time(tok)) {
      if (!valid_datetime(tok)) error_at(start, "invalid date-time");
      // Keeps the text as written, including a blank or a lowercase t as separator.
      return Value{Datetime{std::string(tok)}};
    }
    return number(tok, start);
  }

  Value number(std::string_view tok, std::size_t start) {
    std::string_view body = tok;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      body.remove_prefix(1);
    }
    if (body == "inf")
      return Value{negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity()};
    if (body == "nan")
      return Value{negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN()};
    if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      // The sizes differ only when a sign was stripped above.
      if (body.size() != tok.size()) error_at(start, "a sign is not allowed on a prefixed integer");
      int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      std::string_view digits = body.substr(2);
      if (!valid_digit_run(digits, base == 16 ? is_hex : base == 8 ? is_oct : is_bin))
        error_at(start, "invalid integer");
      std::string clean = without_underscores(digits);
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), u, base);
      // The value is read as unsigned and then held to the signed maximum: 0x7FFFFFFFFFFFFFFF is
      // accepted, while 0x8000000000000000 fits in u but is out of range.
      if (ec != std::errc() || p != clean.data() + clean.size() ||
          u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        error_at(start, "integer out of range");
      return Value{static_cast<std::int64_t>(u)};
    }
    // Decimal: an integer part without leading zeros, then a fraction and/or an exponent.
    std::size_t int_end = 0;
    while (int_end < body.size() && (is_digit(body[int_end]) || body[int_end] == '_')) ++int_end;
    std::string_view int_part = body.substr(0, int_end);
    // Accepts 0 but not 007, and refuses +.5 because its integer part is empty.
    if (!valid_digit_run(int_part, is_dec) || (int_part.size() > 1 && int_part[0] == '0'))
      error_at(start, "invalid number");
    std::string_view rest = body.substr(int_end);
    if (rest.empty()) {
      std::string clean = without_underscores(int_part);
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), u);
      // Negative numbers reach one further: 9223372036854775808 is accepted only with a minus
      // sign.
      std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
      if (ec != std::errc() || p != clean.data() + clean.size() || u > limit) error_at(start, "integer out of range");
      // Negating while still unsigned avoids signed overflow. For the lowest value, u is 2^63, 0 -
      // u wraps to 2^63 again, and the cast gives the int64_t minimum.
      if (negative) return Value{static_cast<std::int64_t>(0 - u)};
      return Value{static_cast<std::int64_t>(u)};
    }
    if (rest[0] == '.') {
      std::size_t e = 1;
      while (e < rest.size() && (is_digit(rest[e]) || rest[e] == '_')) ++e;
      // At least one digit must follow the dot, so 1. is refused. For 6.26e-3 the rest is .26e-3,
      // e stops at 3, and e-3 remains for the exponent.
      if (!valid_digit_run(rest.substr(1, e - 1), is_dec)) error_at(start, "invalid number");
      rest.remove_prefix(e);
    }
    if (!rest.empty()) {
      if (rest[0] != 'e' && rest[0] != 'E') error_at(start, "invalid number");
      rest.remove_prefix(1);
      if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
      // Leading zeros are fine here, unlike in the integer part: 1e06 passes.
      if (!valid_digit_run(rest, is_dec)) error_at(start, "invalid number");
    }
    std::string clean = without_underscores(tok);
    // strtod_l sets errno on a range error but does not clear it on success, so an old value would
    // mislead the test below.
    errno = 0;
    char* end = nullptr;
    double d = strtod_l(clean.c_str(), &end, c_locale());
    if (end != clean.c_str() + clean.size()) error_at(start, "invalid number");
    // ERANGE is also raised on underflow, so the infinity test separates the two: 1e400 is
    // refused, 1e-400 is kept.
    if (errno == ERANGE && std::isinf(d)) error_at(start, "float out of range");
    return Value{d};  // an underflow keeps the rounded (subnormal or zero) value
  }

  Value array(int depth) {
    ++pos_;
    Array out;
    while (true) {
      skip_ws_comments_newlines();
      // Ends both an empty array and one with a trailing comma, since the loop returns here after
      // each comma.
      if (peek() == ']') break;
      out.push_back(value(depth + 1));
      skip_ws_comments_newlines();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') break;
      error("expected ',' or ']' in an array");
    }
    ++pos_;
    return Value{std::move(out)};
  }

  Value inline_table(int depth) {
    ++pos_;
    // A temporary table node, so that insert() applies the same rules for dotted keys and repeats
    // as in ordinary tables. Its result is stored as a finished value, which is why no later line
    // can extend it.
    Node t;
    t.origin = Origin::inline_table;
    t.depth = depth;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return Value{Table{}};
    }
    while (true) {
      std::size_t start = pos_;
      // A key must follow every comma, so { a = 1, } fails at the brace. Only blanks are skipped
      // around entries, so a newline is possible only inside a nested array or a multi-line
      // string.
      auto parts = key();
      if (peek() != '=') error("expected '=' after a key");
      ++pos_;
      skip_ws();
      Value v = value(depth + static_cast<int>(parts.size()));
      std::size_t after = pos_;
      pos_ = start;
      insert(t, parts, std::move(v));
      pos_ = after;
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') break;
      error("expected ',' or '}' in an inline table");
    }
    ++pos_;
    return Value{to_table(t)};
  }

  // ----- strings

  void escape(std::string& out) {
    ++pos_;  // the backslash
    char c = peek();
    ++pos_;
    switch (c) {
      case 'b':
        out += '\b';
        return;
      case 't':
        out += '\t';
        return;
      case 'n':
        out += '\n';
        return;
      case 'f':
        out += '\f';
        return;
      case 'r':
        out += '\r';
        return;
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case 'u':
      case 'U': {
        std::size_t n = c == 'u' ? 4 : 8;
        char32_t cp = 0;
        for (std::size_t i = 0; i < n; ++i) {
          char h = peek();
          if (!is_hex(h)) error("invalid unicode escape");
          cp = cp * 16 + static_cast<char32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
          ++pos_;
        }
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) error("escape is not a unicode scalar value");
        append_utf8(out, cp);
        return;
      }
      default:
        // Steps back onto the offending character. If that is a newline, stopping after it would
        // make the reported line one too high.
        --pos_;
        error("invalid escape sequence");
    }
  }

  void string_char(std::string& out, const char* what) {
    // The caller must have ruled out the end of the text. A multi-byte character is copied over
    // several calls.
    auto c = static_cast<unsigned char>(s_[pos_]);
    if (is_forbidden_control(c)) error(std::string("control character in ") + what);
    out += static_cast<char>(c);
    ++pos_;
  }

  std::string basic_string() {
    ++pos_;
    std::string out;
    while (true) {
      if (at_end() || peek() == '\n') error("unterminated string");
      char c = peek();
      if (c == '"') break;
      if (c == '\\')
        escape(out);
      else
        string_char(out, "string");
    }
    ++pos_;
    return out;
  }

  std::string literal_string() {
    ++pos_;
    std::size_t start = pos_;
    while (true) {
      // Reported at the start of the string, where the missing quote is easier to find than at the
      // end of the line.
      if (at_end() || peek() == '\n') error_at(start, "unterminated string");
      if (peek() == '\'') break;
      if (is_forbidden_control(static_cast<unsigned char>(peek()))) error("control character in string");
      ++pos_;
    }
    // No escapes exist in this form, so the content is one unchanged slice of the text.
    std::string out(s_.substr(start, pos_ - start));
    ++pos_;
    return out;
  }

  // Closing run of a multi-line string: three quotes end it; up to two more belong to the content.
  bool closing(char q, std::string& out) {
    std::size_t n = 0;
    while (peek(n) == q && n < 5) ++n;
    // One or two quotes are content; the caller then adds a single quote and tries again at the
    // next character.
    if (n < 3) return false;
    // Five quotes in a row close the string and leave two in it. A sixth is not counted and is
    // left for the caller to trip over.
    out.append(n - 3, q);
    pos_ += n;
    return true;
  }

  std::string multiline_basic_string() {
    std::size_t start = pos_;
    pos_ += 3;
    newline();  // a newline right after the delimiter is not content
    std::string out;
    while (true) {
      if (at_end()) error_at(start, "unterminated string");
      char c = peek();
      if (c == '"') {
        if (closing('"', out)) return out;
        out += c;
        ++pos_;
      } else if (c == '\\') {
        // A backslash ending a line swallows the newline and all blanks and newlines after it.
        std::size_t p = pos_ + 1;
        while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t')) ++p;
        // Blanks may stand between the backslash and the newline. If anything else follows them,
        // the backslash is an ordinary escape and a blank after it is an error.
        if (p < s_.size() && (s_[p] == '\n' || s_[p] == '\r')) {
          pos_ = p;
          while (newline()) skip_ws();
        } else {
          escape(out);
        }
      } else if (c == '\n' || c == '\r') {
        newline();
        // CRLF and LF both become a single LF, so the value does not depend on the line endings of
        // the text.
        out += '\n';
      } else {
        string_char(out, "string");
      }
    }
  }

  std::string multiline_literal_string() {
    std::size_t start = pos_;
    pos_ += 3;
    newline();
    std::string out;
    while (true) {
      if (at_end()) error_at(start, "unterminated string");
      char c = peek();
      if (c == '\'') {
        if (closing('\'', out)) return out;
        out += c;
        ++pos_;
      } else if (c == '\n' || c == '\r') {
        newline();
        out += '\n';
      } else {
        string_char(out, "string");
      }
    }
  }
};

// Counts from 1 and only looks at bytes before pos, so a position on a newline belongs to the line
// it ends. A pos beyond the text is allowed.
std::size_t line_of(std::string_view text, std::size_t pos) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i)
    if (text[i] == '\n') ++line;
  return line;
}

// ---------------------------------------------------------------------------------------------
// Writer

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Valid sequences are copied whole. Each bad byte is replaced on its own, so the output
      // stays readable as TOML, but such a string does not read back the same.
      std::size_t n = utf8_sequence_length(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void write_key(std::string& out, std::string_view k) {
  // An empty key must be quoted, and so must one with a dot in it, which would otherwise read back
  // as two parts.
  bool bare = !k.empty();
  for (char c : k) bare = bare && is_bare_key_char(c);
  if (bare)
    out += k;
  else
    write_string(out, k);
}

void write_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += std::signbit(d) ? "-nan" : "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);  // shortest text that reads back exactly
  std::string_view text(buf, ec == std::errc() ? static_cast<std::size_t>(p - buf) : 0);
  out += text;
  // A whole number such as 5 comes out without a dot and would be read back as an integer, so it
  // becomes 5.0. Text like 1e+30 is already a float to the reader.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void write_inline(std::string& out, const Value& v);

void write_inline_table(std::string& out, const Table& t) {
  if (t.entries.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  for (const auto& [k, val] : t.entries) {
    if (!first) out += ", ";
    first = false;
    write_key(out, k);
    out += " = ";
    write_inline(out, val);
  }
  out += " }";
}

void write_inline(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          write_string(out, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          write_float(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Datetime>) {
          // A Datetime built in code may hold any text. Writing it unquoted could break the
          // document, so invalid text goes out as a string and reads back as one.
          if (valid_datetime(x.text))
            out += x.text;
          else
            write_string(out, x.text);
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          bool first = true;
          for (const auto& e : x) {
            if (!first) out += ", ";
            first = false;
            write_inline(out, e);
          }
          out += ']';
        } else {
          write_inline_table(out, x);
        }
      },
      v.v);
}

bool is_table_array(const Value& v) {
  const Array* a = v.as_array();
  // An empty array has no section form, because every [[name]] adds an element; it is written
  // inline as [] instead.
  if (!a || a->empty()) return false;
  for (const auto& e : *a)
    if (!e.is_table()) return false;
  return true;
}

// Plain entries go first, since a key written after a header would belong to that header's table.
// path is the dotted name of t with its parts already quoted where needed, and is empty for the
// root.
void write_body(std::string& out, const Table& t, const std::string& path) {
  // Which entries become sections: a trailing run of tables and arrays of tables, each of which
  // the reader will take as a fresh entry. A table section needs every earlier entry of its name
  // to be a table section too (the reader then adds a repeat); an array section needs its name to
  // be new. An entry that breaks this ends the inline part there.
  const auto& es = t.entries;
  std::size_t split = es.size();
  while (split > 0 && (es[split - 1].second.is_table() || is_table_array(es[split - 1].second))) --split;
  // blocked holds names that no later section may use, sections the names used by table sections
  // so far, which only another table may repeat. Both are views into the keys of t.
  std::unordered_set<std::string_view> blocked, sections;
  for (std::size_t i = 0; i < split; ++i) blocked.insert(es[i].first);
  for (std::size_t i = split; i < es.size(); ++i) {
    std::string_view k = es[i].first;
    bool table = es[i].second.is_table();
    if (!blocked.contains(k) && (table || !sections.contains(k))) {
      (table ? sections : blocked).insert(k);
      continue;
    }
    // Entries up to this one go inline; the sections start after it.
    for (std::size_t j = split; j <= i; ++j) blocked.insert(es[j].first);
    sections.clear();
    split = i + 1;
  }
  for (std::size_t i = 0; i < split; ++i) {
    write_key(out, es[i].first);
    out += " = ";
    write_inline(out, es[i].second);
    out += '\n';
  }
  for (std::size_t i = split; i < es.size(); ++i) {
    std::string sub = path;
    if (!sub.empty()) sub += '.';
    write_key(sub, es[i].first);
    if (const Table* child = es[i].second.as_table()) {
      // The header is written even for an empty table, which would otherwise vanish from the
      // output.
      out += "\n[" + sub + "]\n";
      write_body(out, *child, sub);
    } else {
      for (const auto& item : *es[i].second.as_array()) {
        // Each element gets its own header with the same path, and sections nested in it follow
        // directly, so the reader attaches them to this element.
        out += "\n[[" + sub + "]]\n";
        write_body(out, *item.as_table(), sub);
      }
    }
  }
}

}  // namespace

Result<Table> parse(std::string_view text) {
  // Drops a byte order mark, which would otherwise be taken for the start of a key. It holds no
  // newline, so line numbers are unaffected.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    return Parser(text).run();
  } catch (const ParseError& e) {
    return fail("TOML parse error at line " + std::to_string(line_of(text, e.pos)) + ": " + e.message);
  } catch (const std::bad_alloc&) {
    return fail("TOML parse error: out of memory");
  }
}

std::string write(const Table& root) {
  std::string out;
  write_body(out, root, "");
  // Each section header starts with a blank line; when no plain entry comes before the first one,
  // that line would open the document.
  if (!out.empty() && out.front() == '\n') out.erase(0, 1);
  return out;
}

}  // namespace qor_common::toml
