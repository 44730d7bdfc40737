#pragma once
// A neighbours double for tests of the request dispatcher.
#include "common/neighbours.hpp"
#include "support/scripted_command_runner.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace libvexaloom::common {

/// Test double: records every call in order as one line each ("nat_test previous_direct=1") and
/// answers from its public fields; runs programs through a ScriptedCommandRunner.
class RecordingNeighbours : public Neighbours {
 public:
  void maybe_start_nat_test(bool previous_direct) override;
  void run_latency_test_blocking() override;
  void register_switch_grant(std::string code) override;
  void fix_key_down_timeout_at_exit() override;
  std::optional<qor_common::Status> privacy_mode_turn_off_current(std::int32_t conn_id, PrivacyOff state) override;
  void privacy_mode_switch_impl(std::string key) override;
  std::optional<hwcodec::HwCodecConfig> get_hwcodec_config() override;
  void set_hwcodec_config(std::string json) override;
  void start_hwcodec_check_process() override;
  void terminate_app() override;
  void reset_tls_type_cache() override;
  void exit_process(int status) override;
  platform::CommandRunner& command_runner() override { return runner; }

  std::vector<std::string> calls() const;
  /// The calls so far that begin with `prefix`.
  std::vector<std::string> calls_of(const std::string& prefix) const;

  std::optional<hwcodec::HwCodecConfig> hwcodec_config;
  std::optional<qor_common::Status> privacy_off_result;
  platform::ScriptedCommandRunner runner;

 protected:
  /// Every call comes through here; a subclass may also pass the line on.
  virtual void note(std::string line);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace libvexaloom::common
