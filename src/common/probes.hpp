#pragma once
// The reachability probes the request handler starts: the NAT-type and IPv6 tests after a change
// of the connection mode, and the latency test on its own thread. Module libvexaloom::common.
#include "qor_common/result.hpp"

namespace libvexaloom::common {

class Probes {
 public:
  virtual ~Probes() = default;
  /// Starts the IPv6 detection and NAT-type tests when the connection mode (direct: no proxy and
  /// "allow-websocket" not "Y") differs from `previous_direct`.
  virtual void maybe_start_nat_test(bool previous_direct) = 0;
  /// Body of the latency thread: empties the server latencies and probes every rendezvous server.
  virtual void run_latency_test_blocking() = 0;
};

/// The NAT-type, IPv6 and latency tests of common/nat_test and common/latency_test. Never
/// destroyed.
Probes& system_probes();

/// Starts the detached latency thread (2 MiB stack) running `probes`' latency test; `probes` must
/// outlive it.
qor_common::Status spawn_latency_probe_thread(Probes& probes);

}  // namespace libvexaloom::common
