/*
 * Implements the whole neighbours interface on one object: each override formats its call as a
 * line, sends it through the virtual note and then returns the matching public field, if it has an
 * answer to give. Tests fill those fields before the call and read the lines afterwards.
 */
#include "support/recording_neighbours.hpp"

#include <fmt/format.h>

namespace libvexaloom::common {

// The lock covers only the append, so calls from several threads are kept one after another.
void RecordingNeighbours::note(std::string line) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
}

std::vector<std::string> RecordingNeighbours::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingNeighbours::calls_of(const std::string& prefix) const {
  std::vector<std::string> out;
  // Works on the copy from calls(), which locks for itself; the mutex is not recursive, so it must
  // not be held here. An empty prefix matches every line.
  for (auto& c : calls())
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

void RecordingNeighbours::maybe_start_nat_test(bool previous_direct) {
  note(fmt::format("nat_test previous_direct={}", previous_direct ? 1 : 0));
}
void RecordingNeighbours::run_latency_test_blocking() { note("latency_test"); }
// Notes the line before it returns; there is nothing to await.
void RecordingNeighbours::register_switch_grant(std::string code) { note("switch_grant " + code); }
void RecordingNeighbours::fix_key_down_timeout_at_exit() { note("release_keys"); }
std::optional<qor_common::Status> RecordingNeighbours::privacy_mode_turn_off_current(std::int32_t conn_id, PrivacyOff) {
  note(fmt::format("privacy_off conn_id={} state=OffByPeer", conn_id));
  return privacy_off_result;
}
void RecordingNeighbours::privacy_mode_switch_impl(std::string key) { note("privacy_switch " + key); }
// The call is recorded even when hwcodec_config is empty and the answer is none.
std::optional<hwcodec::HwCodecConfig> RecordingNeighbours::get_hwcodec_config() {
  note("hwcodec_get");
  return hwcodec_config;
}
void RecordingNeighbours::set_hwcodec_config(std::string json) { note("hwcodec_set " + json); }
void RecordingNeighbours::start_hwcodec_check_process() { note("hwcodec_check"); }
void RecordingNeighbours::terminate_app() { note("terminate_app"); }
void RecordingNeighbours::reset_tls_type_cache() { note("reset_tls"); }
void RecordingNeighbours::exit_process(int status) { note(fmt::format("exit {}", status)); }

}  // namespace libvexaloom::common
