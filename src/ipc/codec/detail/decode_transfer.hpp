#pragma once
// Payload decoders of the file-transfer replies and the proxy settings, and the value readers
// they share with other payloads: byte vectors, byte strings, the Ok/Err result and
// `Socks5Server`. Each decoder type reads from either source (see ipc/codec/detail/decode_detail.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ipc/wire/data.hpp"
#include "ipc/codec/detail/decode_detail.hpp"

namespace libvexaloom::ipc::codec {
namespace decode {

/// One byte: an integer from 0 to 255 ("u8" in refusals).
using U8 = Int<std::uint8_t>;

/// A JSON array of byte values ("a sequence" when not an array). From a tree at most 1 MiB is
/// reserved up front, whatever the element count claims.
struct BytesDe {
  template <class R>
  Result<wire::Bytes> operator()(R& r) const;
};

/// A byte vector or a JSON string taken as the bytes of its content ("byte array" otherwise).
/// From the text the string is read raw (control characters and unpaired surrogate escapes
/// kept); a tree only holds valid text.
struct ByteStringDe {
  template <class R>
  Result<wire::Bytes> operator()(R& r) const;
};

/// {"Ok": bytes} or {"Err": text}. The refusals of a wrong shape differ between the sources.
struct BytesOrErrorDe {
  template <class R>
  Result<wire::BytesOrError> operator()(R& r) const;
};

/// Proxy settings, read leniently: an object of the members "proxy", "username" and "password"
/// or an array of up to three of them in that order. A member missing or not readable as text is
/// empty; a member given twice and a fourth element refuse. Anything but an object or an array is
/// refused ("struct Socks5Server").
struct Socks5ServerDe {
  template <class R>
  Result<wire::Socks5Server> operator()(R& r) const;
};

using SocksWsPayload = wire::OptionalBox<std::pair<std::optional<wire::Socks5Server>, std::string>>;
/// The `Data::SocksWs` payload: null, or [optional proxy settings, text].
struct SocksWsDe {
  template <class R>
  Result<SocksWsPayload> operator()(R& r) const;
};

template <>
struct member_de<wire::BytesOrError, qor_common::fields::as_is> {
  using type = BytesOrErrorDe;
};

// File-transfer replies: every member required, no array form.
using ReadJobInitResultDe = RecordDe<wire::data::ReadJobInitResult, "struct variant Data::ReadJobInitResult">;
using FileBlockFromCMDe = RecordDe<wire::data::FileBlockFromCM, "struct variant Data::FileBlockFromCM">;
using FileReadDoneDe = RecordDe<wire::data::FileReadDone, "struct variant Data::FileReadDone">;
using FileReadErrorDe = RecordDe<wire::data::FileReadError, "struct variant Data::FileReadError">;
using FileDigestFromCMDe = RecordDe<wire::data::FileDigestFromCM, "struct variant Data::FileDigestFromCM">;
using AllFilesResultDe = RecordDe<wire::data::AllFilesResult, "struct variant Data::AllFilesResult">;

}  // namespace decode

}  // namespace libvexaloom::ipc::codec
