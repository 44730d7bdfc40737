#pragma once
// The owner of the installer's private work directory. Module libvexaloom::updater.
#include <filesystem>
#include <utility>

namespace libvexaloom::updater {

/// Owns an existing directory: when the owner goes, the directory is removed with everything in
/// it (a failure to remove it is ignored), unless keep() or remove() was called first.
class WorkDirectory {
 public:
  explicit WorkDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  ~WorkDirectory();
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

  /// Leaves the directory in place when the owner goes.
  void keep() { owned_ = false; }

  /// Removes the directory now; a failure is logged as the warning "[root-update] Failed to
  /// remove temp dir <path>: <error>" (target libvexaloom::platform::macos) and not retried.
  void remove();

 private:
  std::filesystem::path path_;
  bool owned_ = true;
};

}  // namespace libvexaloom::updater
