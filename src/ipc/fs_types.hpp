#pragma once
// File jobs: requests and replies of the file transfer between the product's processes, carried
// by the IPC message `Data::FS`. A tagged union of 18 variants in a fixed order (the variant index
// is the position in the std::variant and in kFsVariantNames); each variant is a record, except
// SendConfirm, which carries a byte string.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor_common/config/config.hpp"

namespace libvexaloom::ipc {
namespace fs {

using qor_common::config::Bytes;

#define QOR_FS_EQ(T) friend bool operator==(const T&, const T&) = default

struct ReadEmptyDirs {
  std::string dir;
  bool include_hidden = false;
  QOR_FS_EQ(ReadEmptyDirs);
};
struct ReadDir {
  std::string dir;
  bool include_hidden = false;
  QOR_FS_EQ(ReadDir);
};
struct RemoveDir {
  std::string path;
  std::int32_t id = 0;
  bool recursive = false;
  QOR_FS_EQ(RemoveDir);
};
struct RemoveFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  QOR_FS_EQ(RemoveFile);
};
struct CreateDir {
  std::string path;
  std::int32_t id = 0;
  QOR_FS_EQ(CreateDir);
};
struct NewWrite {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  /// (name, size) of each file of the job.
  std::vector<std::pair<std::string, std::uint64_t>> files;
  bool overwrite_detection = false;
  std::uint64_t total_size = 0;
  std::int32_t conn_id = 0;
  QOR_FS_EQ(NewWrite);
};
struct CancelWrite {
  std::int32_t id = 0;
  QOR_FS_EQ(CancelWrite);
};
struct WriteBlock {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  Bytes data;
  bool compressed = false;
  QOR_FS_EQ(WriteBlock);
};
struct WriteDone {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  QOR_FS_EQ(WriteDone);
};
struct WriteError {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  QOR_FS_EQ(WriteError);
};
struct WriteOffset {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint32_t offset_blk = 0;
  QOR_FS_EQ(WriteOffset);
};
struct CheckDigest {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint64_t file_size = 0;
  std::uint64_t last_modified = 0;
  bool is_upload = false;
  bool is_resume = false;
  QOR_FS_EQ(CheckDigest);
};
/// Not a record: the content is the byte string itself.
struct SendConfirm {
  Bytes value;
  QOR_FS_EQ(SendConfirm);
};
struct Rename {
  std::int32_t id = 0;
  std::string path;
  std::string new_name;
  QOR_FS_EQ(Rename);
};
struct ReadFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  bool overwrite_detection = false;
  QOR_FS_EQ(ReadFile);
};
struct CancelRead {
  std::int32_t id = 0;
  std::int32_t conn_id = 0;
  QOR_FS_EQ(CancelRead);
};
struct SendConfirmForRead {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool skip = false;
  std::uint32_t offset_blk = 0;
  std::int32_t conn_id = 0;
  QOR_FS_EQ(SendConfirmForRead);
};
struct ReadAllFiles {
  std::string path;
  std::int32_t id = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  QOR_FS_EQ(ReadAllFiles);
};

#undef QOR_FS_EQ

}  // namespace fs

using FS =
    std::variant<fs::ReadEmptyDirs, fs::ReadDir, fs::RemoveDir, fs::RemoveFile, fs::CreateDir, fs::NewWrite,
                 fs::CancelWrite, fs::WriteBlock, fs::WriteDone, fs::WriteError, fs::WriteOffset, fs::CheckDigest,
                 fs::SendConfirm, fs::Rename, fs::ReadFile, fs::CancelRead, fs::SendConfirmForRead, fs::ReadAllFiles>;

inline constexpr std::size_t kFsVariantCount = 18;
static_assert(std::variant_size_v<FS> == kFsVariantCount);

/// Variant names in variant order.
inline constexpr std::array<std::string_view, kFsVariantCount> kFsVariantNames{
    "ReadEmptyDirs", "ReadDir",    "RemoveDir", "RemoveFile", "CreateDir",          "NewWrite",
    "CancelWrite",   "WriteBlock", "WriteDone", "WriteError", "WriteOffset",        "CheckDigest",
    "SendConfirm",   "Rename",     "ReadFile",  "CancelRead", "SendConfirmForRead", "ReadAllFiles",
};

inline std::string_view fs_name(const FS& v) { return kFsVariantNames[v.index()]; }

}  // namespace libvexaloom::ipc
