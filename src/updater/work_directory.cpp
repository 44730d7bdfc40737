#include "updater/work_directory.hpp"

#include "platform/macos/macos.hpp"
#include "qor_common/fs.hpp"
#include "qor_common/log.hpp"

namespace libvexaloom::updater {

WorkDirectory::~WorkDirectory() {
  if (owned_) (void)qor_common::fs::remove_tree(path_);
}

void WorkDirectory::remove() {
  owned_ = false;
  if (auto removed = qor_common::fs::remove_tree(path_); !removed) {
    // The installer's lines keep the target of the macOS integration.
    QLOG_WARN(platform::macos::kLogTarget, "[root-update] Failed to remove temp dir {}: {}", path_.string(),
              removed.error().message);
  }
}

}  // namespace libvexaloom::updater
