#pragma once
// Decoders of the unions and records nested in IPC payloads, written once over both readers (see
// ipc/codec/detail/decode_detail.hpp for the reader contract).
//
// Adjacently tagged unions ({"t": name, "c": payload} or [name, payload]) are described by a
// traits struct:
//
//     struct Traits {
//       using type = std::variant<...>;             // alternatives in variant order
//       static constexpr std::string_view kName;    // "DataMouse": "unit variant DataMouse::Refresh",
//                                                   // "adjacently tagged enum DataMouse"
//       using Decoders = std::tuple<...>;   // per alternative: its payload decoder, Unit for none
//     };
//
// The refusals "variant index 0 <= i < N" count the alternatives. The names come from the
// alternatives (ipc/wire/union.hpp), and so does whether "c" may be left
// out (a variant without payload or with an optional one); a decoder must read its alternative's
// payload type, so two decoders swapped do not compile.
//
// and decoded by Tagged<Traits> over the one envelope reading (de_adjacent_object and
// de_adjacent_array), which `Data` shares with its own rules. A payload decoder yields either the alternative itself (a
// record) or the alternative's `value`. Name-tagged values ("Name" or {"Name": payload}: the key,
// the mouse button, the switch-sides mode) use NameTagged<Traits> with a smaller traits struct.
//
// Where the sources differ (all by the system's rules): a variant index in the array form, and an
// empty object as the member value of {"Name": null}, are accepted from a tree only; a tag of the
// wrong shape is "expected value" on the text and a typed refusal from a tree.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/codec/detail/decode_detail.hpp"

namespace libvexaloom::ipc::codec::decode {

using qor_common::json::Value;

/// "`A`" for one name, "`A` or `B`" for two, "one of `A`, `B`, `C`" for more.
inline std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.append(names.size() == 2 ? " or " : ", ");
    out.append("`").append(names[i]).append("`");
  }
  return out;
}

/// The index of the variant with exactly this name, or the unknown-variant refusal listing all.
inline Result<std::size_t> variant_by_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return qor_common::json::unknown_variant(name, name_list(names));
}

/// Marks an alternative without payload in a Decoders tuple.
struct Unit {};

// ---------------------------------------------------------------------------------------------
// Small kinds

/// A count: an unsigned 64-bit integer ("usize" in refusals).
struct Usize {
  template <class R>
  Result<std::uint64_t> operator()(R& r) const {
    auto n = r.number("usize");
    if (!n) return n.error();
    return to_int<std::uint64_t>(*n, "usize");
  }
};

/// Any JSON number as the nearest single-precision value; beyond the float range an infinity of
/// the number's sign. null is not a number.
struct F32 {
  template <class R>
  Result<float> operator()(R& r) const {
    auto n = r.number("f32");
    if (!n) return n.error();
    if (const auto* u = std::get_if<std::uint64_t>(&*n)) return static_cast<float>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&*n)) return static_cast<float>(*i);
    const double d = std::get<double>(*n);
    constexpr double kMax = std::numeric_limits<float>::max();
    // Values from the largest float up to half a unit beyond it round down to it; from there on
    // (the tie included: the largest float's last digit is odd) the nearest value is infinity.
    // Done by hand because converting an out-of-range double is undefined.
    constexpr double kInfFrom = kMax + 0x1p103;
    if (std::isfinite(d) && std::fabs(d) > kMax) {
      const float big =
          std::fabs(d) >= kInfFrom ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
      return d < 0 ? -big : big;
    }
    return static_cast<float>(d);
  }
};

/// A string holding exactly one Unicode scalar value ("a character").
struct Char {
  template <class R>
  Result<char32_t> operator()(R& r) const {
    auto s = r.string("a character");
    if (!s) return s.error();
    // The readers only give valid UTF-8: the first byte tells the length of the code point.
    const auto* p = reinterpret_cast<const unsigned char*>(s->data());
    std::size_t len = 0;
    if (!s->empty()) len = p[0] < 0x80 ? 1 : p[0] < 0xE0 ? 2 : p[0] < 0xF0 ? 3 : 4;
    if (len == 0 || len != s->size())
      return qor_common::json::invalid_value(qor_common::json::describe_string(*s), "a character");
    char32_t c = len == 1 ? p[0] : len == 2 ? (p[0] & 0x1F) : len == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
    return c;
  }
};

/// The byte values of an array already entered, with room for at most `cap` reserved from a tree.
template <class R>
Result<wire::Bytes> byte_elements(R& r, std::size_t cap) {
  // Text gives no count: room for a key's worth once the first element shows the array is not
  // empty, doubling from there.
  constexpr std::size_t kTextReserve = 64;
  wire::Bytes out;
  out.reserve(reserve_hint(r, cap));
  for (;;) {
    if constexpr (R::kFromText)
      if (out.empty() && r.peek_char() != ']') out.reserve(std::min(cap, kTextReserve));
    if (r.plain_bytes(out)) return out;
    auto more = r.next_element();
    if (!more) return more.error();
    if (!*more) return out;
    if constexpr (R::kFromText)
      if (out.empty()) out.reserve(std::min(cap, kTextReserve));
    auto b = Int<std::uint8_t>{}(r);
    if (!b) return b.error();
    out.push_back(*b);
  }
}

/// A JSON array of byte values (each checked as "u8"). From a tree room for at most kReserve
/// bytes is reserved up front.
template <std::size_t kReserve = 1048576>
struct ByteVec {
  template <class R>
  Result<wire::Bytes> operator()(R& r) const {
    if (auto s = r.begin_array("a sequence"); !s) return s.error();
    return byte_elements(r, kReserve);
  }
};

/// A byte string: an array of byte values, or a JSON string taken as its bytes (read raw from
/// the text). Anything else is refused with "byte array".
template <std::size_t kReserve>
struct ByteString {
  template <class R>
  Result<wire::Bytes> operator()(R& r) const {
    auto k = r.peek();
    if (!k) return k.error();
    if (*k == Kind::string) {
      auto s = r.byte_string("byte array");
      if (!s) return s.error();
      return wire::Bytes(s->begin(), s->end());
    }
    if (*k != Kind::array) return r.invalid_type("byte array");
    if (auto s = r.begin_array("byte array"); !s) return s.error();
    return byte_elements(r, kReserve);
  }
};

// Record members of these kinds (see member_de in ipc/codec/detail/decode_detail.hpp).
template <>
struct member_de<float, qor_common::fields::as_is> {
  using type = F32;
};
template <std::size_t N>
struct member_de<wire::Bytes, qor_common::fields::byte_string<N>> {
  using type = ByteString<N>;
};

// ---------------------------------------------------------------------------------------------
// Records read from an array

/// A record of T from an array of its field list's members in list order, refused with Texts as
/// Fixed refuses.
template <class Texts, qor_common::fields::Record T>
struct FieldsAsArray {
  template <class R>
  Result<T> operator()(R& r) const {
    static constexpr auto kFields = T::field_list();
    using Fields = std::remove_cvref_t<decltype(kFields)>;
    if (auto s = r.begin_array(Texts::kind); !s) return s.error();
    T out{};
    Status st;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(detail::fixed_element<Texts, I>(r, out.*(std::get<I>(kFields).member),
                                             field_de_t<std::tuple_element_t<I, Fields>>{}, st) &&
             ...);
    }
    (std::make_index_sequence<std::tuple_size_v<Fields>>{});
    if (!st) return st.error();
    if (auto s = r.end_tuple(Texts::surplus); !s) return s.error();
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Adjacently tagged unions

namespace detail {

/// The variant of a tag read from a tree: "Name", or {"Name": null} / {"Name": {}}.
template <class ByName>
Result<std::size_t> tree_tag(const Value& v, const ByName& by_name) {
  if (const auto* s = v.as_string()) return by_name(*s);
  const auto* o = v.as_object();
  if (!o) return qor_common::json::invalid_type(qor_common::json::describe(v), "string or map");
  if (o->size() != 1) return qor_common::json::invalid_value("map", "map with a single key");
  auto index = by_name(o->front().first);
  if (!index) return index;
  const Value& m = o->front().second;
  const auto* inner = m.as_object();
  if (!m.is_null() && !(inner && inner->empty()))
    return qor_common::json::invalid_type(qor_common::json::describe(m), "unit");
  return index;
}

/// On the text, after "{" of a one-member variant object: the member name must be a string; an
/// empty object is "expected value". Leaves the reader at the member's value.
inline Result<std::size_t> text_single_key(TextReader& r, std::span<const std::string_view> names) {
  const auto c = r.peek_char();
  if (c == '}') return Error("expected value");
  if (c && *c != '"') return r.invalid_type("variant identifier");
  auto key = r.next_key();
  if (!key) return key.error();
  if (!*key) return Error("expected value");
  return variant_by_name(names, **key);
}

/// On the text, after the one member's value: only "}" may follow.
inline Status text_close_single(TextReader& r) {
  if (r.peek_char() != '}') return Error("expected value");
  auto end = r.next_key();
  if (!end) return end.error();
  return {};
}

}  // namespace detail

/// Where the tag readings of the unions refuse differently: in {"Name": null}, a member name that
/// is no string is refused as an invalid type with `key_expected` (empty: as the reader refuses
/// any key that is no string), and a member value that is not null with `unit_expected`.
struct TagTexts {
  std::string_view key_expected;
  std::string_view unit_expected;
};
/// The nested unions' texts.
inline constexpr TagTexts kNestedTagTexts{"variant identifier", "unit"};

/// The one reading of the value of "t", for `Data` and every nested union: the variant name, or an
/// object whose one member is named after the variant and holds null (from a tree also {}).
/// by_name(name) gives the variant index or the unknown-variant refusal.
template <class R, class ByName>
Result<std::size_t> read_tag(R& r, const ByName& by_name, const TagTexts& texts) {
  if constexpr (R::kFromText) {
    auto k = r.peek();
    if (!k) return k.error();
    if (*k == Kind::string) {
      auto name = r.string_view("variant identifier");
      if (!name) return name.error();
      return by_name(*name);
    }
    if (*k != Kind::object) return Error("expected value");
    if (auto s = r.begin_object("variant identifier"); !s) return s.error();
    if (!texts.key_expected.empty()) {
      const auto c = r.peek_char();
      if (c && *c != '"' && *c != '}') return r.invalid_type(texts.key_expected);
    }
    auto key = r.next_key();
    if (!key) return key.error();
    if (!*key) return Error("expected value");
    auto index = by_name(**key);
    if (!index) return index;
    if (auto s = r.null(texts.unit_expected); !s) return s.error();
    if (auto s = detail::text_close_single(r); !s) return s.error();
    return index;
  } else {
    auto v = r.read_value();
    if (!v) return v.error();
    return detail::tree_tag(*v, [&](std::string_view name) { return by_name(name); });
  }
}

namespace detail {

/// The first element of the array form: a name; from a tree also the variant index.
template <class R>
Result<std::size_t> de_variant(R& r, std::span<const std::string_view> names, std::string_view index_expected) {
  if constexpr (!R::kFromText) {
    auto k = r.peek();
    if (!k) return k.error();
    if (*k == Kind::number) {
      auto n = r.number("variant identifier");
      if (!n) return n.error();
      const auto* u = std::get_if<std::uint64_t>(&*n);
      if (!u) return qor_common::json::invalid_type(qor_common::json::describe(*n), "variant identifier");
      if (*u >= names.size()) return qor_common::json::invalid_value(qor_common::json::describe(*n), index_expected);
      return static_cast<std::size_t>(*u);
    }
  }
  auto name = r.string_view("variant identifier");
  if (!name) return name.error();
  return variant_by_name(names, *name);
}

template <class Traits, std::size_t I, class R>
Result<typename Traits::type> payload_alt(R& r) {
  using V = typename Traits::type;
  using Alt = std::variant_alternative_t<I, V>;
  using D = std::tuple_element_t<I, typename Traits::Decoders>;
  if constexpr (std::is_same_v<D, Unit>) {
    static_assert(std::is_empty_v<Alt>);
    if (auto s = de_unit_variant(r, Traits::kName, wire::variant_names<V>[I]); !s) return s.error();
    return V(std::in_place_index<I>);
  } else {
    // A decoder swapped with another alternative's does not compile.
    static_assert(std::is_same_v<decoded_t<D>, wire::payload_t<Alt>>, "the decoder reads the alternative's payload");
    auto v = D{}(r);
    if (!v) return v.error();
    using Out = Result<typename Traits::type>;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*v)>, Alt>)
      return Out(boost::system::in_place_value, std::in_place_index<I>, std::move(*v));
    else
      return Out(boost::system::in_place_value, std::in_place_index<I>, Alt{std::move(*v)});
  }
}

template <class Traits, class R, std::size_t... I>
Result<typename Traits::type> payload_at(std::size_t index, R& r, std::index_sequence<I...>) {
  using Fn = Result<typename Traits::type> (*)(R&);
  static constexpr Fn kTable[] = {&payload_alt<Traits, I, R>...};
  return kTable[index](r);
}

template <class Traits, std::size_t... I>
Result<typename Traits::type> absent_at(std::size_t index, std::index_sequence<I...>) {
  using V = typename Traits::type;
  using Fn = V (*)();
  static constexpr Fn kTable[] = {+[]() -> V { return V(std::in_place_index<I>); }...};
  if (!wire::absent_ok<V>(index)) return qor_common::json::missing_field("c");
  return kTable[index]();
}

}  // namespace detail

/// The payload of variant `index` of an adjacently tagged union.
template <class Traits, class R>
Result<typename Traits::type> de_union_payload(std::size_t index, R& r) {
  using V = typename Traits::type;
  static_assert(std::variant_size_v<V> == std::tuple_size_v<typename Traits::Decoders>);
  return detail::payload_at<Traits>(index, r, std::make_index_sequence<std::variant_size_v<V>>{});
}

/// The one reading of an adjacently tagged union, for `Data` and every nested union. Env states
/// the union's own rules:
///
///     struct Env {
///       using type = ...;                              // the union
///       static constexpr std::string_view kExpected;     // refusal of a value of the wrong kind
///       static constexpr std::string_view kArraySurplus;  // a third element of the array form
///       template <class R> static Result<std::size_t> tag(R& r);      // the value of "t"
///       template <class R> static Result<std::size_t> variant(R& r);  // the array form's first element
///       template <class R> static Result<type> payload(std::size_t index, R& r);
///       static Result<type> absent(std::size_t index);  // "t" without "c"
///     };
///
/// The object form {"t": ..., "c": ...} is read in either order: a "c" before its "t" is buffered
/// (a tree reader over the text) and decoded once the variant is known; other members are
/// skipped.
template <class Env, class R>
Result<typename Env::type> de_adjacent_object(R& r) {
  using V = typename Env::type;
  if (auto s = r.begin_object(Env::kExpected); !s) return s.error();
  enum class State { empty, named, buffered, complete } state = State::empty;
  std::size_t index = 0;
  // Not an optional: making one would clear the whole reader's room on every message.
  TreeReader buffered;
  // Returned by name, so the decoded value is not moved again on the way out.
  Result<V> result = Error();
  // The envelope's one-letter member names, told apart without a call to compare them.
  const auto is = [](std::string_view name, char c) { return name.size() == 1 && name[0] == c; };
  for (;;) {
    auto key = r.next_key();
    if (!key) return key.error();
    if (!*key) break;
    if (is(**key, 't')) {
      if (state == State::named || state == State::complete) return qor_common::json::duplicate_field("t");
      auto i = Env::tag(r);
      if (!i) return i.error();
      index = *i;
      if (state == State::buffered) {
        result = Env::payload(index, buffered);
        if (!result) return result.error();
        state = State::complete;
      } else {
        state = State::named;
      }
    } else if (is(**key, 'c')) {
      if (state == State::buffered || state == State::complete) return qor_common::json::duplicate_field("c");
      if (state == State::named) {
        result = Env::payload(index, r);
        if (!result) return result.error();
        state = State::complete;
      } else {
        auto v = r.buffer();
        if (!v) return v.error();
        buffered = std::move(*v);
        state = State::buffered;
      }
    } else if (auto s = r.skip(); !s) {
      return s.error();
    }
  }
  switch (state) {
    case State::empty:
    case State::buffered:
      return qor_common::json::missing_field("t");
    case State::named:
      return Env::absent(index);
    case State::complete:
      break;
  }
  return result;
}

/// The array form [variant, payload] of an adjacently tagged union (see de_adjacent_object).
template <class Env, class R>
Result<typename Env::type> de_adjacent_array(R& r) {
  if (auto s = r.begin_array(Env::kExpected); !s) return s.error();
  auto more = r.next_element();
  if (!more) return more.error();
  if (!*more) return qor_common::json::invalid_length(0, Env::kExpected);
  auto index = Env::variant(r);
  if (!index) return index.error();
  more = r.next_element();
  if (!more) return more.error();
  if (!*more) return qor_common::json::invalid_length(1, Env::kExpected);
  auto v = Env::payload(*index, r);
  if (!v) return v;
  if (auto s = r.end_tuple(Env::kArraySurplus); !s) return s.error();
  return v;
}

/// The texts Parts... joined, made at compile time.
template <const std::string_view&... Parts>
struct JoinedText {
  static constexpr auto text = [] {
    std::array<char, (Parts.size() + ...)> out{};
    auto at = out.begin();
    ((at = std::copy(Parts.begin(), Parts.end(), at)), ...);
    return out;
  }();
  static constexpr std::string_view value{text.data(), text.size()};
};

/// N in decimal, made at compile time.
template <std::size_t N>
struct DecimalText {
  static constexpr std::size_t digits = [] {
    std::size_t d = 1;
    for (std::size_t n = N; n >= 10; n /= 10) ++d;
    return d;
  }();
  static constexpr auto text = [] {
    std::array<char, digits> out{};
    std::size_t n = N;
    for (std::size_t i = digits; i-- > 0; n /= 10) out[i] = static_cast<char>('0' + n % 10);
    return out;
  }();
  static constexpr std::string_view value{text.data(), text.size()};
};

/// The refusals of an adjacently tagged union, from its name and its number of alternatives:
/// "adjacently tagged enum Name" and "variant index 0 <= i < N".
template <class Traits>
struct TaggedTexts {
  static constexpr std::string_view kEnum = "adjacently tagged enum ";
  static constexpr std::string_view kIndex = "variant index 0 <= i < ";
  static constexpr std::string_view expected = JoinedText<kEnum, Traits::kName>::value;
  static constexpr std::string_view index_expected =
      JoinedText<kIndex, DecimalText<std::variant_size_v<typename Traits::type>>::value>::value;
};

/// A nested adjacently tagged union described by a traits struct (see the top of this file).
template <class Traits>
struct Tagged {
  using V = typename Traits::type;

  struct Env {
    using type = V;
    static constexpr std::string_view kExpected = TaggedTexts<Traits>::expected;
    static constexpr std::string_view kArraySurplus = "2 elements in sequence";
    template <class R>
    static Result<std::size_t> tag(R& r) {
      return read_tag(
          r, [](std::string_view name) { return variant_by_name(wire::variant_names<V>, name); }, kNestedTagTexts);
    }
    template <class R>
    static Result<std::size_t> variant(R& r) {
      return detail::de_variant(r, wire::variant_names<V>, TaggedTexts<Traits>::index_expected);
    }
    template <class R>
    static Result<V> payload(std::size_t index, R& r) {
      return de_union_payload<Traits>(index, r);
    }
    static Result<V> absent(std::size_t index) {
      return detail::absent_at<Traits>(index, std::make_index_sequence<std::variant_size_v<V>>{});
    }
  };

  template <class R>
  Result<V> operator()(R& r) const {
    auto k = r.peek();
    if (!k) return k.error();
    if (*k == Kind::object) return de_adjacent_object<Env>(r);
    if (*k == Kind::array) return de_adjacent_array<Env>(r);
    return r.invalid_type(Env::kExpected);
  }
};

// ---------------------------------------------------------------------------------------------
// Name-tagged values

/// Traits of a name-tagged value:
///   using type; static constexpr const std::array<std::string_view, N>& kNames;
///   static bool has_payload(std::size_t); static type unit(std::size_t);
///   template <class R> static Result<type> payload(std::size_t, R&);  // variants with payload
template <class Traits>
struct NameTagged {
  using T = typename Traits::type;

  template <class R>
  Result<T> operator()(R& r) const {
    auto k = r.peek();
    if (!k) return k.error();
    if (*k == Kind::string) {
      std::size_t index = 0;
      {
        auto name = r.string_view("variant identifier");
        if (!name) return name.error();
        auto i = variant_by_name(Traits::kNames, *name);
        if (!i) return i.error();
        index = *i;
      }
      if (Traits::has_payload(index)) return qor_common::json::invalid_type("unit variant", "newtype variant");
      return Traits::unit(index);
    }
    if constexpr (R::kFromText) {
      if (*k != Kind::object) return Error("expected value");
      if (auto s = r.begin_object("variant identifier"); !s) return s.error();
      auto index = detail::text_single_key(r, Traits::kNames);
      if (!index) return index.error();
      Result<T> out = Error();
      if (Traits::has_payload(*index)) {
        out = Traits::payload(*index, r);
        if (!out) return out;
      } else {
        auto vk = r.peek();
        if (!vk) return vk.error();
        if (*vk != Kind::null) return r.invalid_type("unit");
        if (auto s = r.null("unit"); !s) return s.error();
        out = Traits::unit(*index);
      }
      if (auto s = detail::text_close_single(r); !s) return s.error();
      return out;
    } else {
      if (*k != Kind::object) return r.invalid_type("string or map");
      auto v = r.read_value();
      if (!v) return v.error();
      auto* o = v->as_object();
      if (o->size() != 1) return qor_common::json::invalid_value("map", "map with a single key");
      auto index = variant_by_name(Traits::kNames, o->front().first);
      if (!index) return index.error();
      if (Traits::has_payload(*index)) {
        TreeReader inner(std::move(o->front().second));
        return Traits::payload(*index, inner);
      }
      const Value& m = o->front().second;
      const auto* obj = m.as_object();
      if (!m.is_null() && !(obj && obj->empty()))
        return qor_common::json::invalid_type(qor_common::json::describe(m), "unit");
      return Traits::unit(*index);
    }
  }
};

}  // namespace libvexaloom::ipc::codec::decode
