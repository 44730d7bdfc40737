#pragma once
// The subsystems the request dispatcher calls that are not part of this build (the NAT and latency
// tests, the switch-grant registration, the hardware-codec check, key release, privacy mode, the
// application object) behind one seam, with the process exit and the program runner they need.
// The installed instance is the stand-in unless a test or a later subsystem installs its own.
// Module libvexaloom::common.
#include "hwcodec/hwcodec.hpp"
#include "platform/command_runner.hpp"
#include "qor_common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace libvexaloom::common {

/// The privacy-mode state the dispatcher passes when it turns privacy mode off.
enum class PrivacyOff : std::uint8_t { off_by_peer };

class Neighbours {
 public:
  virtual ~Neighbours() = default;

  /// Starts the IPv6 detection and NAT-type tests when the connection mode (direct: no proxy and
  /// "allow-websocket" not "Y") differs from `previous_direct`.
  virtual void maybe_start_nat_test(bool previous_direct) = 0;
  /// Body of the latency thread: empties the server latencies and probes every rendezvous server.
  virtual void run_latency_test_blocking() = 0;
  /// Registers a switch grant for `code` with the API server; failures only in its own records.
  virtual void register_switch_grant(std::string code) = 0;

  /// Releases every key the input side still holds down; returns at once.
  virtual void fix_key_down_timeout_at_exit() = 0;
  /// Absent when no privacy-mode implementation is current, else its outcome.
  virtual std::optional<qor_common::Status> privacy_mode_turn_off_current(std::int32_t conn_id, PrivacyOff state) = 0;
  virtual void privacy_mode_switch_impl(std::string key) = 0;

  virtual std::optional<hwcodec::HwCodecConfig> get_hwcodec_config() = 0;
  virtual void set_hwcodec_config(std::string json) = 0;
  virtual void start_hwcodec_check_process() = 0;

  /// Asks the shared application object to terminate; may end the process.
  virtual void terminate_app() = 0;
  /// Forgets every TLS kind and invalid-certificate flag learnt per server.
  virtual void reset_tls_type_cache() = 0;
  /// Ends the process with `status` (the double records and returns).
  virtual void exit_process(int status) = 0;
  /// Starts programs (the relaunch of the application).
  virtual platform::CommandRunner& command_runner() = 0;
};

/// The installed instance (the stand-in by default). Never destroyed.
Neighbours& neighbours();
/// Installs `n` (nullptr: the stand-in again). The caller keeps `n` alive while installed.
void install_neighbours(Neighbours* n);

}  // namespace libvexaloom::common
