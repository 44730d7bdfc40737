/*
 * Finds out which watched options a request changed and triggers the restarts that follow. The
 * snapshot has to be taken before the options are written: the comparison reads the configuration
 * again, so a later snapshot would show no difference and nothing would run.
 */
#include "service/side_effects.hpp"

#include "common/tls_cache.hpp"
#include "qor_common/config/config.hpp"
#include "rendezvous_mediator/rendezvous_mediator.hpp"
#include "server/audio_service.hpp"

namespace libvexaloom::service {

using qor_common::config::Config;

WatchedOptions snapshot_watched_options() {
  WatchedOptions s;
  s.stop_service = Config::get_option("stop-service");
  s.rendezvous_servers = Config::get_rendezvous_servers();
  s.audio_input = Config::get_option("audio-input");
  s.voice_call_input = Config::get_option("voice-call-input");
  s.allow_websocket = Config::get_option("allow-websocket");
  s.disable_udp = Config::get_option("disable-udp");
  s.allow_insecure_tls_fallback = Config::get_option("allow-insecure-tls-fallback");
  s.api_server = Config::get_option("api-server");
  return s;
}

void apply_option_side_effects(WatchedOptions before, common::TlsCache& tls_cache) {
  // Each current value is read only when its comparison comes up, so the first difference found
  // decides without reading the rest.
  bool restart = false;
  // Tested apart from the chain below, where an earlier difference would end the evaluation and
  // leave the cache filled. The reset also comes before the mediator restarts.
  if (Config::get_option("allow-insecure-tls-fallback") != before.allow_insecure_tls_fallback) {
    tls_cache.reset();
    restart = true;
  } else {
    restart = Config::get_option("stop-service") != before.stop_service ||
              Config::get_rendezvous_servers() != before.rendezvous_servers ||
              Config::get_option("allow-websocket") != before.allow_websocket ||
              Config::get_option("disable-udp") != before.disable_udp ||
              Config::get_option("api-server") != before.api_server;
  }
  // One flag gathers all the causes, so changing both the server list and the API server still
  // gives a single restart.
  if (restart) rendezvous_mediator::restart();
  if (Config::get_option("audio-input") != before.audio_input) server::audio_service::restart();
  if (Config::get_option("voice-call-input") != before.voice_call_input) {
    server::audio_service::set_voice_call_input_device(Config::get_option("voice-call-input"), true);
  }
}

}  // namespace libvexaloom::service
