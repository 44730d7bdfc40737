/*
 * Decodes the two configuration records, alone or as a pair, from JSON text or from an already
 * parsed tree. Both records go through one helper that accepts an object or an array and passes on
 * just a field position; each fill method turns that position into a member and its value decoder.
 * Fill writes into storage the caller owns, so the single-record operators use a local while the
 * pair payload fills its heap box directly. The first refusal ends the whole read.
 */
#include "ipc/decode_config.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ipc/decode_session.hpp"
#include "ipc/decode_transfer.hpp"

namespace libvexaloom::ipc {
namespace de {

namespace {

using qor_common::config::Config;
using qor_common::config::Config2;

/// An object whose member values are flags; the last of repeated names wins.
struct BoolMapDe {
  // Alternates between a name and its value until the reader reports no further name, so an empty
  // object gives an empty map. One refused value refuses the whole map.
  template <class R>
  Result<std::map<std::string, bool>> operator()(R& r) const {
    if (auto s = r.begin_object("a map"); !s) return s.error();
    std::map<std::string, bool> out;
    for (;;) {
      auto key = r.next_key();
      if (!key) return key.error();
      if (!*key) return out;
      std::string name(**key);
      auto v = Bool{}(r);
      if (!v) return v.error();
      out.insert_or_assign(out.end(), std::move(name), *v);  // names usually come in ascending order
    }
  }
};

/// A record of `n` lenient fields as an object of named members or as an array of at most `n`
/// values in declaration order (missing trailing values keep their defaults).
template <class R, class ReadField>
Status de_lenient_record(R& r, std::string_view expected, std::span<const std::string_view> fields,
                         std::string_view surplus, ReadField&& read_field) {
  // Peeking leaves the value unread, so whichever form is chosen still starts at its beginning.
  auto k = r.peek();
  if (!k) return k.error();
  // The 0 stands where strict records pass all_fields(n): no member is required, and an absent one
  // leaves the target as the caller set it up.
  if (*k == Kind::object) return de_record(r, expected, fields, 0, read_field);
  if (*k != Kind::array) return r.invalid_type(expected);
  if (auto s = r.begin_array(expected); !s) return s;
  // The array position is the field index. For Config, ["a", "b"] sets id and enc_id, then the
  // third next_element reports the end and the other five fields stay untouched.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto more = r.next_element();
    if (!more) return more.error();
    if (!*more) return {};
    if (auto s = read_field(i); !s) return s;
  }
  // Reached only after all fields had a value, so a further element is refused here with the
  // surplus text.
  return r.end_tuple(surplus);
}

using LenientText = Lenient<Str>;
using LenientI32 = Lenient<Int<std::int32_t>>;

}  // namespace

template <class R>
Status ConfigDe::fill(R& r, Config& out) const {
  // A name's position here is both its case number below and its place in the array form, so
  // reordering one means reordering the other.
  static constexpr std::string_view kFields[] = {"id",       "enc_id",        "password",      "salt",
                                                 "key_pair", "key_confirmed", "keys_confirmed"};
  return de_lenient_record(r, "struct Config", kFields, "struct Config with 7 elements", [&](std::size_t f) -> Status {
    switch (f) {
      case 0:
        return into(out.id, LenientText{}, r);
      case 1:
        return into(out.enc_id, LenientText{}, r);
      case 2:
        return into(out.password, LenientText{}, r);
      case 3:
        return into(out.salt, LenientText{}, r);
      case 4:
        return into(out.key_pair, Lenient<KeyPairDe>{}, r);
      case 5:
        return into(out.key_confirmed, Lenient<Bool>{}, r);
      default:
        return into(out.keys_confirmed, Lenient<BoolMapDe>{}, r);
    }
  });
}

template <class R>
Result<Config> ConfigDe::operator()(R& r) const {
  // A refusal drops the half-filled local, so the caller gets a whole record or an error.
  Config out;
  if (auto s = fill(r, out); !s) return s.error();
  return out;
}

template <class R>
Status Config2De::fill(R& r, Config2& out) const {
  // Names and case numbers are tied by position here too: "serial" is third, so index 2 reaches
  // out.serial.
  static constexpr std::string_view kFields[] = {"rendezvous_server", "nat_type", "serial", "unlock_pin",
                                                 "trusted_devices",   "socks",    "options"};
  return de_lenient_record(r, "struct Config2", kFields, "struct Config2 with 7 elements",
                           [&](std::size_t f) -> Status {
                             switch (f) {
                               case 0:
                                 return into(out.rendezvous_server, LenientText{}, r);
                               case 1:
                                 return into(out.nat_type, LenientI32{}, r);
                               case 2:
                                 return into(out.serial, LenientI32{}, r);
                               case 3:
                                 return into(out.unlock_pin, LenientText{}, r);
                               case 4:
                                 return into(out.trusted_devices, LenientText{}, r);
                               // The proxy settings are strict: a value that is no proxy record refuses.
                               case 5:
                                 return into(out.socks, Opt<Socks5ServerDe>{}, r);
                               default:
                                 return into(out.options, Lenient<StringMapDe>{}, r);
                             }
                           });
}

template <class R>
Result<Config2> Config2De::operator()(R& r) const {
  Config2 out;
  if (auto s = fill(r, out); !s) return s.error();
  return out;
}

// Read as Opt<Pair<ConfigDe, Config2De>> would (the same steps and refusals), but each record in
// place in the payload's own box rather than moved there through the results of every step.
template <class R>
Result<SyncConfigPayload> SyncConfigDe::operator()(R& r) const {
  auto k = r.peek();
  if (!k) return k.error();
  // Null gives a default payload with no box allocated. It must still be consumed, because peek
  // did not advance the reader.
  if (*k == Kind::null) {
    if (auto s = r.null("null"); !s) return s.error();
    return SyncConfigPayload();
  }
  using Texts = TupleTexts<2>;
  if (auto s = r.begin_array(Texts::kind); !s) return s.error();
  // Allocated only once the array has opened, so a value of the wrong kind costs no box. The
  // unique_ptr frees it on each error return below.
  auto records = std::make_unique<std::pair<Config, Config2>>();
  // The && leaves the second record unread when the first fails. The chain's own result can be
  // dropped because st carries the refusal and is checked right after.
  Status st;
  (void)(detail::fixed_element_by<Texts, 0>(r, st, [&] { return ConfigDe{}.fill(r, records->first); }) &&
         detail::fixed_element_by<Texts, 1>(r, st, [&] { return Config2De{}.fill(r, records->second); }));
  if (!st) return st.error();
  if (auto s = r.end_tuple(Texts::surplus); !s) return s.error();
  return SyncConfigPayload(std::move(records));
}

QOR_DE_BOTH(Config, ConfigDe)
QOR_DE_BOTH(Config2, Config2De)
QOR_DE_BOTH(SyncConfigPayload, SyncConfigDe)

}  // namespace de

qor_common::Result<std::pair<qor_common::config::Config, qor_common::config::Config2>> de_json_sync_config_fields(
    qor_common::json::TextReader& r) {
  std::tuple<qor_common::config::Config, qor_common::config::Config2> out;
  // Decoders are matched to elements by position, ConfigDe first; the filled tuple is then moved
  // apart into the pair.
  if (auto s = de::detail::fixed_elements<de::TupleTexts<2>>(r, out, de::ConfigDe{}, de::Config2De{}); !s)
    return s.error();
  return std::pair(std::move(std::get<0>(out)), std::move(std::get<1>(out)));
}

qor_common::Result<std::pair<qor_common::config::Config, qor_common::config::Config2>> de_content_sync_config_fields(
    qor_common::json::Value v) {
  qor_common::json::TreeReader r(std::move(v));
  return de::Pair<de::ConfigDe, de::Config2De>{}(r);
}

}  // namespace libvexaloom::ipc
