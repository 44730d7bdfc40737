// Trusted devices (sealed JSON list in Config2, cached opened in TRUSTED_DEVICES) and the unlock PIN.
#include "qor_common/config/config.hpp"
#include "qor_common/json.hpp"
#include "qor_common/log.hpp"
#include "qor_common/password_security.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <shared_mutex>

namespace qor_common::config {
namespace {

namespace ps = password_security;

constexpr std::int64_t kTrustMs = 7'776'000'000;  // 90 days in milliseconds
constexpr std::size_t kMaxJsonBytes = 1'048'576;  // also the sealing limit in characters

struct Cache {
  std::shared_mutex mutex;
  std::vector<TrustedDevice> devices;
  bool loaded = false;
  // Bumped whenever the cache is replaced or dropped, so that a read that decoded an older record
  // does not install its result over a newer one.
  std::uint64_t generation = 0;
};

// Runs under CONFIG2's exclusive lock when Config2::set replaced the sealed list.
void drop_cache();

Cache& cache() {
  static auto* c = [] {
    auto* cell = new Cache;  // never destroyed
    Config2::set_trusted_devices_replaced_hook(&drop_cache);
    return cell;
  }();
  return *c;
}

void drop_cache() {
  auto& c = cache();
  std::unique_lock w(c.mutex);
  c.devices.clear();
  c.loaded = false;
  ++c.generation;
}

std::atomic<std::int64_t (*)()> g_clock{nullptr};

std::int64_t now_ms() {
  if (auto clock = g_clock.load()) {
    const std::int64_t ms = clock();
    return ms < 0 ? 0 : ms;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// time + 90 days < now, without overflow: now >= 0, so now - 90 days cannot underflow.
bool expired(const TrustedDevice& d, std::int64_t now) { return d.time < now - kTrustMs; }

// Drops the expired devices in place; true when one was dropped.
bool prune(std::vector<TrustedDevice>& devices) {
  const std::int64_t now = now_ms();
  return std::erase_if(devices, [now](const TrustedDevice& d) { return expired(d, now); }) > 0;
}

// --- reading the JSON form

std::optional<Bytes> read_hwid(const json::Value& v) {
  if (const auto* s = v.as_string()) return Bytes(s->begin(), s->end());
  const auto* arr = v.as_array();
  if (!arr) return std::nullopt;
  Bytes out;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    const auto* n = e.as_u64();
    if (!n || *n > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

std::optional<std::int64_t> read_time(const json::Value& v) {
  if (const auto* n = v.as_i64()) return *n;
  if (const auto* u = v.as_u64()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

bool read_text(const json::Value& v, std::string& out) {
  const auto* s = v.as_string();
  if (!s) return false;
  out = *s;
  return true;
}

// Five values in the order hwid, time, id, name, platform.
bool read_fields(const json::Value* const (&values)[5], TrustedDevice& d) {
  auto hwid = read_hwid(*values[0]);
  auto time = read_time(*values[1]);
  if (!hwid || !time) return false;
  d.hwid = std::move(*hwid);
  d.time = *time;
  return read_text(*values[2], d.id) && read_text(*values[3], d.name) && read_text(*values[4], d.platform);
}

std::optional<TrustedDevice> read_device(const json::Value& v) {
  TrustedDevice d;
  if (const auto* arr = v.as_array()) {
    if (arr->size() != 5) return std::nullopt;
    const json::Value* const values[5] = {&(*arr)[0], &(*arr)[1], &(*arr)[2], &(*arr)[3], &(*arr)[4]};
    if (!read_fields(values, d)) return std::nullopt;
    return d;
  }
  const auto* obj = v.as_object();
  if (!obj) return std::nullopt;
  static constexpr std::string_view kNames[5] = {"hwid", "time", "id", "name", "platform"};
  const json::Value* values[5] = {};
  for (const auto& [name, value] : *obj) {
    auto it = std::find(std::begin(kNames), std::end(kNames), name);
    if (it == std::end(kNames)) continue;  // other members are skipped
    auto& slot = values[it - std::begin(kNames)];
    if (slot) return std::nullopt;  // a member given twice
    slot = &value;
  }
  for (const auto* p : values)
    if (!p) return std::nullopt;
  const json::Value* const all[5] = {values[0], values[1], values[2], values[3], values[4]};
  if (!read_fields(all, d)) return std::nullopt;
  return d;
}

// Replaces the stored list and the cache. With `expected_generation`, nothing happens when the
// cache was replaced or dropped since that generation was read (the record may have been replaced
// meanwhile, and an older list must not be written over it).
void store_devices(std::vector<TrustedDevice> devices, std::optional<std::uint64_t> expected_generation) {
  prune(devices);
  const std::string text = Config::trusted_devices_to_json(devices);
  if (text.size() > kMaxJsonBytes) {
    QLOG_ERROR(kLogTarget, "Trusted devices too large: {}", text.size());
    return;
  }
  std::string sealed = ps::encrypt_str(text, kMaxJsonBytes);
  Config2::with_exclusive([&](Config2& c) {
    auto& cell = cache();
    // The generation only moves under CONFIG2's exclusive lock, which is held here.
    if (expected_generation) {
      std::shared_lock r(cell.mutex);
      if (cell.generation != *expected_generation) return false;
    }
    c.trusted_devices = std::move(sealed);
    Config2::store(c);
    std::unique_lock w(cell.mutex);
    cell.devices = std::move(devices);
    cell.loaded = true;
    ++cell.generation;
    return false;  // stored above, before the cache was updated
  });
}

// Texts that are not UTF-8 would make the whole stored list unreadable.
json::Value json_text(const std::string& s) {
  return json::Value(ps::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
}

}  // namespace

std::string Config::trusted_devices_to_json(const std::vector<TrustedDevice>& devices) {
  json::Array list;
  list.reserve(devices.size());
  for (const auto& d : devices) {
    json::Array hwid;
    hwid.reserve(d.hwid.size());
    for (auto b : d.hwid) hwid.emplace_back(b);
    list.emplace_back(json::Object{
        {"hwid", json::Value(std::move(hwid))},
        {"time", json::Value(d.time)},
        {"id", json_text(d.id)},
        {"name", json_text(d.name)},
        {"platform", json_text(d.platform)},
    });
  }
  return json::write(json::Value(std::move(list)));
}

std::optional<std::vector<TrustedDevice>> Config::trusted_devices_from_json(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::nullopt;
  const auto* arr = tree->as_array();
  if (!arr) return std::nullopt;
  std::vector<TrustedDevice> out;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    auto d = read_device(e);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

std::vector<TrustedDevice> Config::get_trusted_devices() {
  auto& cell = cache();
  std::uint64_t generation;
  bool loaded;
  std::vector<TrustedDevice> devices;
  {
    std::shared_lock r(cell.mutex);
    loaded = cell.loaded;
    generation = cell.generation;
    if (loaded) devices = cell.devices;
  }
  if (!loaded) {
    std::string sealed;
    Config2::with_shared([&](const Config2& c) { sealed = c.trusted_devices; });
    auto opened = ps::decrypt_str(sealed);
    if (!opened.opened) return {};  // nothing cached: the next call reads the record again
    auto parsed = trusted_devices_from_json(opened.text);
    if (parsed) devices = std::move(*parsed);
  }
  // Devices also expire while the list sits in the cache.
  std::vector<TrustedDevice> kept = devices;
  if (prune(kept)) {
    store_devices(kept, generation);
    return kept;
  }
  if (!loaded) {
    std::unique_lock w(cell.mutex);
    if (cell.generation == generation) {
      cell.devices = devices;
      cell.loaded = true;
    }
  }
  return devices;
}

std::string Config::get_trusted_devices_json() { return trusted_devices_to_json(get_trusted_devices()); }

void Config::set_trusted_devices(std::vector<TrustedDevice> devices) {
  store_devices(std::move(devices), std::nullopt);
}

void Config::remove_trusted_devices(const std::vector<Bytes>& hwids) {
  auto devices = get_trusted_devices();
  std::erase_if(devices,
                [&](const TrustedDevice& d) { return std::find(hwids.begin(), hwids.end(), d.hwid) != hwids.end(); });
  set_trusted_devices(std::move(devices));
}

void Config::reset_trusted_devices_cache_for_testing() {
  drop_cache();
  Config2::set_trusted_devices_replaced_hook(&drop_cache);
}

void Config::set_trusted_devices_clock_for_testing(std::int64_t (*now_ms)()) { g_clock.store(now_ms); }

std::string Config::get_unlock_pin() {
  if (is_disable_unlock_pin()) return {};
  std::string pin;
  Config2::with_shared([&](const Config2& c) { pin = c.unlock_pin; });
  return pin;
}

void Config::set_unlock_pin(std::string pin) {
  if (is_disable_unlock_pin()) return;
  Config2::with_exclusive([&](Config2& c) {
    if (c.unlock_pin == pin) return false;
    c.unlock_pin = std::move(pin);
    return true;
  });
}

}  // namespace qor_common::config
