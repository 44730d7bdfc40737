#include "common/neighbours.hpp"

#include "qor_common/config/config.hpp"
#include "qor_common/tls.hpp"

#include <atomic>
#include <cstdlib>

namespace libvexaloom::common {
namespace {

// What this build has of each neighbour: the hardware-codec configuration and check are the real
// ones, the latency test empties the table it would fill and the TLS reset forgets every
// remembered connection type; the others have nothing to start, release or switch yet.
class StandIn final : public Neighbours {
 public:
  void maybe_start_nat_test(bool) override {}
  void run_latency_test_blocking() override { qor_common::config::Config::reset_server_latencies(); }
  void register_switch_grant(std::string) override {}
  void fix_key_down_timeout_at_exit() override {}
  std::optional<qor_common::Status> privacy_mode_turn_off_current(std::int32_t, PrivacyOff) override {
    return std::nullopt;
  }
  void privacy_mode_switch_impl(std::string) override {}
  std::optional<hwcodec::HwCodecConfig> get_hwcodec_config() override {
    return zorlap::common::hwcodec::get_hwcodec_config();
  }
  void set_hwcodec_config(std::string json) override { zorlap::common::hwcodec::set_hwcodec_config(json); }
  void start_hwcodec_check_process() override { hwcodec::start_hwcodec_check_process(); }
  void terminate_app() override {}
  void reset_tls_type_cache() override { qor_common::tls::reset_tls_type_cache(); }
  void exit_process(int status) override { std::exit(status); }
  platform::CommandRunner& command_runner() override { return platform::system_command_runner(); }
};

std::atomic<Neighbours*>& installed() {
  static auto* slot = new std::atomic<Neighbours*>(nullptr);
  return *slot;
}

Neighbours& stand_in() {
  static auto* s = new StandIn();
  return *s;
}

}  // namespace

Neighbours& neighbours() {
  Neighbours* n = installed().load(std::memory_order_acquire);
  return n ? *n : stand_in();
}

void install_neighbours(Neighbours* n) { installed().store(n, std::memory_order_release); }

}  // namespace libvexaloom::common
