/*
 * Asks an HTTPS endpoint for the newest release and remembers its URL if it is newer than the
 * running version. A check collects facts about the machine, posts them as JSON, tries a second
 * TLS kind if the first cannot send, and decodes the reply. A newer version raises a window event
 * and stores the URL; otherwise the stored URL is cleared. Facts, settings and URL live in one
 * state behind a mutex, and the accessors hold it only while they copy or replace a value, so it
 * is free during file reads and network waits.
 */
#include "common/version_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <mutex>

#include "fingerprint/fingerprint.hpp"
#include "flutter/window_events.hpp"
#include "qor_common/json.hpp"
#include "qor_common/tls.hpp"
#include "qor_common/version.hpp"
#include "qors_http/http_client.hpp"

namespace libvexaloom::common {

namespace hc = qors_http::http_client;
namespace json = qor_common::json;
using qor_common::Error;
using qor_common::Result;

namespace {

/// The machine's facts: the fingerprint module, and as the Linux stand-in of the OS product
/// version, VERSION_ID of /etc/os-release.
class BuiltinFacts final : public VersionCheckFacts {
 public:
  // Takes the first matching line and strips quotes only as a pair, so VERSION_ID="22.04" gives
  // 22.04. A file that cannot be opened yields no lines and thus an empty string.
  std::string os_product_version() override {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("VERSION_ID=")) continue;
      // 11 is the length of "VERSION_ID=".
      std::string v = line.substr(11);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
    return {};
  }
  Bytes fingerprint(const std::vector<std::string>& names) override { return fingerprint::get_fingerprint(names); }
  fingerprint::DeviceIdCache* device_id_cache() override { return fingerprint::device_id_cache(); }
};

struct State {
  std::mutex mutex;
  // Shared ownership lets a running check keep its facts while another thread replaces them.
  std::shared_ptr<VersionCheckFacts> facts;
  VersionCheckSettings settings;
  std::string software_update_url;  // SOFTWARE_UPDATE_URL
};
State& state() {
  // Never freed, so the mutex stays valid for callers that run during process exit.
  static auto* s = new State();
  return *s;
}

std::shared_ptr<VersionCheckFacts> facts() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Created on first use under the lock, so concurrent callers get the same object. Setting null
  // facts brings the built-in ones back at the next call.
  if (!s.facts) s.facts = std::make_shared<BuiltinFacts>();
  return s.facts;
}

Bytes device_id(VersionCheckFacts& f) {
  std::vector<std::string> names(std::begin(kDeviceIdFacts), std::end(kDeviceIdFacts));
  std::string key;
  // The cache key is the names joined in their order, so changing or reordering the list leads to
  // a new entry.
  for (const auto& n : names) key += n;
  fingerprint::DeviceIdCache* cache = f.device_id_cache();
  // Facts without a cache are allowed; the fingerprint is then computed on each call.
  if (!cache) return f.fingerprint(names);
  if (auto found = cache->find(key)) return std::move(*found);
  auto made = f.fingerprint(names);
  cache->insert(std::move(key), made);
  return made;
}

hc::Client version_client(hc::TlsType kind, const VersionCheckSettings& settings) {
  // Each attempt builds its own client because the TLS kind is fixed at creation. The time limits
  // therefore start anew for a second attempt. The body limit is 1 MiB, or 1,048,576 bytes.
  return hc::create_http_client_async(kind, false)
      .strict()
      .with_max_body(1024 * 1024)
      .with_timeouts(settings.connect_timeout, settings.total_timeout);
}

// A detached coroutine's return value is dropped, so the status is handed over through the
// pointer, whose target must outlive the run.
boost::asio::awaitable<void> run_check(std::optional<qor_common::Status>* result) {
  auto check = check_software_update();
  result->emplace(co_await std::move(check));
}

}  // namespace

void set_version_check_facts(std::shared_ptr<VersionCheckFacts> f) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.facts = std::move(f);
}

VersionCheckSettings version_check_settings() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.settings;
}
void set_version_check_settings(VersionCheckSettings settings) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.settings = std::move(settings);
}
// Takes the state's lock through the settings accessor, so calling it with that lock held would
// deadlock.
std::string version_endpoint() { return "https://" + version_check_settings().host + std::string(kVersionPath); }

std::string software_update_url() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.software_update_url;
}
void set_software_update_url(std::string url) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.software_update_url = std::move(url);
}

std::string version_request_body(std::string_view os_version, const Bytes& id) {
  json::Array bytes;
  bytes.reserve(id.size());
  // The id is written as a list of numbers: the bytes 0x01 and 0xFF become [1,255].
  for (auto b : id) bytes.emplace_back(static_cast<std::uint64_t>(b));
  json::Object o;
  o.emplace_back("os", "macos");
  o.emplace_back("os_version", os_version);
  o.emplace_back("arch", "x86_64");
  o.emplace_back("device_id", std::move(bytes));
  o.emplace_back("typ", "vexaloom-client");
  return json::write(json::Value(std::move(o)));
}

Result<std::string> decode_version_reply(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return parsed.error();
  // Two shapes are accepted: ["x"] and {"url":"x"} both give x. An array with no element or with
  // two is refused for its length, and an object may carry further fields.
  if (const auto* array = parsed->as_array()) {
    if (array->size() != 1)
      return json::invalid_length(array->size(), "tuple struct VersionCheckResponse with 1 element");
    if (const auto* text = (*array)[0].as_string()) return Result<std::string>(boost::system::in_place_value, *text);
    return json::invalid_type(json::describe((*array)[0]), "a string");
  }
  if (!parsed->as_object()) return json::invalid_type(json::describe(*parsed), "struct VersionCheckResponse");
  const auto* url = parsed->find("url");
  if (!url) return json::missing_field("url");
  if (const auto* text = url->as_string()) return Result<std::string>(boost::system::in_place_value, *text);
  return json::invalid_type(json::describe(*url), "a string");
}

boost::asio::awaitable<qor_common::Status> check_software_update() {
  auto f = facts();
  const auto settings = version_check_settings();
  const std::string os_version = f->os_product_version();
  const Bytes id = device_id(*f);
  const std::string url = version_endpoint();
  hc::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = version_request_body(os_version, id);

  // A kind that worked earlier for this URL is used directly; otherwise the built-in one is tried
  // first.
  const auto cached = qor_common::tls::get_cached_tls_type(url);
  hc::TlsType kind = cached.value_or(hc::TlsType::builtin_tls);
  auto first = hc::send_async(version_client(kind, settings), request);
  auto outcome = co_await std::move(first);
  // The second attempt needs both a failure while sending and no remembered kind. A kind from the
  // cache is thus never swapped for the other, and an answer with an HTTP error status is not
  // retried, because it counts as an outcome.
  if (!outcome && outcome.error().while_sending() && !cached) {
    kind = hc::TlsType::platform_tls;
    auto second = hc::send_async(version_client(kind, settings), request);
    outcome = co_await std::move(second);
  }
  if (!outcome) co_return outcome.error().error();
  // Stored only after an answer arrived, and with the kind that brought it, so the next check
  // starts there.
  qor_common::tls::upsert_tls_cache(url, kind, false);

  // The body is judged before the status; the status only adds to the message when decoding fails.
  auto page = decode_version_reply(outcome->body);
  if (!page) {
    // An error page instead of the reply: its status says more than the parser.
    if (outcome->status < 200 || outcome->status > 299) {
      co_return qor_common::fail(page.error().message + " (HTTP status " + std::to_string(outcome->status) + ")");
    }
    co_return page.error();
  }
  // The version is what follows the last slash: "releases/tag/1.4.2" gives "1.4.2". Text without a
  // slash is taken whole.
  const auto slash = page->rfind('/');
  const std::string candidate = slash == std::string::npos ? *page : page->substr(slash + 1);
  // The comparison is strict, so a reply naming the running version counts as no update.
  if (qor_common::version_to_number(candidate) > qor_common::version_to_number(kBuiltinVersion)) {
    json::Object event;
    event.emplace_back("name", "check_software_update_finish");
    event.emplace_back("url", *page);
    // The event carries the URL itself, as the stored one changes only afterwards.
    flutter::push_window_event("main", json::write(json::Value(std::move(event))));
    set_software_update_url(*page);
  } else {
    // Removes what an earlier check found. A failed check returns before this point and leaves the
    // stored URL alone.
    set_software_update_url({});
  }
  co_return qor_common::Status{};
}

qor_common::Status check_software_update_blocking() {
  // A private context lets run drive the check on the calling thread and return when no work is
  // left, so the caller is blocked until then.
  boost::asio::io_context io(1);
  std::optional<qor_common::Status> out;
  boost::asio::co_spawn(io, run_check(&out), boost::asio::detached);
  io.run();
  // An exception in the coroutine is swallowed by detached and leaves the result empty, which is
  // reported here.
  if (!out) return qor_common::fail("the version check did not finish");
  return *out;
}

}  // namespace libvexaloom::common
