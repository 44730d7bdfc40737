#include "ipc/codec/detail/decode_fs.hpp"

#include "ipc/codec/detail/decode_union.hpp"

namespace libvexaloom::ipc {
namespace de {
namespace {

// SendConfirm: at most 1 MiB reserved up front when read from a tree, whatever the array's length.
using ConfirmBytes = ByteVec<1048576>;

struct FsTraits {
  using type = FS;
  static constexpr std::string_view kName = "FS";
  static constexpr std::string_view kExpected = "adjacently tagged enum FS";
  static constexpr std::string_view kIndexExpected = "variant index 0 <= i < 18";
  using Decoders = std::tuple<
      RecordDe<fs::ReadEmptyDirs, "struct variant FS::ReadEmptyDirs">,
      RecordDe<fs::ReadDir, "struct variant FS::ReadDir">, RecordDe<fs::RemoveDir, "struct variant FS::RemoveDir">,
      RecordDe<fs::RemoveFile, "struct variant FS::RemoveFile">,
      RecordDe<fs::CreateDir, "struct variant FS::CreateDir">, RecordDe<fs::NewWrite, "struct variant FS::NewWrite">,
      RecordDe<fs::CancelWrite, "struct variant FS::CancelWrite">,
      RecordDe<fs::WriteBlock, "struct variant FS::WriteBlock">,
      RecordDe<fs::WriteDone, "struct variant FS::WriteDone">,
      RecordDe<fs::WriteError, "struct variant FS::WriteError">,
      RecordDe<fs::WriteOffset, "struct variant FS::WriteOffset">,
      RecordDe<fs::CheckDigest, "struct variant FS::CheckDigest">, ConfirmBytes,
      RecordDe<fs::Rename, "struct variant FS::Rename">, RecordDe<fs::ReadFile, "struct variant FS::ReadFile">,
      RecordDe<fs::CancelRead, "struct variant FS::CancelRead">,
      RecordDe<fs::SendConfirmForRead, "struct variant FS::SendConfirmForRead">,
      RecordDe<fs::ReadAllFiles, "struct variant FS::ReadAllFiles">>;
};

}  // namespace

template <class R>
Result<FS> FsDe::operator()(R& r) const {
  return Tagged<FsTraits>{}(r);
}
template Result<FS> FsDe::operator()(TextReader&) const;
template Result<FS> FsDe::operator()(TreeReader&) const;

}  // namespace de

qor_common::Result<std::size_t> fs_variant_by_name(std::string_view name) {
  return de::variant_by_name(kFsVariantNames, name);
}

}  // namespace libvexaloom::ipc
