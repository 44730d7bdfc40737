#pragma once
// The actions that follow a change of the options: a snapshot of the watched options taken before
// the change, compared with the values in force once the request has been answered. Module
// libvexaloom::service.
#include <string>
#include <vector>

namespace libvexaloom::common {
class TlsCache;
}

namespace libvexaloom::service {

/// The watched options as they were before a change (an unset option reads as the empty text).
struct WatchedOptions {
  std::string stop_service;
  std::vector<std::string> rendezvous_servers;
  std::string audio_input;
  std::string voice_call_input;
  std::string allow_websocket;
  std::string disable_udp;
  std::string allow_insecure_tls_fallback;
  std::string api_server;
};

WatchedOptions snapshot_watched_options();

/// Compares the snapshot with the current values and acts: a changed TLS fallback forgets
/// `tls_cache`; that or a change of the service switch, the server list, websocket, UDP or API server
/// restarts the rendezvous mediator once; a changed audio input restarts the audio service; a
/// changed voice-call input is handed to the audio service.
void apply_option_side_effects(WatchedOptions before, common::TlsCache& tls_cache);

}  // namespace libvexaloom::service
