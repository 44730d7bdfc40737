/*
 * Decodes a file job by choosing a record decoder from the job's variant name or index. A macro
 * generates one decoder per record type from a list of member names, value decoders and member
 * pointers. FsTraits lines those decoders up with the variant names, and the generic Tagged reader
 * uses that table to read tag and content. The table types stay private to this translation unit;
 * other code reaches them through FsDe, instantiated here for both readers.
 */
#include "ipc/decode_fs.hpp"

#include "ipc/decode_union.hpp"

namespace libvexaloom::ipc {
namespace de {
namespace {

using I32 = Int<std::int32_t>;
using U32 = Int<std::uint32_t>;
using U64 = Int<std::uint64_t>;
// Room reserved up front when read from a tree, whatever the array's length.
using BlockData = ByteString<4096>;
using FileList = ReservedSeq<Pair<Str, U64, SeqTupleTexts>, 32768>;
using ConfirmBytes = ByteVec<1048576>;

// Generates the decoder type for one record: QOR_FS_RECORD(ReadDir, ...) defines ReadDirDe, whose
// refusals name "struct variant FS::ReadDir". The field list is expanded inside the operator,
// after the alias T, which is why the uses below can write &T::dir without naming the record.
#define QOR_FS_RECORD(Name, ...)                                        \
  struct Name##De {                                                     \
    template <class R>                                                  \
    Result<fs::Name> operator()(R& r) const {                           \
      using T = fs::Name;                                               \
      return de_struct<T>(r, "struct variant FS::" #Name, __VA_ARGS__); \
    }                                                                   \
  }

QOR_FS_RECORD(ReadEmptyDirs, field<Str>("dir", &T::dir), field<Bool>("include_hidden", &T::include_hidden));
QOR_FS_RECORD(ReadDir, field<Str>("dir", &T::dir), field<Bool>("include_hidden", &T::include_hidden));
QOR_FS_RECORD(RemoveDir, field<Str>("path", &T::path), field<I32>("id", &T::id),
              field<Bool>("recursive", &T::recursive));
QOR_FS_RECORD(RemoveFile, field<Str>("path", &T::path), field<I32>("id", &T::id), field<I32>("file_num", &T::file_num));
QOR_FS_RECORD(CreateDir, field<Str>("path", &T::path), field<I32>("id", &T::id));
// Each entry of files is itself a two-part value, name then size, matching the std::pair elements
// of the vector.
QOR_FS_RECORD(NewWrite, field<Str>("path", &T::path), field<I32>("id", &T::id), field<I32>("file_num", &T::file_num),
              field<FileList>("files", &T::files), field<Bool>("overwrite_detection", &T::overwrite_detection),
              field<U64>("total_size", &T::total_size), field<I32>("conn_id", &T::conn_id));
QOR_FS_RECORD(CancelWrite, field<I32>("id", &T::id));
QOR_FS_RECORD(WriteBlock, field<I32>("id", &T::id), field<I32>("file_num", &T::file_num),
              field<BlockData>("data", &T::data), field<Bool>("compressed", &T::compressed));
QOR_FS_RECORD(WriteDone, field<I32>("id", &T::id), field<I32>("file_num", &T::file_num));
QOR_FS_RECORD(WriteError, field<I32>("id", &T::id), field<I32>("file_num", &T::file_num), field<Str>("err", &T::err));
// The block offset is unsigned, unlike the id and file number beside it, so its decoder has to be
// U32 to match the member.
QOR_FS_RECORD(WriteOffset, field<I32>("id", &T::id), field<I32>("file_num", &T::file_num),
              field<U32>("offset_blk", &T::offset_blk));
QOR_FS_RECORD(CheckDigest, field<I32>("id", &T::id), field<I32>("file_num", &T::file_num),
              field<U64>("file_size", &T::file_size), field<U64>("last_modified", &T::last_modified),
              field<Bool>("is_upload", &T::is_upload), field<Bool>("is_resume", &T::is_resume));
// Fields follow the declaration order of the struct, which here puts id before path, the reverse
// of the other records that hold both.
QOR_FS_RECORD(Rename, field<I32>("id", &T::id), field<Str>("path", &T::path), field<Str>("new_name", &T::new_name));
QOR_FS_RECORD(ReadFile, field<Str>("path", &T::path), field<I32>("id", &T::id), field<I32>("file_num", &T::file_num),
              field<Bool>("include_hidden", &T::include_hidden), field<I32>("conn_id", &T::conn_id),
              field<Bool>("overwrite_detection", &T::overwrite_detection));
QOR_FS_RECORD(CancelRead, field<I32>("id", &T::id), field<I32>("conn_id", &T::conn_id));
QOR_FS_RECORD(SendConfirmForRead, field<I32>("id", &T::id), field<I32>("file_num", &T::file_num),
              field<Bool>("skip", &T::skip), field<U32>("offset_blk", &T::offset_blk),
              field<I32>("conn_id", &T::conn_id));
QOR_FS_RECORD(ReadAllFiles, field<Str>("path", &T::path), field<I32>("id", &T::id),
              field<Bool>("include_hidden", &T::include_hidden), field<I32>("conn_id", &T::conn_id));

#undef QOR_FS_RECORD

// Decoders, kFsVariantNames and the alternatives of FS must agree position by position. Index 12,
// for example, is "SendConfirm" in the names, fs::SendConfirm in the variant and ConfirmBytes
// here, the one entry that is a plain byte decoder because its content is no record. A new job
// needs an entry at the same place in all three.
struct FsTraits {
  using type = FS;
  static constexpr std::string_view kName = "FS";
  static constexpr std::string_view kExpected = "adjacently tagged enum FS";
  // The 18 is written out in the text, not derived from kFsVariantCount, so it must be changed by
  // hand when a variant is added.
  static constexpr std::string_view kIndexExpected = "variant index 0 <= i < 18";
  // Bound by reference to the table that fs_name also reads, so the writer and this decoder share
  // one spelling of each name.
  static constexpr const auto& kNames = kFsVariantNames;
  using Decoders = std::tuple<ReadEmptyDirsDe, ReadDirDe, RemoveDirDe, RemoveFileDe, CreateDirDe, NewWriteDe,
                              CancelWriteDe, WriteBlockDe, WriteDoneDe, WriteErrorDe, WriteOffsetDe, CheckDigestDe,
                              ConfirmBytes, RenameDe, ReadFileDe, CancelReadDe, SendConfirmForReadDe, ReadAllFilesDe>;
  // Every job carries content.
  static constexpr bool absent_ok(std::size_t) { return false; }
};

}  // namespace

template <class R>
Result<FS> FsDe::operator()(R& r) const {
  return Tagged<FsTraits>{}(r);
}
// These definitions satisfy the extern template declarations in the header; a further reader type
// would need a line in both places.
template Result<FS> FsDe::operator()(TextReader&) const;
template Result<FS> FsDe::operator()(TreeReader&) const;

}  // namespace de

qor_common::Result<std::size_t> fs_variant_by_name(std::string_view name) {
  return de::variant_by_name(kFsVariantNames, name);
}

}  // namespace libvexaloom::ipc
