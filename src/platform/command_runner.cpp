/*
 * Starts external programs in two modes that share their first steps: check_command tests the path
 * and arguments, then a PreparedSpawn is built with a fixed environment. The run mode connects
 * stdout and stderr to pipes, drains both and only then waits for the exit status. The detached
 * mode goes through a forked intermediate process and learns the outcome from a pipe. Both hand
 * failures back as a Result, and callers share the one runner from system_command_runner.
 */
#include "platform/command_runner.hpp"

#include "qor_common/fs.hpp"
#include "qor_common/process.hpp"
#include "qor_common/utf8.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>

namespace libvexaloom::platform {

// A set exit_code wins, so code 2 gives "exit status: 2"; without one, a program ended by signal 9
// gives "signal: 9".
std::string CommandOutput::status_text() const {
  if (exit_code) return fmt::format("exit status: {}", *exit_code);
  return fmt::format("signal: {}", signal);
}

std::string lossy_utf8(std::string_view bytes) { return qor_common::utf8::lossy(bytes); }

namespace {

using qor_common::fail;
using qor_common::fs::errno_text;

using qor_common::process::PreparedSpawn;
using qor_common::process::SpawnOptions;
using qor_common::process::Stream;

SpawnOptions spawn_options(std::array<Stream, 3> streams, bool new_group) {
  SpawnOptions options;
  options.streams = streams;
  options.environment.emplace(std::begin(kCommandEnvironment), std::end(kCommandEnvironment));
  options.new_process_group = new_group;
  return options;
}

// The program's path beside the system's reason: "No such file or directory" alone does not say
// which tool is missing.
std::string start_failure(const std::string& program, int error) {
  return "cannot start " + program + ": " + errno_text(error);
}

// Returns the raw status, still to be decoded with the W macros, and reaps the child, so a pid can
// be waited for successfully only once.
qor_common::Result<int> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return fail(errno_text(errno));
  }
}

class SystemCommandRunner final : public CommandRunner {
 public:
  qor_common::Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args) override {
    if (auto ok = check_command(program, args); !ok) return ok.error();
    qor_common::fs::UniqueFd out_r, out_w, err_r, err_w;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_text(errno));
    out_r.reset(p[0]);
    out_w.reset(p[1]);
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_text(errno));
    err_r.reset(p[0]);
    err_w.reset(p[1]);

    const PreparedSpawn spawn(
        program, args,
        spawn_options({Stream::null_device(), Stream::descriptor(out_w.get()), Stream::descriptor(err_w.get())},
                      false));
    if (spawn.error() != 0) return fail(errno_text(spawn.error()));
    pid_t pid = -1;
    if (const int rc = spawn.start(pid); rc != 0) return fail(start_failure(program, rc));
    // The parent must drop its own write ends: a pipe reports its end only once every writer has
    // closed, so drain would otherwise never return.
    out_w.reset();
    err_w.reset();

    CommandOutput result;
    drain(out_r, err_r, result);
    // Waiting comes after draining, because a program blocked on a full pipe never exits.
    auto status = wait_for(pid);
    if (!status) return status.error();
    if (WIFEXITED(*status)) {
      result.exit_code = WEXITSTATUS(*status);
    } else if (WIFSIGNALED(*status)) {
      result.signal = WTERMSIG(*status);
    }
    return result;
  }

  qor_common::Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args) override {
    if (auto ok = check_command(program, args); !ok) return ok.error();
    const PreparedSpawn spawn(
        program, args, spawn_options({Stream::null_device(), Stream::null_device(), Stream::null_device()}, true));
    if (spawn.error() != 0) return fail(errno_text(spawn.error()));

    // The program is nobody's child: an intermediate process starts it and exits at once, so it
    // is handed to init (it outlives this process, being the job that replaces it) and nothing
    // here has to wait for it. The intermediate reports the spawn's outcome through a pipe.
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_text(errno));
    qor_common::fs::UniqueFd report_r(p[0]), report_w(p[1]);
    const pid_t middle = ::fork();
    if (middle < 0) return fail(errno_text(errno));
    if (middle == 0) {
      // Only the spawn and plain system calls from here on (the parent may have other threads).
      struct Report {
        int rc;
        pid_t pid;
      } report{0, -1};
      report.rc = spawn.start(report.pid);
      // The report travels as raw struct bytes, so the parent's struct below must keep the same
      // members in the same order.
      const ssize_t n = ::write(report_w.get(), &report, sizeof report);
      ::_exit(n == static_cast<ssize_t>(sizeof report) ? 0 : 1);
    }
    // If the parent kept this write end, an intermediate that died before writing would leave the
    // read below waiting forever.
    report_w.reset();
    struct {
      int rc;
      pid_t pid;
    } report{0, -1};
    std::size_t got = 0;
    while (got < sizeof report) {
      const ssize_t n = ::read(report_r.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    auto ended = wait_for(middle);
    if (!ended) return ended.error();
    // Checked before rc, since the report starts as {0, -1}: with nothing received, rc would read
    // as success and the pid returned would be -1.
    if (got != sizeof report) return fail("the launching process failed");
    if (report.rc != 0) return fail(start_failure(program, report.rc));
    return report.pid;
  }

 private:
  // Reads both pipes until both reach their end, so that a program filling one of them never blocks.
  static void drain(qor_common::fs::UniqueFd& out, qor_common::fs::UniqueFd& err, CommandOutput& result) {
    char buf[8192];
    while (out || err) {
      pollfd fds[2];
      nfds_t n = 0;
      // Closed streams are left out, so a slot does not identify a stream: once out is closed, err
      // sits in fds[0]. That is why the loop below compares descriptors.
      if (out) fds[n++] = {out.get(), POLLIN, 0};
      if (err) fds[n++] = {err.get(), POLLIN, 0};
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (nfds_t i = 0; i < n; ++i) {
        // Any event leads to a read, not just POLLIN: a hang-up sets POLLHUP, and once the data is
        // used up the read returns 0, which closes the stream.
        if (fds[i].revents == 0) continue;
        qor_common::fs::UniqueFd& which = fds[i].fd == out.get() ? out : err;
        std::string& into = fds[i].fd == out.get() ? result.stdout_bytes : result.stderr_bytes;
        const ssize_t got = ::read(which.get(), buf, sizeof buf);
        if (got > 0) {
          into.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          which.reset();
        }
      }
    }
  }
};

}  // namespace

// A NUL inside a string would end it early as a C string, so a NUL after "/bin/a" would start
// /bin/a whatever followed. The emptiness test must come first, because front() on an empty string
// is undefined. Empty arguments pass.
qor_common::Status check_command(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty() || program.front() != '/') return fail("program path is not absolute: " + program);
  if (program.find('\0') != std::string::npos) return fail("program path contains a NUL byte");
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return fail("argument contains a NUL byte");
  }
  return {};
}

CommandRunner& system_command_runner() {
  // Never deleted, so the runner stays usable while static objects are destroyed at exit.
  static CommandRunner* runner = new SystemCommandRunner();
  return *runner;
}

}  // namespace libvexaloom::platform
