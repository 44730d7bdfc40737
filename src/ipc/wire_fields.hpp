#pragma once
// The field list of an IPC record: the one statement of its members on the wire, read by both the
// writer (ipc/encode.hpp) and the decoder (ipc/decode_detail.hpp). A record lists its fields in a
// static member function, in declaration order:
//
//     struct CancelRead {
//       std::int32_t id = 0;
//       std::int32_t conn_id = 0;
//       static constexpr auto wire_fields() {
//         return std::tuple{wire::field("id", &CancelRead::id), wire::field("conn_id", &CancelRead::conn_id)};
//       }
//     };
//
// The writer writes an object of the listed members in list order; the decoder reads an object of
// them in any order, every one required, others skipped. A member left out of the list never
// travels. A field may carry a policy for a form other than its type's own (see below).
#include <cstddef>
#include <string_view>

namespace libvexaloom::ipc::wire {

/// The member's type decides its form.
struct as_is {};
/// A list of which at most N elements are reserved up front when read from a tree.
template <std::size_t N>
struct reserve {};
/// Bytes that may also arrive as a JSON string (taken as its bytes); at most N bytes reserved up
/// front when read from a tree.
template <std::size_t N>
struct byte_string {};

template <class T, class M, class Policy>
struct Field {
  using record_type = T;
  using member_type = M;
  using policy = Policy;
  std::string_view name;
  M T::*member;
};

template <class Policy = as_is, class T, class M>
constexpr Field<T, M, Policy> field(std::string_view name, M T::*member) {
  return {name, member};
}

/// A type with a field list.
template <class T>
concept Record = requires {
  T::wire_fields();
};

}  // namespace libvexaloom::ipc::wire
