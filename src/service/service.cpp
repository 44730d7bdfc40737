#include "service/service.hpp"

#include "ipc/server.hpp"
#include "platform/macos/macos.hpp"
#include "qor_common/log.hpp"
#include "qor_common/log_setup.hpp"
#include "service/handler.hpp"
#include "updater/installer.hpp"
#include "updater/round_process.hpp"
#include "updater/scheduler.hpp"
#include "updater/session_check.hpp"

namespace libvexaloom::service {

namespace {

constexpr std::string_view kUpdaterTarget = updater::kLogTarget;
// The service body logs under the target of the macOS integration it grew out of.
constexpr std::string_view kLogTarget = platform::macos::kLogTarget;

// The installer of the auto-update thread: the real system's paths, tools and session checks.
qor_common::Status install_update(const std::filesystem::path& image, const std::string& version) {
  updater::InstallerEnv env;
  env.no_active_session = [] { return updater::no_active_session_blocking(); };
  env.gui_session_uids = [] { return platform::macos::gui_session_uids(); };
  return updater::silent_root_update(image, version, env);
}

void update_scheduler_call_point() { updater::root_update_scheduler(install_update); }

qor_common::Status serve_ipc(std::string_view postfix) {
  return ipc::start_on_current_thread(std::string(postfix), make_handler(production_deps()));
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

int update_round_role() {
  return updater::update_round_role(updater::system_scheduler_env(install_update),
                                    qor_common::log_setup::filter_from_environment());
}

}  // namespace libvexaloom::service
