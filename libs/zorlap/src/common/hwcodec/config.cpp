// The configuration record: its JSON reader, its pretty and tree writers, its debug dump and the
// process-wide copy with its file.
#include "zorlap/common/hwcodec.hpp"

#include "qor_common/config/record_file.hpp"
#include "qor_common/log.hpp"
#include "qor_common/toml.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <limits>
#include <utility>

namespace zorlap::common::hwcodec {
namespace {

namespace json = qor_common::json;
using json::Kind;
using json::Number;
using json::TextReader;
using qor_common::Error;
using qor_common::Result;
using qor_common::Status;

// The two Expected texts go into errors about a value of the wrong JSON kind, the two Tuple texts
// into errors about an array of the wrong length.
constexpr std::string_view kConfigExpected = "struct HwCodecConfig";
constexpr std::string_view kConfigTuple = "struct HwCodecConfig with 3 elements";
constexpr std::string_view kCodecExpected = "struct CodecInfo";
constexpr std::string_view kCodecTuple = "struct CodecInfo with 4 elements";
// In both lists the order is part of the format: a position is the field number given to the field
// readers and also the place of the value in the array form, so [5] sets signature to 5. Moving an
// entry changes what stored arrays mean and which branch reads the field.
constexpr std::array<std::string_view, 3> kConfigFields{"signature", "ram_encode", "ram_decode"};
constexpr std::array<std::string_view, 4> kCodecFields{"name", "format", "priority", "hwdevice"};

// Exact, case-sensitive match, -1 when absent. The result serves as a field number and, in
// read_enum, as the enum value itself.
template <std::size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

template <std::size_t N>
std::string variant_list(const std::array<std::string_view, N>& names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < N; ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return out;
}

// A unit enum by name: only a string, and only one of the names.
template <class E, std::size_t N>
Result<E> read_enum(TextReader& r, const std::array<std::string_view, N>& names) {
  auto name = r.string_view("variant identifier");
  if (!name) return name.error();
  const int i = index_of(names, *name);
  if (i < 0) return json::unknown_variant(*name, variant_list(names));
  // The cast holds because a name stands at the position equal to its enum value; a new enumerator
  // needs its name at the same place in the array.
  return static_cast<E>(i);
}

// Nothing is converted or rounded. A negative such as -1 arrives as int64 and is reported as a bad
// value of the right type; whatever is neither integer kind, such as 1.0, is reported as the wrong
// type.
Result<std::uint64_t> read_u64(TextReader& r) {
  auto n = r.number("u64");
  if (!n) return n.error();
  if (const auto* u = std::get_if<std::uint64_t>(&*n)) return *u;
  if (std::holds_alternative<std::int64_t>(*n)) return json::invalid_value(json::describe(*n), "u64");
  return json::invalid_type(json::describe(*n), "u64");
}

// The bounds are checked on the side where the number arrives: 2147483647 passes as uint64 and
// 2147483648 fails, -2147483648 passes as int64 and -2147483649 fails.
Result<std::int32_t> read_i32(TextReader& r) {
  auto n = r.number("i32");
  if (!n) return n.error();
  if (const auto* u = std::get_if<std::uint64_t>(&*n)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return json::invalid_value(json::describe(*n), "i32");
    return static_cast<std::int32_t>(*u);
  }
  // Only the lower bound is tested here, which relies on the reader handing over non-negative
  // integers as uint64, where the branch above has checked the upper one.
  if (const auto* i = std::get_if<std::int64_t>(&*n)) {
    if (*i < std::numeric_limits<std::int32_t>::min()) return json::invalid_value(json::describe(*n), "i32");
    return static_cast<std::int32_t>(*i);
  }
  return json::invalid_type(json::describe(*n), "i32");
}

// field is a position in kCodecFields and must be 0 to 3, since the last case takes any other
// number. mc_name has no field number, so reading leaves it as constructed.
Status read_codec_field(TextReader& r, int field, CodecInfo& c) {
  switch (field) {
    case 0: {
      auto name = r.string("a string");
      if (!name) return name.error();
      c.name = std::move(*name);
      return {};
    }
    case 1: {
      auto format = read_enum<CodecFormat>(r, kCodecFormatNames);
      if (!format) return format.error();
      c.format = *format;
      return {};
    }
    case 2: {
      auto priority = read_i32(r);
      if (!priority) return priority.error();
      c.priority = *priority;
      return {};
    }
    default: {
      auto device = read_enum<HwDeviceType>(r, kHwDeviceTypeNames);
      if (!device) return device.error();
      c.hwdevice = *device;
      return {};
    }
  }
}

// Stricter than the outer record: in either form a codec must bring all four values, and none
// falls back to a default.
Result<CodecInfo> read_codec(TextReader& r) {
  auto kind = r.peek();
  if (!kind) return kind.error();
  CodecInfo c;
  if (*kind == Kind::array) {
    if (auto s = r.begin_array(kCodecExpected); !s) return s.error();
    for (int i = 0; i < static_cast<int>(kCodecFields.size()); ++i) {
      auto more = r.next_element();
      if (!more) return more.error();
      // At this point i values have been read, so an array of three is reported with length 3. A
      // fifth value is refused by end_tuple after the loop.
      if (!*more) return json::invalid_length(static_cast<std::size_t>(i), kCodecTuple);
      if (auto s = read_codec_field(r, i, c); !s) return s.error();
    }
    if (auto s = r.end_tuple(kCodecTuple); !s) return s.error();
    return c;
  }
  if (*kind != Kind::object) return r.invalid_type(kCodecExpected);
  if (auto s = r.begin_object(kCodecExpected); !s) return s.error();
  // Needed because c cannot tell an absent member from one that was given the default value.
  // Unknown keys are not tracked, so they may repeat.
  std::array<bool, kCodecFields.size()> seen{};
  for (;;) {
    auto key = r.next_key();
    if (!key) return key.error();
    if (!*key) break;
    const int field = index_of(kCodecFields, **key);
    if (field < 0) {
      if (auto s = r.skip(); !s) return s.error();
      continue;
    }
    if (seen[static_cast<std::size_t>(field)])
      return json::duplicate_field(kCodecFields[static_cast<std::size_t>(field)]);
    seen[static_cast<std::size_t>(field)] = true;
    if (auto s = read_codec_field(r, field, c); !s) return s.error();
  }
  // The first gap in kCodecFields order is reported, whatever the order in the text: an object
  // holding only format is missing name.
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (!seen[i]) return json::missing_field(kCodecFields[i]);
  return c;
}

// One unreadable codec fails the list and with it the whole record; no entry is dropped on its
// own.
Result<std::vector<CodecInfo>> read_codec_list(TextReader& r) {
  if (auto s = r.begin_array("a sequence"); !s) return s.error();
  std::vector<CodecInfo> list;
  for (;;) {
    auto more = r.next_element();
    if (!more) return more.error();
    if (!*more) return list;
    auto codec = read_codec(r);
    if (!codec) return codec.error();
    list.push_back(std::move(*codec));
  }
}

// Any field number but 0 and 1 ends up in ram_decode, so callers must pass a valid position in
// kConfigFields.
Status read_config_field(TextReader& r, int field, HwCodecConfig& config) {
  if (field == 0) {
    auto signature = read_u64(r);
    if (!signature) return signature.error();
    config.signature = *signature;
    return {};
  }
  auto list = read_codec_list(r);
  if (!list) return list.error();
  (field == 1 ? config.ram_encode : config.ram_decode) = std::move(*list);
  return {};
}

Result<HwCodecConfig> read_config(TextReader& r) {
  auto kind = r.peek();
  if (!kind) return kind.error();
  HwCodecConfig config;
  if (*kind == Kind::array) {
    if (auto s = r.begin_array(kConfigExpected); !s) return s.error();
    // The end of the array ends the loop, not the field count: [] leaves all defaults and [5]
    // leaves both lists empty. After three values a further element finds i at 3 and is refused
    // with length 4.
    for (std::size_t i = 0;; ++i) {
      auto more = r.next_element();
      if (!more) return more.error();
      if (!*more) return config;
      if (i == kConfigFields.size()) return json::invalid_length(i + 1, kConfigTuple);
      if (auto s = read_config_field(r, static_cast<int>(i), config); !s) return s.error();
    }
  }
  if (*kind != Kind::object) return r.invalid_type(kConfigExpected);
  if (auto s = r.begin_object(kConfigExpected); !s) return s.error();
  std::array<bool, kConfigFields.size()> seen{};
  for (;;) {
    auto key = r.next_key();
    if (!key) return key.error();
    // No check for missing fields follows, unlike in read_codec: {} is a complete record of
    // defaults.
    if (!*key) return config;
    const int field = index_of(kConfigFields, **key);
    if (field < 0) {
      // Iterative: an unknown member nested arbitrarily deep costs no stack.
      if (auto s = r.skip(); !s) return s.error();
      continue;
    }
    // A repeated known member is refused even when both values agree, so neither the first nor the
    // last silently wins.
    if (seen[static_cast<std::size_t>(field)])
      return json::duplicate_field(kConfigFields[static_cast<std::size_t>(field)]);
    seen[static_cast<std::size_t>(field)] = true;
    if (auto s = read_config_field(r, field, config); !s) return s.error();
  }
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Recursive: it writes only the trees of this module, three levels deep.
void write_pretty(std::string& out, const json::Value& v, int level) {
  // The caller has already written the indentation or key before this value, and writes the comma
  // and newline after it. level belongs to the container itself: items go to level + 1, the
  // closing bracket to level. A codec in a list is at level 2, so its braces stand 4 spaces in and
  // its members 6.
  if (const auto* array = v.as_array()) {
    if (array->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < array->size(); ++i) {
      indent(out, level + 1);
      write_pretty(out, (*array)[i], level + 1);
      out += i + 1 < array->size() ? ",\n" : "\n";
    }
    indent(out, level);
    out += ']';
  } else if (const auto* object = v.as_object()) {
    if (object->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < object->size(); ++i) {
      indent(out, level + 1);
      json::write_string(out, (*object)[i].first);
      out += ": ";
      write_pretty(out, (*object)[i].second, level + 1);
      out += i + 1 < object->size() ? ",\n" : "\n";
    }
    indent(out, level);
    out += '}';
  } else {
    out += json::write(v);
  }
}

// Serves the debug dump, which has no way to fail: a code past the names is printed as its number,
// where codec_info_json_value returns an error.
template <class E, std::size_t N>
std::string enum_text(E e, const std::array<std::string_view, N>& names) {
  const auto code = static_cast<std::size_t>(e);
  return code < N ? std::string(names[code]) : std::to_string(code);
}

// The {:?} format quotes and escapes the text, so a name with a newline stays on one line and an
// mc_name holding the word None still differs from an absent one.
std::string debug_list(const std::vector<CodecInfo>& codecs) {
  std::string out = "[";
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    const CodecInfo& c = codecs[i];
    out += fmt::format("{}CodecInfo {{ name: {:?}, mc_name: {}, format: {}, priority: {}, hwdevice: {} }}",
                       i ? ", " : "", c.name, c.mc_name ? fmt::format("Some({:?})", *c.mc_name) : "None",
                       enum_text(c.format, kCodecFormatNames), c.priority, enum_text(c.hwdevice, kHwDeviceTypeNames));
  }
  return out + "]";
}

// The file form: one key, `config`, holding the pretty JSON (a basic string, fully escaped).
struct ConfigFile {
  // Held by reference, so the wrapper must not outlive the record; ConfigStore::set builds it as a
  // temporary for a single call.
  const HwCodecConfig& config;
  Result<std::string> to_toml_text() const {
    auto text = hwcodec_config_json_write(config);
    if (!text) return text.error();
    qor_common::toml::Table root;
    root.add("config", qor_common::toml::Value{std::move(*text)});
    return Result<std::string>(boost::system::in_place_value, qor_common::toml::write(root));
  }
};

}  // namespace

Result<HwCodecConfig> hwcodec_config_json_read(std::string_view text) {
  TextReader r(text);
  auto config = read_config(r);
  if (!config) return config.error();
  // Refuses text left over after the value: {"signature":3} x fails here although its object was
  // read in full.
  if (auto s = r.finish(); !s) return s.error();
  return config;
}

// Codes are checked before they index the name arrays, and one without a name fails the whole
// list, since the reader accepts names only. mc_name is left out, so it does not survive a write
// and a read.
Result<json::Value> codec_info_json_value(const std::vector<CodecInfo>& codecs) {
  json::Array list;
  list.reserve(codecs.size());
  for (const auto& c : codecs) {
    const auto format = static_cast<std::size_t>(c.format);
    const auto device = static_cast<std::size_t>(c.hwdevice);
    if (format >= kCodecFormatNames.size()) return qor_common::fail(fmt::format("unknown codec format {}", format));
    if (device >= kHwDeviceTypeNames.size())
      return qor_common::fail(fmt::format("unknown hardware device type {}", device));
    list.emplace_back(json::Object{
        {"name", c.name},
        {"format", kCodecFormatNames[format]},
        {"priority", c.priority},
        {"hwdevice", kHwDeviceTypeNames[device]},
    });
  }
  return json::Value(std::move(list));
}

Result<json::Value> hwcodec_config_json_value(const HwCodecConfig& config) {
  auto encode = codec_info_json_value(config.ram_encode);
  if (!encode) return encode.error();
  auto decode = codec_info_json_value(config.ram_decode);
  if (!decode) return decode.error();
  return json::Value(json::Object{
      {"signature", config.signature}, {"ram_encode", std::move(*encode)}, {"ram_decode", std::move(*decode)}});
}

Result<std::string> hwcodec_config_json_write(const HwCodecConfig& config) {
  auto tree = hwcodec_config_json_value(config);
  if (!tree) return tree.error();
  std::string out;
  write_pretty(out, *tree, 0);
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

std::string debug_string(const HwCodecConfig& config) {
  return fmt::format("HwCodecConfig {{ signature: {}, ram_encode: {}, ram_decode: {} }}", config.signature,
                     debug_list(config.ram_encode), debug_list(config.ram_decode));
}

void ConfigStore::set(std::string_view json) {
  // A text that cannot be read counts as a set of the default record: it replaces the earlier
  // configuration, goes to the file and raises the flag like any other.
  auto parsed = hwcodec_config_json_read(json);
  HwCodecConfig config = parsed ? std::move(*parsed) : HwCodecConfig{};
  QLOG_INFO(kLogTarget, "set hwcodec config");
  QLOG_DEBUG(kLogTarget, "{}", debug_string(config));
  // Logged as "Failed to store _hwcodec config: ..." under qor_common::config on any failure.
  qor_common::config::store_record_file(kFileSuffix, ConfigFile{config});
  {
    // The move comes only after the log and the file have used config. The file is written before
    // a lock is taken, so readers do not wait for the disk.
    std::lock_guard lock(config_lock_);
    config_ = std::move(config);
  }
  // Raised after the record is in place, so a get that sees the flag finds a configuration that
  // was set. config_lock_ is already released: the two locks are not held together.
  std::lock_guard lock(flag_lock_);
  from_ipc_ = true;
}

// Before the first set the answer is nullopt, not the default record that config_ would give.
// Callers get a copy, which a later set does not change.
std::optional<HwCodecConfig> ConfigStore::get() const {
  if (!set_by_ipc()) return std::nullopt;
  std::lock_guard lock(config_lock_);
  return config_;
}

bool ConfigStore::set_by_ipc() const {
  std::lock_guard lock(flag_lock_);
  return from_ipc_;
}

// Never deleted, so no destructor at exit can take the store away from a thread still using it.
ConfigStore& process_config() {
  static auto* store = new ConfigStore();
  return *store;
}

// Also closes a gate elsewhere: once a configuration came this way, start_hwcodec_check_process
// starts no check.
void set_hwcodec_config(std::string_view json) { process_config().set(json); }
std::optional<HwCodecConfig> get_hwcodec_config() { return process_config().get(); }
bool hwcodec_config_set_by_ipc() { return process_config().set_by_ipc(); }

}  // namespace zorlap::common::hwcodec
