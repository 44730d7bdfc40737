// Proxy settings: the proxy URL, the proxy server's address, destinations and the CONNECT request.
#include "qor_common/proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <netdb.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "qor_common/fs.hpp"
#include "qor_common/log.hpp"

namespace qor_common::proxy {

namespace asio = boost::asio;

// Turns proxy settings into what the connect code needs: a proxy URL into a Proxy, a target text
// into a Destination, and both into the bytes of a CONNECT request. Proxy::from_url cleans and
// parses the URL, then keeps HTTP and HTTPS hosts as text, which resolve_server_address looks up
// later. A SOCKS5 host is looked up at once, and its address is stored. Failures travel as
// ProxyError values whose message is built from the kind and its payload when they are created.
std::string_view describe(HttpParseFault fault) {
  switch (fault) {
    case HttpParseFault::header_name:
      return "invalid header name";
    case HttpParseFault::header_value:
      return "invalid header value";
    case HttpParseFault::new_line:
      return "invalid new line";
    case HttpParseFault::status:
      return "invalid response status";
    case HttpParseFault::token:
      return "invalid token";
    case HttpParseFault::too_many_headers:
      return "too many headers";
    case HttpParseFault::version:
      return "invalid HTTP version";
  }
  return "invalid token";
}

namespace {

// Each kind uses at most one payload: text, number or http_fault. The result is a snapshot, so
// that field has to be set before the call.
std::string proxy_error_text(const ProxyError& e) {
  using Kind = ProxyError::Kind;
  const std::string& text = e.text;
  switch (e.kind) {
    case Kind::io_error:
      return "IO Error: " + text;
    case Kind::target_parse_error:
      return "Target parse error: " + text;
    case Kind::http_parse_error:
      return "HTTP parse error: " + std::string(describe(e.http_fault));
    case Kind::maximum_response_header_length_exceeded:
      return "The maximum response header length is exceeded: " + std::to_string(e.number);
    case Kind::end_of_file:
      return "The end of file is reached";
    case Kind::url_bad_scheme:
      return "The url is error: " + text;
    case Kind::url_parse_scheme:
      return "The url parse error: " + text;
    case Kind::no_http_code:
      return "No HTTP code was found in the response";
    case Kind::http_code_200:
      return "The HTTP code is not equal 200: " + std::to_string(e.number);
    case Kind::address_resolution_failed:
      return "The proxy address resolution failed: " + text;
    case Kind::platform_tls_error:
      return "The native tls error: " + text;
  }
  return text;
}

}  // namespace

ProxyError::ProxyError(Kind k, std::string payload) : kind(k), text(std::move(payload)) {
  message = proxy_error_text(*this);
}

// The constructor has already built a message without knowing the fault, so it is built again once
// http_fault is set.
ProxyError ProxyError::http_parse(HttpParseFault fault) {
  ProxyError e(Kind::http_parse_error, {});
  e.http_fault = fault;
  e.message = proxy_error_text(e);
  return e;
}

// Here too the message is rebuilt after the number is stored; otherwise it would not show n.
ProxyError ProxyError::with_number(Kind kind, std::uint64_t n) {
  ProxyError e(kind, {});
  e.number = n;
  e.message = proxy_error_text(e);
  return e;
}

namespace {

// The default ports fill in when a proxy URL names no port, or when the parser dropped the
// scheme's own default.
constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;
constexpr std::uint16_t kSocks5Port = 1080;

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: passing a negative char to tolower is undefined
  // behaviour.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The parts of a proxy URL that matter here, after the adjustments that bring the RFC 3986 parse
// to the WHATWG results: input trimmed of C0 controls and spaces, tabs and newlines removed, the
// scheme lower-cased, special-scheme hosts lower-cased and required, ports above 65535 refused.
struct UrlParts {
  std::string scheme;
  // Kept apart from an empty host: a scheme outside the special set may have an authority whose
  // host is empty.
  bool has_host = false;
  std::string host;  // serialised: IPv6 in brackets
  bool host_is_ipv6 = false;
  // Empty when the URL gives no port and also when it gives the default one of its scheme, such as
  // 443 for https.
  std::optional<std::uint16_t> port;
  std::string username;  // percent-decoded
  std::string password;  // percent-decoded
};

// Trims the ends first and then drops tabs and line breaks inside. A space in the middle stays,
// and the URL parser refuses it.
std::string clean_input(std::string_view in) {
  auto is_c0_or_space = [](unsigned char c) { return c <= 0x20; };
  while (!in.empty() && is_c0_or_space(static_cast<unsigned char>(in.front()))) in.remove_prefix(1);
  while (!in.empty() && is_c0_or_space(static_cast<unsigned char>(in.back()))) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// A type of its own, so that returning a fault cannot be confused with returning a value in the
// result's implicit conversions.
struct UrlFault {
  std::string text;
};

boost::system::result<UrlParts, UrlFault> parse_url(std::string_view text) {
  // The parsed view points into this string, which therefore has to live until every part has been
  // copied into out.
  std::string input = clean_input(text);
  auto parsed = boost::urls::parse_uri(input);
  if (!parsed) return UrlFault{parsed.error().message()};
  const boost::urls::url_view& u = *parsed;
  UrlParts out;
  out.scheme = lower(u.scheme());
  // These schemes get their host lower-cased and, file aside, must have an authority. socks5 is
  // not among them, so its host keeps its case.
  const bool special = out.scheme == "http" || out.scheme == "https" || out.scheme == "ws" || out.scheme == "wss" ||
                       out.scheme == "ftp" || out.scheme == "file";
  if (!u.has_authority()) {
    if (special && out.scheme != "file") return UrlFault{"missing host"};
    return out;
  }
  out.has_host = true;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      // Written out again from the parsed address, which gives one spelling: "[0:0:0:0:0:0:0:1]"
      // becomes "[::1]".
      out.host = "[" + u.host_ipv6_address().to_string() + "]";
      out.host_is_ipv6 = true;
      break;
    case boost::urls::host_type::ipvfuture:
      return UrlFault{"invalid IPv6 address"};
    default:
      // The encoded form is used, so percent escapes in a host stay as they were written.
      out.host = special ? lower(u.encoded_host()) : std::string(u.encoded_host());
      break;
  }
  if (special && out.host.empty()) return UrlFault{"empty host"};
  if (u.has_port() && !u.port().empty()) {
    // Boost.URL's port_number() wraps values above 65535; the text is checked here instead.
    std::string_view digits = u.port();
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Three cases fail here: digits too long for unsigned, characters left over, and values such
    // as 65536 that fit unsigned but not a port.
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535)
      return UrlFault{"port out of range"};
    out.port = static_cast<std::uint16_t>(value);
    if ((out.scheme == "http" || out.scheme == "ws") && value == 80) out.port.reset();
    if ((out.scheme == "https" || out.scheme == "wss") && value == 443) out.port.reset();
    if (out.scheme == "ftp" && value == 21) out.port.reset();
  }
  if (u.has_userinfo()) {
    out.username = u.user();
    if (u.has_password()) out.password = u.password();
  }
  return out;
}

std::string gai_text(int rc) { return gai_strerror(rc); }

// Synchronous lookup of (host, port); the first address, none when the list is empty.
ProxyResult<std::optional<Endpoint>> resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  // The service is always a decimal port, so no lookup in the service database is wanted.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  // For EAI_SYSTEM the real cause is in errno; the other codes have their own texts.
  if (rc != 0) return ProxyError::io(rc == EAI_SYSTEM ? fs::errno_text(errno) : gai_text(rc));
  std::optional<Endpoint> first;
  for (addrinfo* p = res; p; p = p->ai_next) {
    // Only these two families are copied, so the raw address fits the storage of Endpoint.
    if (p->ai_family == AF_INET || p->ai_family == AF_INET6) {
      Endpoint ep;
      std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
      // Tells the endpoint how many of the copied bytes are valid, which differs between IPv4 and
      // IPv6.
      ep.resize(p->ai_addrlen);
      first = ep;
      break;
    }
  }
  ::freeaddrinfo(res);
  // An empty value is not an error here; the caller decides what it means.
  return first;
}

// A decimal port: optional "+", digits only, at most 65535.
std::optional<std::uint16_t> read_port(std::string_view s) {
  // from_chars does not take a plus sign, so one is removed first: "+1080" gives 1080, while "+"
  // alone gives nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 16) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Comparing end with the end of the text refuses trailing characters, as in "80x". Zero is
  // accepted.
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

namespace detail {
// Host and port of an HTTP(S) proxy's host text. A bracketed IPv6 literal keeps its colons inside
// the brackets (and loses the brackets); anything else is cut at the first ":".
std::pair<std::string, std::uint16_t> split_proxy_host(std::string_view host_text, std::uint16_t default_port) {
  std::string_view host = host_text;
  std::string_view rest;
  bool has_rest = false;
  if (host_text.size() > 1 && host_text.front() == '[') {
    auto close = host_text.find(']');
    if (close != std::string_view::npos) {
      // "[::1]:8443" gives the host "::1" and the rest "8443".
      host = host_text.substr(1, close - 1);
      auto after = host_text.substr(close + 1);
      if (!after.empty() && after.front() == ':') {
        rest = after.substr(1);
        has_rest = true;
      }
    }
  } else if (auto colon = host_text.find(':'); colon != std::string_view::npos) {
    // This branch belongs to the outer test, so a text that starts with '[' but has no ']' is not
    // cut and stays whole as the host.
    host = host_text.substr(0, colon);
    rest = host_text.substr(colon + 1);
    has_rest = true;
  }
  std::uint16_t port = default_port;
  // A port that cannot be read leaves the default in place and raises no error: "proxy:abc" with
  // default 443 gives 443.
  if (has_rest)
    if (auto p = read_port(rest)) port = *p;
  return {std::string(host), port};
}
}  // namespace detail

ProxyResult<Proxy> Proxy::from_url(std::string_view url, std::uint64_t timeout_ms) {
  auto parsed = parse_url(url);
  if (!parsed) {
    std::string retry = "socks5://";
    retry.append(url);
    parsed = parse_url(retry);
    // The reported text comes from the second parse; the first failure is overwritten.
    if (!parsed) return ProxyError::of(ProxyError::Kind::url_parse_scheme, parsed.error().text);
  }
  const UrlParts& u = *parsed;
  // "localhost:1080" ends here: it is a valid URI with the scheme "localhost" and no authority, so
  // the first parse succeeds and the SOCKS5 retry does not happen.
  if (!u.has_host) return ProxyError::of(ProxyError::Kind::url_bad_scheme, u.scheme);

  Proxy proxy;
  proxy.timeout = timeout_ms;
  auto host_text = [&] { return u.port ? u.host + ":" + std::to_string(*u.port) : u.host; };
  if (u.scheme == "http") {
    proxy.scheme.kind = ProxyScheme::Kind::http;
    proxy.scheme.host = host_text();
  } else if (u.scheme == "https") {
    proxy.scheme.kind = ProxyScheme::Kind::https;
    proxy.scheme.host = host_text();
  } else if (u.scheme == "socks5") {
    proxy.scheme.kind = ProxyScheme::Kind::socks5;
    std::uint16_t port = u.port.value_or(kSocks5Port);
    if (u.host_is_ipv6) {
      boost::system::error_code ec;
      // The parser stored the address in brackets, so the first and last characters are cut off
      // before it is read again.
      auto addr = asio::ip::make_address_v6(u.host.substr(1, u.host.size() - 2), ec);
      if (ec) return ProxyError::of(ProxyError::Kind::url_parse_scheme, "invalid IPv6 address");
      proxy.scheme.socks_address = Endpoint(addr, port);
    } else {
      auto found = resolve_blocking(u.host, port);
      if (!found) return found.error();
      // The lookup succeeded but returned no IPv4 or IPv6 address.
      if (!*found) return ProxyError::of(ProxyError::Kind::url_parse_scheme, "empty host");
      proxy.scheme.socks_address = **found;
    }
  } else {
    return ProxyError::of(ProxyError::Kind::url_bad_scheme, u.scheme);
  }
  // The password decides: a URL with a user name but no password leads to no authentication at
  // all.
  if (!u.password.empty()) proxy.scheme.set_basic_auth(u.username, u.password);
  return proxy;
}

// With default 80, "proxy" becomes "proxy:80", while "proxy:3128" already has a colon and is
// returned unchanged.
std::string host_with_default_port(std::string_view host, std::uint16_t default_port) {
  if (host.find(':') != std::string_view::npos) return std::string(host);
  return fmt::format("{}:{}", host, default_port);
}

namespace {
std::string endpoint_text(const Endpoint& ep) {
  // The brackets keep the colons of the address apart from the one before the port, as in
  // "[::1]:1080".
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}
}  // namespace

// For SOCKS5 this is the address found while the URL was parsed, not the host name written in it.
// For HTTPS proxies the text also forms the key of the TLS-type cache, so changing its format
// makes remembered entries unreachable.
std::string Proxy::server_address() const {
  switch (scheme.kind) {
    case ProxyScheme::Kind::http:
      return host_with_default_port(scheme.host, kHttpPort);
    case ProxyScheme::Kind::https:
      return host_with_default_port(scheme.host, kHttpsPort);
    case ProxyScheme::Kind::socks5:
      return endpoint_text(scheme.socks_address);
  }
  return {};
}

asio::awaitable<ProxyResult<Endpoint>> Proxy::resolve_server_address() const {
  QLOG_TRACE(kLogTarget, "Resolving socket address");
  // from_url has already stored this address, so SOCKS5 needs no lookup and cannot fail here.
  if (scheme.kind == ProxyScheme::Kind::socks5) co_return scheme.socks_address;
  const std::uint16_t def = scheme.kind == ProxyScheme::Kind::https ? kHttpsPort : kHttpPort;
  auto [host, port] = detail::split_proxy_host(scheme.host, def);
  // The resolver runs on the executor of the awaiting coroutine, so the lookup does not block it.
  // HTTP and HTTPS hosts are looked up again on every call.
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(
      host, std::to_string(port), asio::ip::tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ProxyError::io(ec.message());
  if (results.empty()) co_return ProxyError::of(ProxyError::Kind::address_resolution_failed, scheme.host);
  // Only the first address is handed out; the caller does not learn of the others.
  co_return results.begin()->endpoint();
}

// Tries the most specific form first: bracketed IPv6, then IPv4, and only then a domain name.
// Domain names are not looked up here but kept as text, so the proxy can resolve them.
ProxyResult<Destination> parse_destination(std::string_view target) {
  auto invalid = [](std::string_view what) {
    return ProxyError::of(ProxyError::Kind::target_parse_error, "Target address is invalid: " + std::string(what));
  };
  // Numeric socket address: a.b.c.d:port or [v6]:port.
  boost::system::error_code ec;
  // A bracketed text that does not parse is not refused at this point; it goes on to the general
  // split below.
  if (!target.empty() && target.front() == '[') {
    auto close = target.find("]:");
    if (close != std::string_view::npos) {
      auto addr = asio::ip::make_address_v6(std::string(target.substr(1, close - 1)), ec);
      auto port = target.substr(close + 2);
      unsigned value = 0;
      auto [end, pec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (!ec && pec == std::errc() && end == port.data() + port.size() && !port.empty() && value <= 65535)
        return Destination(Endpoint(addr, static_cast<std::uint16_t>(value)));
    }
  }
  // Splits at the last colon, so "example.org:443" gives "example.org" and 443. A target without a
  // port is an error, as there is no default.
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return invalid("invalid address format");
  std::string_view host = target.substr(0, colon);
  auto port = read_port(target.substr(colon + 1));
  if (!port || host.empty()) return invalid("invalid address format");
  // The error code is set anew by this call, so a failure left from the IPv6 try does not count.
  if (auto v4 = asio::ip::make_address_v4(std::string(host), ec); !ec) return Destination(Endpoint(v4, *port));
  // SOCKS5 sends the length of a domain name in a single byte, which allows 255 at most.
  if (host.size() > 255) return invalid("overlong domain");
  return Destination(DomainPort{std::string(host), *port});
}

// Gives the host in the form a CONNECT line needs: an IPv6 address gets brackets, as in
// "[2001:db8::1]" with port 443, while IPv4 addresses and domain names are returned plain.
std::pair<std::string, std::uint16_t> destination_host_port(const Destination& dest) {
  if (const auto* ep = std::get_if<Endpoint>(&dest)) {
    if (ep->address().is_v6()) return {"[" + ep->address().to_string() + "]", ep->port()};
    return {ep->address().to_string(), ep->port()};
  }
  const auto& dp = std::get<DomainPort>(dest);
  return {dp.domain, dp.port};
}

// Expects an IPv6 host to be in brackets already, since it is joined to the port with a plain
// colon. For "example.org" and 443, both the request line and the Host header carry
// "example.org:443".
std::string http_connect_request(const ProxyScheme& scheme, std::string_view host, std::uint16_t port) {
  std::string req = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n", host, port);
  if (scheme.auth) {
    std::string plain = scheme.auth->username + ":" + scheme.auth->password;
    // The length from libsodium includes a terminating zero byte: the 9 bytes of "user:pass" need
    // 12 characters plus one, so the buffer gets 13. The ORIGINAL variant is the standard alphabet
    // with padding, as Basic authentication requires.
    std::string b64(sodium_base64_encoded_len(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // Cuts off the terminating zero, 13 back to 12 in that example; it would otherwise end up
    // inside the header.
    b64.resize(std::strlen(b64.c_str()));
    // An ordinary memset on a string about to be destroyed could be optimised away; sodium_memzero
    // is not.
    sodium_memzero(plain.data(), plain.size());
    req += "Proxy-Authorization: Basic " + b64 + "\r\n";
  }
  // The blank line ends the request. Without it the proxy would go on waiting for headers.
  req += "\r\n";
  return req;
}

}  // namespace qor_common::proxy
