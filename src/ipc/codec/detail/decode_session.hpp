#pragma once
// Payload decoders of the session records (`Data::Login`, `Data::ChatMessage`,
// `Data::SwitchPermission`) and of the simple payloads that need more than the generic building
// blocks: the string map and the pair of byte vectors. Each decoder type reads from either
// source (see ipc/codec/detail/decode_detail.hpp).
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "ipc/wire/data.hpp"
#include "ipc/codec/detail/decode_detail.hpp"

namespace libvexaloom::ipc::codec {

namespace decode {

// Every member required; no array form.
using LoginDe = RecordDe<wire::data::Login, "struct variant Data::Login">;
using ChatMessageDe = RecordDe<wire::data::ChatMessage, "struct variant Data::ChatMessage">;
using SwitchPermissionDe = RecordDe<wire::data::SwitchPermission, "struct variant Data::SwitchPermission">;

/// A JSON object whose member values are texts ("a map" otherwise); the last of repeated names
/// wins.
struct StringMapDe {
  template <class R>
  Result<wire::OptionMap> operator()(R& r) const;
};

/// A pair of byte vectors: exactly two arrays of byte values.
struct KeyPairDe {
  template <class R>
  Result<std::pair<wire::Bytes, wire::Bytes>> operator()(R& r) const;
};

}  // namespace decode
}  // namespace libvexaloom::ipc::codec
