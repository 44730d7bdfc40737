#pragma once
// Atomic replacement of files: every file the service writes goes through write_atomic, so a
// reader (or the next start after a crash) sees either the old content or the new, never a part.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace qor_common::fs {

/// The step of write_atomic that failed.
enum class WriteStep : std::uint8_t {
  open,             // creating the temporary file
  set_permissions,  // giving it its mode
  write,            // writing the bytes
  sync,             // flushing them to stable storage
  rename,           // moving it over the target
};

struct WriteFailure {
  WriteStep step;
  int error_number = 0;  // errno of the failing call
  /// "<step>: <system text>", for callers without fixed texts of their own.
  std::string message() const;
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

/// The system's text for an errno value (thread-safe: the same text strerror gives).
std::string errno_text(int err);

}  // namespace qor_common::fs
