/*
 * Connects the Probes interface to the real NAT and latency tests through one shared instance, and
 * runs the latency test on a detached thread.
 */
#include "common/probes.hpp"

#include "common/latency_test.hpp"
#include "common/nat_test.hpp"
#include "platform/macos/macos.hpp"

namespace libvexaloom::common {
namespace {

class SystemProbes final : public Probes {
 public:
  // Without the common:: qualifier the name would resolve to this member and call itself forever.
  void maybe_start_nat_test(bool previous_direct) override { common::maybe_start_nat_test(previous_direct); }
  void run_latency_test_blocking() override { common::run_latency_test_blocking(); }
};

}  // namespace

Probes& system_probes() {
  static auto* probes = new SystemProbes();
  return *probes;
}

qor_common::Status spawn_latency_probe_thread(Probes& probes) {
  return platform::macos::start_detached_thread("latency-probe", [&probes] { probes.run_latency_test_blocking(); });
}

}  // namespace libvexaloom::common
