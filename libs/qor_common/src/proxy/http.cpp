// The HTTP CONNECT exchange and the reply-head parser.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "qor_common/proxy/detail/proxy.hpp"
#include "qor_common/proxy.hpp"
#include "qor_common/utf8.hpp"

namespace qor_common::proxy {

namespace asio = boost::asio;

namespace detail {

namespace {

// Opens a tunnel through an HTTP proxy: http_connect writes the CONNECT request, gathers the reply
// line by line up to the blank line, and passes that head to parse_response_head. The parser
// answers in three ways: a fault, no value when the text ends before a status code, or the code
// itself. Only code 200 counts as success. Bytes read beyond the head already belong to the
// tunnelled stream, so they are returned to the caller and not dropped.
bool is_token(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). Neighbours stay
  // outside the range, since '@' becomes '`' and '[' becomes '{'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}
// Reason phrase and header value bytes: HTAB, SP, visible ASCII, obs-text.
bool is_text(unsigned char c) { return c == '\t' || c == ' ' || (c > 0x20 && c != 0x7F); }

}  // namespace

// Walks the text once with the cursor i, checking bounds before every access. Text cut off before
// the third status digit gives no value; cut off later, it gives the code. A byte that breaks the
// grammar is a fault wherever it stands.
boost::system::result<std::optional<std::uint16_t>, HttpParseFault> parse_response_head(std::string_view head) {
  std::size_t i = 0;
  const std::size_t n = head.size();
  auto partial = [] { return boost::system::result<std::optional<std::uint16_t>, HttpParseFault>(std::nullopt); };
  static_assert(kMaxResponseHeaders == 16);
  // Empty lines ahead of the status line are skipped.
  while (i < n && (head[i] == '\r' || head[i] == '\n')) {
    if (head[i] == '\r') {
      if (i + 1 >= n) return partial();
      if (head[i + 1] != '\n') return HttpParseFault::new_line;
      i += 2;
    } else {
      ++i;
    }
  }
  constexpr std::string_view kVersion = "HTTP/1.";
  for (std::size_t k = 0; k < kVersion.size(); ++k) {
    // Tested byte by byte, so "HTT" is merely incomplete while "HTX" is already a version fault.
    if (i + k >= n) return partial();
    if (head[i + k] != kVersion[k]) return HttpParseFault::version;
  }
  i += kVersion.size();
  if (i >= n) return partial();
  if (head[i] != '0' && head[i] != '1') return HttpParseFault::version;
  ++i;
  if (i >= n) return partial();
  if (head[i] != ' ') return HttpParseFault::version;
  while (i < n && head[i] == ' ') ++i;
  // The length is tested before the digits, so "2x" at the end of the text counts as incomplete
  // and not as a bad status.
  if (i + 3 > n) return partial();
  std::uint16_t code = 0;
  for (int k = 0; k < 3; ++k) {
    char c = head[i + k];
    if (c < '0' || c > '9') return HttpParseFault::status;
    // For "407" the value goes 4, 40, 407. Three digits reach 999 at most, which fits 16 bits.
    code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
  }
  i += 3;
  // The code is known from here on, even when the rest is incomplete.
  using R = boost::system::result<std::optional<std::uint16_t>, HttpParseFault>;
  const R with_code(code);
  // Outcome of looking for a line end. The position moves only for yes; incomplete means the text
  // stops before the answer is known, for example right after a '\r'.
  enum class End { no, incomplete, lone_cr, yes };
  // At "\r\n" or "\n": consumes it.
  auto line_end = [&](std::size_t& at) {
    if (at >= n) return End::incomplete;
    if (head[at] == '\n') {
      ++at;
      return End::yes;
    }
    if (head[at] != '\r') return End::no;
    if (at + 1 >= n) return End::incomplete;
    if (head[at + 1] != '\n') return End::lone_cr;
    at += 2;
    return End::yes;
  };
  if (i >= n) return with_code;
  // The reason phrase is optional: "HTTP/1.1 200\r\n" goes straight to the line end check.
  if (head[i] == ' ') {
    ++i;
    while (i < n && head[i] != '\r' && head[i] != '\n') {
      if (!is_text(static_cast<unsigned char>(head[i]))) return HttpParseFault::status;
      ++i;
    }
  }
  switch (line_end(i)) {
    case End::yes:
      break;
    case End::incomplete:
      return with_code;
    case End::lone_cr:
      return HttpParseFault::new_line;
    case End::no:
      // Reached when something other than a space follows the code, as the fourth digit in
      // "HTTP/1.1 2000".
      return HttpParseFault::status;
  }
  for (std::size_t headers = 0;; ++headers) {
    std::size_t at = i;
    switch (line_end(at)) {
      case End::yes:
        return with_code;  // the blank line: head complete
      case End::incomplete:
        return with_code;
      case End::lone_cr:
        return HttpParseFault::new_line;
      case End::no:
        break;
    }
    // Tested after the blank line check, so 16 headers followed by a blank line pass and the start
    // of a 17th is the fault.
    if (headers == kMaxResponseHeaders) return HttpParseFault::too_many_headers;
    const std::size_t name_start = i;
    while (i < n && is_token(static_cast<unsigned char>(head[i]))) ++i;
    if (i >= n) return with_code;
    // Refuses an empty name and a space before the colon. A continuation line that starts with a
    // space fails here too, because its name is empty.
    if (head[i] != ':' || i == name_start) return HttpParseFault::header_name;
    ++i;
    while (i < n && (head[i] == ' ' || head[i] == '\t')) ++i;
    while (i < n && head[i] != '\r' && head[i] != '\n') {
      if (!is_text(static_cast<unsigned char>(head[i]))) return HttpParseFault::header_value;
      ++i;
    }
    switch (line_end(i)) {
      case End::yes:
        break;
      case End::incomplete:
        return with_code;
      case End::lone_cr:
        return HttpParseFault::new_line;
      // The value loop stops only at '\r', '\n' or the end of the text, so this case just
      // completes the switch.
      case End::no:
        return HttpParseFault::header_value;
    }
  }
}

}  // namespace detail

// The stream is held by reference and must outlive the coroutine, while scheme and dest are copies
// owned by it. No time limit is applied here; a caller that needs one has to wrap the call.
template <class Stream>
asio::awaitable<ProxyResult<Bytes>> http_connect(Stream& stream, ProxyScheme scheme, Destination dest) {
  auto [host, port] = destination_host_port(dest);
  const std::string request = http_connect_request(scheme, host, port);
  std::size_t sent = 0;
  while (sent < request.size()) {
    auto [ec, n] = co_await stream.async_write_some(asio::buffer(request.data() + sent, request.size() - sent),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ProxyError::io(ec.message());
    // A write that reports neither progress nor an error would otherwise repeat this loop forever.
    if (n == 0) co_return ProxyError::io(std::string(kWriteZeroText));
    sent += n;
  }

  // reply: the complete lines so far; pending: bytes after the last complete line. Both together
  // never grow past the limit plus one read.
  std::string reply;
  std::string pending;
  std::array<char, 8192> buf;
  for (;;) {
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string_view line(pending.data(), nl + 1);
      // Checked per complete line, so a multi-byte character split over two reads is not judged
      // before its last byte has arrived.
      if (!utf8::valid(line)) co_return ProxyError::io(std::string(kInvalidUtf8Text));
      reply.append(line);
      pending.erase(0, nl + 1);
      if (reply.size() > kMaxResponseHeaderLength) {
        co_return ProxyError::with_number(ProxyError::Kind::maximum_response_header_length_exceeded, reply.size());
      }
      if (reply.size() >= 4 && reply.ends_with("\r\n\r\n")) {
        auto parsed = detail::parse_response_head(reply);
        if (!parsed) {
          co_return ProxyError::http_parse(parsed.error());
        }
        // Happens when the head holds only empty lines, such as "\r\n\r\n": the parser skips them
        // and finds nothing more.
        if (!*parsed) co_return ProxyError::of(ProxyError::Kind::no_http_code);
        if (**parsed != 200) {
          co_return ProxyError::with_number(ProxyError::Kind::http_code_200, **parsed);
        }
        co_return Bytes(pending.begin(), pending.end());
      }
    }
    // A line that never ends must not grow without bound.
    if (reply.size() + pending.size() > kMaxResponseHeaderLength) {
      co_return ProxyError::with_number(ProxyError::Kind::maximum_response_header_length_exceeded,
                                        reply.size() + pending.size());
    }
    auto [ec, got] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // The error is looked at only when no bytes came, so data delivered together with an error is
    // still parsed.
    if (got == 0) {
      if (!ec || ec == asio::error::eof) co_return ProxyError::of(ProxyError::Kind::end_of_file);
      co_return ProxyError::io(ec.message());
    }
    pending.append(buf.data(), got);
  }
}

// The template body lives in this source file, so each stream type used elsewhere needs its own
// instantiation here to link.
template asio::awaitable<ProxyResult<Bytes>> http_connect<TcpSocket>(TcpSocket&, ProxyScheme, Destination);
template asio::awaitable<ProxyResult<Bytes>> http_connect<TlsStream>(TlsStream&, ProxyScheme, Destination);

}  // namespace qor_common::proxy
