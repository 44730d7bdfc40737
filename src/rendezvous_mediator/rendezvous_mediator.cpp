/*
 * Keeps two process-wide flags that a restart raises before it logs, so code that polls them finds
 * both set by then.
 */
#include "rendezvous_mediator/rendezvous_mediator.hpp"

#include "qor_common/log.hpp"

namespace libvexaloom::rendezvous_mediator {

RestartFlags& restart_flags() {
  static auto* flags = new RestartFlags();
  return *flags;
}

void restart() {
  auto& flags = restart_flags();
  flags.first.exchange(true);
  flags.second.exchange(true);
  QLOG_INFO(kLogTarget, "server restart");
}

}  // namespace libvexaloom::rendezvous_mediator
