// The request handler's subsystems as this build has them.
#include "common/probes.hpp"
#include "common/tls_cache.hpp"
#include "hwcodec/hwcodec.hpp"
#include "platform/process.hpp"
#include "privacy_mode/privacy_mode.hpp"
#include "server/input_service.hpp"
#include "service/handler.hpp"
#include "sync/switch_grant.hpp"

namespace libvexaloom::service {

// Every member of HandlerDeps is set to the address of an object returned by reference, so none
// stays null. The result only borrows: copying it copies no subsystem. A member added to
// HandlerDeps later stays null until it is assigned here.
HandlerDeps production_deps() {
  HandlerDeps deps;
  deps.hwcodec = &hwcodec::system_hwcodec();
  deps.probes = &common::system_probes();
  deps.switch_grant = &sync::system_switch_grant();
  deps.input_service = &server::input_service::process_key_release();
  deps.privacy_mode = &privacy_mode::process_privacy_mode();
  deps.process = &platform::system_process_control();
  deps.tls_cache = &common::system_tls_cache();
  return deps;
}

}  // namespace libvexaloom::service
