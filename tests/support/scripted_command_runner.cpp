/*
 * Stands in for running programs: both ways to start one record the call, check it, and then look
 * the program up in a table filled by script and script_failure. One mutex covers the table and
 * the call list, so scripting and running may happen on different threads.
 */
#include "support/scripted_command_runner.hpp"

#include <limits>

namespace libvexaloom::platform {

using qor_common::fail;

void ScriptedCommandRunner::script(std::string program, CommandOutput output) {
  std::lock_guard lock(mutex_);
  // A later entry replaces the earlier one, so the last script or script_failure for a program
  // decides.
  answers_.insert_or_assign(std::move(program), qor_common::Result<CommandOutput>(std::move(output)));
}

void ScriptedCommandRunner::script_failure(std::string program, std::string error) {
  std::lock_guard lock(mutex_);
  answers_.insert_or_assign(std::move(program), qor_common::Result<CommandOutput>(fail(std::move(error))));
}

qor_common::Result<CommandOutput> ScriptedCommandRunner::run(const std::string& program,
                                                             const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  // Recorded before the check, so a refused command shows up in calls() too.
  calls_.push_back({program, args, false});
  if (auto ok = check_command(program, args); !ok) return ok.error();
  // The key is the exact program text; the arguments play no part in the choice.
  auto it = answers_.find(program);
  if (it == answers_.end()) return fail("No such file or directory");
  // The entry stays in the table, so repeated runs get the same answer.
  return it->second;
}

qor_common::Result<pid_t> ScriptedCommandRunner::spawn_detached(const std::string& program,
                                                                const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  calls_.push_back({program, args, true});
  if (auto ok = check_command(program, args); !ok) return ok.error();
  auto it = answers_.find(program);
  if (it == answers_.end()) return fail("No such file or directory");
  // A detached start uses only the failure of an entry; scripted output is ignored.
  if (!it->second) return it->second.error();
  // No process of that id exists (pid_max is far lower), so a test that signals it harms nothing.
  return std::numeric_limits<pid_t>::max();
}

std::vector<ScriptedCommandRunner::Call> ScriptedCommandRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace libvexaloom::platform
