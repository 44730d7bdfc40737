// The actions that follow a change of the watched options, one row of the decision at a time.
#include "service/side_effects.hpp"

#include "dispatch_env.hpp"
#include "qor_common/log.hpp"
#include "rendezvous_mediator/rendezvous_mediator.hpp"
#include "server/audio_service.hpp"

#include <gtest/gtest.h>

#include <string>

namespace libvexaloom::service {
namespace {

using namespace libvexaloom::ipc;
using namespace libvexaloom::ipc::wire;

using qor_common::config::Config;

// Compares whole messages, so a longer line that merely contains the text is not counted; each
// match adds 1.
std::size_t count_messages(const qor_common::log::CaptureLog& cap, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : cap.records()) n += r.message == text;
  return n;
}

constexpr std::string_view kServerRestart = "server restart";
constexpr std::string_view kAudioRestart = "restart the audio service, freezing now...";

// The three numbers are exact counts: 0 demands that the action does not happen, 1 that several
// reasons do not repeat it.
struct Row {
  const char* name;
  qor_common::config::OptionMap change;  // options set between snapshot and comparison
  std::size_t tls_resets;
  std::size_t server_restarts;
  std::size_t audio_restarts;
};

class SideEffects : public testing::DispatchEnv, public ::testing::WithParamInterface<Row> {};

TEST_P(SideEffects, ActsOnWhatChanged) {
  const Row& row = GetParam();
  Config::set_serial(4);
  // The values the rows change from: swapping the two servers counts as a change, while setting
  // audio-input to built-in again does not.
  Config::set_option("rendezvous-servers", "a.example.net,b.example.net");
  Config::set_option("audio-input", "built-in");
  qor_common::log::CaptureLog cap;
  // The snapshot has to lie between the base options and the row's change; taken later, it would
  // already hold the new values and no difference would be found.
  auto before = snapshot_watched_options();
  for (const auto& [k, v] : row.change) Config::set_option(k, v);
  apply_option_side_effects(std::move(before), recorded_.tls_cache);
  EXPECT_EQ(recorded_.calls_of("reset_tls").size(), row.tls_resets);
  EXPECT_EQ(count_messages(cap, kServerRestart), row.server_restarts);
  EXPECT_EQ(count_messages(cap, kAudioRestart), row.audio_restarts);
  // Rows without a server restart make no claim about the flags.
  if (row.server_restarts) {
    EXPECT_TRUE(rendezvous_mediator::restart_flags().first);
    EXPECT_TRUE(rendezvous_mediator::restart_flags().second);
  }
}

// Rows with several reasons check that they merge: TlsFallbackAndStopService changes two options,
// yet expects one TLS reset and one server restart, not two. An empty value, as in
// AudioInputRemoved, counts as a change from built-in. The row name becomes part of the test name,
// so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, SideEffects,
    ::testing::Values(
        Row{"TlsFallback", {{"allow-insecure-tls-fallback", "Y"}}, 1, 1, 0},
        Row{"TlsFallbackAndStopService", {{"allow-insecure-tls-fallback", "Y"}, {"stop-service", "Y"}}, 1, 1, 0},
        Row{"StopService", {{"stop-service", "Y"}}, 0, 1, 0},
        Row{"ServerListReordered", {{"rendezvous-servers", "b.example.net,a.example.net"}}, 0, 1, 0},
        Row{"AllowWebsocket", {{"allow-websocket", "Y"}}, 0, 1, 0}, Row{"DisableUdp", {{"disable-udp", "Y"}}, 0, 1, 0},
        Row{"ApiServer", {{"api-server", "https://api.example.net"}}, 0, 1, 0},
        Row{"SeveralRestartReasons", {{"stop-service", "Y"}, {"disable-udp", "Y"}, {"api-server", "x"}}, 0, 1, 0},
        Row{"AudioInput", {{"audio-input", "usb"}}, 0, 0, 1}, Row{"AudioInputRemoved", {{"audio-input", ""}}, 0, 0, 1},
        Row{"UnwatchedOnly", {{"theme", "dark"}, {"enable-udp-punch", "N"}}, 0, 0, 0},
        Row{"SameValueAgain", {{"audio-input", "built-in"}}, 0, 0, 0}),
    [](const auto& p) { return std::string(p.param.name); });

class VoiceCallInput : public testing::DispatchEnv {};

TEST_F(VoiceCallInput, ChangeIsHandedToTheAudioServiceUnlessAlreadyHeld) {
  qor_common::log::CaptureLog cap;
  auto before = snapshot_watched_options();
  Config::set_option("voice-call-input", "headset-1");
  // Carries the option's new value to the audio service: headset-1 is held there afterwards and
  // one restart is logged.
  apply_option_side_effects(std::move(before), recorded_.tls_cache);
  EXPECT_EQ(server::audio_service::voice_call_input(), "headset-1");
  EXPECT_EQ(count_messages(cap, kAudioRestart), 1u);

  // Held already (as after a direct write): the option change stores nothing and restarts nothing.
  server::audio_service::set_voice_call_input_device(std::string("headset-2"), true);
  // Drops the message of the first restart, so that the zero below speaks of the second change
  // alone.
  cap.clear();
  before = snapshot_watched_options();
  Config::set_option("voice-call-input", "headset-2");
  apply_option_side_effects(std::move(before), recorded_.tls_cache);
  EXPECT_EQ(count_messages(cap, kAudioRestart), 0u);
  EXPECT_FALSE(cap.contains(kServerRestart));
}

// The second argument of set_voice_call_input_device decides whether a held device is replaced:
// with true held-a is taken, with false held-b is ignored and no restart is logged. restart() logs
// on each call, so two calls give two messages although the request is already pending.
TEST(AudioService, RestartLogsEvenWhenAlreadyRequestedAndKeepsAHeldInputWithoutReplace) {
  qor_common::log::CaptureLog cap;
  server::audio_service::restart();
  server::audio_service::restart();
  EXPECT_TRUE(server::audio_service::restart_requested());
  EXPECT_EQ(count_messages(cap, kAudioRestart), 2u);

  server::audio_service::set_voice_call_input_device(std::string("held-a"), true);
  cap.clear();
  server::audio_service::set_voice_call_input_device(std::string("held-b"), false);
  EXPECT_EQ(server::audio_service::voice_call_input(), "held-a");
  EXPECT_EQ(count_messages(cap, kAudioRestart), 0u);
}

}  // namespace
}  // namespace libvexaloom::service
