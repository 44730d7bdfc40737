#pragma once
// The tagged unions of the wire: a std::variant whose alternatives are small structs, each named
// after its variant (the alternative's type name is its wire name) and in the wire's variant
// order (the alternative's index is the variant number). An alternative without payload is an
// empty struct, a record alternative (with a field list) is its own payload, and any other
// alternative holds its payload in `value`. The name tables are generated from the alternative
// list here, so there is no second list to keep in step with it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qor_common/fields.hpp"

namespace libvexaloom::ipc::wire {

namespace detail {
/// The unqualified name of T as the compiler spells it ("SyncConfig" for data::SyncConfig).
template <class T>
constexpr std::string_view short_type_name() {
  constexpr std::string_view f = __PRETTY_FUNCTION__;  // "... [with T = libvexaloom::ipc::wire::data::X; ...]"
  constexpr std::string_view key = "T = ";
  constexpr std::size_t start = f.find(key) + key.size();
  constexpr std::size_t end = f.find_first_of(";]", start);
  constexpr std::string_view full = f.substr(start, end - start);
  return full.substr(full.rfind(':') + 1);
}
/// The name copied into storage of its own, so that it outlives the constant evaluation.
template <class T>
struct NameOf {
  static constexpr std::size_t size = short_type_name<T>().size();
  static constexpr std::array<char, size> text = [] {
    std::array<char, size> out{};
    for (std::size_t i = 0; i < size; ++i) out[i] = short_type_name<T>()[i];
    return out;
  }();
  static constexpr std::string_view value{text.data(), size};
};
}  // namespace detail

/// The wire name of an alternative: its type's name.
template <class Alt>
inline constexpr std::string_view name_of = detail::NameOf<Alt>::value;

/// The wire names of the alternatives of V, in variant order.
template <class V>
inline constexpr auto variant_names = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{name_of<std::variant_alternative_t<I, V>>...};
}
(std::make_index_sequence<std::variant_size_v<V>>{});

/// The variant's wire name.
template <class V>
constexpr std::string_view name_of_variant(const V& v) {
  return variant_names<V>[v.index()];
}

/// An alternative with no payload at all: neither "c" nor a payload value travels.
template <class Alt>
inline constexpr bool is_unit = std::is_empty_v<Alt>;

/// The payload of an alternative with one: the record itself, or its `value`.
template <class Alt>
requires(!is_unit<Alt>) constexpr const auto& payload_of(const Alt& alt) {
  if constexpr (qor_common::fields::Record<Alt>)
    return alt;
  else
    return alt.value;
}

/// The type of that payload.
template <class Alt>
using payload_t = std::remove_cvref_t<decltype(payload_of(std::declval<const Alt&>()))>;

/// A payload type held as an optional value (std::optional here; other holders add theirs).
template <class T>
inline constexpr bool is_optional_payload = false;
template <class T>
inline constexpr bool is_optional_payload<std::optional<T>> = true;

/// What a message carrying "t" but no "c" means: a variant without payload; a variant whose
/// payload is optional (then absent); a variant that needs its payload (then refused).
enum class PayloadClass : std::uint8_t { none, optional, required };

/// The payload class of an alternative, from its type.
template <class Alt>
constexpr PayloadClass payload_class() {
  if constexpr (is_unit<Alt>)
    return PayloadClass::none;
  else if constexpr (is_optional_payload<payload_t<Alt>>)
    return PayloadClass::optional;
  else
    return PayloadClass::required;
}

/// Whether variant `index` of V may leave out its "c": every variant but one that needs its payload.
template <class V>
constexpr bool absent_ok(std::size_t index) {
  constexpr auto kClasses = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<PayloadClass, sizeof...(I)>{payload_class<std::variant_alternative_t<I, V>>()...};
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
  return kClasses[index] != PayloadClass::required;
}

}  // namespace libvexaloom::ipc::wire
