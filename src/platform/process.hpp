#pragma once
// Facts about the running process. Module libvexaloom::platform.
#include <string>
#include <vector>

namespace libvexaloom::platform {

/// The arguments the process was started with, the program first; read once and kept (empty
/// when the system does not tell).
const std::vector<std::string>& process_arguments();

}  // namespace libvexaloom::platform
