#include "hwcodec/hwcodec.hpp"

#include "platform/peer.hpp"

#include <utility>

namespace libvexaloom::hwcodec {

void start_hwcodec_check_process() {
  zorlap::common::hwcodec::CheckSettings settings;
  settings.executable = [] { return platform::current_executable(); };
  zorlap::common::hwcodec::start_hwcodec_check_process(std::move(settings));
}

}  // namespace libvexaloom::hwcodec
