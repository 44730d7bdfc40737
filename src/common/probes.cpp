#include "common/probes.hpp"

#include "platform/macos/macos.hpp"
#include "qor_common/config/config.hpp"

namespace libvexaloom::common {
namespace {

class StandIn final : public Probes {
 public:
  void maybe_start_nat_test(bool) override {}
  void run_latency_test_blocking() override { qor_common::config::Config::reset_server_latencies(); }
};

}  // namespace

Probes& stand_in_probes() {
  static auto* s = new StandIn();
  return *s;
}

qor_common::Status spawn_latency_probe_thread(Probes& probes) {
  return platform::macos::start_detached_thread("latency-probe", [&probes] { probes.run_latency_test_blocking(); });
}

}  // namespace libvexaloom::common
