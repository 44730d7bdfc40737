/*
 * Holds the voice-call input device and a restart flag, each built on first use and never
 * destroyed. Setting a different device stores it under the mutex and then calls restart, which
 * logs and raises the flag.
 */
#include "server/audio_service.hpp"

#include "qor_common/log.hpp"

#include <mutex>

namespace libvexaloom::server::audio_service {
namespace {

struct VoiceCallInput {
  std::mutex mutex;
  std::optional<std::string> value;
};

VoiceCallInput& held() {
  static auto* v = new VoiceCallInput();
  return *v;
}

}  // namespace

std::atomic<bool>& restart_requested() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

std::optional<std::string> voice_call_input() {
  auto& h = held();
  std::lock_guard lock(h.mutex);
  return h.value;
}

void restart() {
  QLOG_INFO(kLogTarget, "restart the audio service, freezing now...");
  auto& flag = restart_requested();
  if (!flag.load()) flag.store(true);
}

void set_voice_call_input_device(std::optional<std::string> device, bool set_if_present) {
  auto& h = held();
  if (!set_if_present) {
    std::lock_guard lock(h.mutex);
    if (h.value) return;
  }
  {
    std::lock_guard lock(h.mutex);
    // An equal value, absent for absent included, ends here, so writing the same device twice
    // causes no restart.
    if (h.value == device) return;
  }
  {
    std::lock_guard lock(h.mutex);
    h.value = std::move(device);
  }
  restart();
}

}  // namespace libvexaloom::server::audio_service
