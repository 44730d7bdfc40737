#pragma once
// Process-wide values of the IPC side: the times of the last input events, the deploy flag, and
// the role the process was started in. Module libvexaloom::ipc.
#include <atomic>
#include <cstdint>

namespace libvexaloom::ipc {

/// Process-wide values kept for components outside this build.
std::atomic<std::int64_t>& click_time();       // CLICK_TIME
std::atomic<std::int64_t>& mouse_move_time();  // MOUSE_MOVE_TIME
std::atomic<bool>& deploy_flag();              // DEPLOY_FLAG

/// IS_SERVER_PROCESS: the first argument after the program is exactly "--server".
bool is_server_process();
/// NO_ROLE_ARGUMENT: there is no first argument or it does not begin with "--".
bool no_role_argument();

}  // namespace libvexaloom::ipc
