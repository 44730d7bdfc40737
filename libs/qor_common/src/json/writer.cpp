// Compact JSON writer: strings with the system's escaping, integers in decimal, floating point in
// its shortest round-trip form.
#include "qor_common/json.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qor_common::json {

namespace {

static_assert(std::endian::native == std::endian::little, "the byte scan below finds the lowest byte first");

// The position of the first byte at or after i that needs an escape (below 0x20, a quote or a
// backslash), or the position from which fewer than eight bytes remain. Eight bytes at a time:
// a byte's top bit marks it; only the lowest mark is exact (a borrow may mark bytes above it).
std::size_t skip_plain(const char* p, std::size_t i, std::size_t size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  while (size - i >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    const std::uint64_t quote = x ^ (kOnes * '"');
    const std::uint64_t backslash = x ^ (kOnes * '\\');
    const std::uint64_t m =
        (((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
    if (m) return i + static_cast<std::size_t>(std::countr_zero(m) / 8);
    i += 8;
  }
  return i;
}

}  // namespace

namespace {

bool plain_byte(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

// The position of the first byte of s that needs an escape, or s.size().
std::size_t first_escape(std::string_view s) {
  std::size_t i = skip_plain(s.data(), 0, s.size());
  while (i < s.size() && plain_byte(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace

bool needs_no_escape(std::string_view s) { return first_escape(s) == s.size(); }

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto plain = plain_byte;
  std::size_t i = first_escape(s);
  if (i == s.size()) {
    // Nothing to escape (names, most values): the bytes in one piece between the quotes.
    out.push_back('"');
    out.append(s.data(), s.size());
    out.push_back('"');
    return;
  }
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (; i < s.size(); ++i) {
    i = skip_plain(s.data(), i, s.size());
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void write_u64(std::string& out, std::uint64_t n) {
  if (n < 10) {
    out.push_back(static_cast<char>('0' + n));
    return;
  }
  if (n < 1000) {
    // Byte values and small counts, without the general conversion.
    char buf[3];
    const std::size_t len = n < 100 ? 2 : 3;
    for (std::size_t i = len; i-- > 0; n /= 10) buf[i] = static_cast<char>('0' + n % 10);
    out.append(buf, len);
    return;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  // At most four characters a byte ("255,"): written into room made once, then cut to length.
  const std::size_t at = out.size();
  out.resize(at + 2 + 4 * bytes.size());
  char* p = out.data() + at;
  *p++ = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) *p++ = ',';
    unsigned v = bytes[i];
    if (v >= 100) {
      *p++ = static_cast<char>('0' + v / 100);
      v %= 100;
      *p++ = static_cast<char>('0' + v / 10);
      *p++ = static_cast<char>('0' + v % 10);
    } else if (v >= 10) {
      *p++ = static_cast<char>('0' + v / 10);
      *p++ = static_cast<char>('0' + v % 10);
    } else {
      *p++ = static_cast<char>('0' + v);
    }
  }
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

void write_i64(std::string& out, std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

namespace {

// Lays out the shortest scientific form sci ("-1.2345e+02") by the rules of the system's
// writer: plain digits while the decimal point lies within max_int digits, "0.000ddd" down to
// five leading zeros, else d.ddde<exp>.
void layout(std::string& out, std::string_view sci, int max_int) {
  std::size_t i = 0;
  if (sci[i] == '-') {
    out.push_back('-');
    ++i;
  }
  char digits[40];
  int m = 0;
  for (; i < sci.size() && sci[i] != 'e'; ++i)
    if (sci[i] != '.') digits[m++] = sci[i];
  int exp = 0;
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (m == 1 && digits[0] == '0') {
    out.append("0.0");
    return;
  }
  const int n = exp + 1;  // value = 0.<digits> * 10^n
  if (n >= m && n <= max_int) {
    out.append(digits, m);
    out.append(static_cast<std::size_t>(n - m), '0');
    out.append(".0");
  } else if (n >= 1 && n <= max_int) {
    out.append(digits, n);
    out.push_back('.');
    out.append(digits + n, m - n);
  } else if (n >= -5 && n <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, m);
  } else {
    out.push_back(digits[0]);
    if (m > 1) {
      out.push_back('.');
      out.append(digits + 1, m - 1);
    }
    out.push_back('e');
    write_i64(out, n - 1);
  }
}

}  // namespace

void write_f32(std::string& out, float f) {
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  layout(out, std::string_view(buf, r.ptr - buf), 13);
}

void write_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  layout(out, std::string_view(buf, r.ptr - buf), 16);
}

namespace {

void write_value(std::string& out, const Value& v) {
  struct Visit {
    std::string& out;
    void operator()(std::monostate) const { out.append("null"); }
    void operator()(bool b) const { out.append(b ? "true" : "false"); }
    void operator()(std::uint64_t n) const { write_u64(out, n); }
    void operator()(std::int64_t n) const { write_i64(out, n); }
    void operator()(double d) const { write_f64(out, d); }
    void operator()(const std::string& s) const { write_string(out, s); }
    void operator()(const Array& a) const {
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        write_value(out, a[i]);
      }
      out.push_back(']');
    }
    void operator()(const Object& o) const {
      out.push_back('{');
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i) out.push_back(',');
        write_string(out, o[i].first);
        out.push_back(':');
        write_value(out, o[i].second);
      }
      out.push_back('}');
    }
  };
  std::visit(Visit{out}, v.v);
}

}  // namespace

std::string write(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

}  // namespace qor_common::json
