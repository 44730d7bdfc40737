#pragma once
// Recording doubles of the request handler's subsystems for tests of the handler: each writes its
// calls as one line each ("nat_test previous_direct=1") into one shared call log and answers from
// its public fields.
#include "common/probes.hpp"
#include "common/tls_cache.hpp"
#include "hwcodec/hwcodec.hpp"
#include "platform/process.hpp"
#include "privacy_mode/privacy_mode.hpp"
#include "server/input_service.hpp"
#include "service/handler.hpp"
#include "support/scripted_command_runner.hpp"
#include "sync/switch_grant.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace libvexaloom::testing {

/// The calls of the doubles in the order they came.
class CallLog {
 public:
  virtual ~CallLog() = default;
  /// Every call comes through here; a subclass may also pass the line on.
  virtual void note(std::string line);
  std::vector<std::string> calls() const;
  /// The calls so far that begin with `prefix`.
  std::vector<std::string> calls_of(const std::string& prefix) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

/// "hwcodec_get", "hwcodec_set JSON", "hwcodec_check"; answers `config`.
class RecordingHwCodec : public hwcodec::HwCodec {
 public:
  explicit RecordingHwCodec(CallLog& log) : log_(log) {}
  std::optional<hwcodec::HwCodecConfig> get_config() override;
  void set_config(std::string json) override;
  void start_check() override;
  std::optional<hwcodec::HwCodecConfig> config;

 private:
  CallLog& log_;
};

/// "nat_test previous_direct=0|1", "latency_test".
class RecordingProbes : public common::Probes {
 public:
  explicit RecordingProbes(CallLog& log) : log_(log) {}
  void maybe_start_nat_test(bool previous_direct) override;
  void run_latency_test_blocking() override;

 private:
  CallLog& log_;
};

/// "switch_grant CODE".
class RecordingSwitchGrant : public sync::SwitchGrant {
 public:
  explicit RecordingSwitchGrant(CallLog& log) : log_(log) {}
  boost::asio::awaitable<void> register_switch_grant(std::string code) override;

 private:
  CallLog& log_;
};

/// "release_keys".
class RecordingInputService : public server::input_service::KeyRelease {
 public:
  explicit RecordingInputService(CallLog& log) : log_(log) {}
  void fix_key_down_timeout_at_exit() override;

 private:
  CallLog& log_;
};

/// "privacy_off conn_id=N state=OffByPeer" (answers `off_result`), "privacy_switch KEY".
class RecordingPrivacyMode : public privacy_mode::PrivacyMode {
 public:
  explicit RecordingPrivacyMode(CallLog& log) : log_(log) {}
  std::optional<qor_common::Status> turn_off_current(std::int32_t conn_id, privacy_mode::PrivacyOff state) override;
  void switch_impl(std::string key) override;
  std::optional<qor_common::Status> off_result;

 private:
  CallLog& log_;
};

/// "terminate_app", "exit N" (and returns); programs run through `runner`.
class RecordingProcess : public platform::ProcessControl {
 public:
  explicit RecordingProcess(CallLog& log) : log_(log) {}
  void terminate_app() override;
  void exit_process(int status) override;
  platform::CommandRunner& command_runner() override { return runner; }
  platform::ScriptedCommandRunner runner;

 private:
  CallLog& log_;
};

/// "reset_tls".
class RecordingTlsCache : public common::TlsCache {
 public:
  explicit RecordingTlsCache(CallLog& log) : log_(log) {}
  void reset() override;

 private:
  CallLog& log_;
};

/// One of each double over one call log.
class RecordingDeps : public CallLog {
 public:
  RecordingHwCodec hwcodec{*this};
  RecordingProbes probes{*this};
  RecordingSwitchGrant switch_grant{*this};
  RecordingInputService input_service{*this};
  RecordingPrivacyMode privacy_mode{*this};
  RecordingProcess process{*this};
  RecordingTlsCache tls_cache{*this};

  /// The handler's dependencies pointing at the doubles above.
  service::HandlerDeps deps();
};

}  // namespace libvexaloom::testing
