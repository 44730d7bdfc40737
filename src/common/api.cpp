/*
 * Chooses the API base URL, decides whether a URL may go through the TCP proxy, and posts JSON
 * with that proxy as a second route. post_request ties these together: it checks the options,
 * posts over HTTP, and turns to the proxy only after an error or a status of 500 and up.
 * Eligibility is worked out from the current base URL on each call. The state kept here is one
 * pair of warning throttles behind a mutex.
 */
#include "common/api.hpp"

#include <boost/url/parse.hpp>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "common/post_json.hpp"
#include "common/tcp_proxy.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/socket_client.hpp"
#include "qor_common/tls.hpp"
#include "qor_common/utf8.hpp"
#include "qors_http/http_client.hpp"
#include "ui_interface/ui_interface.hpp"

namespace libvexaloom::common {

namespace config = qor_common::config;
using qor_common::Throttle;

namespace {

// The text form of kApiPort with its colon, ready to append or search for; the two must be changed
// together.
constexpr std::string_view kPort21114 = ":21114";

// The mutex guards the pointers as well as the ticks, because reset_api_throttles replaces the
// objects.
struct Throttles {
  std::mutex mutex;
  std::unique_ptr<Throttle> fallback, fallback_failed;
};
Throttles& throttles() {
  // Built once on first use and never deleted, so a post still running during static destruction
  // finds it intact.
  static auto* t = [] {
    auto* made = new Throttles();
    made->fallback = std::make_unique<Throttle>(kHeartbeatThrottle);
    made->fallback_failed = std::make_unique<Throttle>(kHeartbeatThrottle);
    return made;
  }();
  return *t;
}

/// Writes a fallback warning, through its throttle for heartbeat URLs.
void fallback_warning(bool heartbeat, bool second, const std::string& text) {
  if (heartbeat) {
    auto& t = throttles();
    Throttle::Tick tick;
    {
      // The lock covers the tick alone; the tick is copied out and the log line written after the
      // release.
      std::lock_guard lock(t.mutex);
      tick = (second ? t.fallback_failed : t.fallback)->tick();
    }
    if (!tick.write) return;
    QLOG_WARN(kApiLogTarget, "{}{}", text, Throttle::repeat_suffix(tick.count));
    return;
  }
  QLOG_WARN(kApiLogTarget, "{}", text);
}

// Gives nothing for a URL without a scheme or host. "example.com:21114" parses with "example.com"
// as its scheme and no authority, so it is refused too. The host stays percent-encoded, so two
// spellings of one name can differ.
std::optional<std::string> lower_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  std::string host(parsed->encoded_host());
  for (auto& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return host;
}

bool allow_websocket() { return config::Config::get_option("allow-websocket") == "Y"; }

/// The post's result when the fallback is not used or failed: the body of a server error as a
/// success, or the HTTP error.
qor_common::Result<std::string> http_result(HttpResult outcome) {
  if (!outcome) return outcome.error();
  return {boost::system::in_place_value, std::move(outcome->body)};
}

}  // namespace

std::string get_builtin_option(std::string_view key) {
  const auto& settings = config::builtin_settings();
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

std::string rendezvous_server_or_fallback(std::string_view server) {
  if (!server.empty()) return std::string(server);
  return config::fallback_rendezvous_server();
}

std::string get_api_server(std::string_view api_server, std::string_view custom_rendezvous_server) {
  // Comes first, so even an explicitly set API server gives an empty address here.
  if (config::Config::no_register_device()) return {};
  std::string address;
  if (!api_server.empty()) {
    address = std::string(api_server);
  } else if (auto server = rendezvous_server_or_fallback(custom_rendezvous_server); !server.empty()) {
    auto lowered = qor_common::socket_client::port_with_offset(server, -2);
    if (lowered != server) {
      address = "http://" + lowered;
    } else {
      // A bare IPv6 host needs its brackets before a port can follow it.
      const bool bare_ipv6 = server.front() != '[' && qor_common::socket_client::is_ipv6_text(server);
      address = "http://" + (bare_ipv6 ? "[" + server + "]" : server) + std::string(kPort21114);
    }
  } else {
    address = std::string(kDefaultApiServer);
  }
  if (!address.empty() && address.back() == '/') address.pop_back();
  if (address.size() > 5 && address.starts_with("https") && address.ends_with(kPort21114) &&
      get_builtin_option("allow-https-21114") != "Y") {
    // Once the address ends in the port, every occurrence is erased, not just the last. After an
    // erase the remaining text moves down to the same index, so the search resumes there.
    for (auto at = address.find(kPort21114); at != std::string::npos; at = address.find(kPort21114, at))
      address.erase(at, kPort21114.size());
  }
  return address;
}

std::string api_server_from_options() {
  return get_api_server(ui_interface::get_option("api-server"), ui_interface::get_option("custom-rendezvous-server"));
}

bool is_tcp_proxy_eligible_with(std::string_view url, std::string_view api_base) {
  // An empty base, as when device registration is off, therefore rules out the proxy for every
  // URL.
  if (api_base.empty() || ui_interface::is_public_server_host(api_base)) return false;
  auto a = lower_host(url);
  auto b = lower_host(api_base);
  // Both hosts must be present before they are compared, so two unreadable URLs do not count as a
  // match.
  return a && b && *a == *b;
}

bool is_tcp_proxy_eligible(std::string_view url) { return is_tcp_proxy_eligible_with(url, api_server_from_options()); }

std::string url_for_log(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // Checked before formatting, so text that is not a usable URL is not echoed into the log.
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return "<invalid-url>";
  return qors_http::http_client::url_for_log(url);
}

std::string outcome_debug(const HttpResult& outcome) {
  if (outcome) return "Ok(" + std::to_string(outcome->status) + ")";
  return "Err(\"" + qor_common::utf8::debug_escaped(outcome.error().message) + "\")";
}

boost::asio::awaitable<HttpResult> post_json_request_boxed(std::string url, std::string body, std::string header) {
  std::string tls_url = url;
  if (url.starts_with("ws://") || url.starts_with("http://")) {
    // With a plain target behind an https proxy, TLS is spoken to the proxy. The cached TLS kind
    // and certificate flag are therefore looked up under the proxy's address, not the target's.
    if (auto socks = config::Config::get_socks(); socks && socks->proxy.starts_with("https://")) tls_url = socks->proxy;
  }
  auto tls_type = qor_common::tls::get_cached_tls_type(tls_url);
  auto accept = qor_common::tls::get_cached_accept_invalid_cert(tls_url);
  auto request =
      post_json_request(std::move(body), std::move(url), std::move(header), tls_url, tls_type, accept, accept);
  auto response = co_await std::move(request);
  if (!response) co_return response.error();
  HttpOutcome outcome;
  outcome.status = static_cast<std::uint16_t>(response->status);
  outcome.body = qor_common::utf8::lossy(response->body);
  co_return outcome;
}

boost::asio::awaitable<qor_common::Result<std::string>> post_request(std::string url, std::string body,
                                                                     std::string header) {
  // This route skips HTTP altogether: the proxy's result is returned as it is, and its failure
  // does not lead to an HTTP attempt.
  if (get_builtin_option("use-raw-tcp-for-api") == "Y" && !allow_websocket() && is_tcp_proxy_eligible(url)) {
    auto proxied = post_via_tcp_proxy(std::move(url), std::move(body), std::move(header));
    co_return co_await std::move(proxied);
  }
  // Passed as copies because the fallback below needs all three again.
  auto request = post_json_request_boxed(url, body, header);
  auto outcome = co_await std::move(request);
  // A 404 ends here as a success with its body; a 503 goes on to the fallback.
  if (outcome && outcome->status < 500)
    co_return qor_common::Result<std::string>(boost::system::in_place_value, std::move(outcome->body));
  if (allow_websocket() || !is_tcp_proxy_eligible(url)) co_return http_result(std::move(outcome));
  const bool heartbeat = is_heartbeat_url(url);
  fallback_warning(heartbeat, false,
                   "HTTP POST to " + url_for_log(url) + " failed or 5xx (result: " + outcome_debug(outcome) +
                       "), trying TCP proxy fallback");
  auto proxied = post_via_tcp_proxy(url, std::move(body), std::move(header));
  auto fallback = co_await std::move(proxied);
  if (fallback) co_return fallback;
  fallback_warning(heartbeat, true, "TCP proxy fallback also failed: " + fallback.error().message);
  // When both routes fail, the caller gets the HTTP outcome and the proxy's error is only logged.
  // After a 503 and a failed proxy, the result is the 503's body as a success.
  co_return http_result(std::move(outcome));
}

void reset_api_throttles(Throttle::Now now) {
  auto& t = throttles();
  // The same lock as in fallback_warning, so no throttle is destroyed while it is being ticked.
  std::lock_guard lock(t.mutex);
  t.fallback = std::make_unique<Throttle>(kHeartbeatThrottle, now);
  t.fallback_failed = std::make_unique<Throttle>(kHeartbeatThrottle, now);
}

}  // namespace libvexaloom::common
