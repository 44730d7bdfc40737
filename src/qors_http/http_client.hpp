#pragma once
// HTTP(S) clients of the service, on libcurl with OpenSSL.
//
// A Client is a configuration: the TLS profile (PlatformTls or BuiltinTls of qor_common::tls, the
// one definition of what each trusts), whether invalid certificates are accepted, the configured
// outgoing proxy and the time limits. Proxies from the environment are never used by a configured
// client; only the default client (what a configuration failure falls back to) is left to
// libcurl's own defaults, environment proxies included.
//
// Every request allows only http and https (the strict form: only https, redirects included) and
// at most 10 redirects, asks for gzip and zstd bodies and decodes them, and refuses a body above
// the client's limit. A failure is classified by when it happened: before the reply's status line
// and headers arrived (resolve, connect, TLS, proxy, a time-out in that phase: "while sending"),
// or after them (body, decoding).
//
// send() blocks its thread; send_async() runs the transfer on a worker thread of its own and
// resumes the awaiting coroutine on its executor, so the loop never blocks. Cancelling the
// awaiting operation (per-operation cancellation, as with_timeout does) aborts the transfer at
// once; the operation then completes with a cancelled error.
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_common/result.hpp"
#include "qor_common/tls.hpp"

namespace libvexaloom::qors_http::http_client {

inline constexpr std::string_view kLogTarget = "libvexaloom::qors_http::http_client";

using qor_common::tls::TlsType;
using Headers = std::vector<std::pair<std::string, std::string>>;

/// Largest reply body a client keeps unless configured otherwise (after decoding).
inline constexpr std::size_t kDefaultMaxBody = 16 * 1024 * 1024;
/// Request time-out of the blocking clients.
inline constexpr std::chrono::milliseconds kBlockingTimeout{30'000};
/// Redirects a request follows at most.
inline constexpr long kMaxRedirects = 10;

struct Request {
  std::string method = "GET";  // "HEAD" asks for no body
  std::string url;
  Headers headers;
  std::string body;
  /// Total time-out of this request, replacing the client's when set (0: none).
  std::optional<std::chrono::milliseconds> timeout;
  /// When set, the body of a success reply (2xx) is handed over piece by piece as it arrives
  /// instead of being kept (no size limit, no content encoding asked for), and the body of any
  /// other reply is not read at all: the response then carries only its status and headers. A
  /// failure of the sink ends the transfer with a receive error carrying the sink's text.
  std::function<qor_common::Status(std::string_view piece)> body_sink;
};

struct Response {
  long status = 0;
  Headers headers;  // of the last reply, names as sent
  std::string body;
  /// The header's value (first one, names compared without case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

/// A failed request, in the shape of qor_common::Error: its full description (kind, URL without
/// user information, query or fragment, cause) and a code saying when it failed.
struct RequestError {
  enum class Code : std::uint8_t {
    build,    // the request could not be made (bad URL, protocol not allowed, set-up)
    send,     // before the reply head arrived: resolve, connect, TLS, proxy, time-out
    receive,  // after the reply head: body, decoding, redirect, size limit
    cancelled,
  };
  std::string message;
  Code code = Code::build;

  RequestError() = default;
  RequestError(Code c, std::string text) : message(std::move(text)), code(c) {}
  static RequestError build(std::string text) { return {Code::build, std::move(text)}; }
  static RequestError send(std::string text) { return {Code::send, std::move(text)}; }
  static RequestError receive(std::string text) { return {Code::receive, std::move(text)}; }
  static RequestError cancelled(std::string text) { return {Code::cancelled, std::move(text)}; }

  /// True for the failures that the TLS fallbacks retry.
  bool while_sending() const { return code == Code::send; }
  bool is_cancelled() const { return code == Code::cancelled; }
  /// The project's Error with the same text (code cancelled for a cancelled request).
  qor_common::Error error() const {
    return is_cancelled() ? qor_common::Error::cancelled(message) : qor_common::Error(message);
  }
  friend bool operator==(const RequestError&, const RequestError&) = default;
};

using RequestResult = boost::system::result<Response, RequestError>;

/// What the trust of a TLS profile comes from: an OpenSSL client configuration per profile and
/// flag. The HTTP client takes its trust store, minimum protocol version and verification mode.
using TlsProfileSource =
    std::function<qor_common::Result<qor_common::tls::SslContextPtr>(TlsType type, bool accept_invalid_certs)>;
/// The profiles of the process (qor_common::tls::client_context).
TlsProfileSource default_tls_profiles();
/// Replaces the profiles for every client built afterwards; an empty function restores the
/// default. Tests point the profiles at their own trust roots.
void set_tls_profiles(TlsProfileSource source);

/// How a client was configured (for tests and log lines; never holds secrets in text form).
struct ClientSettings;

class Client {
 public:
  /// The default client: libcurl's own defaults, none of the configuration steps.
  static Client default_client(std::optional<std::chrono::milliseconds> timeout);

  /// The TLS kind and flag it was built for; none for the default client.
  std::optional<TlsType> tls_type() const;
  bool accepts_invalid_certs() const;
  bool is_default() const;
  /// "http://host:port", "https://host:port", "socks5://address", or empty.
  std::string proxy_url() const;
  bool has_proxy_credentials() const;

  /// Only https, for the request and every redirect.
  Client strict() const;
  /// The body limit (bytes after decoding).
  Client with_max_body(std::size_t bytes) const;
  /// Connect time-out and total time-out (0: none) of every request.
  Client with_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) const;
  /// Ends a transfer that moved no byte for `limit` (whole seconds, at least 1; 0: no limit).
  Client with_stall_limit(std::chrono::seconds limit) const;

  /// Runs the request on the calling thread.
  RequestResult send(const Request& request) const;

  explicit Client(std::shared_ptr<const ClientSettings> settings) : settings_(std::move(settings)) {}
  const ClientSettings& settings() const { return *settings_; }

 private:
  std::shared_ptr<const ClientSettings> settings_;
};

/// Runs the request on a worker thread and resumes on the caller's executor. Takes its
/// arguments by value (a coroutine).
boost::asio::awaitable<RequestResult> send_async(Client client, Request request);

/// The asynchronous client of a TLS kind: never fails (configuration failures are logged and give
/// the default client).
Client create_http_client_async(TlsType tls_type, bool accept_invalid_cert);
/// The same configuration with a request time-out of 30 s (the default client too).
Client build_blocking_client(TlsType tls_type, bool accept_invalid_cert);

/// A blocking client for tls_type, chosen by a HEAD probe of url: on a failure while sending, the
/// next combination of the chain (the kind accepting invalid certificates where the flag is
/// absent, then the platform profile), at most four clients; the last client built is returned
/// even when its probe failed. A successful probe (any status) records the kind and the flag for
/// tls_url. With initial_accept_invalid_cert present and tls_type_cached, no probe at all.
Client create_http_client_with_fallback(std::string_view url, std::string_view tls_url, TlsType tls_type,
                                        bool tls_type_cached, std::optional<bool> accept_invalid_cert,
                                        std::optional<bool> initial_accept_invalid_cert);

namespace detail {
/// create_http_client_with_fallback; with strict, every probe is sent by the strict form of its
/// client (https only, redirects included) and that form is returned.
Client fallback_chain(std::string_view url, std::string_view tls_url, TlsType tls_type, bool tls_type_cached,
                      std::optional<bool> accept_invalid_cert, std::optional<bool> initial_accept_invalid_cert,
                      bool strict);
}  // namespace detail

/// A blocking client for one https URL that never accepts an invalid certificate and follows
/// redirects only to https: the TLS kind remembered for the URL when its accept-invalid flag is
/// remembered as false, else the built-in profile with the fallback's probe (sent in the strict
/// form, so no redirect of it reaches plain http). Errors: the URL parser's text, or "Strict HTTP
/// client requires HTTPS: " + URL.
qor_common::Result<Client> create_strict_client(std::string_view url);

/// The URL as it may appear in logs and error texts: no user information, query or fragment.
std::string url_for_log(std::string_view url);

}  // namespace libvexaloom::qors_http::http_client
