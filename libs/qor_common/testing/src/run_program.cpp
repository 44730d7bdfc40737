/*
 * Runs a program to its end, feeding it the input while collecting standard output and standard
 * error through one poll loop, so no full pipe can block both sides. The result is empty when a
 * pipe or the fork fails. A program that cannot be executed shows up as exit code 127, and one
 * ended by a signal as -1.
 */
#include "qor_common/testing/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qor_common::testing {

bool have_program(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::optional<ProgramOutput> run_program(const std::vector<std::string>& argv, const std::string& input) {
  ::signal(SIGPIPE, SIG_IGN);  // a program that exits early must not take the test binary with it
  int in[2], out[2], err[2];
  // Close-on-exec matters for the child too: if it kept the write end of its own input, it would
  // never see the end of that input.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Non-blocking, so that a large input never blocks while the program waits for us to read.
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  ProgramOutput result;
  std::size_t written = 0;
  bool in_open = true;
  // Closing at once gives the program an immediate end of input.
  if (input.empty()) {
    ::close(in[1]);
    in_open = false;
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    // A finished stream is entered as -1, which poll ignores, so the three positions keep their
    // meaning.
    pollfd fds[3] = {
        {out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}, {in_open ? in[1] : -1, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const int fdv[2] = {out[0], err[0]};
    std::string* into[2] = {&result.out, &result.err};
    bool* open[2] = {&out_open, &err_open};
    for (int i = 0; i < 2; ++i) {
      if (!*open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fdv[i], buf, sizeof buf);
      if (n > 0)
        into[i]->append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        *open[i] = false;
    }
    if (in_open && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A write error such as EPIPE just ends the input; output is still collected, since a
      // program may exit without reading everything.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        ::close(in[1]);
        in_open = false;
      }
    }
  }
  if (in_open) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace qor_common::testing
