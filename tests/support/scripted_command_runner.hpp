#pragma once
// A command runner for tests: records every call and answers from a table keyed by program path.
#include "platform/command_runner.hpp"

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace libvexaloom::platform {

/// A program without an entry fails to start with "No such file or directory"; a detached start
/// returns a pid that no process has. Calls are checked as the real runner checks them.
class ScriptedCommandRunner : public CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    bool detached = false;
  };
  /// Every later run of `program` answers with `output`.
  void script(std::string program, CommandOutput output);
  /// Every later run of `program` fails to start with `error`.
  void script_failure(std::string program, std::string error);

  qor_common::Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args) override;
  qor_common::Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args) override;

  std::vector<Call> calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, qor_common::Result<CommandOutput>> answers_;
  std::vector<Call> calls_;
};

}  // namespace libvexaloom::platform
