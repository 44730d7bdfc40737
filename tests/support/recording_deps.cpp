/*
 * Each double turns a call into one line of text and passes it to the CallLog it refers to. In
 * RecordingDeps that log is the object itself, so the lines of all doubles interleave in the order
 * of the calls. A test hands deps() to the handler and afterwards compares calls() or calls_of().
 */
#include "support/recording_deps.hpp"

#include <fmt/format.h>

namespace libvexaloom::testing {

void CallLog::note(std::string line) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
}

// Returns a copy made under the lock, so the caller can walk it while more calls arrive.
std::vector<std::string> CallLog::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> CallLog::calls_of(const std::string& prefix) const {
  std::vector<std::string> out;
  // calls() takes the lock itself; holding the mutex here as well would deadlock. rfind from
  // position 0 matches only at the start, so "switch_grant" finds "switch_grant abc", and an empty
  // prefix finds every line.
  for (auto& c : calls())
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

std::optional<hwcodec::HwCodecConfig> RecordingHwCodec::get_config() {
  log_.note("hwcodec_get");
  return config;
}
void RecordingHwCodec::set_config(std::string json) { log_.note("hwcodec_set " + json); }
void RecordingHwCodec::start_check() { log_.note("hwcodec_check"); }

void RecordingProbes::maybe_start_nat_test(bool previous_direct) {
  log_.note(fmt::format("nat_test previous_direct={}", previous_direct ? 1 : 0));
}
void RecordingProbes::run_latency_test_blocking() { log_.note("latency_test"); }

namespace {

// An Asio coroutine starts when it is awaited, so the line is noted then and not when
// register_switch_grant is called. The code is taken by value and lives in the coroutine frame;
// the log must outlive it.
boost::asio::awaitable<void> note_switch_grant(CallLog* log, std::string code) {
  log->note("switch_grant " + code);
  co_return;
}

}  // namespace

boost::asio::awaitable<void> RecordingSwitchGrant::register_switch_grant(std::string code) {
  return note_switch_grant(&log_, std::move(code));
}

void RecordingInputService::fix_key_down_timeout_at_exit() { log_.note("release_keys"); }

std::optional<qor_common::Status> RecordingPrivacyMode::turn_off_current(std::int32_t conn_id,
                                                                         privacy_mode::PrivacyOff) {
  log_.note(fmt::format("privacy_off conn_id={} state=OffByPeer", conn_id));
  return off_result;
}
void RecordingPrivacyMode::switch_impl(std::string key) { log_.note("privacy_switch " + key); }

void RecordingProcess::terminate_app() { log_.note("terminate_app"); }
// Returns to the caller, so code after an exit still runs in a test.
void RecordingProcess::exit_process(int status) { log_.note(fmt::format("exit {}", status)); }

void RecordingTlsCache::reset() { log_.note("reset_tls"); }

// The pointers lead into this object, which must outlive the handler that uses them.
service::HandlerDeps RecordingDeps::deps() {
  service::HandlerDeps d;
  d.hwcodec = &hwcodec;
  d.probes = &probes;
  d.switch_grant = &switch_grant;
  d.input_service = &input_service;
  d.privacy_mode = &privacy_mode;
  d.process = &process;
  d.tls_cache = &tls_cache;
  return d;
}

}  // namespace libvexaloom::testing
