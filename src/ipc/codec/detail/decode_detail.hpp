#pragma once
// Machinery of the IPC decoders.
//
// A value arrives either as JSON text (the message names its variant before the payload: the
// direct path) or as a tree (the payload came first and was buffered). Every decoder is written
// ONCE, in one style: a decoder type, a stateless struct with
//
//     template <class R> Result<T> operator()(R& r) const;
//
// where R is qor_common::json::TextReader or qor_common::json::TreeReader. The reader stands at
// the value; the decoder reads exactly that value (on the text, the reader is left behind it) and
// returns it or a refusal. Where the two sources must give different results, test R::kFromText
// with `if constexpr`; the readers already differ where the system's rules say they do (a tuple's
// surplus element, skipped members, raw byte strings, lenient text members).
//
// Decoders are composed from the building blocks below: Int<T>, Bool, Str, Opt<D>, Pair<A, B>,
// Tuple<D...> (Fixed<Texts, D...> for a group with refusal texts of its own), Seq<D, kReserve>,
// and RecordDe<T, "expected"> for a record, which reads the record by its field list
// (qor_common/fields.hpp), the same list its writer uses. Unions are read by Tagged<Traits> and
// NameTagged<Traits> (ipc/codec/detail/decode_union.hpp).
//
// Worked example: a record, an optional, and how they are plugged into the table of payload
// decoders of `Data` (ipc/codec/decode.cpp).
//
//     // ipc/wire/data.hpp: the record and its one field list.
//     struct SwitchPermission {
//       std::string name;
//       bool enabled = false;
//       friend bool operator==(const SwitchPermission&, const SwitchPermission&) = default;
//       static constexpr auto field_list() {
//         using qor_common::fields::field;
//         return std::tuple{field("name", &SwitchPermission::name),
//                           field("enabled", &SwitchPermission::enabled)};
//       }
//     };
//
//     // The decoder: {"name": text, "enabled": flag}, both required, unknown members skipped;
//     // anything but an object is refused as "struct variant Data::SwitchPermission".
//     using SwitchPermissionDe = RecordDe<data::SwitchPermission, "struct variant Data::SwitchPermission">;
//
//     // An optional unsigned 32-bit integer: null is absent, anything else must be a u32.
//     using UserSidDe = Opt<Int<std::uint32_t>>;
//
//     // ipc/codec/decode.cpp, at the variants' indexes:
//     /*  2 SwitchPermission */ payload<2, SwitchPermissionDe>(),
//     /*  8 UserSid          */ payload<8, UserSidDe>(),
//
// payload<I, D>() instantiates D for both readers and wraps its result into the variant's struct
// (a record decoder returns the struct itself; any other decoder returns the struct's `value`).
// A member decoded by its type's own decoder needs nothing more; a member type without one names
// its decoder in a member_de specialisation next to that decoder, and a field whose wire form
// differs from its type's carries a policy in the field list (qor_common::fields::reserve<N>,
// qor_common::fields::byte_string<N>). A decoder too big for a header is declared there and defined in a .cpp,
// instantiated for both readers with QOR_DE_BOTH(T, D).
#include <algorithm>
#include <array>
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
#include <vector>

#include "ipc/codec/codec.hpp"
#include "ipc/wire/data.hpp"
#include "qor_common/fields.hpp"
#include "qor_common/json.hpp"
#include "qor_common/result.hpp"

namespace libvexaloom::ipc::codec::decode {

using qor_common::Error;
using qor_common::Result;
using qor_common::Status;
using qor_common::json::Kind;
using qor_common::json::Number;
using qor_common::json::TextReader;
using qor_common::json::TreeReader;

/// The payload type a decoder type D yields.
template <class D>
using decoded_t = typename decltype(std::declval<const D&>()(std::declval<TextReader&>()))::value_type;

/// Reads one value with decoder D into dst.
template <class T, class D, class R>
Status into(T& dst, D d, R& r) {
  auto v = d(r);
  if (!v) return v.error();
  dst = std::move(*v);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Scalars

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else
    static_assert(sizeof(T) == 0, "no name for this integer type");
}

/// A number of the reader's classification as integer type T: a floating-point number (any
/// fraction or exponent, -0, integers beyond the 64-bit span) is an invalid type, an integer
/// outside T's range an invalid value.
template <class T>
Result<T> to_int(const Number& n, std::string_view expected) {
  using qor_common::json::describe;
  if (const auto* u = std::get_if<std::uint64_t>(&n)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return qor_common::json::invalid_value(describe(n), expected);
    return static_cast<T>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&n)) {
    if constexpr (std::is_unsigned_v<T>) {
      return qor_common::json::invalid_value(describe(n), expected);
    } else {
      if (*i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
        return qor_common::json::invalid_value(describe(n), expected);
      return static_cast<T>(*i);
    }
  }
  return qor_common::json::invalid_type(describe(n), expected);
}

/// An integer of type T ("i32", "u64", ... in refusals).
template <class T>
struct Int {
  template <class R>
  Result<T> operator()(R& r) const {
    // A plain non-negative integer (byte values, counts) without the general number reading.
    if (const auto plain = r.plain_uint()) return to_int<T>(Number(*plain), int_name<T>());
    auto n = r.number(int_name<T>());
    if (!n) return n.error();
    return to_int<T>(*n, int_name<T>());
  }
};

/// true or false.
struct Bool {
  template <class R>
  Result<bool> operator()(R& r) const {
    return r.boolean("a boolean");
  }
};

/// A JSON string, escapes resolved.
struct Str {
  template <class R>
  Result<std::string> operator()(R& r) const {
    return r.string("a string");
  }
};

/// null for the absent value, anything else decoded by D. On the text the literal must be spelt
/// exactly.
template <class D>
struct Opt {
  template <class R>
  Result<std::optional<decoded_t<D>>> operator()(R& r) const {
    auto k = r.peek();
    if (!k) return k.error();
    if (*k == Kind::null) {
      if (auto s = r.null("null"); !s) return s.error();
      return std::optional<decoded_t<D>>();
    }
    auto v = D{}(r);
    if (!v) return v.error();
    return std::optional<decoded_t<D>>(std::move(*v));
  }
};

// ---------------------------------------------------------------------------------------------
// Fixed groups and lists

/// Refusal texts of a fixed group: `kind` for a value that is no array, `shortage` (with the
/// index reached) for too few elements, `surplus` for too many found in a tree (the text reports
/// "trailing characters"). A group's own texts are a struct of these three.
namespace detail {
inline constexpr std::array<std::string_view, 7> kTupleOfSize{
    "", "", "a tuple of size 2", "a tuple of size 3", "a tuple of size 4", "a tuple of size 5", "a tuple of size 6"};
inline constexpr std::array<std::string_view, 7> kElementsInSequence{"",
                                                                     "",
                                                                     "2 elements in sequence",
                                                                     "3 elements in sequence",
                                                                     "4 elements in sequence",
                                                                     "5 elements in sequence",
                                                                     "6 elements in sequence"};
}  // namespace detail

/// "a tuple of size N" everywhere.
template <std::size_t N>
struct TupleTexts {
  static_assert(N >= 2 && N <= 6);
  static constexpr std::string_view kind = detail::kTupleOfSize[N];
  static constexpr std::string_view shortage = kind;
  static constexpr std::string_view surplus = kind;
};
/// The same, with "N elements in sequence" for a surplus element found in a tree.
template <std::size_t N>
struct ElementTexts {
  static_assert(N >= 2 && N <= 6);
  static constexpr std::string_view kind = detail::kTupleOfSize[N];
  static constexpr std::string_view shortage = kind;
  static constexpr std::string_view surplus = detail::kElementsInSequence[N];
};

namespace detail {
/// Element I of a fixed group read by `read` (a Status); a missing element is refused as too
/// short. Returns whether to go on; st holds the outcome. fixed_element reads it into dst by dec.
template <class Texts, std::size_t I, class R, class Read>
bool fixed_element_by(R& r, Status& st, Read&& read) {
  auto more = r.next_element();
  if (!more) {
    st = more.error();
    return false;
  }
  if (!*more) {
    st = qor_common::json::invalid_length(I, Texts::shortage);
    return false;
  }
  st = read();
  return bool(st);
}
template <class Texts, std::size_t I, class T, class D, class R>
bool fixed_element(R& r, T& dst, D dec, Status& st) {
  return fixed_element_by<Texts, I>(r, st, [&] { return into(dst, dec, r); });
}

/// The elements of a fixed group whose "[" is read, one per decoder, into out; stops at the first
/// refusal. The end of the group is the caller's.
template <class Texts, class R, class... T, class... D>
Status fixed_elements(R& r, std::tuple<T...>& out, D... dec) {
  static_assert(sizeof...(T) == sizeof...(D));
  Status st;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(fixed_element<Texts, I>(r, std::get<I>(out), dec, st) && ...);
  }
  (std::index_sequence_for<D...>{});
  return st;
}
}  // namespace detail

/// A JSON array of exactly as many elements as decoders, each read by its decoder, refused with
/// Texts.
template <class Texts, class... D>
struct Fixed {
  using value_type = std::tuple<decoded_t<D>...>;
  template <class R>
  Result<value_type> operator()(R& r) const {
    if (auto s = r.begin_array(Texts::kind); !s) return s.error();
    value_type out;
    if (auto s = detail::fixed_elements<Texts>(r, out, D{}...); !s) return s.error();
    if (auto s = r.end_tuple(Texts::surplus); !s) return s.error();
    return out;
  }
};
template <class... D>
using Tuple = Fixed<TupleTexts<sizeof...(D)>, D...>;

/// A pair: a JSON array of exactly two elements.
template <class A, class B, class Texts = TupleTexts<2>>
struct Pair {
  template <class R>
  Result<std::pair<decoded_t<A>, decoded_t<B>>> operator()(R& r) const {
    auto t = Fixed<Texts, A, B>{}(r);
    if (!t) return t.error();
    return std::pair<decoded_t<A>, decoded_t<B>>(std::move(std::get<0>(*t)), std::move(std::get<1>(*t)));
  }
};

/// Room to reserve for a list from a tree: the element count, at most `cap`; nothing from the text
/// (no count is known there).
template <class R>
std::size_t reserve_hint(R& r, std::size_t cap) {
  if constexpr (R::kFromText)
    return 0;
  else
    return std::min(r.remaining_elements(), cap);
}

/// A JSON array of any number of elements, each read by D ("a sequence" when not an array). From
/// a tree room for at most kReserve elements is reserved up front.
template <class D, std::size_t kReserve = 0>
struct Seq {
  template <class R>
  Result<std::vector<decoded_t<D>>> operator()(R& r) const {
    if (auto s = r.begin_array("a sequence"); !s) return s.error();
    std::vector<decoded_t<D>> out;
    if constexpr (kReserve > 0) out.reserve(reserve_hint(r, kReserve));
    for (;;) {
      auto more = r.next_element();
      if (!more) return more.error();
      if (!*more) return out;
      auto v = D{}(r);
      if (!v) return v.error();
      out.push_back(std::move(*v));
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Records

/// The mask of the first n fields.
constexpr std::uint64_t all_fields(std::size_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

/// Reads a JSON object of named members (any order). `fields` are the member names in
/// declaration order (at most 64); read_field(i) reads the value of field i from r. A member with
/// another name is skipped (text: checked for well-formedness; tree: discarded). A field given
/// twice is refused as a duplicate at once; at the end the first field of `required` (a bit mask
/// over `fields`) not seen is refused as missing. Anything but an object is refused as an invalid
/// type with `expected`, an array as found "sequence".
template <class R, class ReadField>
Status de_record(R& r, std::string_view expected, std::span<const std::string_view> fields, std::uint64_t required,
                 ReadField&& read_field) {
  if (auto s = r.begin_object(expected); !s) return s;
  std::uint64_t seen = 0;
  for (;;) {
    auto key = r.next_key();
    if (!key) return key.error();
    if (!*key) break;
    std::size_t field = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i] == **key) {
        field = i;
        break;
      }
    if (field == fields.size()) {
      if (auto s = r.skip(); !s) return s;
      continue;
    }
    if (seen & (std::uint64_t{1} << field)) return qor_common::json::duplicate_field(fields[field]);
    seen |= std::uint64_t{1} << field;
    if (auto s = read_field(field); !s) return s;
  }
  const std::uint64_t missing = required & ~seen;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (missing & (std::uint64_t{1} << i)) return qor_common::json::missing_field(fields[i]);
  return {};
}

/// A text given as a template argument (the expectation of a record decoder).
template <std::size_t N>
struct Literal {
  char text[N];
  constexpr Literal(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit by design
  constexpr std::string_view view() const { return {text, N - 1}; }
};

/// The decoder of a record member of type M under a field policy (see qor_common/fields.hpp). The
/// member types a record may hold each name their decoder here; a decoder header adds its own.
template <class M, class Policy = qor_common::fields::as_is>
struct member_de;
template <class M>
requires(std::is_integral_v<M> && !std::is_same_v<M, bool>) struct member_de<M, qor_common::fields::as_is> {
  using type = Int<M>;
};
template <>
struct member_de<bool, qor_common::fields::as_is> {
  using type = Bool;
};
template <>
struct member_de<std::string, qor_common::fields::as_is> {
  using type = Str;
};
/// A pair inside a record reports a surplus element found in a tree as "2 elements in sequence".
template <class A, class B>
struct member_de<std::pair<A, B>, qor_common::fields::as_is> {
  using type = Pair<typename member_de<A>::type, typename member_de<B>::type, ElementTexts<2>>;
};
template <class E, std::size_t N>
struct member_de<std::vector<E>, qor_common::fields::reserve<N>> {
  using type = Seq<typename member_de<E>::type, N>;
};
template <class F>
using field_de_t = typename member_de<typename F::member_type, typename F::form>::type;

/// The names of T's field list in list order (at most 64: the readers keep a bit per field).
template <qor_common::fields::Record T>
inline constexpr auto field_names = std::apply(
    [](const auto&... f) {
      static_assert(sizeof...(f) <= 64);
      return std::array<std::string_view, sizeof...(f)>{f.name...};
    },
    T::field_list());

/// A record of T read by its field list: an object of the listed members (any order, every one
/// required, others skipped; see de_record), refused as `expected` when not an object.
template <qor_common::fields::Record T, class R>
Result<T> de_fields(R& r, std::string_view expected) {
  static constexpr auto kFields = T::field_list();
  using Fields = std::remove_cvref_t<decltype(kFields)>;
  constexpr std::size_t n = std::tuple_size_v<Fields>;
  constexpr const auto& kNames = field_names<T>;
  T out{};
  auto st = de_record(r, expected, kNames, all_fields(n), [&](std::size_t which) -> Status {
    Status s;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((I == which &&
              (s = into(out.*(std::get<I>(kFields).member), field_de_t<std::tuple_element_t<I, Fields>>{}, r), true)) ||
             ...);
    }
    (std::make_index_sequence<n>{});
    return s;
  });
  if (!st) return st.error();
  return out;
}

/// The decoder of a record T by its field list, refused as kExpected when not an object.
template <qor_common::fields::Record T, Literal kExpected>
struct RecordDe {
  template <class R>
  Result<T> operator()(R& r) const {
    return de_fields<T>(r, kExpected.view());
  }
};

/// "struct Name" of a record that states its record_name (the expectation of its reader).
template <qor_common::fields::Record T>
struct StructName {
  static constexpr std::string_view kPrefix = "struct ";
  static constexpr auto text = [] {
    std::array<char, kPrefix.size() + T::record_name.size()> out{};
    std::copy(kPrefix.begin(), kPrefix.end(), out.begin());
    std::copy(T::record_name.begin(), T::record_name.end(), out.begin() + kPrefix.size());
    return out;
  }();
  static constexpr std::string_view value{text.data(), text.size()};
};

/// A record of T read into `out` (a default record) by its field list, as an object of named
/// members (any order, others skipped; a required member must be there) or as an array of at most
/// as many values in list order (missing trailing values keep their defaults, a surplus one is
/// refused with `surplus`); anything else is refused as "struct <record_name>". A strict or
/// required member is read by its type's decoder; a lenient one by read_lenient(member), the
/// record's own lenient reading. A refusal leaves `out` partly read.
template <qor_common::fields::Record T, class R, class ReadLenient>
Status de_described(R& r, T& out, std::string_view surplus, const ReadLenient& read_lenient) {
  using qor_common::fields::Reading;
  static constexpr auto kFields = T::field_list();
  using Fields = std::remove_cvref_t<decltype(kFields)>;
  constexpr std::size_t n = std::tuple_size_v<Fields>;
  constexpr const auto& kNames = field_names<T>;
  static constexpr std::uint64_t kRequired = [] {
    std::uint64_t mask = 0;
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          ((mask |= (std::remove_cvref_t<decltype(f)>::reading == Reading::required ? std::uint64_t{1} << i : 0), ++i),
           ...);
        },
        kFields);
    return mask;
  }();
  constexpr std::string_view expected = StructName<T>::value;
  const auto read_field = [&](std::size_t which) -> Status {
    Status s;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      const auto read = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        using F = std::tuple_element_t<J, Fields>;
        auto& member = out.*(std::get<J>(kFields).member);
        if constexpr (F::reading == Reading::lenient)
          s = read_lenient(member);
        else
          s = into(member, field_de_t<F>{}, r);
        return true;
      };
      (void)((I == which && read(std::integral_constant<std::size_t, I>{})) || ...);
    }
    (std::make_index_sequence<n>{});
    return s;
  };
  auto k = r.peek();
  if (!k) return k.error();
  if (*k == Kind::object) return de_record(r, expected, kNames, kRequired, read_field);
  if (*k != Kind::array) return r.invalid_type(expected);
  if (auto s = r.begin_array(expected); !s) return s;
  for (std::size_t i = 0; i < n; ++i) {
    auto more = r.next_element();
    if (!more) return more.error();
    if (!*more) return {};
    if (auto s = read_field(i); !s) return s;
  }
  return r.end_tuple(surplus);
}

/// Instantiates decoder D's operator() (defined in a .cpp) for both readers.
#define QOR_DE_BOTH(T, D)                                          \
  template Result<T> D::operator()<TextReader>(TextReader&) const; \
  template Result<T> D::operator()<TreeReader>(TreeReader&) const;

/// Declares decoder Name of the type given last (commas allowed), its two readers' instances
/// made in one .cpp (QOR_DEFINE_DE).
#define QOR_DECLARE_DE(Name, ...)                                          \
  struct Name {                                                            \
    template <class R>                                                     \
    Result<__VA_ARGS__> operator()(R& r) const;                            \
  };                                                                       \
  extern template Result<__VA_ARGS__> Name::operator()(TextReader&) const; \
  extern template Result<__VA_ARGS__> Name::operator()(TreeReader&) const

/// Defines decoder Name (declared with QOR_DECLARE_DE) as the decoder Impl, for both readers.
#define QOR_DEFINE_DE(Name, Impl, ...)                              \
  template <class R>                                                \
  Result<__VA_ARGS__> Name::operator()(R& r) const {                \
    return Impl{}(r);                                               \
  }                                                                 \
  template Result<__VA_ARGS__> Name::operator()(TextReader&) const; \
  template Result<__VA_ARGS__> Name::operator()(TreeReader&) const

// ---------------------------------------------------------------------------------------------
// Variants without payload

/// The payload of a variant without payload: only null is accepted; anything else is an invalid
/// type with the expectation "unit variant <Enum>::<Variant>".
template <class R>
Status de_unit_variant(R& r, std::string_view enum_name, std::string_view variant) {
  auto k = r.peek();
  if (!k) return k.error();
  if (*k == Kind::null) return r.null("null");
  std::string expected = "unit variant ";
  expected.append(enum_name).append("::").append(variant);
  return r.invalid_type(expected);
}

}  // namespace libvexaloom::ipc::codec::decode
