/*
 * Replaces a file's content atomically and removes directory trees through descriptors. A write
 * goes to an exclusively created temporary file, which is flushed and then renamed over the
 * target; a failure comes back as the step reached plus errno. Removal works relative to an open
 * parent directory, does not follow links at the entries it takes away, and flattens nested
 * directories into the top one rather than recursing. The clock behind temporary names is a
 * process-wide function pointer that tests can swap.
 */
#include "qor_common/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "qor_common/fs/detail/seams.hpp"

namespace qor_common::fs {

namespace {

// Seconds * 10^9 + nanoseconds overflows 64 bits for far-future clocks.
__extension__ typedef unsigned __int128 u128;

timespec system_realtime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

std::atomic<detail::RealtimeFn> g_realtime{&system_realtime};

// Digits come out lowest first and are reversed into the result. Forty places suffice, as the
// largest 128-bit value has 39 digits; the do-while makes zero give "0" rather than an empty text.
std::string to_decimal(u128 v) {
  char digits[40];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::string out(n, '0');
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return out;
}

// Third part of a temporary name: nanoseconds since the epoch, or the attempt number while the
// clock reads before the epoch.
std::string time_part(std::uint64_t attempt) {
  const timespec ts = g_realtime.load(std::memory_order_relaxed)();
  if (ts.tv_sec < 0) return to_decimal(attempt);
  // Widened to 128 bits before the multiplication. With tv_sec = 2 and tv_nsec = 5 the result is
  // 2000000005.
  const auto ns = static_cast<u128>(static_cast<std::uint64_t>(ts.tv_sec)) * 1'000'000'000u +
                  static_cast<std::uint64_t>(ts.tv_nsec);
  return to_decimal(ns);
}

// Reads errno, so it must be called directly after the failing call, before anything else can
// change the value.
WriteFailure failure(WriteStep step) { return WriteFailure{step, errno}; }

// Unlinks a fixed-name temporary file when the write does not get to its rename.
class TempCleanup {
 public:
  // Keeps only the pointer, so the path must outlive this object. Null means there is nothing to
  // unlink.
  explicit TempCleanup(const std::filesystem::path* temp) : temp_(temp) {}
  ~TempCleanup() {
    if (temp_ != nullptr) ::unlink(temp_->c_str());
  }
  TempCleanup(const TempCleanup&) = delete;
  TempCleanup& operator=(const TempCleanup&) = delete;
  void dismiss() { temp_ = nullptr; }

 private:
  const std::filesystem::path* temp_;
};

}  // namespace

namespace detail {

RealtimeFn set_realtime_for_testing(RealtimeFn fn) {
  // Null puts the system clock back. The previous function is returned so that a caller can
  // restore it.
  return g_realtime.exchange(fn != nullptr ? fn : &system_realtime);
}

std::uint64_t thread_number() {
  // Numbers start at 1 and are handed out on a thread's first call; a number is not reused after
  // its thread ends.
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

}  // namespace detail

namespace {

std::string write_failure_text(WriteStep step, int error_number) {
  const char* what = "write";
  switch (step) {
    case WriteStep::open:
      what = "open";
      break;
    case WriteStep::set_permissions:
      what = "set permissions";
      break;
    case WriteStep::write:
      what = "write";
      break;
    case WriteStep::sync:
      what = "sync";
      break;
    case WriteStep::rename:
      what = "rename";
      break;
  }
  return std::string(what) + ": " + errno_text(error_number);
}

}  // namespace

WriteFailure::WriteFailure(WriteStep failed_step, int err)
    : Error(write_failure_text(failed_step, err)), step(failed_step), error_number(err) {}

// Boost calls this when value() is taken from a result holding a WriteFailure. It must not return,
// as there is no value to give.
void throw_exception_from_error(const WriteFailure& e, const boost::source_location&) {
  std::fprintf(stderr, "fatal: value of a failed write taken: %s\n", e.message.c_str());
  std::abort();
}

WriteResult write_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                         const WriteOptions& options) {
  const std::string prefix = std::to_string(::getpid()) + "_" + std::to_string(detail::thread_number()) + "_";
  std::filesystem::path temp;
  int raw_fd = -1;
  // Declared before the descriptor, so that it is closed before the name goes.
  TempCleanup cleanup(options.temp_path.empty() ? nullptr : &options.temp_path);
  if (!options.temp_path.empty()) {
    temp = options.temp_path;
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw_fd < 0) return failure(WriteStep::open);
  }
  for (std::uint64_t attempt = 1; raw_fd < 0; ++attempt) {
    // Same directory as the target, so the rename stays within one file system and can be atomic.
    temp = target;
    temp.replace_filename(prefix + time_part(attempt));
    struct stat st;
    if (::stat(temp.c_str(), &st) == 0) continue;
    // Exclusive and not through a link: a name planted since the check (or a dangling link)
    // makes us move on rather than write through it.
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw_fd >= 0) break;
    // Only a taken name leads to another attempt; errors such as a missing directory would repeat
    // for every name.
    if (errno != EEXIST) return failure(WriteStep::open);
  }
  UniqueFd fd(raw_fd);
  // Sets the exact mode, which open would have reduced by the umask. Until here the file is 0600,
  // and no content has been written yet.
  if (::fchmod(fd.get(), mode) != 0) return failure(WriteStep::set_permissions);

  const char* at = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(WriteStep::write);
    }
    if (n == 0) {
      // A write of zero bytes sets no errno; EIO gives the failure a definite cause and keeps the
      // loop from spinning.
      errno = EIO;
      return failure(WriteStep::write);
    }
    // A write may be short: with 10 bytes left and n = 4, the next round writes the remaining 6.
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before the rename: after a crash the new name never points at an empty file.
  if (::fsync(fd.get()) != 0) return failure(WriteStep::sync);
  // Closed explicitly because its result matters: some file systems report a delayed write error
  // only here.
  if (::close(fd.release()) != 0) return failure(WriteStep::write);

  if (::rename(temp.c_str(), target.c_str()) != 0) return failure(WriteStep::rename);
  cleanup.dismiss();

  // Makes the rename itself durable. A failure here is reported although the target already holds
  // the new content.
  if (options.sync_directory) {
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0 || ::fsync(dfd.get()) != 0) return failure(WriteStep::sync);
  }
  return {};
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string errno_detail(int err) {
  // Null for a number without a symbolic name. For 2 the text is "errno 2 (ENOENT): No such file
  // or directory".
  const char* name = ::strerrorname_np(err);
  return "errno " + std::to_string(err) + " (" + (name ? name : "unknown") + "): " + errno_text(err);
}

namespace {

// The names in an open directory but "." and ".."; the descriptor stays open and unmoved.
qor_common::Result<std::vector<std::string>> list_entries(int dir_fd) {
  // closedir closes the descriptor it was given, so it gets a duplicate. Both share one read
  // position, hence the rewind: a second listing would otherwise start where the first ended.
  const int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return qor_common::fail(errno_text(errno));
  DIR* d = ::fdopendir(own);
  if (!d) {
    const int e = errno;
    ::close(own);
    return qor_common::fail(errno_text(e));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return qor_common::fail(errno_text(e));
  return names;
}

// Opens a directory entry of `parent_fd` without following a link, and only on the parent's file
// system, then makes it ours and closed to others.
qor_common::Result<UniqueFd> open_and_lock_subdir(int parent_fd, const std::string& name) {
  UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return qor_common::fail(errno_text(errno));
  struct stat parent {
  }, st{};
  if (::fstat(parent_fd, &parent) != 0 || ::fstat(fd.get(), &st) != 0) return qor_common::fail(errno_text(errno));
  // Refuses a mount point inside the tree, so that removal does not spread into another file
  // system.
  if (st.st_dev != parent.st_dev) return qor_common::fail("on another file system");
  if (::geteuid() == 0) (void)::fchown(fd.get(), 0, 0);
  (void)::fchmod(fd.get(), 0700);
  return fd;
}

}  // namespace

// Each pass unlinks plain entries and lifts the content of each subdirectory into the top, then
// removes the emptied subdirectory. For a/b/c, b becomes .stale-0 and a goes; the next pass lifts
// c out of .stale-0. Depth therefore costs passes, not open descriptors or stack. When the
// deadline passes, what was removed stays removed.
qor_common::Status empty_directory_at(int dir_fd, const std::string& name,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto out_of_time = [&] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
  auto top = open_and_lock_subdir(dir_fd, name);
  if (!top) return top.error();
  // Counts on across passes. A name left by an earlier run gives EEXIST below, and the next number
  // is tried.
  std::uint64_t moved = 0;
  struct stat st {};
  for (;;) {
    if (out_of_time()) return qor_common::fail("out of time");
    auto names = list_entries(top->get());
    if (!names) return names.error();
    if (names->empty()) return {};
    for (const std::string& n : *names) {
      if (out_of_time()) return qor_common::fail("out of time");
      // Looks at a link itself, so a link to a directory is unlinked and its target left alone. An
      // entry that vanished since the listing counts as done.
      if (::fstatat(top->get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return qor_common::fail(errno_text(errno));
      }
      if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(top->get(), n.c_str(), 0) != 0 && errno != ENOENT) return qor_common::fail(errno_text(errno));
        continue;
      }
      auto sub = open_and_lock_subdir(top->get(), n);
      if (!sub) return qor_common::fail(n + ": " + sub.error().message);
      auto inner = list_entries(sub->get());
      if (!inner) return qor_common::fail(n + ": " + inner.error().message);
      for (const std::string& m : *inner) {
        // A fresh name in the top directory; an existing one is never replaced.
        for (;;) {
          const std::string to = ".stale-" + std::to_string(moved++);
          if (::renameat2(sub->get(), m.c_str(), top->get(), to.c_str(), RENAME_NOREPLACE) == 0) break;
          if (errno == EEXIST) continue;
          if (errno == ENOENT) break;
          return qor_common::fail(n + "/" + m + ": " + errno_text(errno));
        }
      }
      // Fails if something was added to the subdirectory after it was listed, which ends the whole
      // removal with an error.
      if (::unlinkat(top->get(), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return qor_common::fail(n + ": " + errno_text(errno));
      }
    }
  }
}

// An entry that does not exist counts as removed, also when it disappears midway. Directories are
// emptied first, since AT_REMOVEDIR takes only empty ones.
qor_common::Status remove_tree_at(int dir_fd, const std::string& name,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return qor_common::fail(errno_text(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    if (auto emptied = empty_directory_at(dir_fd, name, deadline); !emptied) return emptied;
  }
  if (::unlinkat(dir_fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return qor_common::fail(errno_text(errno));
  return {};
}

qor_common::Status remove_tree(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    // Without a parent directory there is nothing to remove, so this is success.
    if (errno == ENOENT) return {};
    return qor_common::fail(errno_text(errno));
  }
  return remove_tree_at(dir.get(), path.filename().string());
}

}  // namespace qor_common::fs
