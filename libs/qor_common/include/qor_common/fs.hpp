#pragma once
// Atomic replacement of files: every file the service writes goes through write_atomic, so a
// reader (or the next start after a crash) sees either the old content or the new, never a part.
// Also the owner of a descriptor and the system's text for an errno value.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "qor_common/result.hpp"

namespace qor_common::fs {

/// A descriptor owned by this value and closed with it; -1 when none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  /// Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the descriptor held (unless it is fd) and takes fd.
  void reset(int fd = -1) noexcept;
  /// Closes the descriptor held, for callers to whom the close's failure matters (the last write
  /// of a file can be reported only there): the system's text, errno left as the close set it.
  /// Holds none afterwards either way.
  qor_common::Status close();

 private:
  int fd_ = -1;
};

/// The step of write_atomic that failed.
enum class WriteStep : std::uint8_t {
  open,             // creating the temporary file
  set_permissions,  // giving it its mode
  write,            // writing the bytes
  sync,             // flushing them to stable storage
  rename,           // moving it over the target
};

/// A failed write_atomic: its message "<step>: <system text>" for callers without fixed texts of
/// their own, with the step and the errno beside it.
struct WriteFailure {
  std::string message;
  WriteStep step = WriteStep::open;
  int error_number = 0;  // errno of the failing call

  WriteFailure() = default;
  WriteFailure(WriteStep failed_step, int err);
};

[[noreturn]] void throw_exception_from_error(const WriteFailure& e, const boost::source_location& loc);

using WriteResult = boost::system::result<void, WriteFailure>;

struct WriteOptions {
  /// Also flush the directory after the rename, making the new name itself durable.
  bool sync_directory = false;
  /// A fixed name for the temporary file in place of the generated one. It is created exclusively
  /// once (a file already there under that name fails the write at the open step) and removed
  /// whenever the write fails, the one in the way included, so that the next attempt can succeed.
  std::filesystem::path temp_path = {};
};

/// Replaces target with bytes: a new file beside it, named "<pid>_<thread number>_<nanoseconds
/// since the epoch>" (the attempt number in place of the time while the clock reads before the
/// epoch), created exclusively without following links, given mode, fully written and flushed,
/// then renamed over target. A failure leaves target untouched; a temporary file already created
/// stays behind (unless options.temp_path names it).
WriteResult write_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                         const WriteOptions& options = {});

/// Empties the directory entry `name` of `dir_fd` (the entry itself stays), through descriptors only:
/// no link is followed, no mount point inside is entered and nothing outside the entry is touched.
/// Each directory is made the caller's own and closed to others (mode 0700, owner root when run as
/// root) before it is emptied, so nothing can be added meanwhile. Subdirectory contents are moved
/// up into the entry and the emptied subdirectories removed, so neither the depth of the tree nor
/// the descriptor count grows with it. An error carries the system's text, prefixed by the inner
/// path ("sub: ", "sub/x: ") where the failure lies below the entry. With a deadline it stops once
/// that has passed, with the error "out of time" and what is left still in place.
qor_common::Status empty_directory_at(int dir_fd, const std::string& name,
                                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
/// Removes the entry `name` of `dir_fd` with everything under it, as empty_directory_at does; a
/// missing entry is no error.
qor_common::Status remove_tree_at(int dir_fd, const std::string& name,
                                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
/// The same for a path (its parent directory opened without following a link at its last step); a
/// missing parent or entry is no error.
qor_common::Status remove_tree(const std::filesystem::path& path);

/// The system's text for an errno value (thread-safe: the same text strerror gives).
std::string errno_text(int err);
/// The detailed form of an errno value: "errno <n> (<symbolic name or unknown>): <text>".
std::string errno_detail(int err);

}  // namespace qor_common::fs
