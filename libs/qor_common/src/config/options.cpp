// Option layers and the accessors of the settings options and the proxy settings.
//
// The layers are installed once by the custom-client step and frozen by the first read; after that
// they are immutable, so reading them needs no lock and the differing orders in which the accessors
// meet CONFIG2 and the layers can never deadlock.
#include "qor_common/config/detail/seams.hpp"
#include "qor_common/config/config.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace qor_common::config {
namespace {

std::mutex& layers_mutex() {
  static auto* m = new std::mutex;  // never destroyed: readers may run during exit
  return *m;
}

// Null until layers are installed or first read. A published object is not changed or deleted
// afterwards, which is why readers may keep a plain reference to it.
std::atomic<const OptionLayers*> g_layers{nullptr};

// Null means the key is absent, which differs from a key with an empty value. The pointer leads
// into the map, so it holds only while the map is left unchanged.
const std::string* find(const OptionMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// Fails once layers exist, whether from an earlier install or because a read came first and froze
// empty ones. The argument is then dropped.
bool install_option_layers(OptionLayers layers) {
  std::lock_guard lock(layers_mutex());
  if (g_layers.load(std::memory_order_acquire) != nullptr) return false;
  g_layers.store(new OptionLayers(std::move(layers)), std::memory_order_release);
  return true;
}

// After the first call this is a single atomic load. The pointer is tested again under the mutex
// because another thread may have installed layers since the first test.
const OptionLayers& option_layers() {
  if (const auto* p = g_layers.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(layers_mutex());
  if (g_layers.load(std::memory_order_acquire) == nullptr) g_layers.store(new OptionLayers, std::memory_order_release);
  return *g_layers.load(std::memory_order_acquire);
}

namespace {
// Layers replaced by the test seams stay alive (references to them may still be held) and
// reachable.
void retire_layers_locked(const OptionLayers* next) {
  static auto* retired = new std::vector<const OptionLayers*>;
  if (const auto* old = g_layers.load(std::memory_order_acquire)) retired->push_back(old);
  g_layers.store(next, std::memory_order_release);
}
}  // namespace

void detail::replace_option_layers_for_test(OptionLayers layers) {
  std::lock_guard lock(layers_mutex());
  retire_layers_locked(new OptionLayers(std::move(layers)));
}

// With the pointer back at null, the next install succeeds again, or the next read freezes empty
// layers.
void detail::unfreeze_option_layers_for_test() {
  std::lock_guard lock(layers_mutex());
  retire_layers_locked(nullptr);
}

// The first layer that has the key decides, even with an empty value: with k="" in stored and
// k="Y" in bottom the result is "", not "Y".
std::optional<std::string> option_from_layers(const OptionMap& top, const OptionMap& stored, const OptionMap& bottom,
                                              std::string_view key) {
  for (const OptionMap* layer : {&top, &stored, &bottom})
    if (const auto* v = find(*layer, key)) return *v;
  return std::nullopt;
}

// An overridden key is refused whatever the value, since the stored one could not show through. A
// value equal to the default is refused as redundant: with default "Y", "Y" is refused and "N"
// accepted.
bool is_option_storable(const OptionMap& override_layer, std::string_view key, const OptionMap& default_layer,
                        std::string_view value) {
  if (find(override_layer, key)) return false;
  const auto* d = find(default_layer, key);
  return !(d && *d == value);
}

// An absent key and an empty value look the same to the caller: both give "".
std::string Config::get_option(std::string_view key) {
  std::optional<std::string> v;
  Config2::with_shared(
      [&](const Config2& c) { v = option_from_layers(override_settings(), c.options, default_settings(), key); });
  return v.value_or(std::string());
}

bool Config::get_bool_option(std::string_view key) { return flag_on(get_option(key)); }

OptionMap Config::get_options() {
  // Lowest layer first: of a key in several layers the last, the highest, stays.
  OptionMap::Builder layers;
  const OptionMap& defaults = default_settings();
  const OptionMap& overrides = override_settings();
  for (const auto& [k, v] : defaults) layers.append(k, v);
  Config2::with_shared([&](const Config2& c) {
    // The total is known only here, because the size of the stored options may be read only under
    // the lock.
    layers.reserve(defaults.size() + c.options.size() + overrides.size());
    for (const auto& [k, v] : c.options) layers.append(k, v);
  });
  for (const auto& [k, v] : overrides) layers.append(k, v);
  return std::move(layers).build(OptionMap::Repeated::last_stays);
}

// An empty or unstorable value removes the stored entry instead of writing it. With default "Y"
// and stored "N", setting "Y" erases the entry and the default shows again. The lambda returns
// true exactly when it changed the options.
void Config::set_option(std::string key, std::string value) {
  const bool storable = is_option_storable(override_settings(), key, default_settings(), value);
  Config2::with_exclusive([&](Config2& c) {
    auto it = c.options.find(key);
    if (!storable || value.empty()) {
      if (it == c.options.end()) return false;
      c.options.erase(it);
      return true;
    }
    if (it != c.options.end() && it->second == value) return false;
    c.options.insert_or_assign(std::move(key), std::move(value));
    return true;
  });
}

// Replaces the whole stored set: keys missing from the argument are lost. Unstorable entries are
// filtered out before the lock is taken and before the comparison, so a set that differs only in
// those counts as unchanged.
void Config::set_options(OptionMap options) {
  erase_if(options, [](const auto& entry) {
    return !is_option_storable(override_settings(), entry.first, default_settings(), entry.second);
  });
  Config2::with_exclusive([&](Config2& c) {
    if (c.options == options) return false;
    c.options = std::move(options);
    return true;
  });
}

// The address key decides alone: without it the name and password keys are ignored. If one of
// those is missing, its field keeps the default of Socks5Server.
std::optional<Socks5Server> Config::socks_from_options(const OptionMap& options) {
  const auto* url = find(options, "proxy-url");
  if (!url) return std::nullopt;
  Socks5Server s;
  s.proxy = *url;
  if (const auto* u = find(options, "proxy-username")) s.username = *u;
  if (const auto* p = find(options, "proxy-password")) s.password = *p;
  return s;
}

// The first source with a server supplies all of it; fields are not merged. An override that has
// only proxy-url does not borrow the stored user name.
std::optional<Socks5Server> Config::get_socks() {
  auto overridden = socks_from_options(override_settings());
  if (overridden) return overridden;
  std::optional<Socks5Server> stored;
  Config2::with_shared([&](const Config2& c) { stored = c.socks; });
  if (stored) return stored;
  return socks_from_options(default_settings());
}

void Config::set_socks(std::optional<Socks5Server> socks) {
  // An overridden address would hide the stored server from get_socks, so nothing is written.
  if (find(override_settings(), "proxy-url")) return;
  Config2::with_exclusive([&](Config2& c) {
    // A stored server is replaced by any different argument, and an empty argument clears it.
    if (c.socks) {
      if (socks && *socks == *c.socks) return false;
      c.socks = std::move(socks);
      return true;
    }
    if (!socks) return false;
    // Settings equal to the default layer's proxy keys are not stored; a missing key never counts
    // as equal.
    const auto& d = default_settings();
    const auto* url = find(d, "proxy-url");
    const auto* user = find(d, "proxy-username");
    const auto* pass = find(d, "proxy-password");
    // The argument surely holds a server here, as the empty case has returned above.
    if (url && user && pass && *url == socks->proxy && *user == socks->username && *pass == socks->password)
      return false;
    c.socks = std::move(socks);
    return true;
  });
}

namespace {
// The match is exact and case-sensitive, and a missing key gives false whichever value is
// expected.
bool builtin_is(std::string_view key, std::string_view expected) {
  const auto* v = find(builtin_settings(), key);
  return v && *v == expected;
}
}  // namespace

bool Config::no_register_device() { return builtin_is("register-device", "N"); }
bool Config::is_disable_change_permanent_password() { return builtin_is("disable-change-permanent-password", "Y"); }
bool Config::is_disable_unlock_pin() { return builtin_is("disable-unlock-pin", "Y"); }

}  // namespace qor_common::config
