/*
 * Answers option lookups and decides whether a server address belongs to the public domain.
 * get_option reads a process-wide snapshot behind a mutex, while local options go straight to
 * LocalConfig. The two halves meet in get_local_option_with_defaults, where the rendezvous
 * server's host can decide the value of an unset switch.
 */
#include "ui_interface/ui_interface.hpp"

#include "qor_common/config/config.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace libvexaloom::ui_interface {
namespace {

std::optional<std::string> host_of(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (parsed && !parsed->encoded_host().empty()) return std::string(parsed->encoded_host());
  std::string with_scheme = "http://" + std::string(address);
  auto second = boost::urls::parse_uri(with_scheme);
  if (second && !second->encoded_host().empty()) return std::string(second->encoded_host());
  return std::nullopt;
}

struct OptionsCache {
  std::mutex mutex;
  std::optional<std::map<std::string, std::string, std::less<>>> options;
};
OptionsCache& options_cache() {
  // Never deleted, so the mutex stays usable while other static objects are destroyed at exit.
  static auto* cache = new OptionsCache();
  return *cache;
}

}  // namespace

std::string get_option(std::string_view key) {
  auto& cache = options_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.options) {
    // An engaged but empty map still counts as loaded.
    cache.options.emplace();
    for (auto& [k, v] : qor_common::config::Config::get_options()) cache.options->emplace(k, v);
  }
  auto it = cache.options->find(key);
  return it == cache.options->end() ? std::string() : it->second;
}

void reset_options_cache_for_testing() {
  auto& cache = options_cache();
  std::lock_guard lock(cache.mutex);
  cache.options.reset();
}

bool is_public_server_host(std::string_view address) {
  auto host = host_of(address);
  if (!host) return false;
  // Domain names compare in their lowercase form.
  for (auto& c : *host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!host->empty() && host->back() == '.') host->pop_back();
  const std::string domain(PUBLIC_SERVER_DOMAIN);
  if (*host == domain) return true;
  // The dot test keeps lookalikes out: "notvexaloom.net" has 't' at index 15 - 12 - 1 = 2, while
  // "eu.vexaloom.net" has '.' there.
  return host->size() > domain.size() + 1 && host->ends_with(domain) &&
         (*host)[host->size() - domain.size() - 1] == '.';
}

std::string get_local_option_with_defaults(std::string_view key) {
  std::string v = local_option(key);
  if (key == "lang" && (v == "pt" || v == "br")) return "pt-br";
  // A value the user has set passes through unchanged, whatever the server.
  if ((key == "enable-webrtc" || key == "enable-udp-punch" || key == "enable-ipv6-punch") && v.empty() &&
      !is_public_server_host(qor_common::config::Config::get_rendezvous_server())) {
    return "N";
  }
  return v;
}

std::string local_option(std::string_view key) { return qor_common::config::LocalConfig::get_option(key); }
void set_local_option(std::string key, std::string value) {
  qor_common::config::LocalConfig::set_option(std::move(key), std::move(value));
}

}  // namespace libvexaloom::ui_interface
