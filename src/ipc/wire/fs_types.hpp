/*
 * Models each file operation as a plain value struct and gathers the structs into one
 * std::variant. A sender fills a struct and stores it in the variant; the templates of union.hpp
 * then take the wire name from the struct's type name and the payload from the struct, whose field
 * list pairs keys with members. Type names, key strings and the order of the alternatives are
 * therefore all part of the wire format, and changing one changes what the other process sees.
 * Nothing here keeps state: the id and file_num members link separate messages to one job.
 */
#pragma once
// File jobs: requests and replies of the file transfer between the product's processes, carried
// by the IPC message `Data::FS`. A tagged union of 18 variants in a fixed order (the variant index
// is the position in the std::variant); each variant is a record, except
// SendConfirm, which carries a byte string.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "qor_common/fields.hpp"
#include "ipc/wire/union.hpp"
#include "qor_common/config/config.hpp"

namespace libvexaloom::ipc::wire {
namespace fs {

using qor_common::config::Bytes;

// Has the same members as ReadDir, so only the alternative chosen tells the two requests apart.
// Neither carries an id.
struct ReadEmptyDirs {
  std::string dir;
  bool include_hidden = false;
  friend bool operator==(const ReadEmptyDirs&, const ReadEmptyDirs&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    // The string is the wire key and the pointer picks the member, and nothing ties the two
    // spellings together: renaming dir in C++ leaves the key "dir" as it was, while a new member
    // without an entry here compiles but is missing from the list.
    return std::tuple{field("dir", &ReadEmptyDirs::dir), field("include_hidden", &ReadEmptyDirs::include_hidden)};
  }
};
struct ReadDir {
  std::string dir;
  bool include_hidden = false;
  friend bool operator==(const ReadDir&, const ReadDir&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("dir", &ReadDir::dir), field("include_hidden", &ReadDir::include_hidden)};
  }
};
struct RemoveDir {
  std::string path;
  std::int32_t id = 0;
  bool recursive = false;
  friend bool operator==(const RemoveDir&, const RemoveDir&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("path", &RemoveDir::path), field("id", &RemoveDir::id),
                      field("recursive", &RemoveDir::recursive)};
  }
};
struct RemoveFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  friend bool operator==(const RemoveFile&, const RemoveFile&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    // Both id and file_num are std::int32_t, so crossing their pointers would still compile; check
    // each key against its member when editing.
    return std::tuple{field("path", &RemoveFile::path), field("id", &RemoveFile::id),
                      field("file_num", &RemoveFile::file_num)};
  }
};
struct CreateDir {
  std::string path;
  std::int32_t id = 0;
  friend bool operator==(const CreateDir&, const CreateDir&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("path", &CreateDir::path), field("id", &CreateDir::id)};
  }
};
struct NewWrite {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  /// (name, size) of each file of the job.
  std::vector<std::pair<std::string, std::uint64_t>> files;
  bool overwrite_detection = false;
  // Sent as a value of its own: nothing here computes it from the sizes in files or checks it
  // against them.
  std::uint64_t total_size = 0;
  std::int32_t conn_id = 0;
  friend bool operator==(const NewWrite&, const NewWrite&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    // Only files carries a policy, given as a template argument and so fixed at compile time. The
    // member itself is a plain std::vector with no upper bound of 32768 in its type.
    return std::tuple{field("path", &NewWrite::path),
                      field("id", &NewWrite::id),
                      field("file_num", &NewWrite::file_num),
                      field<qor_common::fields::reserve<32768>>("files", &NewWrite::files),
                      field("overwrite_detection", &NewWrite::overwrite_detection),
                      field("total_size", &NewWrite::total_size),
                      field("conn_id", &NewWrite::conn_id)};
  }
};
struct CancelWrite {
  std::int32_t id = 0;
  friend bool operator==(const CancelWrite&, const CancelWrite&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("id", &CancelWrite::id)};
  }
};
// Holds no position within the file, only id and file_num, so the place of a block has to follow
// from the order in which blocks are sent.
struct WriteBlock {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  Bytes data;
  // Travels with every block rather than once per file, so two blocks of the same file can differ
  // in it.
  bool compressed = false;
  friend bool operator==(const WriteBlock&, const WriteBlock&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    // The byte_string policy is attached to this entry, not to the type Bytes, so it does not
    // reach SendConfirm, which holds the same type but has no field list.
    return std::tuple{field("id", &WriteBlock::id), field("file_num", &WriteBlock::file_num),
                      field<qor_common::fields::byte_string<4096>>("data", &WriteBlock::data),
                      field("compressed", &WriteBlock::compressed)};
  }
};
struct WriteDone {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  friend bool operator==(const WriteDone&, const WriteDone&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("id", &WriteDone::id), field("file_num", &WriteDone::file_num)};
  }
};
// Adds a text to the pair that WriteDone carries. The two are separate alternatives, so an error
// with an empty err is still distinct from WriteDone.
struct WriteError {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  friend bool operator==(const WriteError&, const WriteError&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("id", &WriteError::id), field("file_num", &WriteError::file_num),
                      field("err", &WriteError::err)};
  }
};
struct WriteOffset {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint32_t offset_blk = 0;
  friend bool operator==(const WriteOffset&, const WriteOffset&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("id", &WriteOffset::id), field("file_num", &WriteOffset::file_num),
                      field("offset_blk", &WriteOffset::offset_blk)};
  }
};
struct CheckDigest {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint64_t file_size = 0;
  std::uint64_t last_modified = 0;
  bool is_upload = false;
  bool is_resume = false;
  friend bool operator==(const CheckDigest&, const CheckDigest&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("id", &CheckDigest::id),
                      field("file_num", &CheckDigest::file_num),
                      field("file_size", &CheckDigest::file_size),
                      field("last_modified", &CheckDigest::last_modified),
                      field("is_upload", &CheckDigest::is_upload),
                      field("is_resume", &CheckDigest::is_resume)};
  }
};
/// Not a record: the content is the byte string itself.
struct SendConfirm {
  // Without a field list, payload_of returns this member instead of the struct. It must keep the
  // name value, since that template reads alt.value; adding a field list would make the whole
  // struct the payload.
  Bytes value;
  friend bool operator==(const SendConfirm&, const SendConfirm&) = default;
};
struct Rename {
  std::int32_t id = 0;
  std::string path;
  std::string new_name;
  friend bool operator==(const Rename&, const Rename&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("id", &Rename::id), field("path", &Rename::path), field("new_name", &Rename::new_name)};
  }
};
struct ReadFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  bool overwrite_detection = false;
  friend bool operator==(const ReadFile&, const ReadFile&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{
        field("path", &ReadFile::path),         field("id", &ReadFile::id),
        field("file_num", &ReadFile::file_num), field("include_hidden", &ReadFile::include_hidden),
        field("conn_id", &ReadFile::conn_id),   field("overwrite_detection", &ReadFile::overwrite_detection)};
  }
};
struct CancelRead {
  std::int32_t id = 0;
  std::int32_t conn_id = 0;
  friend bool operator==(const CancelRead&, const CancelRead&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("id", &CancelRead::id), field("conn_id", &CancelRead::conn_id)};
  }
};
// Both skip and offset_blk are present whatever the other holds, so the type does not rule out a
// skip with a non-zero offset.
struct SendConfirmForRead {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool skip = false;
  std::uint32_t offset_blk = 0;
  std::int32_t conn_id = 0;
  friend bool operator==(const SendConfirmForRead&, const SendConfirmForRead&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("id", &SendConfirmForRead::id), field("file_num", &SendConfirmForRead::file_num),
                      field("skip", &SendConfirmForRead::skip), field("offset_blk", &SendConfirmForRead::offset_blk),
                      field("conn_id", &SendConfirmForRead::conn_id)};
  }
};
struct ReadAllFiles {
  std::string path;
  std::int32_t id = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  friend bool operator==(const ReadAllFiles&, const ReadAllFiles&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("path", &ReadAllFiles::path), field("id", &ReadAllFiles::id),
                      field("include_hidden", &ReadAllFiles::include_hidden), field("conn_id", &ReadAllFiles::conn_id)};
  }
};

}  // namespace fs

using FS =
    std::variant<fs::ReadEmptyDirs, fs::ReadDir, fs::RemoveDir, fs::RemoveFile, fs::CreateDir, fs::NewWrite,
                 fs::CancelWrite, fs::WriteBlock, fs::WriteDone, fs::WriteError, fs::WriteOffset, fs::CheckDigest,
                 fs::SendConfirm, fs::Rename, fs::ReadFile, fs::CancelRead, fs::SendConfirmForRead, fs::ReadAllFiles>;

inline constexpr std::size_t kFsVariantCount = 18;
// Stops the build when an alternative is added or removed without changing the count. Swapping two
// alternatives keeps the count at 18 and passes, although it changes both variant numbers.
static_assert(std::variant_size_v<FS> == kFsVariantCount);

/// Variant names in variant order.
inline constexpr const auto& kFsVariantNames = wire::variant_names<FS>;

// Looks the name up by index: a ReadDir sits at index 1 and gives "ReadDir", the part of its type
// name after the last colon. The view points into static storage and stays valid after v is gone.
// The variant must hold a value, because a valueless one has the index npos, far outside the 18
// names.
inline std::string_view fs_name(const FS& v) { return wire::name_of_variant(v); }

}  // namespace libvexaloom::ipc::wire
