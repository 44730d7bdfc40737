#pragma once
// Restart requests for the rendezvous mediator. The mediator itself is not part of this build:
// a restart is the two flags and its log record, for a mediator that reads them. Module
// libvexaloom::rendezvous_mediator.
#include <atomic>
#include <string_view>

namespace libvexaloom::rendezvous_mediator {

inline constexpr std::string_view kLogTarget = "libvexaloom::rendezvous_mediator";

/// RESTART_FLAGS: both start false; a restart sets both; nothing here ever clears them.
struct RestartFlags {
  std::atomic<bool> first{false};
  std::atomic<bool> second{false};
};
RestartFlags& restart_flags();

/// Sets both flags (first, then second) and logs "server restart".
void restart();

}  // namespace libvexaloom::rendezvous_mediator
