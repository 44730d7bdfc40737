// Entry of the root service. With "--write-plists" as its first argument it writes the launchd
// property lists and exits; otherwise it is the service that launchd keeps alive.
#include "platform/macos/macos.hpp"
#include "qor_common/log_setup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// The custom-client step: built-in defaults, then the signed custom.txt of the bundle. Stands in for
// common::load_custom_client until the configuration store provides it.
void load_custom_client() {}

// The "--write-plists" role takes only the application name of a verified custom.txt, so that the
// lists name the bundle the updater installs. A no-op until the custom-client verification is built.
void apply_custom_app_name() {}

}  // namespace

int main(int argc, char** argv) {
  open_missing_standard_descriptors();
  // A write to a closed socket or pipe fails with EPIPE instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "--write-plists") {
    apply_custom_app_name();
    return macos::write_plists_role(macos::current_plist_context());
  }

  load_custom_client();
  // Set up once per process; releasing the handle at once flushes, and logging goes on.
  { auto handle = qor_common::init_log("service"); }
  macos::start_service();
  return 0;
}
