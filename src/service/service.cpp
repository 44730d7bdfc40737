#include "service/service.hpp"

#include "ipc/server.hpp"
#include "platform/macos/macos.hpp"
#include "qor_common/log.hpp"
#include "service/handler.hpp"

#include <chrono>
#include <thread>

namespace libvexaloom::service {

namespace {

constexpr std::string_view kUpdaterTarget = "libvexaloom::updater";
// The service body logs under the target of the macOS integration it grew out of.
constexpr std::string_view kLogTarget = platform::macos::kLogTarget;

// Stands in for updater::root_update_scheduler until the updater is built: it runs the scheduler's
// start (its first line and the start delay) and does nothing more.
void update_scheduler_call_point() {
  QLOG_INFO(kUpdaterTarget, "[root-update] Auto-update scheduler thread started.");
  std::this_thread::sleep_for(std::chrono::seconds(30));
}

qor_common::Status serve_ipc(std::string_view postfix) {
  return ipc::start_on_current_thread(std::string(postfix), &service::handle);
}

}  // namespace

ServiceParts service_parts() {
  ServiceParts parts;
  parts.user_name = platform::macos::current_user_name;
  parts.update_scheduler = update_scheduler_call_point;
  parts.serve_ipc = serve_ipc;
  return parts;
}

void start_service(const ServiceParts& parts) {
  // The macro evaluates its arguments only when the line is to be written.
  QLOG_INFO(kLogTarget, "Username: {}", parts.user_name());
  if (auto started = platform::macos::start_detached_thread("vexaloom-auto-update", parts.update_scheduler); !started) {
    QLOG_ERROR(kUpdaterTarget, "[root-update] Failed to start scheduler thread: {}", started.error().message);
  }
  if (auto served = parts.serve_ipc("_service"); !served) {
    QLOG_ERROR(kLogTarget, "Failed to start ipc_service: {}", served.error().message);
  }
}

void start_service() { start_service(service_parts()); }

}  // namespace libvexaloom::service
