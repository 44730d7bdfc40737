#include "qor_common/fs.hpp"
#include "qor_common/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "qor_common/fs/detail/seams.hpp"
#include "qor_common/testing/private_mounts.hpp"

#include <sys/mount.h>

namespace qor_common::fs {
namespace {

namespace sfs = std::filesystem;

// A fresh directory for one test.
struct TempDir : qor_common::testing::TempDir {
  TempDir() : qor_common::testing::TempDir("fs_test.") {}
};

std::string slurp(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> names_in(const sfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : sfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string temp_prefix() { return std::to_string(::getpid()) + "_" + std::to_string(detail::thread_number()) + "_"; }

TEST(WriteAtomic, ReplacesTheTargetWithTheGivenModeAndLeavesNothingElse) {
  for (mode_t mode : {mode_t{0600}, mode_t{0644}}) {
    TempDir dir;
    const sfs::path target = dir.path() / "file.toml";
    ASSERT_TRUE(write_atomic(target, "first", mode));
    ASSERT_TRUE(write_atomic(target, std::string(100000, 'x'), mode, WriteOptions{.sync_directory = true}));
    EXPECT_EQ(slurp(target), std::string(100000, 'x'));
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"file.toml"}));
  }
}

TEST(WriteAtomic, FailedRenameKeepsTheOldTargetAndLeavesTheTemporaryFile) {
  TempDir dir;
  // A non-empty directory cannot be replaced by a file.
  const sfs::path target = dir.path() / "target";
  sfs::create_directory(target);
  std::ofstream(target / "old") << "old";

  auto r = write_atomic(target, "new", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, WriteStep::rename);
  EXPECT_EQ(slurp(target / "old"), "old");

  auto names = names_in(dir.path());
  names.erase("target");
  ASSERT_EQ(names.size(), 1u);
  const std::string temp = *names.begin();
  ASSERT_TRUE(temp.starts_with(temp_prefix())) << temp;
  // Nanoseconds since the epoch: at least 19 digits nowadays.
  EXPECT_GE(temp.size() - temp_prefix().size(), 19u) << temp;
  EXPECT_EQ(slurp(dir.path() / temp), "new");
}

TEST(WriteAtomic, MissingDirectoryFailsAtOpen) {
  TempDir dir;
  auto r = write_atomic(dir.path() / "absent" / "file", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, WriteStep::open);
  EXPECT_EQ(r.error().error_number, ENOENT);
}

TEST(WriteAtomic, AFixedTemporaryNameIsCreatedOnceAndRemovedWhenTheWriteFails) {
  TempDir dir;
  const sfs::path target = dir.path() / "list.plist";
  const sfs::path temp = dir.path() / "list.plist.tmp";
  const WriteOptions fixed{.temp_path = temp};
  ASSERT_TRUE(write_atomic(target, "one", 0644, fixed));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"list.plist"}));

  // Whatever is in the way under that name, a file or a link (dangling or not), fails the write
  // at the open, is never written through, and is gone afterwards.
  const sfs::path elsewhere = dir.path() / "elsewhere";
  for (int in_the_way = 0; in_the_way < 3; ++in_the_way) {
    SCOPED_TRACE(in_the_way);
    if (in_the_way == 0) std::ofstream(temp) << "stale";
    if (in_the_way == 1) sfs::create_symlink(elsewhere, temp);
    if (in_the_way == 2) sfs::create_symlink(target, temp);
    auto r = write_atomic(target, "two", 0644, fixed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, WriteStep::open);
    EXPECT_EQ(r.error().error_number, EEXIST);
    EXPECT_EQ(slurp(target), "one");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"list.plist"}));
  }

  // A failed rename removes it as well.
  const sfs::path busy = dir.path() / "busy";
  sfs::create_directory(busy);
  std::ofstream(busy / "old") << "old";
  auto r = write_atomic(busy, "three", 0644, WriteOptions{.temp_path = dir.path() / "busy.tmp"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, WriteStep::rename);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"busy", "list.plist"}));

  ASSERT_TRUE(write_atomic(target, "two", 0644, fixed));
  EXPECT_EQ(slurp(target), "two");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"busy", "list.plist"}));
}

timespec before_epoch() { return timespec{-5, 0}; }

TEST(WriteAtomic, BeforeTheEpochNamesCountAttemptsAndSkipTakenNamesAndLinks) {
  TempDir dir;
  const auto previous = detail::set_realtime_for_testing(&before_epoch);
  const std::string prefix = temp_prefix();
  std::ofstream(dir.path() / (prefix + "1")) << "someone else's";
  // A dangling link passes the existence check; the exclusive open must not follow it.
  sfs::create_symlink(dir.path() / "planted", dir.path() / (prefix + "2"));
  const sfs::path target = dir.path() / "target";
  sfs::create_directory(target);
  std::ofstream(target / "old") << "old";

  auto r = write_atomic(target, "new", 0600);
  detail::set_realtime_for_testing(previous);
  ASSERT_FALSE(r);  // the rename onto the directory fails, so the chosen name stays visible
  EXPECT_EQ(slurp(dir.path() / (prefix + "1")), "someone else's");
  EXPECT_FALSE(sfs::exists(dir.path() / "planted"));
  EXPECT_EQ(slurp(dir.path() / (prefix + "3")), "new");
}

TEST(WriteAtomic, KilledWritersNeverLeaveATornOrEmptyFile) {
  TempDir dir;
  const sfs::path target = dir.path() / "record.toml";
  const std::string a = "A" + std::string(1 << 20, 'a');
  const std::string b = "B" + std::string(1 << 20, 'b');
  ASSERT_TRUE(write_atomic(target, a, 0600));

  std::mt19937 rng(42);
  std::set<char> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 50 && std::chrono::steady_clock::now() < deadline; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each round starts with the other content, and tells the parent once one store is done, so
      // a loaded machine still sees both contents and the kill lands in the middle of later stores.
      for (unsigned i = static_cast<unsigned>(round);; ++i) {
        (void)write_atomic(target, i % 2 ? a : b, 0600);
        if (i == static_cast<unsigned>(round)) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    pollfd pfd{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::usleep(rng() % 20000);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string now = slurp(target);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    seen.insert(now[0]);
  }
  EXPECT_EQ(seen.size(), 2u);  // the writers did replace the file
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each descriptor is closed exactly once, by its last owner: not by the moved-from value, not by
// release, and the held one closed when another replaces it.
TEST(UniqueFd, ClosesWhatItOwnsOnceAndNothingElse) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const int a = p[0], b = p[1];
  {
    UniqueFd first(a);
    EXPECT_TRUE(first);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(moved.get(), a);
    UniqueFd other(b);
    other = std::move(moved);  // closes b, takes a
    EXPECT_FALSE(is_open(b));
    EXPECT_TRUE(is_open(a));
    other = std::move(other);  // moving onto itself keeps the descriptor open
    EXPECT_EQ(other.get(), a);
    EXPECT_TRUE(is_open(a));
    other.reset(a);  // the same descriptor again: nothing to close
    EXPECT_TRUE(is_open(a));
    EXPECT_EQ(other.release(), a);
    EXPECT_FALSE(other);
  }
  EXPECT_TRUE(is_open(a));  // released, so the owner's end left it alone
  UniqueFd last(a);
  last.reset();
  EXPECT_FALSE(is_open(a));
  EXPECT_EQ(last.get(), -1);
}

// A tree is removed whole through descriptors: a link inside goes as a link (its target stays),
// depth costs neither stack nor descriptors, and a missing path or parent is no error.
TEST(RemoveTree, RemovesDeepTreesWithoutFollowingLinks) {
  TempDir dir;
  const auto outside = dir.path() / "outside";
  std::filesystem::create_directories(outside / "kept");
  std::ofstream(outside / "kept" / "file") << "x";

  // Deeper than a path can name (built relative to descriptors), with a link and a file at the bottom.
  const auto tree = dir.path() / "tree";
  std::filesystem::create_directory(tree);
  UniqueFd at(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0);
    at = UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
  }
  ASSERT_EQ(::symlinkat((outside / "kept").c_str(), at.get(), "link"), 0);
  UniqueFd leaf(::openat(at.get(), "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(leaf);
  at.reset();
  std::filesystem::create_directory_symlink(outside, tree / "link");
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);

  ASSERT_TRUE(remove_tree(tree)) << remove_tree(tree).error().message;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
  EXPECT_TRUE(std::filesystem::exists(outside / "kept" / "file"));

  EXPECT_TRUE(remove_tree(tree));
  EXPECT_TRUE(remove_tree(dir.path() / "no" / "such"));
  // Past its deadline a removal stops where it is and says so.
  std::filesystem::create_directories(tree / "a" / "b");
  UniqueFd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto late = remove_tree_at(parent.get(), "tree", std::chrono::steady_clock::now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "out of time");
  EXPECT_TRUE(std::filesystem::is_directory(tree / "a" / "b"));
  EXPECT_TRUE(remove_tree_at(parent.get(), "tree", std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  EXPECT_FALSE(std::filesystem::exists(tree));
  // A link given as the path itself is removed, not what it names.
  std::filesystem::create_directory_symlink(outside, dir.path() / "top-link");
  EXPECT_TRUE(remove_tree(dir.path() / "top-link"));
  EXPECT_TRUE(std::filesystem::exists(outside / "kept" / "file"));
}

// A file system mounted inside the tree is no part of it: the removal stops there and what that
// file system holds stays.
TEST(RemoveTree, RefusesToCrossIntoAnotherFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  const auto tree = dir.path() / "tree";
  const auto mnt = tree / "mnt";
  std::filesystem::create_directories(tree / "sub");
  std::filesystem::create_directories(mnt);
  const auto report = dir.path() / "report";
  const int code = qor_common::testing::run_in_private_mounts([&] {
    const auto failed = [&](const std::string& why) {
      std::ofstream(report) << why;
      return 1;
    };
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) return failed("mount");
    std::ofstream(mnt / "file") << "keep";
    struct stat before {};
    if (::stat(mnt.c_str(), &before) != 0) return failed("stat");
    auto removed = remove_tree(tree);
    if (removed) return failed("removed across the mount");
    if (removed.error().message.find("on another file system") == std::string::npos)
      return failed("another failure: " + removed.error().message);
    struct stat after {};
    if (slurp(mnt / "file") != "keep" || ::stat(mnt.c_str(), &after) != 0 || after.st_mode != before.st_mode ||
        after.st_uid != before.st_uid)
      return failed("the mounted file system was changed");
    return 0;
  });
  EXPECT_EQ(code, 0) << slurp(report);
}

}  // namespace
}  // namespace qor_common::fs
