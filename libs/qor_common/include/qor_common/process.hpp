#pragma once
// The one way a program is started: posix_spawn with default signal dispositions (SIGPIPE, which
// this process ignores, back to its default), an empty signal mask and, where the C library can
// (glibc 2.34 on), every descriptor above the standard three closed in the child whatever its
// close-on-exec flag, so that one that missed the flag does not leak into the program.
#include <sys/types.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor_common::process {

/// What a standard descriptor of the child is.
struct Stream {
  enum class Kind { inherit, null_device, descriptor };
  Kind kind = Kind::inherit;
  int fd = -1;  // descriptor: this process's descriptor the child gets in its place

  static Stream inherit() { return {}; }
  /// The null device, opened for reading (standard input) or writing (output and error).
  static Stream null_device() { return {Kind::null_device, -1}; }
  static Stream descriptor(int fd) { return {Kind::descriptor, fd}; }
};

struct SpawnOptions {
  /// Standard input, output and error of the child.
  std::array<Stream, 3> streams = {};
  /// The child's whole environment; absent: this process's own.
  std::optional<std::vector<std::string>> environment;
  /// The child leads a new process group.
  bool new_process_group = false;
};

/// A start prepared ahead of time, so that start() does nothing but the spawn itself (a forked
/// child of a threaded process may call it).
class PreparedSpawn {
 public:
  /// `program` is the path started and argv[0]; `args` are argv[1..].
  PreparedSpawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options);
  PreparedSpawn(const PreparedSpawn&) = delete;
  PreparedSpawn& operator=(const PreparedSpawn&) = delete;
  ~PreparedSpawn();

  /// 0 once prepared, the errno of the failed preparation otherwise (start() then fails with it).
  int error() const { return error_; }
  /// Starts the program; 0 and its pid in `pid`, or the errno.
  int start(pid_t& pid) const;

 private:
  struct Posix;
  std::unique_ptr<Posix> posix_;  // the file actions and attributes
  std::string program_;
  std::vector<std::string> strings_;  // argv and envp storage
  std::vector<char*> argv_;
  std::vector<char*> envp_;  // empty: the environment of this process
  int error_ = 0;
};

}  // namespace qor_common::process
