#pragma once
// The request handler: carries out one decoded message and, for a query, writes the answer on the
// connection it came from. It never reads from or closes the connection and writes at most one
// frame; a request that changes options answers first and runs the option side effects after
// (exactly once, also when its task is dropped while the answer is written). Only Close ends the
// process instead of returning. Each request kind has its own function; what they reach beyond
// the configuration store and the connection book comes in through HandlerDeps.
// Module libvexaloom::service.
#include "ipc/connection.hpp"
#include "ipc/wire/data.hpp"
#include "ipc/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace libvexaloom::common {
class Probes;
class TlsCache;
}  // namespace libvexaloom::common
namespace libvexaloom::hwcodec {
class HwCodec;
}
namespace libvexaloom::platform {
class ProcessControl;
}
namespace libvexaloom::privacy_mode {
class PrivacyMode;
}
namespace libvexaloom::server::input_service {
class KeyRelease;
}
namespace libvexaloom::sync {
class SwitchGrant;
}

namespace libvexaloom::service {

/// The subsystems the handler calls, one small interface each; none may be null, and each must
/// outlive every handler task (and the latency thread) using it.
struct HandlerDeps {
  hwcodec::HwCodec* hwcodec = nullptr;
  common::Probes* probes = nullptr;
  sync::SwitchGrant* switch_grant = nullptr;
  server::input_service::KeyRelease* input_service = nullptr;
  privacy_mode::PrivacyMode* privacy_mode = nullptr;
  platform::ProcessControl* process = nullptr;
  /// For the option side effects.
  common::TlsCache* tls_cache = nullptr;
};

/// The subsystems of this build: the real hardware codec, TLS cache and process, stand-ins for the
/// rest (src/service/production_deps.cpp).
HandlerDeps production_deps();

/// Handles one message that came on `conn` with the subsystems `*deps`, which must outlive the
/// task. Closes the connection only when the latency thread cannot be started.
boost::asio::awaitable<ipc::Verdict> handle(ipc::wire::Data message, ipc::Connection& conn, const HandlerDeps* deps);

/// `handle` over `deps` as the IPC server's handler.
ipc::Handler make_handler(HandlerDeps deps);

/// Lowercase hex, two digits a byte, in groups of four digits separated by one blank.
std::string key_fingerprint(std::span<const std::uint8_t> bytes);

}  // namespace libvexaloom::service
