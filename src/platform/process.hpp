#pragma once
// Facts about the running process, and the ways it ends or starts others. Module
// libvexaloom::platform.
#include "platform/command_runner.hpp"

#include <string>
#include <vector>

namespace libvexaloom::platform {

/// The arguments the process was started with, the program first; read once and kept (empty
/// when the system does not tell).
const std::vector<std::string>& process_arguments();

/// The end of the process and the programs it starts, as the request handler reaches them.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  /// Asks the shared application object to terminate; may end the process. Nothing on this
  /// system: there is no application object.
  virtual void terminate_app() = 0;
  /// Ends the process with `status` (a double records and returns).
  virtual void exit_process(int status) = 0;
  /// Starts programs (the relaunch of the application).
  virtual CommandRunner& command_runner() = 0;
};

/// The real process: std::exit and the system command runner. Never destroyed.
ProcessControl& system_process_control();

}  // namespace libvexaloom::platform
