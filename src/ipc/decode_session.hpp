#pragma once
// Payload decoders of the session records (`Data::Login`, `Data::ChatMessage`,
// `Data::SwitchPermission`) and of the simple payloads that need more than the generic building
// blocks: the string map and the pair of byte vectors. Each decoder type reads from either
// source (see ipc/decode_detail.hpp).
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "ipc/data.hpp"
#include "ipc/decode_detail.hpp"

namespace libvexaloom::ipc {

/// The index (0 to 18) of a member of `Data::Login` in declaration order, matched exactly.
std::optional<std::size_t> login_field_index(std::string_view name);

namespace de {

/// Every one of the 19 members required; no array form.
struct LoginDe {
  template <class R>
  Result<data::Login> operator()(R& r) const;
};
struct ChatMessageDe {
  template <class R>
  Result<data::ChatMessage> operator()(R& r) const;
};
struct SwitchPermissionDe {
  template <class R>
  Result<data::SwitchPermission> operator()(R& r) const;
};

/// A JSON object whose member values are texts ("a map" otherwise); the last of repeated names
/// wins.
struct StringMapDe {
  template <class R>
  Result<OptionMap> operator()(R& r) const;
};

/// A pair of byte vectors: exactly two arrays of byte values.
struct KeyPairDe {
  template <class R>
  Result<std::pair<Bytes, Bytes>> operator()(R& r) const;
};

}  // namespace de
}  // namespace libvexaloom::ipc
