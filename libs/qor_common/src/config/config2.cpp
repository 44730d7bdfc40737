// The second record Config2: its TOML file form, loading, storing with sealed secrets, and the
// process-wide CONFIG2.
#include "qor_common/config/detail/seams.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/config/record_file.hpp"
#include "qor_common/log.hpp"
#include "qor_common/password_security.hpp"
#include "qor_common/toml.hpp"
#include "record_cell.hpp"
#include "toml_record.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace qor_common::config {
namespace {

constexpr std::string_view kSuffix = "2";

std::atomic<void (*)()> g_trusted_devices_hook{nullptr};

// Config2::init: opens the secrets held in the file; a plain secret found there is sealed at once.
Config2 init_record() {
  Config2 c = Config2::load();
  bool store_again = false;
  if (c.socks) {
    auto opened = password_security::decrypt_str(c.socks->password);
    c.socks->password = std::move(opened.text);
    store_again = store_again || opened.store_again;
  }
  auto pin = password_security::decrypt_str(c.unlock_pin);
  c.unlock_pin = std::move(pin.text);
  store_again = store_again || pin.store_again;
  if (store_again) Config2::store(c);
  return c;
}

// CONFIG2. The loader touches only the file, never CONFIG2 itself.
using State = detail::RecordCell<Config2, &init_record>;

State& state() { return State::loaded(); }

}  // namespace

Result<Config2> Config2::from_toml_text(std::string_view text) {
  auto parsed = toml::parse(text);
  if (!parsed) return parsed.error();
  const toml::Table& root = *parsed;
  if (auto key = detail::repeated_key(root, {"options"})) return fail(fmt::format("duplicate field `{}`", *key));
  Config2 c;
  if (auto s = detail::read_fields(root, c); !s) return s.error();
  return c;
}

Result<std::string> Config2::to_toml_text() const {
  return Result<std::string>(boost::system::in_place_value, toml::write(detail::write_record(*this)));
}

std::string Config2::debug_string() const {
  std::string out = fmt::format(
      "Config2 {{ rendezvous_server: {:?}, nat_type: {}, serial: {}, unlock_pin: <hidden>, "
      "trusted_devices: <hidden>, socks: ",
      detail::without_userinfo(rendezvous_server), nat_type, serial);
  if (socks)
    out += fmt::format("Some(Socks5Server {{ proxy: {:?}, username: {:?}, password: <hidden> }})",
                       detail::without_userinfo(socks->proxy), socks->username);
  else
    out += "None";
  out += ", options: {";
  bool first = true;
  for (const auto& [k, v] : options) {
    out += fmt::format("{}{}", first ? "" : ", ", detail::dump_entry(k, v));
    first = false;
  }
  out += "} }";
  return out;
}

Config2 Config2::load() { return load_record_file<Config2>(kSuffix); }

void Config2::store(const Config2& record) {
  Config2 copy = record;
  const Config2 stored = load();
  if (copy.socks) {
    const std::string stored_password = stored.socks ? stored.socks->password : std::string();
    copy.socks->password = password_security::reencrypt_if_changed(copy.socks->password, stored_password);
  }
  copy.unlock_pin = password_security::reencrypt_if_changed(copy.unlock_pin, stored.unlock_pin);
  // trusted_devices is sealed in memory already and written as held.
  store_record_file<Config2>(kSuffix, copy);
}

Config2 Config2::get() {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  return s.record();
}

bool Config2::set(Config2 record) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  // Field-wise equality in the in-memory forms; socks absent differs from an empty record.
  if (s.record() == record) return false;
  const bool devices_changed = s.record().trusted_devices != record.trusted_devices;
  Config2& held = s.changing();
  held = std::move(record);
  store(held);
  if (devices_changed)
    if (auto hook = g_trusted_devices_hook.load()) hook();
  return true;
}

void Config2::with_shared(const std::function<void(const Config2&)>& f) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  f(s.record());
}

void Config2::with_shared_generation(const std::function<void(const Config2&, std::uint64_t)>& f) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  f(s.record(), s.generation());
}

void Config2::with_exclusive(const std::function<bool(Config2&)>& f) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  // Counted as a change whatever f answers: it may have changed the record without storing it.
  Config2& held = s.changing();
  if (f(held)) store(held);
}

void Config2::set_trusted_devices_replaced_hook(void (*hook)()) { g_trusted_devices_hook.store(hook); }

void detail::reload_config2_for_test() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.changing() = init_record();
}

}  // namespace qor_common::config
