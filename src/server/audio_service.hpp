#pragma once
// Restart requests and the voice-call input device of the audio service. The service itself is not
// part of this build: a restart is a flag and a log record. Module libvexaloom::server::audio_service.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace libvexaloom::server::audio_service {

inline constexpr std::string_view kLogTarget = "libvexaloom::server::audio_service";

/// RESTART_REQUESTED: false until the first restart; never cleared here.
std::atomic<bool>& restart_requested();

/// A copy of VOICE_CALL_INPUT (absent until first set).
std::optional<std::string> voice_call_input();

/// Logs "restart the audio service, freezing now..." and sets RESTART_REQUESTED unless it is set.
void restart();

/// Replaces VOICE_CALL_INPUT by `device` and restarts the service when that changes the held value.
/// Without `set_if_present`, a value already held is kept.
void set_voice_call_input_device(std::optional<std::string> device, bool set_if_present);

}  // namespace libvexaloom::server::audio_service
