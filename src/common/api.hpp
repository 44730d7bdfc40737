#pragma once
// The HTTP API: its base URL from the options, whether an API URL may also be reached through the
// rendezvous server, and the posting of a JSON body to an API URL, over HTTP(S) first and, for a
// self-hosted API server, through the rendezvous server when that fails or answers with a server
// error. Module libvexaloom::common (log target "libvexaloom::common").
//
// The built-in settings ("allow-https-21114", "use-raw-tcp-for-api") and "allow-websocket" are read
// on every call; "api-server" and "custom-rendezvous-server" come from the UI-side options cache
// (ui_interface::get_option), which keeps the options of its first use.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "qor_common/result.hpp"
#include "qor_common/throttle.hpp"

namespace libvexaloom::common {

inline constexpr std::string_view kApiLogTarget = "libvexaloom::common";
/// The API port of a self-hosted server; a derived address uses the rendezvous port minus 2.
inline constexpr std::uint16_t kApiPort = 21114;
/// The API server of the product's public service, used when no option gives an address.
inline constexpr std::string_view kDefaultApiServer = "https://admin.vexaloom.net";

/// The built-in setting's value, "" when absent.
std::string get_builtin_option(std::string_view key);
/// server when not empty, else FALLBACK_RENDEZVOUS_SERVER.
std::string rendezvous_server_or_fallback(std::string_view server);

/// The API base URL (empty when "register-device" is "N"): api_server as given, else
/// "http://" + the rendezvous server with its port lowered by 2 (or host + ":21114"; a bare IPv6
/// host is bracketed), else the default; one trailing "/" removed; ":21114" removed from an https
/// URL that ends in it unless "allow-https-21114" is "Y".
std::string get_api_server(std::string_view api_server, std::string_view custom_rendezvous_server);
/// The base URL from the options cache's "api-server" and "custom-rendezvous-server".
std::string api_server_from_options();

/// True when the base URL is not empty, not on the public server domain, and has the same host as
/// url (compared in ASCII lower case; scheme, port and path are not compared).
bool is_tcp_proxy_eligible(std::string_view url);
/// The same test against a given base URL.
bool is_tcp_proxy_eligible_with(std::string_view url, std::string_view api_base);

/// The URL as log lines show it: scheme://host[:port]path, without user information, query or
/// fragment; "<invalid-url>" when it does not parse or has no host.
std::string url_for_log(std::string_view url);

/// What one HTTP post gave: the status and the whole body (UTF-8, invalid sequences replaced).
struct HttpOutcome {
  std::uint16_t status = 0;
  std::string body;
};
using HttpResult = qor_common::Result<HttpOutcome>;

/// The debug form of an outcome: "Ok(503)", or "Err(" + the error text quoted + ")" with '"', '\\'
/// and control characters escaped (\n \r \t, \u{1b} for the others).
std::string outcome_debug(const HttpResult& outcome);

/// One HTTP post through post_json_request with the TLS kind and flag remembered for the URL (or
/// for an https proxy carrying a plain http URL).
boost::asio::awaitable<HttpResult> post_json_request_boxed(std::string url, std::string body, std::string header);

/// The API's posting entry point: the reply body, also of a server error whose fallback was not
/// used or failed too; a 4xx body is a success as well.
boost::asio::awaitable<qor_common::Result<std::string>> post_request(std::string url, std::string body,
                                                                     std::string header);

/// Replaces the two fallback-warning throttles by fresh ones on the given clock.
void reset_api_throttles(qor_common::Throttle::Now now = &qor_common::Throttle::Clock::now);

}  // namespace libvexaloom::common
