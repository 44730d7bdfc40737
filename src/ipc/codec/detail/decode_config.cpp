/*
 * Reads the two configuration records and the payload pairing them, from JSON text or from a
 * buffered tree. The member_de specialisations choose a decoder by member type and must be
 * declared before anything instantiates a lookup of those types. Each record's fill hands its
 * field list to de_described, which sends lenient members through LenientMember and reads the
 * others directly. SyncConfigDe and the two free functions at the end differ in who reads the
 * brackets and whether null is accepted.
 */
#include "ipc/codec/detail/decode_config.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ipc/codec/detail/decode_session.hpp"
#include "ipc/codec/detail/decode_transfer.hpp"

namespace libvexaloom::ipc::codec {
namespace decode {

namespace {

using qor_common::config::Config;
using qor_common::config::Config2;

/// An object whose member values are flags; the last of repeated names wins.
struct BoolMapDe {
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
      // The end hint affects only the cost: "b" then "a" still yields a sorted map, and
      // {"a":true,"a":false} leaves a false.
      out.insert_or_assign(out.end(), std::move(name), *v);  // names usually come in ascending order
    }
  }
};

}  // namespace

// The member kinds of the configuration records (see member_de in ipc/codec/detail/decode_detail.hpp).
template <>
struct member_de<std::map<std::string, bool>, qor_common::fields::as_is> {
  using type = BoolMapDe;
};
template <>
struct member_de<wire::OptionMap, qor_common::fields::as_is> {
  using type = StringMapDe;
};
template <>
struct member_de<qor_common::config::KeyPair, qor_common::fields::as_is> {
  using type = KeyPairDe;
};
template <>
struct member_de<std::optional<wire::Socks5Server>, qor_common::fields::as_is> {
  using type = Opt<Socks5ServerDe>;
};

namespace {

/// A lenient member read by its type's decoder, under Lenient.
template <class R>
struct LenientMember {
  // The record's own reader, not a copy, because Lenient moves it past or back before a refused
  // value.
  R& r;
  template <class M>
  Status operator()(M& member) const {
    // The lookup uses the as_is policy whatever form the field list gives. A refused value that
    // was read over whole assigns the type's T{}, while a missing member keeps what the record was
    // constructed with.
    return into(member, Lenient<typename member_de<M>::type>{}, r);
  }
};

}  // namespace

template <class R>
Status ConfigDe::fill(R& r, Config& out) const {
  // The count in this text is written by hand and must follow the field list; it is used only for
  // an array with a surplus value.
  return de_described(r, out, "struct Config with 7 elements", LenientMember<R>{r});
}

template <class R>
Result<Config> ConfigDe::operator()(R& r) const {
  Config out;
  if (auto s = fill(r, out); !s) return s.error();
  return out;
}

template <class R>
Status Config2De::fill(R& r, Config2& out) const {
  return de_described(r, out, "struct Config2 with 7 elements", LenientMember<R>{r});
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
  if (*k == Kind::null) {
    if (auto s = r.null("null"); !s) return s.error();
    return SyncConfigPayload();
  }
  using Texts = TupleTexts<2>;
  if (auto s = r.begin_array(Texts::kind); !s) return s.error();
  // Allocated only once "[" is read, so null costs nothing; the new pair holds the default records
  // that fill expects, and a refusal frees it.
  auto records = std::make_unique<std::pair<Config, Config2>>();
  // The && stops at the first refusal, kept in st: an array holding only a Config fails at index 1
  // with "a tuple of size 2".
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

}  // namespace decode

// Expects "[" to be consumed already and leaves the closing "]" to the caller; null is not
// accepted as an element.
qor_common::Result<std::pair<qor_common::config::Config, qor_common::config::Config2>> de_json_sync_config_fields(
    qor_common::json::TextReader& r) {
  std::tuple<qor_common::config::Config, qor_common::config::Config2> out;
  if (auto s = decode::detail::fixed_elements<decode::TupleTexts<2>>(r, out, decode::ConfigDe{}, decode::Config2De{});
      !s)
    return s.error();
  return std::pair(std::move(std::get<0>(out)), std::move(std::get<1>(out)));
}

// Takes the whole array as a tree, so Pair checks both ends: null or a third element is refused.
qor_common::Result<std::pair<qor_common::config::Config, qor_common::config::Config2>> de_content_sync_config_fields(
    qor_common::json::Value v) {
  qor_common::json::TreeReader r(std::move(v));
  return decode::Pair<decode::ConfigDe, decode::Config2De>{}(r);
}

}  // namespace libvexaloom::ipc::codec
