#pragma once
// Runs external programs: by absolute path only, with an explicit argument list, never through a
// shell and never looked up in PATH, with a fixed minimal environment, standard input on the null
// device and no descriptor of this process inherited besides the pipes it reads. Module
// libvexaloom::platform.
#include "qor_common/result.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libvexaloom::platform {

/// The whole environment of every program the runner starts.
inline constexpr std::string_view kCommandEnvironment[] = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"};

/// What a program that ran to its end left behind.
struct CommandOutput {
  /// The exit status when the program exited; absent when a signal ended it.
  std::optional<int> exit_code;
  /// The signal that ended it, 0 when it exited.
  int signal = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;

  /// True when it exited with status 0.
  bool success() const { return exit_code && *exit_code == 0; }
  /// "exit status: N" or "signal: N", for error texts.
  std::string status_text() const;
};

/// Tool output as text: every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// The seam every module that runs programs goes through; tests pass a scripted one.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  /// Runs `program` (an absolute path) with `args` (argv[1..]), waits for it and returns its status
  /// and both outputs. Fails with a text when it cannot be started: "program path is not absolute: "
  /// + path, or "cannot start " + path + ": " + the system's error text (e.g. "No such file or
  /// directory").
  virtual qor_common::Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args) = 0;
  /// Starts `program` with `args` as the leader of a new process group, standard input, output and
  /// error on the null device, as no child of this process (it is handed to init at once, so
  /// nothing has to wait for it). Returns its pid.
  virtual qor_common::Result<pid_t> spawn_detached(const std::string& program,
                                                   const std::vector<std::string>& args) = 0;
};

/// The real runner (posix_spawn). Never destroyed.
CommandRunner& system_command_runner();

/// The checks every runner makes before it starts anything: an absolute program path without NUL
/// bytes and arguments without NUL bytes ("program path is not absolute: " + path, "program path
/// contains a NUL byte", "argument contains a NUL byte").
qor_common::Status check_command(const std::string& program, const std::vector<std::string>& args);

}  // namespace libvexaloom::platform
