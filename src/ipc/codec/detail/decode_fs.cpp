/*
 * Turns one file job from JSON into a wire::FS, whichever reader supplies it. FsDe hands the whole
 * union to Tagged, which takes its variant decoders from FsTraits. Most jobs are records read by
 * member name, and one is a bare byte vector. A separate lookup maps a variant name to its index
 * without reading any JSON.
 */
#include "ipc/codec/detail/decode_fs.hpp"

#include "ipc/codec/detail/decode_union.hpp"

namespace libvexaloom::ipc::codec {
namespace decode {
namespace {

// SendConfirm: at most 1 MiB reserved up front when read from a tree, whatever the array's length.
using ConfirmBytes = ByteVec<1048576>;

// The Decoders tuple is positional: entries carry no index, so their order must follow the
// variants of wire::FS. ConfirmBytes, for example, sits at index 12, between CheckDigest and
// Rename, and moving it would shift every later job onto the wrong decoder.
struct FsTraits {
  using type = wire::FS;
  static constexpr std::string_view kName = "FS";
  using Decoders = std::tuple<RecordDe<wire::fs::ReadEmptyDirs, "struct variant FS::ReadEmptyDirs">,
                              RecordDe<wire::fs::ReadDir, "struct variant FS::ReadDir">,
                              RecordDe<wire::fs::RemoveDir, "struct variant FS::RemoveDir">,
                              RecordDe<wire::fs::RemoveFile, "struct variant FS::RemoveFile">,
                              RecordDe<wire::fs::CreateDir, "struct variant FS::CreateDir">,
                              RecordDe<wire::fs::NewWrite, "struct variant FS::NewWrite">,
                              RecordDe<wire::fs::CancelWrite, "struct variant FS::CancelWrite">,
                              RecordDe<wire::fs::WriteBlock, "struct variant FS::WriteBlock">,
                              RecordDe<wire::fs::WriteDone, "struct variant FS::WriteDone">,
                              RecordDe<wire::fs::WriteError, "struct variant FS::WriteError">,
                              RecordDe<wire::fs::WriteOffset, "struct variant FS::WriteOffset">,
                              RecordDe<wire::fs::CheckDigest, "struct variant FS::CheckDigest">, ConfirmBytes,
                              RecordDe<wire::fs::Rename, "struct variant FS::Rename">,
                              RecordDe<wire::fs::ReadFile, "struct variant FS::ReadFile">,
                              RecordDe<wire::fs::CancelRead, "struct variant FS::CancelRead">,
                              RecordDe<wire::fs::SendConfirmForRead, "struct variant FS::SendConfirmForRead">,
                              RecordDe<wire::fs::ReadAllFiles, "struct variant FS::ReadAllFiles">>;
};

}  // namespace

template <class R>
Result<wire::FS> FsDe::operator()(R& r) const {
  return Tagged<FsTraits>{}(r);
}
// The template body exists only in this file and the header declares both instantiations extern,
// so dropping either line leaves callers with an unresolved symbol.
template Result<wire::FS> FsDe::operator()(TextReader&) const;
template Result<wire::FS> FsDe::operator()(TreeReader&) const;

}  // namespace decode

// Gives the position of the name in wire::kFsVariantNames, or the lookup's error.
qor_common::Result<std::size_t> fs_variant_by_name(std::string_view name) {
  return decode::variant_by_name(wire::kFsVariantNames, name);
}

}  // namespace libvexaloom::ipc::codec
