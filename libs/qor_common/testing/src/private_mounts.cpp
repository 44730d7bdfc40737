#include "qor_common/testing/private_mounts.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qor_common::testing {
namespace {

constexpr int kNoNamespace = 125;

int wait_exit_code(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return kNoNamespace;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int run_in_private_mounts(const std::function<int()>& body, bool new_pid_namespace) {
  const pid_t child = ::fork();
  if (child != 0) return wait_exit_code(child);
  // The child leaves through _exit only: nothing of the test process runs twice.
  if (::unshare(CLONE_NEWNS | (new_pid_namespace ? CLONE_NEWPID : 0)) != 0) ::_exit(kNoNamespace);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoNamespace);
  if (!new_pid_namespace) ::_exit(body());
  // The first child is pid 1 of the new namespace; /proc shows that namespace once mounted anew.
  const pid_t init = ::fork();
  if (init == 0) {
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(kNoNamespace);
    ::_exit(body());
  }
  ::_exit(wait_exit_code(init));
}

}  // namespace qor_common::testing
