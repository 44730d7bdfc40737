#pragma once
// Outgoing proxies: the proxy settings read from a proxy URL, the proxy server's address, the
// destination asked of the proxy, the HTTP CONNECT exchange and the SOCKS5 client (RFC 1928 CONNECT
// with RFC 1929 user/password authentication), and whole connections through the proxy.
// Module qor_common::proxy.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "qor_common/bytes_codec.hpp"
#include "qor_common/result.hpp"

namespace qor_common::proxy {

inline constexpr std::string_view kLogTarget = "qor_common::proxy";

/// Longest reply head an HTTP proxy may send before its blank line.
inline constexpr std::size_t kMaxResponseHeaderLength = 4096;
/// Header lines the reply head may carry.
inline constexpr std::size_t kMaxResponseHeaders = 16;

using Endpoint = boost::asio::ip::tcp::endpoint;

/// Faults of the HTTP reply-head parser; describe() gives their texts.
enum class HttpParseFault {
  header_name,
  header_value,
  new_line,
  status,
  token,
  too_many_headers,
  version,
};
std::string_view describe(HttpParseFault fault);

/// The error of this module: its message the text callers pass on (also display() and the
/// to_error() they return), with the kind and its payload beside it.
struct ProxyError {
  enum class Kind {
    io_error,
    target_parse_error,
    http_parse_error,
    maximum_response_header_length_exceeded,
    end_of_file,
    url_bad_scheme,
    url_parse_scheme,
    no_http_code,
    http_code_200,
    address_resolution_failed,
    platform_tls_error,
  };
  std::string message;
  Kind kind = Kind::io_error;
  /// io_error, target_parse_error, url_bad_scheme, url_parse_scheme, address_resolution_failed,
  /// platform_tls_error: the payload text.
  std::string text;
  /// http_parse_error only.
  HttpParseFault http_fault = HttpParseFault::status;
  /// maximum_response_header_length_exceeded: the length; http_code_200: the status code.
  std::uint64_t number = 0;

  ProxyError() : ProxyError(Kind::io_error, {}) {}
  ProxyError(Kind k, std::string payload);

  static ProxyError io(std::string text) { return {Kind::io_error, std::move(text)}; }
  static ProxyError of(Kind kind, std::string text = {}) { return {kind, std::move(text)}; }
  /// http_parse_error with its fault.
  static ProxyError http_parse(HttpParseFault fault);
  /// maximum_response_header_length_exceeded with the length, http_code_200 with the status code.
  static ProxyError with_number(Kind kind, std::uint64_t n);

  std::string display() const { return message; }
  Error to_error() const { return Error(message); }
  friend bool operator==(const ProxyError&, const ProxyError&) = default;
};

template <class T>
using ProxyResult = boost::system::result<T, ProxyError>;

/// Texts of I/O errors this module raises itself.
inline constexpr std::string_view kWriteZeroText = "failed to write whole buffer";
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

/// User name and password; for HTTP proxies sent as Basic credentials, for SOCKS5 proxies used for
/// RFC 1929 authentication (1 to 255 bytes each).
struct ProxyAuth {
  std::string username;
  std::string password;
  friend bool operator==(const ProxyAuth&, const ProxyAuth&) = default;
};

/// Kind of proxy, its address and its credentials.
struct ProxyScheme {
  enum class Kind { http, https, socks5 };
  Kind kind = Kind::http;
  /// http, https: the URL's host (an IPv6 literal in brackets) with ":" and the port when the URL
  /// names a port other than the scheme's default.
  std::string host;
  /// Socks5: the address resolved when the URL was read.
  Endpoint socks_address;
  std::optional<ProxyAuth> auth;

  /// Replaces the credentials, whatever they were.
  void set_basic_auth(std::string_view username, std::string_view password) {
    auth = ProxyAuth{std::string(username), std::string(password)};
  }
  friend bool operator==(const ProxyScheme&, const ProxyScheme&) = default;
};

/// What the proxy is asked to connect to: an IP socket address or a domain name with a port.
struct DomainPort {
  std::string domain;
  std::uint16_t port = 0;
  friend bool operator==(const DomainPort&, const DomainPort&) = default;
};
using Destination = std::variant<Endpoint, DomainPort>;

/// The destination of a target text: a numeric socket address, else domain ":" port split at the
/// last ":". Fails with target_parse_error ("Target address is invalid: invalid address format" or
/// "... overlong domain").
ProxyResult<Destination> parse_destination(std::string_view target);
/// (host text, port): a domain unchanged, IPv4 dotted, IPv6 in brackets.
std::pair<std::string, std::uint16_t> destination_host_port(const Destination& dest);

/// "host:port" with the default port appended when the host text has no ":" at all.
std::string host_with_default_port(std::string_view host, std::uint16_t default_port);

/// The CONNECT request bytes.
std::string http_connect_request(const ProxyScheme& scheme, std::string_view host, std::uint16_t port);

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;

/// A connection through the proxy: the TCP connection to the proxy server, or a TLS session over
/// it for HTTPS proxies, plus the bytes the proxy or the destination already sent after the
/// proxy's reply: they are the first bytes of the tunnel and come before anything read from the
/// stream.
struct ProxiedStream {
  std::variant<TcpSocket, TlsStream> stream;
  Bytes leftover;
  /// The TLS client context of a TlsStream; kept alive as long as the stream.
  std::shared_ptr<void> tls_context;
};

/// Runs the CONNECT exchange on stream (a TcpSocket or TlsStream). On success returns the bytes
/// received after the reply's blank line. The reply head is read in full lines, and at most
/// kMaxResponseHeaderLength bytes of it are held.
template <class Stream>
boost::asio::awaitable<ProxyResult<Bytes>> http_connect(Stream& stream, ProxyScheme scheme, Destination dest);

/// SOCKS5 CONNECT to dest over stream (a TcpSocket), with RFC 1929 authentication when auth is set.
/// Reads exactly the server's replies, nothing beyond.
template <class Stream>
boost::asio::awaitable<Status> socks5_connect(Stream& stream, Destination dest, std::optional<ProxyAuth> auth);

/// A TCP connection to the proxy server from local, bounded by timeout_ms, TCP_NODELAY set.
boost::asio::awaitable<Result<TcpSocket>> connect_with_timeout(Endpoint proxy, Endpoint local,
                                                               std::uint64_t timeout_ms);

class Proxy {
 public:
  ProxyScheme scheme;
  /// Bound of each step of a connection through the proxy, in milliseconds.
  std::uint64_t timeout = 0;

  /// Reads a proxy URL ("http://", "https://", "socks5://", or a bare "host:port" taken as
  /// SOCKS5). A SOCKS5 host name is resolved here, synchronously. Credentials of the URL are
  /// percent-decoded.
  static ProxyResult<Proxy> from_url(std::string_view url, std::uint64_t timeout_ms);

  /// The proxy server's address text; never fails.
  std::string server_address() const;
  /// The proxy server's socket address (resolved for HTTP and HTTPS proxies).
  boost::asio::awaitable<ProxyResult<Endpoint>> resolve_server_address() const;

  /// Opens a connection to target (see parse_destination) through the proxy, from local (or the
  /// unspecified address of the proxy's family). Returns the stream and the local address of the
  /// first TCP connection to the proxy server.
  boost::asio::awaitable<Result<std::pair<ProxiedStream, Endpoint>>> connect(std::string target,
                                                                             std::optional<Endpoint> local) const;
};

}  // namespace qor_common::proxy
