#pragma once
// The field list of a record: the one statement of its members in every format that carries it
// (the IPC JSON text both ways, the TOML files both ways). A record lists its fields in a static
// member function, in declaration order:
//
//     struct CancelRead {
//       std::int32_t id = 0;
//       std::int32_t conn_id = 0;
//       static constexpr auto field_list() {
//         return std::tuple{fields::field("id", &CancelRead::id), fields::field("conn_id", &CancelRead::conn_id)};
//       }
//     };
//
// A writer writes the listed members in list order; a reader reads them in any order, others
// skipped. A member left out of the list never travels. A field may carry policies:
//
// - how it is read: required (the default: it must be there and be of its type), strict (it may
//   be left out, then its default; a value of another type refuses the whole record) or lenient
//   (left out or of another type, it reads as its default);
// - whether it is written: always (the default) or omit_empty (left out while empty);
// - a form other than its type's own for a reader that needs one (reserve, byte_string).
//
// A record read by name in refusals ("struct Config") also states `record_name`.
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace qor_common::fields {

// Forms.
/// The member's type decides its form.
struct as_is {};
/// A list of which at most N elements are reserved up front when read from a tree.
template <std::size_t N>
struct reserve {};
/// Bytes that may also arrive as a JSON string (taken as its bytes); at most N bytes reserved up
/// front when read from a tree.
template <std::size_t N>
struct byte_string {};

// Readings and writings.
/// May be left out; a value of another type refuses.
struct strict {};
/// May be left out or be of another type: either reads as the member's default.
struct lenient {};
/// Not written while empty.
struct omit_empty {};

enum class Reading { required, strict, lenient };

namespace detail {
template <class P>
inline constexpr bool is_form = std::is_same_v<P, as_is>;
template <std::size_t N>
inline constexpr bool is_form<reserve<N>> = true;
template <std::size_t N>
inline constexpr bool is_form<byte_string<N>> = true;

template <class... P>
struct FormOf {
  using type = as_is;
};
template <class P, class... Rest>
struct FormOf<P, Rest...> {
  using type = std::conditional_t<is_form<P>, P, typename FormOf<Rest...>::type>;
};
}  // namespace detail

template <class T, class M, class... Policies>
struct Field {
  using record_type = T;
  using member_type = M;
  /// The form policy (as_is when none is given).
  using form = typename detail::FormOf<Policies...>::type;
  static constexpr Reading reading = (std::is_same_v<Policies, lenient> || ...)  ? Reading::lenient
                                     : (std::is_same_v<Policies, strict> || ...) ? Reading::strict
                                                                                 : Reading::required;
  static constexpr bool omit_when_empty = (std::is_same_v<Policies, omit_empty> || ...);
  std::string_view name;
  M T::*member;
};

template <class... Policies, class T, class M>
constexpr Field<T, M, Policies...> field(std::string_view name, M T::*member) {
  return {name, member};
}

/// A type with a field list.
template <class T>
concept Record = requires {
  T::field_list();
};

/// Whether field f of v is written: always, or while not empty for an omit_empty field.
template <class F, class T>
constexpr bool written(const F& f, const T& v) {
  if constexpr (F::omit_when_empty)
    return !(v.*f.member).empty();
  else
    return true;
}

}  // namespace qor_common::fields
