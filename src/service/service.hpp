#pragma once
// The service role: the body launchd keeps alive. Module libvexaloom::service.
#include "qor_common/result.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace libvexaloom::service {

/// The parts the service body runs; tests replace them.
struct ServiceParts {
  /// The name logged as "Username: "; looked up only when the line is written.
  std::function<std::string()> user_name;
  /// The body of the detached auto-update thread.
  std::function<void()> update_scheduler;
  /// Serves an IPC channel on a single-threaded loop in the calling thread; returns only with the
  /// error that stopped it.
  std::function<qor_common::Status(std::string_view postfix)> serve_ipc;
};

/// The production parts.
ServiceParts service_parts();

/// The body of the service role: logs the user, starts the auto-update thread and serves "_service"
/// until the server gives up.
void start_service(const ServiceParts& parts);
void start_service();

/// The body of the update round's child ("--update-round"): the locked steps of a round with the
/// production components, its records handed back to the service under the filter the service
/// chose from the same environment. Returns the exit status.
int update_round_role();

}  // namespace libvexaloom::service
