/*
 * Posts a JSON body and works down a chain of TLS settings while requests fail before a reply
 * begins. post_json_request builds the request once, then loops: each failure changes the optional
 * kind or flag, and the next pass reads them again. The retry warnings of heartbeat URLs go
 * through two process-wide throttles shared by all calls.
 */
#include "common/post_json.hpp"

#include <boost/url/parse.hpp>

#include <memory>
#include <mutex>

#include "qor_common/log.hpp"
#include "qor_common/tls.hpp"

namespace libvexaloom::common {

namespace hc = qors_http::http_client;
using qor_common::Throttle;

namespace {

struct Throttles {
  // Guards the pointers as well as the counters, since reset_heartbeat_throttles replaces both
  // objects while other threads may be in retry_warning.
  std::mutex mutex;
  std::unique_ptr<Throttle> invalid_cert, platform;
};
Throttles& throttles() {
  static auto* t = [] {
    auto* made = new Throttles();
    made->invalid_cert = std::make_unique<Throttle>(kHeartbeatThrottle);
    made->platform = std::make_unique<Throttle>(kHeartbeatThrottle);
    return made;
  }();
  return *t;
}

/// Writes the retry warning, through the throttle for heartbeat URLs.
void retry_warning(bool heartbeat, bool platform, const std::string& text) {
  if (heartbeat) {
    auto& t = throttles();
    Throttle::Tick tick;
    {
      // Held for the tick alone; the log line is written after the lock is released.
      std::lock_guard lock(t.mutex);
      tick = (platform ? t.platform : t.invalid_cert)->tick();
    }
    if (!tick.write) return;
    QLOG_WARN(kPostLogTarget, "{}{}", text, Throttle::repeat_suffix(tick.count));
    return;
  }
  QLOG_WARN(kPostLogTarget, "{}", text);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line) {
  const auto at = line.find(": ");
  if (line.empty() || at == std::string_view::npos) return std::nullopt;
  // A second separator rejects the whole line: "A: b" gives the pair A and b, while "A: b: c"
  // gives nothing.
  if (line.find(": ", at + 2) != std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(std::string(line.substr(0, at)), std::string(line.substr(at + 2)));
}

bool is_heartbeat_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed && parsed->encoded_path().ends_with("/api/heartbeat");
}

void reset_heartbeat_throttles(Throttle::Now now) {
  auto& t = throttles();
  std::lock_guard lock(t.mutex);
  t.invalid_cert = std::make_unique<Throttle>(kHeartbeatThrottle, now);
  t.platform = std::make_unique<Throttle>(kHeartbeatThrottle, now);
}

boost::asio::awaitable<qor_common::Result<hc::Response>> post_json_request(
    std::string body, std::string url, std::string header, std::string tls_url, std::optional<hc::TlsType> tls_type,
    std::optional<bool> accept_invalid_cert, std::optional<bool> initial_accept_invalid_cert) {
  const bool heartbeat = is_heartbeat_url(url);
  hc::Request request;
  request.method = "POST";
  request.url = url;
  if (auto extra = split_header_line(header)) request.headers.push_back(std::move(*extra));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  request.timeout = kPostTimeout;
  // The attempts run in sequence, each chosen by the failure of the one before.
  for (;;) {
    const auto kind = tls_type.value_or(hc::TlsType::builtin_tls);
    const bool accept = accept_invalid_cert.value_or(false);
    auto client = hc::create_http_client_async(kind, accept);
    // The request is passed without a move because a later attempt sends the same headers and body
    // again.
    auto op = hc::send_async(std::move(client), request);
    auto outcome = co_await std::move(op);
    if (outcome) {
      // Stores the values this attempt really used, defaults filled in, under tls_url rather than
      // the URL posted to.
      qor_common::tls::upsert_tls_cache(tls_url, kind, accept);
      co_return std::move(*outcome);
    }
    const auto& error = outcome.error();
    // With kind and both flags absent, up to four attempts run: builtin_tls with false, then true,
    // then platform_tls with false, then true. With only the kind given, there are two.
    if ((!tls_type || !accept_invalid_cert) && error.while_sending()) {
      if (!accept_invalid_cert) {
        retry_warning(heartbeat, false,
                      "HTTP request failed: " + error.message + ", try again, danger accept invalid cert");
        accept_invalid_cert = true;
      } else {
        retry_warning(heartbeat, true,
                      "HTTP request failed: " + error.message + ", try again with " +
                          std::string(qor_common::tls::tls_type_name(hc::TlsType::platform_tls)));
        tls_type = hc::TlsType::platform_tls;
        // Going back to the caller's first flag drops the true set above. If it was absent, the
        // flag step runs once more for platform_tls.
        accept_invalid_cert = initial_accept_invalid_cert;
      }
      continue;
    }
    co_return qor_common::fail(error.message);
  }
}

}  // namespace libvexaloom::common
