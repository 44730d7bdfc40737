/*
 * Checks on a real temporary tree when a WorkDirectory deletes its directory: on destruction by
 * default, at once on remove(), and not at all after keep(). The second test makes deletion fail
 * and reads the captured log to tell the silent destructor from the reporting remove().
 */
#include "updater/work_directory.hpp"

#include "qor_common/log.hpp"
#include "qor_common/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace libvexaloom::updater {
namespace {

namespace fs = std::filesystem;

TEST(WorkDirectory, GoesWithItsOwnerUnlessKept) {
  qor_common::testing::TempDir dir;
  const fs::path work = dir.path() / "work";
  // Leaves a file two levels down, so only a recursive removal can pass.
  auto fill = [&] {
    fs::create_directories(work / "Vexaloom.app/Contents");
    std::ofstream(work / "Vexaloom.app/Contents/Info.plist") << "x";
  };

  fill();
  { WorkDirectory owner(work); }
  EXPECT_FALSE(fs::exists(work));

  fill();
  {
    WorkDirectory owner(work);
    owner.keep();
  }
  EXPECT_TRUE(fs::exists(work / "Vexaloom.app/Contents/Info.plist"));

  {
    // No fill() here: the tree kept by the previous block is still on disk.
    WorkDirectory owner(work);
    owner.remove();
    EXPECT_FALSE(fs::exists(work));
    // Removed once: a directory made again under the name afterwards is not the owner's.
    fill();
  }
  EXPECT_TRUE(fs::exists(work));
}

TEST(WorkDirectory, OnlyAnExplicitRemovalReportsItsFailure) {
  qor_common::testing::TempDir dir;
  std::ofstream(dir.path() / "file");
  // Below a regular file: the removal fails whoever runs the test.
  const fs::path work = dir.path() / "file/work";
  qor_common::log::CaptureLog log;
  { WorkDirectory owner(work); }
  EXPECT_TRUE(log.records().empty());

  {
    WorkDirectory owner(work);
    owner.remove();
  }
  const auto records = log.records();
  // One record although the destructor also ran after remove(). The assert stops the test before
  // records[0] could index an empty list.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, qor_common::log::Level::warn);
  EXPECT_EQ(records[0].target, "libvexaloom::platform::macos");
  EXPECT_EQ(records[0].message, "[root-update] Failed to remove temp dir " + work.string() + ": Not a directory");
}

}  // namespace
}  // namespace libvexaloom::updater
