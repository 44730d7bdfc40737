// The local record LocalConfig: its TOML form, LOCAL_CONFIG and the local options.
#include "qor_common/config/config.hpp"
#include "qor_common/config/record_file.hpp"
#include "qor_common/log.hpp"
#include "qor_common/toml.hpp"
#include "record_cell.hpp"
#include "toml_record.hpp"

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <shared_mutex>

namespace qor_common::config {
namespace {

constexpr std::string_view kSuffix = "_local";

std::string text_or_default(const toml::Value* v) {
  if (!v) return {};
  if (const auto* s = v->as_string()) return *s;
  return {};
}

// All or nothing: unless there are exactly four integers within the 32-bit range, the result is
// four zeros. Values are gathered in a second array so that a bad third element does not leave the
// first two in the result.
std::array<std::int32_t, 4> size_or_default(const toml::Value* v) {
  std::array<std::int32_t, 4> out{0, 0, 0, 0};
  if (!v) return out;
  const auto* arr = v->as_array();
  if (!arr || arr->size() != 4) return out;
  std::array<std::int32_t, 4> read{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto* n = (*arr)[i].as_integer();
    if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
      return out;
    read[i] = static_cast<std::int32_t>(*n);
  }
  return read;
}

// One element that is not a string empties the whole list, rather than being skipped.
std::vector<std::string> fav_or_default(const toml::Value* v) {
  if (!v) return {};
  const auto* arr = v->as_array();
  if (!arr) return {};
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    const auto* s = e.as_string();
    if (!s) return {};
    out.push_back(*s);
  }
  return out;
}

// Every value must be a string, else the whole map reads as empty; a repeated key: the later wins.
OptionMap map_or_default(const toml::Value* v) {
  if (!v) return {};
  return detail::TomlForm<OptionMap>::read(*v).value_or(OptionMap());
}

// The type of the argument picks the alternative stored in the value, which is why the caller
// widens the sizes to std::int64_t first.
toml::Value value_of(auto x) {
  toml::Value v;
  v.v = std::move(x);
  return v;
}

// LOCAL_CONFIG.
using State = detail::RecordCell<LocalConfig, &LocalConfig::load>;

State& state() { return State::loaded(); }

}  // namespace

// Only broken TOML or a repeated key is an error. A missing field or one of the wrong type falls
// back to its default, so one bad entry does not cost the user the other fields.
Result<LocalConfig> LocalConfig::from_toml_text(std::string_view text) {
  auto parsed = toml::parse(text);
  if (!parsed) return parsed.error();
  const toml::Table& root = *parsed;
  if (auto key = detail::repeated_key(root, {"options", "ui_flutter"}))
    return fail(fmt::format("duplicate field `{}`", *key));
  LocalConfig c;
  c.remote_id = text_or_default(root.find("remote_id"));
  c.kb_layout_type = text_or_default(root.find("kb_layout_type"));
  c.size = size_or_default(root.find("size"));
  c.fav = fav_or_default(root.find("fav"));
  c.options = map_or_default(root.find("options"));
  c.ui_flutter = map_or_default(root.find("ui_flutter"));
  return c;
}

// The two maps come last: in TOML, a plain key written after a table header would belong to that
// table.
Result<std::string> LocalConfig::to_toml_text() const {
  toml::Table root;
  root.entries.emplace_back("remote_id", value_of(remote_id));
  root.entries.emplace_back("kb_layout_type", value_of(kb_layout_type));
  toml::Array sz;
  for (auto n : size) sz.push_back(value_of(std::int64_t{n}));
  root.entries.emplace_back("size", value_of(std::move(sz)));
  toml::Array f;
  for (const auto& s : fav) f.push_back(value_of(s));
  root.entries.emplace_back("fav", value_of(std::move(f)));
  root.entries.emplace_back("options", detail::TomlForm<OptionMap>::write(options));
  root.entries.emplace_back("ui_flutter", detail::TomlForm<OptionMap>::write(ui_flutter));
  return Result<std::string>(boost::system::in_place_value, toml::write(root));
}

std::string LocalConfig::debug_string() const {
  auto join = [](const OptionMap& m) {
    std::string out;
    for (const auto& [k, v] : m) out += fmt::format("{}{}", out.empty() ? "" : ", ", detail::dump_entry(k, v));
    return out;
  };
  std::string favs;
  for (const auto& s : fav) favs += fmt::format("{}{:?}", favs.empty() ? "" : ", ", detail::without_userinfo(s));
  return fmt::format(
      "LocalConfig {{ remote_id: {:?}, kb_layout_type: {:?}, size: ({}, {}, {}, {}), fav: [{}], "
      "options: {{{}}}, ui_flutter: {{{}}} }}",
      remote_id, kb_layout_type, size[0], size[1], size[2], size[3], favs, join(options), join(ui_flutter));
}

LocalConfig LocalConfig::load() { return load_record_file<LocalConfig>(kSuffix); }

void LocalConfig::init() { state(); }

void LocalConfig::store(const LocalConfig& record) { store_record_file<LocalConfig>(kSuffix, record); }

// A key found in no layer gives an empty string, so callers cannot tell it from a present empty
// value.
std::string LocalConfig::get_option(std::string_view key) {
  auto& s = state();
  std::shared_lock r(s.mutex);
  return option_from_layers(override_local_settings(), s.record().options, default_local_settings(), key)
      .value_or(std::string());
}

// Changes one local option and writes the file only where needed. The write happens under the
// exclusive lock, so the file follows the same order of changes as the memory.
void LocalConfig::set_option(std::string key, std::string value) {
  auto& s = state();
  // A value that may not be stored also removes what was held under the key; the file is written
  // only if something was removed.
  if (!is_option_storable(override_local_settings(), key, default_local_settings(), value)) {
    std::unique_lock w(s.mutex);
    if (s.changing().options.erase(key) > 0) store(s.record());
    return;
  }
  std::unique_lock w(s.mutex);
  LocalConfig& held = s.changing();
  auto& options = held.options;
  // Has to be handled apart from the general path, where an empty value means removal and the key
  // would be lost.
  if (key == "lang" && value == "default") {
    // "default" means following the system language: kept as a present empty value.
    options.insert_or_assign(std::move(key), std::string());
    store(held);
    return;
  }
  auto it = options.find(key);
  // An empty value deletes the option, and deleting an absent one leaves the file alone.
  if (value.empty()) {
    if (it == options.end()) return;
    options.erase(it);
    store(held);
    return;
  }
  // Setting the value already held causes no write.
  if (it != options.end() && it->second == value) return;
  options.insert_or_assign(std::move(key), std::move(value));
  store(held);
}

void LocalConfig::reset_for_testing() { State::reset(); }

}  // namespace qor_common::config
