#pragma once
// Strict JSON of the system: a tree of values that keeps members in order (repeated names
// included), a compact writer with the system's escaping, and a pull reader over two sources, the
// JSON text itself and an already built tree. Decoders are written once against the pull interface
// (TextReader and TreeReader offer the same operations) and so serve both sources.
//
// Reader rules: whitespace is space, tab, line feed and carriage return only (a byte order mark is
// not whitespace); strings must be closed, escapes valid, raw control characters and unpaired
// surrogate escapes are refused; numbers follow the JSON grammar. Numbers are classified as an
// unsigned 64-bit integer (non-negative integers), a signed 64-bit integer (negative integers
// only), or a floating-point number (a fraction or exponent, an integer outside
// [-2^63, 2^64-1], and -0). Arrays and objects nest at most kDepthLimit levels.
#include "qor_common/result.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qor_common::json {

struct Value;
class TreeReader;
using Array = std::vector<Value>;
/// Members in the order of the text; repeated names are kept.
using Object = std::vector<std::pair<std::string, Value>>;

/// What a value is, without its content.
enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

/// A JSON number as classified by the reader.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

struct Value {
  // null, flag, unsigned 64-bit, signed 64-bit (negative values only), floating point, text,
  // array, object. A non-negative integer is always held as std::uint64_t.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v = static_cast<std::int64_t>(i);
        return;
      }
    }
    v = static_cast<std::uint64_t>(i);
  }
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}
  static Value from_number(Number n);

  Kind kind() const;
  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  const bool* as_bool() const { return std::get_if<bool>(&v); }
  const std::uint64_t* as_u64() const { return std::get_if<std::uint64_t>(&v); }
  const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&v); }
  const double* as_double() const { return std::get_if<double>(&v); }
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const Array* as_array() const { return std::get_if<Array>(&v); }
  const Object* as_object() const { return std::get_if<Object>(&v); }
  Array* as_array() { return std::get_if<Array>(&v); }
  Object* as_object() { return std::get_if<Object>(&v); }
  /// The first member with this name of an object; nullptr when absent or not an object.
  const Value* find(std::string_view name) const;

  friend bool operator==(const Value&, const Value&) = default;
};

/// Nesting limit: the outermost array or object is level 1; entering level kDepthLimit + 1 is
/// refused with "recursion limit exceeded".
inline constexpr int kDepthLimit = 127;

/// Strict JSON text (the whole text, surrounding whitespace allowed) into a tree.
Result<Value> parse(std::string_view text);

/// Compact JSON text of a tree (no whitespace; floating point in shortest form, null when not finite).
std::string write(const Value& v);
/// Appends s as a JSON string: only '"', '\\' and bytes below 0x20 are escaped (\b \t \n \f \r,
/// else \u00xx in lower case); everything else, non-ASCII included, is copied unchanged.
void write_string(std::string& out, std::string_view s);
/// True when write_string copies s unchanged between the quotes.
bool needs_no_escape(std::string_view s);
/// Appends the shortest decimal form that reads back as the same float (1.0, 0.1, 1e-7, 1e13,
/// 123456790.0); null for NaN and infinities.
void write_f32(std::string& out, float f);
/// The same rules for a double (up to 16 integer digits written without exponent).
void write_f64(std::string& out, double d);
void write_u64(std::string& out, std::uint64_t n);
void write_i64(std::string& out, std::int64_t n);
/// Appends bytes as an array of their decimal values ("[0,17,255]").
void write_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------------------------
// Refusal texts shared by the readers and the decoders written on them.

/// "invalid type: <found>, expected <expected>"
Error invalid_type(std::string_view found, std::string_view expected);
/// "invalid value: <found>, expected <expected>"
Error invalid_value(std::string_view found, std::string_view expected);
/// "invalid length <n>, expected <expected>"
Error invalid_length(std::size_t n, std::string_view expected);
/// "missing field `<name>`"
Error missing_field(std::string_view name);
/// "duplicate field `<name>`"
Error duplicate_field(std::string_view name);
/// "unknown variant `<name>`, expected <list>" (list already formatted, e.g. "`Ok` or `Err`").
Error unknown_variant(std::string_view name, std::string_view expected_list);
/// Description of a found value for the texts above: "null", "boolean `true`", "integer `5`",
/// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Number& n);
std::string describe_string(std::string_view s);
std::string describe(const Value& v);

// ---------------------------------------------------------------------------------------------
// Pull readers. Both classes offer the same operations, so a decoder is a template over the
// reader type R:
//   peek()                  kind of the next value (text: skips whitespace; an unknown character
//                           is "expected value", the end "EOF while parsing a value")
//   null/boolean/number/string/string_view/byte_string(expected)
//                           read the next value of that kind; another kind is refused as an
//                           invalid type naming what was found and `expected`
//   begin_array(expected), next_element()
//                           enter an array (one nesting level), then true before each element
//                           and false once the closing bracket was consumed
//   end_tuple(expected)     after the last element a fixed-size group wants: the closing
//                           bracket must follow (text: "trailing characters"/"trailing comma";
//                           tree: "invalid length <total>, expected <expected>")
//   begin_object(expected), next_key()
//                           enter an object, then each member name (escapes resolved; the view
//                           lives until the next call) with the reader at its value, and nullopt
//                           once the closing brace was consumed
//   skip()                  step over the next value (text: checked for well-formedness only,
//                           no nesting limit; tree: discarded unexamined)
//   read_value()            the next value as a tree (text: nesting counted)
//   lenient_string()        the text-member rule of lenient records (below)
//   invalid_type(expected)  the refusal for the next value, naming what it is
//   plain_bytes(out), plain_string_members(add)
//                           the one-pass reading of byte arrays and of objects of strings: they
//                           take what reading element by element would take and stop before
//                           anything else, which the step-by-step reading then handles
// kFromText tells the two apart where a decoder's result must differ between the sources.
// After any refusal the reader is left as it is and must not be used further.

/// The call through which the readers' one-pass member reading hands each member to the
/// caller's function object f.
template <class F>
void call_member(void* f, std::string_view name, std::string_view value) {
  (*static_cast<F*>(f))(name, value);
}

/// Reader over JSON text. Holds the position and the remaining nesting depth.
class TextReader {
 public:
  static constexpr bool kFromText = true;
  explicit TextReader(std::string_view text) : text_(text) {}
  // A copy is a saved position: it shares the text and starts with empty scratch storage (the
  // views handed out so far stay those of the original).
  TextReader(const TextReader& o)
      : text_(o.text_), pos_(o.pos_), remaining_(o.remaining_), stopped_at_end_(o.stopped_at_end_) {
    first_[0] = o.first_[0];
    first_[1] = o.first_[1];
  }
  TextReader& operator=(const TextReader& o) {
    if (this != &o) *this = TextReader(o);
    return *this;
  }
  TextReader(TextReader&&) noexcept = default;
  TextReader& operator=(TextReader&&) noexcept = default;

  Result<Kind> peek();
  Status null(std::string_view expected);
  Result<bool> boolean(std::string_view expected);
  Result<Number> number(std::string_view expected);
  /// A string, escapes resolved, strictly checked.
  Result<std::string> string(std::string_view expected);
  /// The same without copying (for names): the view lives until the next call.
  Result<std::string_view> string_view(std::string_view expected);
  /// A string's content as bytes, read raw: raw control characters are kept, an unpaired
  /// surrogate escape becomes the three-byte form of the code point (a leading surrogate escape
  /// followed directly by a non-trailing unicode escape is still refused).
  Result<std::string> byte_string(std::string_view expected);
  Status begin_array(std::string_view expected);
  Result<bool> next_element();
  Status end_tuple(std::string_view expected);
  Status begin_object(std::string_view expected);
  Result<std::optional<std::string_view>> next_key();
  Status skip();
  Result<Value> read_value();
  /// The next value, read and refused exactly as read_value, as a tree reader; strings without
  /// escapes are viewed in this reader's text, which must outlive it.
  Result<TreeReader> buffer();
  /// A string gives its text. null, flags and numbers are read over and give nullopt; a value
  /// that the reader refuses but that was read exactly to its end (a number beyond the
  /// floating-point range, a string ending in an unpaired leading-surrogate escape) gives
  /// nullopt too. An array or object is left unread and gives nullopt, so the caller's next
  /// separator check refuses it. Any other fault refuses: a value read only part-way is never
  /// resumed inside.
  Result<std::optional<std::string>> lenient_string();
  Error invalid_type(std::string_view expected);

  /// When the next value is a non-negative integer of at most 19 digits (no fraction, no
  /// exponent, no leading zero), reads it and gives its value; otherwise reads nothing and gives
  /// nullopt, so number() then reads or refuses it as usual. The fast path of small counts and
  /// byte values.
  std::optional<std::uint64_t> plain_uint() {
    skip_ws();
    std::size_t p = pos_;
    const std::size_t size = text_.size();
    if (p >= size || text_[p] < '0' || text_[p] > '9') return std::nullopt;
    std::uint64_t n = 0;
    const std::size_t limit = std::min(size, p + 19);
    if (text_[p] == '0') {
      ++p;
    } else {
      while (p < limit && text_[p] >= '0' && text_[p] <= '9') n = n * 10 + static_cast<std::uint64_t>(text_[p++] - '0');
    }
    if (p < size) {
      const char c = text_[p];
      if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E') return std::nullopt;
    }
    pos_ = p;
    return n;
  }
  /// Inside an array (just entered, or behind an element): reads on the elements that are plain
  /// integers of at most 255 into out, as next_element and plain_uint would read them one by
  /// one, up to and including the closing bracket (then true). Stops before anything else and
  /// gives false, so element-by-element reading carries on from there. The fast path of byte
  /// arrays.
  bool plain_bytes(std::vector<std::uint8_t>& out);
  /// Inside an object (just entered, or behind a member): reads on the members whose name and
  /// value are both strings of printable ASCII without escapes, as next_key and string would
  /// read them one by one, handing each to add(name, value) (views into the text), up to and
  /// including the closing brace (then true). Stops before anything else and gives false, so
  /// member-by-member reading carries on from there. The fast path of option maps.
  template <class F>
  bool plain_string_members(F& add) {
    return plain_string_members(&call_member<F>, &add);
  }
  bool plain_string_members(void (*add)(void*, std::string_view, std::string_view), void* context);
  /// After the outermost value: only whitespace may follow ("trailing characters").
  Status finish();
  /// The next byte after whitespace, or nullopt at the end (for envelope-level decisions).
  std::optional<char> peek_char();
  void bump() { ++pos_; }
  std::size_t position() const { return pos_; }

 private:
  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  Error err(std::string_view text) const { return Error(std::string(text)); }
  Status enter();
  void leave() { ++remaining_; }
  // Open arrays and objects are levels 0 .. kDepthLimit - remaining_ - 1; the innermost one is
  // the last. A set bit: that level has not yet given its first element or member.
  std::size_t innermost() const { return static_cast<std::size_t>(kDepthLimit - remaining_ - 1); }
  void open_level() { first_[innermost() / 64] |= std::uint64_t{1} << (innermost() % 64); }
  bool take_first() {
    const std::uint64_t bit = std::uint64_t{1} << (innermost() % 64);
    std::uint64_t& word = first_[innermost() / 64];
    const bool first = (word & bit) != 0;
    word &= ~bit;
    return first;
  }
  Status ident(std::string_view rest);
  Result<Number> parse_number();
  // Reads a string whose opening quote is at pos_; result in out (raw bytes when raw).
  Status parse_string(std::string& out, bool raw);
  // Reads a string's content; sets view to the text itself when it holds no escapes.
  Status parse_string_view(std::string_view& view, bool raw);
  Status parse_escape(std::string& out, bool raw);
  Result<std::uint16_t> hex4();
  Status skip_string();
  Status skip_number();
  // The separator step of the one-pass readers, from `done` (behind the last item read, or just
  // inside the opening bracket when `first`): whitespace, then the closing `close` (closed, `at`
  // behind it), or, after the first item, a comma and whitespace (value, `at` on it); anything
  // else is stop.
  enum class Step { value, closed, stop };
  Step next_item(std::size_t done, char close, bool first, std::size_t& at) const;
  // Reads the next value into out (a null value); out is left partly filled on a refusal.
  Status read_value_at(Value& out);

  friend class TreeReader;  // buffers values with the steps above
  static_assert(kDepthLimit <= 128, "one bit per level in first_");
  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_ = kDepthLimit;
  std::uint64_t first_[2] = {0, 0};  // a plain bit set: copying a reader allocates nothing
  std::string scratch_;
  bool stopped_at_end_ = false;  // the last refusal was met exactly at the end of its value
};

/// Reader over a tree (the buffered form of a value). The tree is held flat: one token per
/// value (and per member name) in text order, each container knowing where it ends, strings
/// viewed in the text they were read from or kept in the reader's own storage. Values are copied
/// out as they are read; a value once read is not read again.
class TreeReader {
 public:
  static constexpr bool kFromText = false;
  /// A reader with no value (every read refuses with "no value to read"), for a buffered value
  /// to be moved into.
  TreeReader() = default;
  /// A reader over a tree of its own.
  explicit TreeReader(const Value& v);
  TreeReader(const TreeReader& o);
  TreeReader(TreeReader&& o) noexcept;
  TreeReader& operator=(const TreeReader& o);
  TreeReader& operator=(TreeReader&& o) noexcept;
  ~TreeReader();

  Result<Kind> peek();
  Status null(std::string_view expected);
  Result<bool> boolean(std::string_view expected);
  Result<Number> number(std::string_view expected);
  Result<std::string> string(std::string_view expected);
  /// The string without copying it; the view lives as long as the reader's storage.
  Result<std::string_view> string_view(std::string_view expected);
  /// A string's UTF-8 bytes (the tree only holds valid text).
  Result<std::string> byte_string(std::string_view expected) { return string(expected); }
  Status begin_array(std::string_view expected);
  Result<bool> next_element();
  Status end_tuple(std::string_view expected);
  Status begin_object(std::string_view expected);
  Result<std::optional<std::string_view>> next_key();
  Status skip();
  Result<Value> read_value();
  /// The next value as a reader of its own over this reader's storage, which must outlive it
  /// (the tree form of TextReader::buffer).
  Result<TreeReader> buffer();
  /// A string gives its text; every other value is consumed and gives nullopt.
  Result<std::optional<std::string>> lenient_string();
  Error invalid_type(std::string_view expected);
  /// Elements not yet read of the array being read (for reserving room).
  std::size_t remaining_elements() const;
  /// Members not yet read of the object being read (for reserving room).
  std::size_t remaining_members() const;
  /// As TextReader::plain_bytes: the elements that are integers of at most 255, up to the end of
  /// the array (then true), or up to the first other element (then false).
  bool plain_bytes(std::vector<std::uint8_t>& out);
  /// As TextReader::plain_string_members: the members whose value is a string, up to the end of
  /// the object (then true), or up to the first other member (then false).
  template <class F>
  bool plain_string_members(F& add) {
    return plain_string_members(&call_member<F>, &add);
  }
  bool plain_string_members(void (*add)(void*, std::string_view, std::string_view), void* context);
  /// When the next value is a non-negative integer, reads it and gives its value; otherwise reads
  /// nothing and gives nullopt (as TextReader::plain_uint).
  std::optional<std::uint64_t> plain_uint() {
    if (cur_ == kNone) return std::nullopt;
    const Token& t = tape().tokens[cur_];
    if (t.tag != Tag::u64) return std::nullopt;
    cur_ = kNone;
    return t.a;
  }

 private:
  friend class TextReader;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  enum class Tag : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };
  struct Token {
    // u64/i64/f64: the number's bits; boolean: 0 or 1; string: offset of its bytes; array and
    // object: the count of elements or members.
    std::uint64_t a = 0;
    // string: its length; array and object: the index of the token after the container.
    std::size_t b = 0;
    Tag tag = Tag::null;
    bool own = false;  // a string kept in `text` rather than viewed in `source`
  };
  struct Tape {
    std::vector<Token> tokens;
    std::string text;         // strings that were not read verbatim from `source`
    std::string_view source;  // the JSON text the tape was read from, if any
  };
  // One token store per thread kept from the last reader that went (at most kSpareTokens
  // tokens of room), so buffering a small payload allocates no tape.
  static constexpr std::size_t kSpareTokens = 1024;
  static thread_local std::vector<Token> spare_tokens_;
  struct Frame {
    std::size_t container;  // token index of the array or object
    std::size_t next;       // token index of its next element or member name
    std::size_t left;       // elements or members not yet given
  };
  TreeReader(const Tape* tape, std::size_t at) : tape_(tape), cur_(at) {}
  // Appends the next value of r to t as read_value reads it.
  static Status buffer_at(TextReader& r, Tape& t);
  // The same for the common shapes in one pass; false (t unchanged) where it does not apply.
  static bool buffer_plain(TextReader& r, Tape& t);
  static void flatten(const Value& v, Tape& t);
  const Tape& tape() const { return tape_ ? *tape_ : own_; }
  std::string_view text_of(const Token& t) const {
    const Tape& p = tape();
    const std::string_view from = t.own ? std::string_view(p.text) : p.source;
    return std::string_view(from.data() + t.a, t.b);  // a token lies within the text it was read from
  }
  // The index of the token after the value at i.
  std::size_t end_of(std::size_t i) const {
    const Token& t = tape().tokens[i];
    return t.tag == Tag::array || t.tag == Tag::object ? t.b : i + 1;
  }
  Result<std::size_t> current() const;
  Value value_at(std::size_t i) const;
  void push(Frame f);
  void pop();
  Frame& top() { return depth_ <= kInlineFrames ? frames_[depth_ - 1] : more_frames_[depth_ - kInlineFrames - 1]; }
  const Frame& top() const {
    return depth_ <= kInlineFrames ? frames_[depth_ - 1] : more_frames_[depth_ - kInlineFrames - 1];
  }

  Tape own_;
  const Tape* tape_ = nullptr;  // another reader's storage; nullptr: own_
  std::size_t cur_ = kNone;
  // The open arrays and objects, innermost last: the first few inline, so reading a small
  // buffered value allocates nothing for them. Only the first depth_ are ever read, so the rest
  // is left as it is (no clearing when a reader is made or moved).
  static constexpr std::size_t kInlineFrames = 6;
  Frame frames_[kInlineFrames];
  std::vector<Frame> more_frames_;
  std::size_t depth_ = 0;
};

}  // namespace qor_common::json
