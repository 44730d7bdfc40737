// Pull readers over JSON text and over a tree.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>

#include "qor_common/json.hpp"
#include "qor_common/utf8.hpp"

namespace qor_common::json {

namespace {

// Reads JSON through one pull interface in two ways: straight from text, or from a flat list of
// tokens made from text or from a Value tree. A caller asks for the next value's kind, reads it,
// or opens a container and asks for elements or keys until told there are no more; the position
// moves with each read, so values are taken in order and a container is read to its end before its
// parent goes on. The text reader can turn the value at its position into tokens, trying a quick
// pass first and a step-by-step one after it, and those can then be read again on their own. Bulk
// reads of byte arrays and string maps take what has a simple form and hand the rest back to the
// general calls at the exact spot where they stopped. Strings come back as views where possible,
// so a view from the text reader may live in a scratch buffer that the next string overwrites.
constexpr std::string_view kControlInString = "control character (\\u0000-\\u001F) found while parsing a string";

// Compares against the ASCII range directly, so a negative char is simply not a digit;
// std::isdigit would need a cast first.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

static_assert(std::endian::native == std::endian::little, "the byte scan below finds the lowest byte first");

// Multiplying kOnes by a byte value repeats it in all eight bytes: kOnes * 0x22 is
// 0x2222222222222222. kHighs picks the top bit of each byte, where the marks are left.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Bytes of x (eight at once) that are below 0x20, a quote or a backslash, and with `high` also
// those from 0x80 up, marked by their top bit. Only the lowest mark is exact (a borrow may mark
// bytes above it), which is all the scan needs.
std::uint64_t special_bytes(std::uint64_t x, bool high) {
  // The xor turns a matching byte into zero, so the search for a quote becomes a search for a zero
  // byte.
  const std::uint64_t quote = x ^ (kOnes * '"');
  const std::uint64_t backslash = x ^ (kOnes * '\\');
  // Subtracting sets the top bit of a byte that was below the bound, and the `& ~` part drops
  // bytes that had the top bit set from the start. For 0x1F, 0x1F - 0x20 gives 0xFF and ~0x1F is
  // 0xE0, so the mark stays; for 'A' (0x41) the difference is 0x21 and no mark appears.
  std::uint64_t m = ((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
  if (high) m |= x;
  return m & kHighs;
}

// The position of the first byte at or after pos that is special as above, or the position from
// which fewer than eight bytes remain (the caller goes on a byte at a time).
std::size_t skip_plain(const unsigned char* bytes, std::size_t pos, std::size_t size, bool high) {
  // pos must not exceed size: the subtraction is unsigned, and a larger pos would wrap to a huge
  // count and read past the end.
  while (size - pos >= 8) {
    std::uint64_t x;
    // memcpy loads the eight bytes whatever their alignment.
    std::memcpy(&x, bytes + pos, 8);
    // A mark sits at bit 8k+7 for byte k, so dividing the count of trailing zeros by 8 gives k: a
    // mark in byte 2 is bit 23, and 23 / 8 is 2.
    if (const std::uint64_t m = special_bytes(x, high)) return pos + static_cast<std::size_t>(std::countr_zero(m) / 8);
    pos += 8;
  }
  return pos;
}

// Length of the valid UTF-8 sequence at p (first byte >= 0x80), or 0 when it is not valid.
std::size_t utf8_length(const unsigned char* p, std::size_t avail) {
  return utf8::sequence_length(std::string_view(reinterpret_cast<const char*>(p), avail), 0);
}

// UTF-8 form of a code point; surrogates get their three-byte form (raw byte strings only).
void push_code_point(std::string& out, std::uint32_t cp) { utf8::append(out, cp); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// TextReader: scalars

std::optional<char> TextReader::peek_char() {
  // Whitespace is consumed, the character returned is not, so calling this again gives the same
  // answer. At the end of the text the result is empty rather than an error.
  skip_ws();
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

// Judges the value by its first byte alone and leaves pos_ on it. The rest is checked by whichever
// method reads it, so text such as `nul` is still reported as null here.
Result<Kind> TextReader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return err("EOF while parsing a value");
  switch (text_[pos_]) {
    case 'n':
      return Kind::null;
    case 't':
    case 'f':
      return Kind::boolean;
    case '"':
      return Kind::string;
    case '[':
      return Kind::array;
    case '{':
      return Kind::object;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Kind::number;
      return err("expected value");
  }
}

// Expects pos_ on the first letter, which peek() has matched already; rest holds the letters after
// it, such as "ull" for null. What follows the word is not looked at, so `nullx` passes here and
// the x is refused by the next structural step.
Status TextReader::ident(std::string_view rest) {
  ++pos_;
  for (char c : rest) {
    if (pos_ >= text_.size()) return err("EOF while parsing a value");
    // pos_ moves even on a mismatch, so the error position lies just behind the wrong letter.
    if (text_[pos_++] != c) return err("expected ident");
  }
  return {};
}

Status TextReader::null(std::string_view expected) {
  auto k = peek();
  if (!k) return k.error();
  if (*k != Kind::null) return invalid_type(expected);
  return ident("ull");
}

Result<bool> TextReader::boolean(std::string_view expected) {
  auto k = peek();
  if (!k) return k.error();
  if (*k != Kind::boolean) return invalid_type(expected);
  // The value is taken from the first letter before ident() moves past it.
  const bool value = text_[pos_] == 't';
  if (auto s = ident(value ? "rue" : "alse"); !s) return s.error();
  return value;
}

Result<Number> TextReader::number(std::string_view expected) {
  auto k = peek();
  if (!k) return k.error();
  if (*k != Kind::number) return invalid_type(expected);
  return parse_number();
}

// Needs pos_ on a minus sign or a digit. Integers come back as unsigned when there is no minus
// sign and as signed when there is one; fractions, exponents and integers too large for 64 bits
// become a double. The grammar is checked by hand first, because from_chars would stop quietly at
// the first byte it can't use.
Result<Number> TextReader::parse_number() {
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  const std::size_t int_start = pos_;
  if (pos_ >= size) return err("EOF while parsing a value");
  // The integer part's value, exact when it has at most kExactDigits digits (below 10^19, so no
  // overflow); longer ones wrap and are converted from the text instead.
  constexpr std::size_t kExactDigits = 19;
  std::uint64_t small = 0;
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero stands alone, so `01` is refused here instead of being read as 0 with
    // something behind it.
    if (pos_ < size && is_digit(text_[pos_])) return err("invalid number");
  } else if (is_digit(text_[pos_])) {
    while (pos_ < size && is_digit(text_[pos_])) {
      small = small * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
      ++pos_;
    }
  } else {
    return err("invalid number");
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  std::size_t frac_end = pos_;
  if (pos_ < size && text_[pos_] == '.') {
    ++pos_;
    // A fraction needs at least one digit, so `1.` is refused.
    if (pos_ >= size || !is_digit(text_[pos_])) return err("invalid number");
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
    frac_end = pos_;
    is_float = true;
  }
  std::int64_t exp = 0;
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    bool exp_negative = false;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) exp_negative = text_[pos_++] == '-';
    if (pos_ >= size || !is_digit(text_[pos_])) return err("invalid number");
    while (pos_ < size && is_digit(text_[pos_])) {
      // Once exp reaches 10^9 further digits are stepped over without being added. The largest
      // value it can get is 9,999,999,999, far from overflowing 64 bits and still large enough to
      // count as out of range.
      if (exp < 1'000'000'000) exp = exp * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exp = -exp;
    is_float = true;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (!is_float) {
    std::uint64_t magnitude = small;
    // Starts as a success, so that a number of up to 19 digits uses the sum in small as it is and
    // from_chars runs only for longer ones.
    std::from_chars_result r{text_.data() + int_end, std::errc()};
    if (int_end - int_start > kExactDigits)
      r = std::from_chars(text_.data() + int_start, text_.data() + int_end, magnitude);
    // If even 64 unsigned bits are too few, as for 18446744073709551616, control falls through and
    // the text is converted as a double.
    if (r.ec == std::errc()) {
      if (!negative) return Number(magnitude);
      // An integer has no negative zero, so `-0` is kept as a double to preserve its sign.
      if (magnitude == 0) return Number(-0.0);
      // The bound is 2^63, the magnitude of the lowest signed value. The unsigned subtraction
      // wraps to the right bit pattern: for 5 it gives 2^64 - 5, which converts to -5. A larger
      // magnitude falls through to double.
      if (magnitude <= (std::uint64_t{1} << 63)) return Number(static_cast<std::int64_t>(0 - magnitude));
    }
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  // from_chars uses the same code for too large and too small and leaves d unchanged, so the two
  // are told apart by the place of the first nonzero digit.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow when the first significant digit stands at or above the units place.
    std::int64_t e10 = exp;
    bool found = false;
    for (std::size_t i = int_start; i < int_end && !found; ++i)
      if (text_[i] != '0') {
        // For `1e400` the 1 stands one place before int_end, so e10 becomes 401 and the number is
        // too large.
        e10 += static_cast<std::int64_t>(int_end - i);
        found = true;
      }
    for (std::size_t i = int_end + 1; i < frac_end && !found; ++i)
      if (text_[i] != '0') {
        // For `0.001e-400` two zeros come between the point and the 1, so e10 becomes -402 and the
        // number is too small.
        e10 -= static_cast<std::int64_t>(i - int_end - 1);
        found = true;
      }
    if (found && e10 > 0) {
      // Tells lenient_string() that the number was consumed whole, so it can pass over it instead
      // of failing.
      stopped_at_end_ = true;
      return err("number out of range");
    }
    // Too small for a double: rounds to zero and keeps the sign.
    return Number(negative ? -0.0 : 0.0);
  }
  if (r.ec != std::errc() || r.ptr != last) return err("invalid number");
  return Number(d);
}

// Reads exactly four hex digits in either case and leaves pos_ behind them, which is why the sum
// can't exceed 16 bits. `00e9` gives 14 * 16 + 9 = 233.
Result<std::uint16_t> TextReader::hex4() {
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return err("EOF while parsing a string");
    const char c = text_[pos_++];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return err("invalid escape");
    n = static_cast<std::uint16_t>(n * 16 + digit);
  }
  return n;
}

// pos_ is behind the backslash.
Status TextReader::parse_escape(std::string& out, bool raw) {
  // Appends the decoded character to out. With raw set, most surrogates without a partner are kept
  // in their three-byte form, which is not valid UTF-8; without raw they are errors.
  if (pos_ >= text_.size()) return err("EOF while parsing a string");
  const char c = text_[pos_++];
  switch (c) {
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return err("invalid escape");
  }
  auto n = hex4();
  if (!n) return n.error();
  // A trailing surrogate in first place has no partner before it, since a proper pair is consumed
  // whole further down.
  if (*n >= 0xDC00 && *n <= 0xDFFF) {
    if (!raw) return err("lone trailing surrogate in hex escape");
    push_code_point(out, *n);
    return {};
  }
  // Outside the surrogate range the four digits are the code point itself.
  if (*n < 0xD800 || *n > 0xDBFF) {
    push_code_point(out, *n);
    return {};
  }
  // A leading surrogate: a trailing one must follow as the next escape.
  if (pos_ >= text_.size()) return err("EOF while parsing a string");
  if (text_[pos_] != '\\') {
    if (raw) {
      push_code_point(out, *n);
      // The byte at pos_ is ordinary string content or the closing quote and is left for the
      // caller's loop.
      return {};
    }
    // When the closing quote comes right after the surrogate, the step below moves behind it and
    // the whole string has been consumed. lenient_string() can then report no string and go on.
    stopped_at_end_ = text_[pos_] == '"';
    ++pos_;
    return err("unexpected end of hex escape");
  }
  ++pos_;
  if (pos_ >= text_.size()) return err("EOF while parsing a string");
  if (text_[pos_] != 'u') {
    if (raw) {
      push_code_point(out, *n);
      return parse_escape(out, raw);  // not a unicode escape: no further recursion
    }
    ++pos_;
    return err("unexpected end of hex escape");
  }
  ++pos_;
  auto n2 = hex4();
  if (!n2) return n2.error();
  // Two unicode escapes in a row must form a pair; raw makes no difference at this point.
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return err("lone leading surrogate in hex escape");
  // Each half carries ten bits. For D83D and DE00: 0x3D << 10 is 0xF400, plus 0x200, plus 0x10000
  // gives 0x1F600.
  push_code_point(out, 0x10000 + ((std::uint32_t(*n) - 0xD800) << 10) + (std::uint32_t(*n2) - 0xDC00));
  return {};
}

// pos_ is at the opening quote. When the string holds no escape its content is text_[begin,end)
// and out is untouched; otherwise the content is in out.
Status TextReader::parse_string_view(std::string_view& view, bool raw) {
  ++pos_;
  const std::size_t begin = pos_;
  const std::size_t size = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  bool escaped = false;
  // Start of the stretch that has not been copied to scratch_ yet. Copying happens only at an
  // escape and, if there was one, at the closing quote.
  std::size_t run = begin;
  // Ends the life of a view into scratch_ from an earlier string, so such a view has to be used or
  // copied before the next string is read.
  scratch_.clear();
  for (;;) {
    // Bytes from 0x80 up stop the scan only when they have to be checked as UTF-8; raw strings
    // pass over them.
    pos_ = skip_plain(bytes, pos_, size, !raw);
    if (pos_ >= size) return err("EOF while parsing a string");
    const unsigned char c = bytes[pos_];
    if (c == '"') {
      if (!escaped) {
        view = std::string_view(text_.data() + begin, pos_ - begin);
      } else {
        // Adds the tail behind the last escape. For `ab\ncd` scratch_ already holds ab and the
        // newline, and cd is added here.
        scratch_.append(text_.data() + run, pos_ - run);
        view = scratch_;
      }
      ++pos_;
      return {};
    }
    if (c == '\\') {
      scratch_.append(text_.data() + run, pos_ - run);
      escaped = true;
      ++pos_;
      if (auto s = parse_escape(scratch_, raw); !s) return s;
      // The next stretch starts behind the escape, whose decoded form is already in scratch_.
      run = pos_;
      continue;
    }
    if (c < 0x20) {
      if (!raw) return err(kControlInString);
      ++pos_;
      // A raw string keeps control characters; staying inside the run is enough to have them
      // copied or viewed with the rest.
      continue;
    }
    if (c >= 0x80 && !raw) {
      const std::size_t n = utf8_length(bytes + pos_, size - pos_);
      if (n == 0) return err("invalid unicode code point");
      // Steps over the whole sequence, so its continuation bytes are never tested as if they began
      // one.
      pos_ += n;
      continue;
    }
    // Reached by ordinary bytes among the last few, where skip_plain() has fewer than eight left
    // to test at once.
    ++pos_;
  }
}

Status TextReader::parse_string(std::string& out, bool raw) {
  std::string_view view;
  if (auto s = parse_string_view(view, raw); !s) return s;
  // The address tells where the content is: an escape puts it in scratch_, whose buffer can be
  // taken over, while a view into the text has to be copied.
  if (view.data() == scratch_.data())
    out = std::move(scratch_);
  else
    out.assign(view);
  return {};
}

Result<std::string> TextReader::string(std::string_view expected) {
  auto k = peek();
  if (!k) return k.error();
  if (*k != Kind::string) return invalid_type(expected);
  std::string_view view;
  if (auto s = parse_string_view(view, false); !s) return s.error();
  if (view.data() == scratch_.data()) return Result<std::string>(boost::system::in_place_value, std::move(scratch_));
  return Result<std::string>(boost::system::in_place_value, view);
}

// Avoids a copy, at the price of a short life: if the string held an escape, the view points into
// scratch_ and is overwritten when the next string or key is parsed.
Result<std::string_view> TextReader::string_view(std::string_view expected) {
  auto k = peek();
  if (!k) return k.error();
  if (*k != Kind::string) return invalid_type(expected);
  std::string_view view;
  if (auto s = parse_string_view(view, false); !s) return s.error();
  return view;
}

Result<std::string> TextReader::byte_string(std::string_view expected) {
  auto k = peek();
  if (!k) return k.error();
  if (*k != Kind::string) return invalid_type(expected);
  std::string out;
  // Raw mode skips the UTF-8 check and accepts control characters, so the result may hold
  // arbitrary bytes and should not be taken for text.
  if (auto s = parse_string(out, true); !s) return s.error();
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

// Gives the string if there is one and an empty optional for another scalar, which is consumed.
// Arrays and objects also give an empty optional but stay unread, with pos_ on the bracket, so the
// caller has to step over them. Malformed text is still an error, apart from the two cases marked
// by stopped_at_end_.
Result<std::optional<std::string>> TextReader::lenient_string() {
  auto k = peek();
  if (!k) return k.error();
  // Cleared first, because a mark left from an earlier failure would hide a real error here.
  stopped_at_end_ = false;
  switch (*k) {
    case Kind::string: {
      std::string out;
      if (auto s = parse_string(out, false); !s) {
        // The string ended in half a surrogate pair, but its closing quote has been passed, so
        // reading can go on behind it.
        if (stopped_at_end_) return std::optional<std::string>();
        return s.error();
      }
      return std::optional<std::string>(std::move(out));
    }
    case Kind::null:
      if (auto s = ident("ull"); !s) return s.error();
      return std::optional<std::string>();
    case Kind::boolean:
      if (auto s = ident(text_[pos_] == 't' ? "rue" : "alse"); !s) return s.error();
      return std::optional<std::string>();
    case Kind::number:
      // A number out of range counts as some other value, because its text was read to the end; a
      // grammar fault does not.
      if (auto n = parse_number(); !n && !stopped_at_end_) return n.error();
      return std::optional<std::string>();
    default:
      return std::optional<std::string>();  // left unread
  }
}

// Builds the error for a value of the wrong kind. Scalars are read in full, so the message can
// quote them and a syntax fault inside them is reported in place of the type error. Containers are
// only named, and pos_ stays on their bracket.
Error TextReader::invalid_type(std::string_view expected) {
  auto k = peek();
  if (!k) return k.error();
  std::string found;
  switch (*k) {
    case Kind::null:
      if (auto s = ident("ull"); !s) return s.error();
      found = "null";
      break;
    case Kind::boolean: {
      const bool value = text_[pos_] == 't';
      if (auto s = ident(value ? "rue" : "alse"); !s) return s.error();
      found = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::number: {
      auto n = parse_number();
      if (!n) return n.error();
      found = describe(*n);
      break;
    }
    case Kind::string: {
      std::string s;
      if (auto st = parse_string(s, false); !st) return st.error();
      found = describe_string(s);
      break;
    }
    case Kind::array:
      found = "sequence";
      break;
    case Kind::object:
      found = "map";
      break;
  }
  // The qualifier is needed: inside this class the plain name means this method, not the free
  // function that makes the message.
  return json::invalid_type(found, expected);
}

// ---------------------------------------------------------------------------------------------
// TextReader: arrays and objects

Status TextReader::enter() {
  // remaining_ is how many more levels may be opened. Checking before the decrement keeps it from
  // falling below zero; leave() is its counterpart at the closing bracket.
  if (remaining_ == 0) return err("recursion limit exceeded");
  --remaining_;
  return {};
}

Status TextReader::begin_array(std::string_view expected) {
  auto k = peek();
  if (!k) return k.error();
  if (*k != Kind::array) return invalid_type(expected);
  // The limit is tested before the bracket is consumed or a level opened, so a refusal leaves pos_
  // on the bracket.
  if (auto s = enter(); !s) return s;
  ++pos_;
  open_level();
  return {};
}

// True means a value should follow and the caller must read or skip it before calling again; false
// means the bracket was consumed and the level closed, so the caller must stop. Separators are
// checked between elements, not after each value.
Result<bool> TextReader::next_element() {
  skip_ws();
  if (pos_ >= text_.size()) return err("EOF while parsing a list");
  const char c = text_[pos_];
  // Tested before the first-element flag, so an empty array closes here without a comma being
  // asked for.
  if (c == ']') {
    ++pos_;
    leave();
    return false;
  }
  // No comma comes before the first element. For `[,1]` this still returns true, and reading the
  // value then fails at the comma.
  if (take_first()) return true;
  if (c != ',') return err("expected `,` or `]`");
  ++pos_;
  skip_ws();
  if (pos_ >= text_.size()) return err("EOF while parsing a value");
  // Without this test `[1,]` would be reported as a bad value instead of a trailing comma.
  if (text_[pos_] == ']') return err("trailing comma");
  return true;
}

// Inline: it runs once per member of the loops below.
inline TextReader::Step TextReader::next_item(std::size_t done, char close, bool first, std::size_t& at) const {
  const char* t = text_.data();
  const std::size_t size = text_.size();
  const auto skip = [t, size](std::size_t p) {
    while (p < size && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r')) ++p;
    return p;
  };
  std::size_t p = skip(done);
  if (p >= size) return Step::stop;
  if (t[p] == close) {
    at = p + 1;
    return Step::closed;
  }
  if (!first) {
    if (t[p] != ',') return Step::stop;
    p = skip(p + 1);
    if (p >= size) return Step::stop;
  }
  // What stands here is not checked. For `[1,]` it is the bracket, which the caller rejects as an
  // item, and the comma then stays unread.
  at = p;
  return Step::value;
}

bool TextReader::plain_bytes(std::vector<std::uint8_t>& out) {
  // Gathered on the stack and appended in runs, so a short array grows its vector once.
  std::uint8_t chunk[256];
  std::size_t n = 0;
  const char* t = text_.data();
  const std::size_t size = text_.size();
  // The value of a decimal digit, or something above 9 for any other byte.
  const auto digit_value = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; };
  const auto digit = [&](char c) { return digit_value(c) <= 9; };
  // Reads the flag of the innermost level without clearing it, 64 levels to a word: level 70 is
  // bit 6 of word 1. It must stay set if no element is accepted, or next_element() would ask for a
  // comma before the first one.
  bool first = (first_[innermost() / 64] >> (innermost() % 64)) & 1u;
  std::size_t done = pos_;  // just behind the last element read
  bool closed = false;
  for (;;) {
    std::size_t p = 0;
    const Step step = next_item(done, ']', first, p);
    if (step == Step::stop) break;
    if (step == Step::closed) {
      done = p;
      closed = true;
      break;
    }
    // This element, then each one that follows right behind a comma (the compact form).
    bool stop = false;
    for (;;) {
      unsigned value = digit_value(t[p]);
      if (value > 9) {
        stop = true;
        break;
      }
      ++p;
      // At most two more digits, behind a first one that is not a zero (a zero stands alone).
      if (value != 0 && p < size) {
        if (const unsigned d = digit_value(t[p]); d <= 9) {
          value = value * 10 + d;
          ++p;
          if (p < size) {
            if (const unsigned e = digit_value(t[p]); e <= 9) {
              value = value * 10 + e;
              ++p;
            }
          }
        }
      }
      // The zero byte stands for the end of the text and matches none of the tests below.
      const char next = p < size ? t[p] : '\0';
      // A fourth digit, a fraction or an exponent: a number but no plain byte; so is one above 255.
      // Behind most elements there is a comma, which is none of these.
      if (value > 255 || (next != ',' && (digit(next) || next == '.' || (next | 0x20) == 'e'))) {
        stop = true;
        break;
      }
      if (first) {
        take_first();
        first = false;
      }
      // Moves only after the whole element is accepted, so a rejected one is read again from its
      // start, comma included.
      done = p;
      chunk[n++] = static_cast<std::uint8_t>(value);
      if (n == sizeof chunk) {
        out.insert(out.end(), chunk, chunk + n);
        n = 0;
      }
      // Only a comma with a digit right behind it stays in this quick loop; whitespace, the
      // closing bracket and faults go through next_item().
      if (next != ',' || p + 1 >= size || !digit(t[p + 1])) break;
      ++p;
    }
    if (stop) break;
  }
  // Adds the last, partly filled chunk on each way out, so out agrees with done whether or not the
  // array was closed.
  out.insert(out.end(), chunk, chunk + n);
  pos_ = done;
  if (closed) leave();
  return closed;
}

bool TextReader::plain_string_members(void (*add)(void*, std::string_view, std::string_view), void* context) {
  // Passes each name and value to add in text order, with duplicate names not merged. The views
  // point into the text itself and not into scratch_, so later reads don't overwrite them. False
  // means the object is still open and next_key() goes on behind the last member passed.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  const auto is_ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // The string whose opening quote is at p, when it is plain printable ASCII: its content, with p
  // moved behind the closing quote.
  const auto plain_string = [&](std::size_t& p, std::string_view& out) {
    if (p >= size || bytes[p] != '"') return false;
    std::size_t q = p + 1;
    for (;;) {
      // Bytes from 0x80 up end the attempt too, so non-ASCII text is left to the general path,
      // which checks it.
      q = skip_plain(bytes, q, size, true);
      if (q >= size) return false;
      const unsigned char c = bytes[q];
      if (c == '"') break;
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++q;
    }
    out = std::string_view(text_.data() + p + 1, q - p - 1);
    p = q + 1;
    return true;
  };
  bool first = (first_[innermost() / 64] >> (innermost() % 64)) & 1u;
  std::size_t done = pos_;  // just behind the last member read
  bool closed = false;
  for (;;) {
    std::size_t p = 0;
    const Step step = next_item(done, '}', first, p);
    if (step == Step::stop) break;
    if (step == Step::closed) {
      done = p;
      closed = true;
      break;
    }
    // This member, then each one that follows right behind a comma (the compact form).
    bool stop = true;
    for (;;) {
      std::string_view name;
      if (!plain_string(p, name)) break;
      while (p < size && is_ws(bytes[p])) ++p;
      if (p >= size || bytes[p] != ':') break;
      ++p;
      while (p < size && is_ws(bytes[p])) ++p;
      std::string_view value;
      if (!plain_string(p, value)) break;
      if (first) {
        take_first();
        first = false;
      }
      // Set only after name and value are both read. A member with a good name but another kind of
      // value is therefore left whole, and next_key() reads its name again.
      done = p;
      add(context, name, value);
      if (p + 1 < size && bytes[p] == ',' && bytes[p + 1] == '"') {
        ++p;
        continue;
      }
      stop = false;
      break;
    }
    if (stop) break;
  }
  pos_ = done;
  if (closed) leave();
  return closed;
}

// Closes an array after the caller has read as many elements as it wanted. The parameter is
// unused, because the text doesn't tell how many elements follow; TreeReader knows the count and
// reports a length error instead.
Status TextReader::end_tuple(std::string_view) {
  skip_ws();
  if (pos_ >= text_.size()) return err("EOF while parsing a list");
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    leave();
    return {};
  }
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') return err("trailing comma");
  }
  return err("trailing characters");
}

Status TextReader::begin_object(std::string_view expected) {
  auto k = peek();
  if (!k) return k.error();
  if (*k != Kind::object) return invalid_type(expected);
  if (auto s = enter(); !s) return s;
  ++pos_;
  open_level();
  return {};
}

// Gives the key with pos_ behind the colon, so the value must be read or skipped before the next
// call; an empty optional means the object was closed. The key may be a view into scratch_, so a
// caller that needs it after reading the value has to copy it first.
Result<std::optional<std::string_view>> TextReader::next_key() {
  skip_ws();
  if (pos_ >= text_.size()) return err("EOF while parsing an object");
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    leave();
    return std::optional<std::string_view>();
  }
  if (!take_first()) {
    if (c != ',') return err("expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return err("EOF while parsing a value");
    c = text_[pos_];
    // Separate from the test below only for the message: `{"a":1,}` is a trailing comma, while
    // `{,` is a key that is not a string.
    if (c == '}') return err("trailing comma");
  }
  if (c != '"') return err("key must be a string");
  std::string_view key;
  if (auto s = parse_string_view(key, false); !s) return s.error();
  skip_ws();
  if (pos_ >= text_.size()) return err("EOF while parsing an object");
  if (text_[pos_] != ':') return err("expected `:`");
  ++pos_;
  return std::optional<std::string_view>(key);
}

// ---------------------------------------------------------------------------------------------
// TextReader: stepping over and buffering

Status TextReader::skip_string() {
  // Finds the closing quote and checks escapes and control characters, but not UTF-8 or surrogate
  // pairs, so it accepts strings that parse_string_view() refuses.
  ++pos_;
  const std::size_t size = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  for (;;) {
    pos_ = skip_plain(bytes, pos_, size, false);
    if (pos_ >= size) return err("EOF while parsing a string");
    const auto c = bytes[pos_++];
    if (c == '"') return {};
    if (c < 0x20) return err(kControlInString);
    // A plain byte from the short tail; bytes from 0x80 up are passed over without a check.
    if (c != '\\') continue;
    if (pos_ >= size) return err("EOF while parsing a string");
    switch (text_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (auto n = hex4(); !n) return n.error();
        break;
      default:
        return err("invalid escape");
    }
  }
}

Status TextReader::skip_number() {
  // The grammar only; a skipped number is never converted, so no range applies.
  const std::size_t size = text_.size();
  // It follows the same grammar as parse_number(), but `1e999` passes here and is an error there.
  if (text_[pos_] == '-') ++pos_;
  if (pos_ >= size) return err("EOF while parsing a value");
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < size && is_digit(text_[pos_])) return err("invalid number");
  } else if (is_digit(text_[pos_])) {
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  } else {
    return err("invalid number");
  }
  if (pos_ < size && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= size || !is_digit(text_[pos_])) return err("invalid number");
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= size || !is_digit(text_[pos_])) return err("invalid number");
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }
  return {};
}

Status TextReader::skip() {
  // Iterative, with its own list of open brackets: nesting costs memory, not call depth, and no
  // nesting limit applies.
  std::vector<char> open;
  // The reader's own nesting count and first-element flags are not touched, so skipping a value
  // leaves the enclosing level as it was.
  const std::size_t size = text_.size();
  for (;;) {
    skip_ws();
    if (pos_ >= size) return err("EOF while parsing a value");
    const char c = text_[pos_];
    bool opened = false;
    switch (c) {
      case 'n':
        if (auto s = ident("ull"); !s) return s;
        break;
      case 't':
        if (auto s = ident("rue"); !s) return s;
        break;
      case 'f':
        if (auto s = ident("alse"); !s) return s;
        break;
      case '"':
        if (auto s = skip_string(); !s) return s;
        break;
      case '[':
      case '{':
        ++pos_;
        // The bracket is stored as found; it tells later which closing bracket to expect and
        // whether keys are needed.
        open.push_back(c);
        opened = true;
        break;
      default:
        if (c != '-' && !is_digit(c)) return err("expected value");
        if (auto s = skip_number(); !s) return s;
    }
    // Behind a value, or just inside a bracket: find where the next value starts.
    bool need_value = false;
    // Just inside a bracket no comma is expected; behind a finished value one is.
    bool first = opened;
    // Closes as many containers as end here. In `[[1],2]`, after the 1 the first round closes the
    // inner array, the second takes the comma, and the outer loop then reads the 2.
    while (!need_value) {
      // With no bracket open the value that was asked for is complete, and pos_ is just behind it.
      if (open.empty()) return {};
      const bool object = open.back() == '{';
      skip_ws();
      if (pos_ >= size) return err(object ? "EOF while parsing an object" : "EOF while parsing a list");
      const char d = text_[pos_];
      if (d == (object ? '}' : ']')) {
        ++pos_;
        open.pop_back();
        // The container just closed is itself a finished value of its parent, so a comma must come
        // before a sibling.
        first = false;
        continue;
      }
      if (!first) {
        if (d != ',') return err(object ? "expected `,` or `}`" : "expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (pos_ < size && text_[pos_] == (object ? '}' : ']')) return err("trailing comma");
      }
      if (object) {
        skip_ws();
        if (pos_ >= size) return err("EOF while parsing an object");
        if (text_[pos_] != '"') return err("key must be a string");
        if (auto s = skip_string(); !s) return s;
        skip_ws();
        if (pos_ >= size) return err("EOF while parsing an object");
        if (text_[pos_] != ':') return err("expected `:`");
        ++pos_;
      }
      need_value = true;
    }
  }
}

// Each value is built where it ends up in the tree, so no element is moved or destroyed on the
// way up.
Status TextReader::read_value_at(Value& out) {
  // out must be a fresh Value, because null leaves it as it is. On failure it may be partly
  // filled, so the caller has to drop it. The depth of the recursion is bounded by enter(), which
  // begin_array() and begin_object() call.
  auto k = peek();
  if (!k) return k.error();
  switch (*k) {
    case Kind::null:
      return ident("ull");
    case Kind::boolean: {
      auto b = boolean("");
      if (!b) return b.error();
      out.v.emplace<bool>(*b);
      return {};
    }
    case Kind::number: {
      auto n = parse_number();
      if (!n) return n.error();
      // Assigning x with its own type selects the matching alternative, so unsigned, signed and
      // double stay distinct in the tree.
      std::visit([&](auto x) { out.v = x; }, *n);
      return {};
    }
    case Kind::string:
      return parse_string(out.v.emplace<std::string>(), false);
    case Kind::array: {
      if (auto s = begin_array(""); !s) return s.error();
      Array& a = out.v.emplace<Array>();
      for (;;) {
        auto more = next_element();
        if (!more) return more.error();
        if (!*more) break;
        // The reference from emplace_back() stays good during the recursion, because nothing is
        // added to this array until the element is finished.
        if (auto s = read_value_at(a.emplace_back()); !s) return s;
      }
      return {};
    }
    case Kind::object: {
      if (auto s = begin_object(""); !s) return s.error();
      Object& o = out.v.emplace<Object>();
      for (;;) {
        auto key = next_key();
        if (!key) return key.error();
        if (!*key) break;
        // The key is copied into the new member before the value is read, as it may be a view into
        // scratch_. Members are appended in text order, so a repeated name gives two of them.
        auto& member = o.emplace_back(std::piecewise_construct, std::forward_as_tuple(**key), std::forward_as_tuple());
        if (auto s = read_value_at(member.second); !s) return s;
      }
      return {};
    }
  }
  return err("expected value");
}

// Reads one value and leaves what follows unread; parse() calls finish() to make sure nothing
// does.
Result<Value> TextReader::read_value() {
  Value v;
  if (auto s = read_value_at(v); !s) return s.error();
  return v;
}

Status TextReader::finish() {
  // Whitespace may follow the last value, anything else may not: `1 2` fails here.
  skip_ws();
  if (pos_ < text_.size()) return err("trailing characters");
  return {};
}

Result<Value> parse(std::string_view text) {
  TextReader r(text);
  auto v = r.read_value();
  if (!v) return v.error();
  // Without this step text behind a complete value would be silently ignored.
  if (auto s = r.finish(); !s) return s.error();
  return v;
}

// ---------------------------------------------------------------------------------------------
// TreeReader

namespace {

template <class T>
std::uint64_t bits_of(T x) {
  std::uint64_t u;
  // A token's field holds 64 bits, so only types of exactly that size can be stored and restored
  // without loss.
  static_assert(sizeof x == sizeof u);
  std::memcpy(&u, &x, sizeof u);
  return u;
}

template <class T>
T from_bits(std::uint64_t u) {
  T x;
  std::memcpy(&x, &u, sizeof u);
  return x;
}

}  // namespace

// Mirrors read_value_at step by step, so a value is refused with the same text either way.
Status TreeReader::buffer_at(TextReader& r, Tape& t) {
  // Appends the tokens for one value in reading order. A container's token comes before its
  // contents and gets its count and end filled in afterwards. On failure the tokens added so far
  // stay in t.
  auto k = r.peek();
  if (!k) return k.error();
  // A string just read: viewed in the source when it held no escape, else kept.
  const auto add_string = [&](std::string_view view) {
    Token tok;
    tok.tag = Tag::string;
    tok.b = view.size();
    // Text in scratch_ would not survive the next string, so it is copied to t.text and own is
    // set. Then a is an offset into that text; otherwise it is an offset into the source. b is the
    // length in both cases.
    if (view.data() == r.scratch_.data()) {
      tok.own = true;
      tok.a = t.text.size();
      t.text.append(view);
    } else {
      tok.a = static_cast<std::uint64_t>(view.data() - r.text_.data());
    }
    t.tokens.push_back(tok);
  };
  switch (*k) {
    case Kind::null:
      if (auto s = r.ident("ull"); !s) return s;
      t.tokens.push_back(Token{});
      return {};
    case Kind::boolean: {
      auto b = r.boolean("");
      if (!b) return b.error();
      t.tokens.push_back(Token{*b ? 1u : 0u, 0, Tag::boolean, false});
      return {};
    }
    case Kind::number: {
      // A short way for simple integers; when it gives nothing, parse_number() handles the full
      // grammar.
      if (const auto plain = r.plain_uint()) {
        t.tokens.push_back(Token{*plain, 0, Tag::u64, false});
        return {};
      }
      auto n = r.parse_number();
      if (!n) return n.error();
      Token tok;
      if (const auto* u = std::get_if<std::uint64_t>(&*n)) {
        tok.tag = Tag::u64;
        tok.a = *u;
      } else if (const auto* i = std::get_if<std::int64_t>(&*n)) {
        tok.tag = Tag::i64;
        // Signed and floating values are stored as raw bits in the unsigned field; the tag tells
        // from_bits() how to turn them back.
        tok.a = bits_of(*i);
      } else {
        tok.tag = Tag::f64;
        tok.a = bits_of(std::get<double>(*n));
      }
      t.tokens.push_back(tok);
      return {};
    }
    case Kind::string: {
      std::string_view view;
      if (auto s = r.parse_string_view(view, false); !s) return s;
      add_string(view);
      return {};
    }
    case Kind::array: {
      if (auto s = r.begin_array(""); !s) return s.error();
      // Kept as an index, since a reference into tokens could dangle when the vector grows during
      // the recursion.
      const std::size_t at = t.tokens.size();
      t.tokens.push_back(Token{0, 0, Tag::array, false});
      std::uint64_t count = 0;
      for (;;) {
        auto more = r.next_element();
        if (!more) return more.error();
        if (!*more) break;
        if (auto s = buffer_at(r, t); !s) return s;
        ++count;
      }
      t.tokens[at].a = count;
      // b is the index just behind the container's last token, so a reader can jump over it.
      // `[1,[2]]` gives four tokens: the outer one has count 2 and end 4, the inner one at index 2
      // has count 1 and end 4.
      t.tokens[at].b = t.tokens.size();
      return {};
    }
    case Kind::object: {
      if (auto s = r.begin_object(""); !s) return s.error();
      const std::size_t at = t.tokens.size();
      t.tokens.push_back(Token{0, 0, Tag::object, false});
      std::uint64_t count = 0;
      for (;;) {
        auto key = r.next_key();
        if (!key) return key.error();
        if (!*key) break;
        add_string(**key);  // before the value, which reuses the reader's scratch text
        if (auto s = buffer_at(r, t); !s) return s;
        // Counts members, not tokens: `{"a":1}` has count 1 but takes three tokens, for the
        // object, the name and the value.
        ++count;
      }
      t.tokens[at].a = count;
      t.tokens[at].b = t.tokens.size();
      return {};
    }
  }
  return r.err("expected value");
}

// The common shapes in one pass: arrays, objects, strings without escapes, true, false, null and
// plain non-negative integers, each giving the very token buffer_at gives. Anything else (an
// escape, another number, a fault, the nesting limit) gives false with t as it was, and the value
// is buffered step by step instead; so this pass only ever accepts what buffer_at accepts.
bool TreeReader::buffer_plain(TextReader& r, Tape& t) {
  const std::string_view text = r.text_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  // The length to go back to on failure. This pass never adds to t.text, so cutting the tokens
  // back is enough to restore t.
  const std::size_t first_token = t.tokens.size();
  struct Open {
    std::size_t token;
    std::uint64_t count;
    bool object;
  };
  // A fixed stack in place of recursion. It is large enough as long as remaining_ does not exceed
  // kDepthLimit, because the test at each opening bracket compares depth with remaining_.
  Open open[kDepthLimit];
  int depth = 0;
  std::size_t i = r.pos_;
  const auto skip_ws = [&] {
    while (i < size && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
  };
  // A string at i without escapes: its token, i behind it.
  const auto plain_string = [&]() -> bool {
    std::size_t j = i + 1;
    for (;;) {
      j = skip_plain(bytes, j, size, true);
      if (j >= size) return false;
      const unsigned char c = bytes[j];
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_length(bytes + j, size - j);
        if (n == 0) return false;
        j += n;
        continue;
      }
      ++j;
    }
    // The token leaves out the quotes. For `"abc"` at offset 10, j is 14, so it starts at 11 with
    // length 3, and i moves on to 15.
    t.tokens.push_back(Token{i + 1, j - i - 1, Tag::string, false});
    i = j + 1;
    return true;
  };
  const auto word = [&](std::string_view w) {
    // substr() shortens itself at the end of the text, so a cut-off word just compares unequal.
    if (text.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  };
  const auto give_up = [&] {
    t.tokens.resize(first_token);
    return false;
  };
  for (;;) {
    // A value starts here.
    skip_ws();
    if (i >= size) return give_up();
    const unsigned char c = bytes[i];
    bool opened = false;
    if (c == '"') {
      if (!plain_string()) return give_up();
    } else if (c == '[' || c == '{') {
      // The reader's own count is not changed in this pass, so the levels opened here are
      // subtracted instead. With three levels left, depth 0, 1 and 2 may open one more.
      if (r.remaining_ - depth <= 0) return give_up();
      open[depth++] = {t.tokens.size(), 0, c == '{'};
      t.tokens.push_back(Token{0, 0, c == '{' ? Tag::object : Tag::array, false});
      ++i;
      opened = true;
    } else if (c == 't') {
      if (!word("true")) return give_up();
      t.tokens.push_back(Token{1, 0, Tag::boolean, false});
    } else if (c == 'f') {
      if (!word("false")) return give_up();
      t.tokens.push_back(Token{0, 0, Tag::boolean, false});
    } else if (c == 'n') {
      if (!word("null")) return give_up();
      t.tokens.push_back(Token{});
    } else if (c >= '0' && c <= '9') {
      // plain_uint() works on the reader's position, so i is lent to it and fetched back. This can
      // leave pos_ moved when the pass gives up later; buffer() sets it back.
      r.pos_ = i;
      const auto n = r.plain_uint();
      if (!n) return give_up();
      i = r.pos_;
      t.tokens.push_back(Token{*n, 0, Tag::u64, false});
    } else {
      return give_up();
    }
    // Behind a value or just inside a bracket: close what ends here, find where the next value
    // starts.
    for (;;) {
      if (depth == 0) {
        // The one place where success is recorded. What follows the value is left for the next
        // read.
        r.pos_ = i;
        return true;
      }
      Open& o = open[depth - 1];
      skip_ws();
      if (i >= size) return give_up();
      const unsigned char d = bytes[i];
      if (d == (o.object ? '}' : ']')) {
        ++i;
        // Same fields as in buffer_at(): the count and the index behind the last token.
        t.tokens[o.token].a = o.count;
        t.tokens[o.token].b = t.tokens.size();
        --depth;
        // The closed container now counts as a finished value, so its parent asks for a comma
        // next.
        opened = false;
        continue;
      }
      if (!opened) {
        if (d != ',') return give_up();
        ++i;
        skip_ws();
      }
      opened = false;
      // Counted before the value is read, which does no harm: if the value can't be read here, the
      // tokens are dropped as a whole.
      ++o.count;
      if (o.object) {
        if (i >= size || bytes[i] != '"' || !plain_string()) return give_up();
        skip_ws();
        if (i >= size || bytes[i] != ':') return give_up();
        ++i;
      }
      // For `[1,]` the outer loop now finds the bracket where a value should start and gives up,
      // and the slower pass then names the fault.
      break;
    }
  }
}

// One spare token buffer per thread, so it needs no lock. It stays empty until a reader that owns
// tokens is destroyed on that thread.
thread_local std::vector<TreeReader::Token> TreeReader::spare_tokens_;

TreeReader::~TreeReader() {
  std::vector<Token>& tokens = own_.tokens;
  // Keeps the buffer only if it is larger than the present spare one and within kSpareTokens, so
  // one huge document can't hold its memory for the life of the thread.
  if (tokens.capacity() != 0 && tokens.capacity() <= kSpareTokens && spare_tokens_.capacity() < tokens.capacity()) {
    // Cleared before it is stored, so the next user starts with no tokens but with the capacity.
    tokens.clear();
    spare_tokens_ = std::move(tokens);
  }
}

Result<TreeReader> TextReader::buffer() {
  TreeReader out;
  out.own_.source = text_;
  // About one token per four bytes of what is left, within bounds: a small value reserves once
  // (in the thread's spare store when that is large enough), a large one grows as usual.
  const std::size_t want = std::min((text_.size() - std::min(pos_, text_.size())) / 4 + 1, TreeReader::kSpareTokens);
  // Taking the spare buffer leaves the thread without one, so a second reader made while this one
  // lives allocates its own.
  if (TreeReader::spare_tokens_.capacity() >= want) out.own_.tokens = std::move(TreeReader::spare_tokens_);
  out.own_.tokens.reserve(want);
  const std::size_t start = pos_;
  if (!TreeReader::buffer_plain(*this, out.own_)) {
    // The quick pass may have moved pos_, and the slower one must start at the same value to give
    // the right result or error.
    pos_ = start;
    if (auto s = TreeReader::buffer_at(*this, out.own_); !s) return s.error();
  }
  // The value's first token is its root, so reading starts there.
  out.cur_ = 0;
  return out;
}

void TreeReader::flatten(const Value& v, Tape& t) {
  // The case numbers follow the order of the alternatives in the Value variant: null, bool,
  // unsigned, signed, double, string, array, object. A change to that order must be made here too.
  switch (v.v.index()) {
    case 0:
      t.tokens.push_back(Token{});
      return;
    case 1:
      t.tokens.push_back(Token{std::get<bool>(v.v) ? 1u : 0u, 0, Tag::boolean, false});
      return;
    case 2:
      t.tokens.push_back(Token{std::get<std::uint64_t>(v.v), 0, Tag::u64, false});
      return;
    case 3:
      t.tokens.push_back(Token{bits_of(std::get<std::int64_t>(v.v)), 0, Tag::i64, false});
      return;
    case 4:
      t.tokens.push_back(Token{bits_of(std::get<double>(v.v)), 0, Tag::f64, false});
      return;
    case 5: {
      const std::string& s = std::get<std::string>(v.v);
      // A tree has no source text to point into, so strings and names are copied to t.text and
      // marked as own. The offset is taken before the append.
      t.tokens.push_back(Token{t.text.size(), s.size(), Tag::string, true});
      t.text.append(s);
      return;
    }
    case 6: {
      const Array& a = std::get<Array>(v.v);
      const std::size_t at = t.tokens.size();
      t.tokens.push_back(Token{a.size(), 0, Tag::array, false});
      for (const Value& e : a) flatten(e, t);
      // The count is known from the start, but the end only after the elements are written.
      t.tokens[at].b = t.tokens.size();
      return;
    }
    default: {
      const Object& o = std::get<Object>(v.v);
      const std::size_t at = t.tokens.size();
      t.tokens.push_back(Token{o.size(), 0, Tag::object, false});
      for (const auto& [name, member] : o) {
        t.tokens.push_back(Token{t.text.size(), name.size(), Tag::string, true});
        t.text.append(name);
        flatten(member, t);
      }
      t.tokens[at].b = t.tokens.size();
      return;
    }
  }
}

TreeReader::TreeReader(const Value& v) {
  flatten(v, own_);
  cur_ = 0;
}

TreeReader::TreeReader(const TreeReader& o)
    : own_(o.own_), tape_(o.tape_), cur_(o.cur_), more_frames_(o.more_frames_), depth_(o.depth_) {
  // Only the frames in use are copied; entries past depth_ have no meaning.
  std::copy_n(o.frames_, std::min(o.depth_, kInlineFrames), frames_);
}

TreeReader::TreeReader(TreeReader&& o) noexcept
    : own_(std::move(o.own_)), tape_(o.tape_), cur_(o.cur_), more_frames_(std::move(o.more_frames_)), depth_(o.depth_) {
  std::copy_n(o.frames_, std::min(o.depth_, kInlineFrames), frames_);
  // Leaves the source with no current value and no open container, so a read from it reports an
  // error instead of using an index into tokens that have moved away.
  o.cur_ = kNone;
  o.depth_ = 0;
}

TreeReader& TreeReader::operator=(const TreeReader& o) {
  // Copies into a temporary and then moves from it, so if the copy throws this reader is
  // unchanged.
  if (this != &o) *this = TreeReader(o);
  return *this;
}

TreeReader& TreeReader::operator=(TreeReader&& o) noexcept {
  // Without this test a self-move would go on to clear cur_ and depth_ of the reader that is to be
  // kept.
  if (this == &o) return *this;
  own_ = std::move(o.own_);
  tape_ = o.tape_;
  cur_ = o.cur_;
  more_frames_ = std::move(o.more_frames_);
  depth_ = o.depth_;
  std::copy_n(o.frames_, std::min(o.depth_, kInlineFrames), frames_);
  o.cur_ = kNone;
  o.depth_ = 0;
  return *this;
}

void TreeReader::push(Frame f) {
  // Shallow nesting stays in the fixed array; only deeper frames go to the vector and may
  // allocate.
  if (depth_ < kInlineFrames)
    frames_[depth_] = f;
  else
    more_frames_.push_back(f);
  ++depth_;
}

void TreeReader::pop() {
  // Tested before depth_ drops: at exactly kInlineFrames the top frame is still the last one in
  // the fixed array, and the vector is not touched.
  if (depth_ > kInlineFrames) more_frames_.pop_back();
  --depth_;
}

Result<std::size_t> TreeReader::current() const {
  // cur_ is kNone once a value has been consumed or a container opened, until next_element() or
  // next_key() selects another. Reading twice thus gives an error, not the same value again.
  if (cur_ == kNone) return Error("no value to read");
  return cur_;
}

Value TreeReader::value_at(std::size_t i) const {
  // Builds a separate tree from the tokens at i and doesn't move the reader. Containers recurse,
  // so the call depth follows the nesting.
  const Token& t = tape().tokens[i];
  switch (t.tag) {
    case Tag::null:
      return Value();
    case Tag::boolean:
      return Value(t.a != 0);
    case Tag::u64:
      return Value(t.a);
    case Tag::i64:
      return Value::from_number(from_bits<std::int64_t>(t.a));
    case Tag::f64:
      return Value(from_bits<double>(t.a));
    case Tag::string:
      return Value(text_of(t));
    case Tag::array: {
      Value out;
      Array& a = out.v.emplace<Array>();
      a.reserve(static_cast<std::size_t>(t.a));
      // end_of() steps over an element with everything inside it, so nested tokens are not taken
      // for siblings.
      for (std::size_t at = i + 1; at < t.b; at = end_of(at)) a.push_back(value_at(at));
      return out;
    }
    case Tag::object: {
      Value out;
      Object& o = out.v.emplace<Object>();
      o.reserve(static_cast<std::size_t>(t.a));
      // Members lie as a name token followed by the value, so the next name is behind the end of
      // the value at at + 1.
      for (std::size_t at = i + 1; at < t.b; at = end_of(at + 1))
        o.emplace_back(std::string(text_of(tape().tokens[at])), value_at(at + 1));
      return out;
    }
  }
  return Value();
}

Result<Kind> TreeReader::peek() {
  auto at = current();
  if (!at) return at.error();
  switch (tape().tokens[*at].tag) {
    case Tag::null:
      return Kind::null;
    case Tag::boolean:
      return Kind::boolean;
    case Tag::u64:
    case Tag::i64:
    case Tag::f64:
      return Kind::number;
    case Tag::string:
      return Kind::string;
    case Tag::array:
      return Kind::array;
    case Tag::object:
      break;
  }
  return Kind::object;
}

Error TreeReader::invalid_type(std::string_view expected) {
  // Describes the current value without consuming it, unlike the text reader, which reads a scalar
  // to describe it. After a type error the same value can still be read as another kind.
  if (cur_ == kNone) return Error("no value to read");
  const Token& t = tape().tokens[cur_];
  switch (t.tag) {
    case Tag::null:
      return json::invalid_type("null", expected);
    case Tag::boolean:
      return json::invalid_type(t.a ? "boolean `true`" : "boolean `false`", expected);
    case Tag::u64:
      return json::invalid_type(describe(Number(t.a)), expected);
    case Tag::i64:
      return json::invalid_type(describe(Number(from_bits<std::int64_t>(t.a))), expected);
    case Tag::f64:
      return json::invalid_type(describe(Number(from_bits<double>(t.a))), expected);
    case Tag::string:
      return json::invalid_type(describe_string(text_of(t)), expected);
    case Tag::array:
      return json::invalid_type("sequence", expected);
    case Tag::object:
      break;
  }
  return json::invalid_type("map", expected);
}

Status TreeReader::null(std::string_view expected) {
  auto at = current();
  if (!at) return at.error();
  if (tape().tokens[*at].tag != Tag::null) return invalid_type(expected);
  // Consumed only on a match; a type error returns earlier with cur_ still in place.
  cur_ = kNone;
  return {};
}

Result<bool> TreeReader::boolean(std::string_view expected) {
  auto at = current();
  if (!at) return at.error();
  const Token& t = tape().tokens[*at];
  if (t.tag != Tag::boolean) return invalid_type(expected);
  // Clearing cur_ doesn't affect t, which refers to the token itself.
  cur_ = kNone;
  return t.a != 0;
}

Result<Number> TreeReader::number(std::string_view expected) {
  auto at = current();
  if (!at) return at.error();
  const Token& t = tape().tokens[*at];
  // A type error returns before cur_ is cleared, so the value stays current.
  Number n;
  if (t.tag == Tag::u64)
    n = t.a;
  else if (t.tag == Tag::i64)
    n = from_bits<std::int64_t>(t.a);
  else if (t.tag == Tag::f64)
    n = from_bits<double>(t.a);
  else
    return invalid_type(expected);
  cur_ = kNone;
  return n;
}

Result<std::string> TreeReader::string(std::string_view expected) {
  auto view = string_view(expected);
  if (!view) return view.error();
  return Result<std::string>(boost::system::in_place_value, *view);
}

Result<std::string_view> TreeReader::string_view(std::string_view expected) {
  auto at = current();
  if (!at) return at.error();
  const Token& t = tape().tokens[*at];
  if (t.tag != Tag::string) return invalid_type(expected);
  cur_ = kNone;
  return text_of(t);
}

Result<std::optional<std::string>> TreeReader::lenient_string() {
  auto at = current();
  if (!at) return at.error();
  // Consumes the value whatever its kind, arrays and objects included, while the text reader
  // leaves those two unread for the caller.
  cur_ = kNone;
  const Token& t = tape().tokens[*at];
  if (t.tag == Tag::string) return std::optional<std::string>(std::in_place, text_of(t));
  return std::optional<std::string>();
}

Status TreeReader::begin_array(std::string_view expected) {
  auto at = current();
  if (!at) return at.error();
  const Token& t = tape().tokens[*at];
  if (t.tag != Tag::array) return invalid_type(expected);
  // The frame holds the container's index, the index of its first child and the number of elements
  // left. There is no current value until next_element() picks one.
  push({*at, *at + 1, static_cast<std::size_t>(t.a)});
  cur_ = kNone;
  return {};
}

Result<bool> TreeReader::next_element() {
  // Needs an open container. After it has returned false the frame is gone, and another call would
  // act on the parent.
  Frame& f = top();
  if (f.left > 0) {
    cur_ = f.next;
    // Moves past the whole element at once, so a caller may read it, read part of it or ignore it,
    // and the next call still finds the right place.
    f.next = end_of(f.next);
    --f.left;
    return true;
  }
  pop();
  cur_ = kNone;
  return false;
}

std::size_t TreeReader::remaining_elements() const {
  if (depth_ == 0) return 0;
  const Frame& f = top();
  // The number of elements still to come, of use for reserving space; 0 if no container is open or
  // the innermost one is an object.
  return tape().tokens[f.container].tag == Tag::array ? f.left : 0;
}

std::size_t TreeReader::remaining_members() const {
  if (depth_ == 0) return 0;
  const Frame& f = top();
  return tape().tokens[f.container].tag == Tag::object ? f.left : 0;
}

bool TreeReader::plain_bytes(std::vector<std::uint8_t>& out) {
  Frame& f = top();
  const std::vector<Token>& tokens = tape().tokens;
  // The element last handed out is dropped, as the loop works from the frame.
  cur_ = kNone;
  // A matching element is a single token, so next moves by one. On false the frame stands at the
  // first element that doesn't fit, the bytes before it remain in out, and next_element() goes on
  // from there.
  for (; f.left > 0; --f.left, ++f.next) {
    const Token& t = tokens[f.next];
    if (t.tag != Tag::u64 || t.a > 255) return false;
    out.push_back(static_cast<std::uint8_t>(t.a));
  }
  pop();
  return true;
}

bool TreeReader::plain_string_members(void (*add)(void*, std::string_view, std::string_view), void* context) {
  Frame& f = top();
  const std::vector<Token>& tokens = tape().tokens;
  cur_ = kNone;
  // A name and a string value take one token each, hence the step of two. On false the member that
  // didn't fit is still unread, and next_key() gives it next.
  for (; f.left > 0; --f.left, f.next += 2) {
    const Token& value = tokens[f.next + 1];
    if (value.tag != Tag::string) return false;
    add(context, text_of(tokens[f.next]), text_of(value));
  }
  pop();
  return true;
}

Status TreeReader::end_tuple(std::string_view expected) {
  // Copied and not referenced, because pop() removes the frame and its fields are needed
  // afterwards.
  const Frame f = top();
  pop();
  cur_ = kNone;
  // Reports the full length of the array, not the rest: reading two elements of three leaves one,
  // and the error names 3. The level has been closed in either case.
  if (f.left > 0) return json::invalid_length(static_cast<std::size_t>(tape().tokens[f.container].a), expected);
  return {};
}

Status TreeReader::begin_object(std::string_view expected) {
  auto at = current();
  if (!at) return at.error();
  const Token& t = tape().tokens[*at];
  if (t.tag != Tag::object) return invalid_type(expected);
  // Here the count is of members, while next stands on the first name token.
  push({*at, *at + 1, static_cast<std::size_t>(t.a)});
  cur_ = kNone;
  return {};
}

Result<std::optional<std::string_view>> TreeReader::next_key() {
  Frame& f = top();
  if (f.left > 0) {
    const std::size_t name = f.next;
    // The value follows its name directly and becomes current, so the caller reads it next or
    // leaves it; the frame already points to the member behind it.
    cur_ = name + 1;
    f.next = end_of(name + 1);
    --f.left;
    return std::optional<std::string_view>(text_of(tape().tokens[name]));
  }
  pop();
  cur_ = kNone;
  return std::optional<std::string_view>();
}

Status TreeReader::skip() {
  auto at = current();
  if (!at) return at.error();
  // Nothing has to be walked: the frame was moved past this value when it was selected.
  cur_ = kNone;
  return {};
}

Result<Value> TreeReader::read_value() {
  auto at = current();
  if (!at) return at.error();
  cur_ = kNone;
  return value_at(*at);
}

Result<TreeReader> TreeReader::buffer() {
  auto at = current();
  if (!at) return at.error();
  cur_ = kNone;
  // Passes on the tape's address and the value's index, so nothing is tokenized again, and this
  // reader goes on behind the value.
  return TreeReader(&tape(), *at);
}

}  // namespace qor_common::json
