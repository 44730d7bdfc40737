// Entry of the root service. With "--write-plists" as its first argument it writes the launchd
// property lists and exits; with "--check-hwcodec-config" (the child of the hardware-codec check)
// it exits at once; with "--update-round" it is the child that runs the locked steps of an update
// round for the service; otherwise it is the service that launchd keeps alive.
#include "platform/macos/macos.hpp"
#include "platform/peer.hpp"
#include "qor_common/config/custom_client.hpp"
#include "qor_common/log_setup.hpp"
#include "qor_common/webrtc/stack_module.hpp"
#include "service/service.hpp"
#include "updater/round_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace macos = libvexaloom::platform::macos;

// Standard descriptors that are closed would otherwise be taken by the first file or socket the
// service opens, which a stray write to stdout or stderr would then corrupt.
void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDWR) != fd) std::abort();
  }
}

// The directory of the running executable, where the bundle's Resources are found; empty when the
// system does not tell (then no custom.txt applies).
std::filesystem::path executable_dir() {
  auto exe = libvexaloom::platform::current_executable();
  if (!exe) return {};
  return std::filesystem::path(*exe).parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  // The check's child does nothing here: before any set-up or log line, and above all before a
  // second root service could start beside the one that ran the check.
  if (argc >= 2 && std::strcmp(argv[1], "--check-hwcodec-config") == 0) return 0;
  open_missing_standard_descriptors();
  // A write to a closed socket or pipe fails with EPIPE instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "--write-plists") {
    auto context = macos::current_plist_context();
    // Only the application name of a verified custom.txt applies here, so that the lists name the
    // bundle the updater installs; no other setting is applied and nothing is logged.
    if (auto name = qor_common::config::custom_client_app_name(executable_dir())) context.app_name = *name;
    return macos::write_plists_role(context);
  }

  qor_common::config::apply_custom_client(executable_dir());
  // The round's child opens no log file (that would start a new one beside the service's): its
  // records go back to the service, which writes them.
  if (args.size() >= 2 && args[1] == libvexaloom::updater::kUpdateRoundArgument)
    return libvexaloom::service::update_round_role();
  // Set up once per process; releasing the handle at once flushes, and logging goes on.
  { auto handle = qor_common::init_log("service"); }
  // "webrtc://" endpoints are served by the stack of our own, a module beside the executable that
  // the first session loads: an idle service maps none of its libraries and runs none of its
  // threads.
  qor_common::webrtc::set_stack(
      qor_common::webrtc::module_stack_on_first_use(executable_dir() / VEXALOOM_WEBRTC_MODULE));
  libvexaloom::service::start_service();
  return 0;
}
