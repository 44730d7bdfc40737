#pragma once
// Decoder of the file jobs (the payload of Data::FS), over both readers.
#include "ipc/codec/detail/decode_detail.hpp"
#include "ipc/wire/fs_types.hpp"

namespace libvexaloom::ipc::codec {

namespace decode {

/// An FS value: {"t": name, "c": content} in either order, or [name, content] (from a tree the
/// name may also be the variant index).
struct FsDe {
  template <class R>
  Result<wire::FS> operator()(R& r) const;
};
extern template Result<wire::FS> FsDe::operator()(TextReader&) const;
extern template Result<wire::FS> FsDe::operator()(TreeReader&) const;

}  // namespace decode
}  // namespace libvexaloom::ipc::codec
