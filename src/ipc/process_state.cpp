/*
 * Builds process-wide values on first use: each atomic is allocated once and not freed, so code
 * running during exit can still use it, and each role answer is computed once and kept.
 */
#include "ipc/process_state.hpp"

#include "platform/process.hpp"

namespace libvexaloom::ipc {

std::atomic<std::int64_t>& click_time() {
  static auto* v = new std::atomic<std::int64_t>(0);
  return *v;
}
std::atomic<std::int64_t>& mouse_move_time() {
  static auto* v = new std::atomic<std::int64_t>(0);
  return *v;
}
std::atomic<bool>& deploy_flag() {
  static auto* v = new std::atomic<bool>(false);
  return *v;
}

bool is_server_process() {
  static const bool value = [] {
    const auto& a = platform::process_arguments();
    return a.size() >= 2 && a[1] == "--server";
  }();
  return value;
}

bool no_role_argument() {
  static const bool value = [] {
    const auto& a = platform::process_arguments();
    // An argument such as "--other" makes both role answers false.
    return a.size() < 2 || !a[1].starts_with("--");
  }();
  return value;
}

}  // namespace libvexaloom::ipc
