#pragma once
// Decoder of the file jobs (the payload of Data::FS), over both readers.
#include "ipc/decode_detail.hpp"
#include "ipc/fs_types.hpp"

namespace libvexaloom::ipc {

/// The index of the file-job variant with exactly this name, or the unknown-variant refusal
/// listing all 18 names.
qor_common::Result<std::size_t> fs_variant_by_name(std::string_view name);

namespace de {

/// An FS value: {"t": name, "c": content} in either order, or [name, content] (from a tree the
/// name may also be the variant index).
struct FsDe {
  template <class R>
  Result<FS> operator()(R& r) const;
};
extern template Result<FS> FsDe::operator()(TextReader&) const;
extern template Result<FS> FsDe::operator()(TreeReader&) const;

}  // namespace de
}  // namespace libvexaloom::ipc
