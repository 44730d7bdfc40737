// Writer of the file jobs: {"t": variant name, "c": content}, the content a record with every
// member in declaration order, or for SendConfirm the byte string itself.
#include "ipc/fs_types.hpp"

#include "ipc/encode.hpp"

namespace libvexaloom::ipc::json_out {
namespace {

void content(std::string& out, const fs::ReadEmptyDirs& v) {
  ObjectWriter o(out);
  o.field("dir", v.dir);
  o.field("include_hidden", v.include_hidden);
  o.close();
}
void content(std::string& out, const fs::ReadDir& v) {
  ObjectWriter o(out);
  o.field("dir", v.dir);
  o.field("include_hidden", v.include_hidden);
  o.close();
}
void content(std::string& out, const fs::RemoveDir& v) {
  ObjectWriter o(out);
  o.field("path", v.path);
  o.field("id", v.id);
  o.field("recursive", v.recursive);
  o.close();
}
void content(std::string& out, const fs::RemoveFile& v) {
  ObjectWriter o(out);
  o.field("path", v.path);
  o.field("id", v.id);
  o.field("file_num", v.file_num);
  o.close();
}
void content(std::string& out, const fs::CreateDir& v) {
  ObjectWriter o(out);
  o.field("path", v.path);
  o.field("id", v.id);
  o.close();
}
void content(std::string& out, const fs::NewWrite& v) {
  ObjectWriter o(out);
  o.field("path", v.path);
  o.field("id", v.id);
  o.field("file_num", v.file_num);
  o.field("files", v.files);
  o.field("overwrite_detection", v.overwrite_detection);
  o.field("total_size", v.total_size);
  o.field("conn_id", v.conn_id);
  o.close();
}
void content(std::string& out, const fs::CancelWrite& v) {
  ObjectWriter o(out);
  o.field("id", v.id);
  o.close();
}
void content(std::string& out, const fs::WriteBlock& v) {
  ObjectWriter o(out);
  o.field("id", v.id);
  o.field("file_num", v.file_num);
  o.field("data", v.data);
  o.field("compressed", v.compressed);
  o.close();
}
void content(std::string& out, const fs::WriteDone& v) {
  ObjectWriter o(out);
  o.field("id", v.id);
  o.field("file_num", v.file_num);
  o.close();
}
void content(std::string& out, const fs::WriteError& v) {
  ObjectWriter o(out);
  o.field("id", v.id);
  o.field("file_num", v.file_num);
  o.field("err", v.err);
  o.close();
}
void content(std::string& out, const fs::WriteOffset& v) {
  ObjectWriter o(out);
  o.field("id", v.id);
  o.field("file_num", v.file_num);
  o.field("offset_blk", v.offset_blk);
  o.close();
}
void content(std::string& out, const fs::CheckDigest& v) {
  ObjectWriter o(out);
  o.field("id", v.id);
  o.field("file_num", v.file_num);
  o.field("file_size", v.file_size);
  o.field("last_modified", v.last_modified);
  o.field("is_upload", v.is_upload);
  o.field("is_resume", v.is_resume);
  o.close();
}
void content(std::string& out, const fs::SendConfirm& v) { write(out, v.value); }
void content(std::string& out, const fs::Rename& v) {
  ObjectWriter o(out);
  o.field("id", v.id);
  o.field("path", v.path);
  o.field("new_name", v.new_name);
  o.close();
}
void content(std::string& out, const fs::ReadFile& v) {
  ObjectWriter o(out);
  o.field("path", v.path);
  o.field("id", v.id);
  o.field("file_num", v.file_num);
  o.field("include_hidden", v.include_hidden);
  o.field("conn_id", v.conn_id);
  o.field("overwrite_detection", v.overwrite_detection);
  o.close();
}
void content(std::string& out, const fs::CancelRead& v) {
  ObjectWriter o(out);
  o.field("id", v.id);
  o.field("conn_id", v.conn_id);
  o.close();
}
void content(std::string& out, const fs::SendConfirmForRead& v) {
  ObjectWriter o(out);
  o.field("id", v.id);
  o.field("file_num", v.file_num);
  o.field("skip", v.skip);
  o.field("offset_blk", v.offset_blk);
  o.field("conn_id", v.conn_id);
  o.close();
}
void content(std::string& out, const fs::ReadAllFiles& v) {
  ObjectWriter o(out);
  o.field("path", v.path);
  o.field("id", v.id);
  o.field("include_hidden", v.include_hidden);
  o.field("conn_id", v.conn_id);
  o.close();
}

}  // namespace

void write(std::string& out, const FS& v) {
  ObjectWriter o(out);
  o.field("t", fs_name(v));
  std::visit([&](const auto& job) { content(o.member("c"), job); }, v);
  o.close();
}

}  // namespace libvexaloom::ipc::json_out
