#include "platform/command_runner.hpp"

#include "qor_common/fs.hpp"
#include "qor_common/utf8.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace libvexaloom::platform {

std::string CommandOutput::status_text() const {
  if (exit_code) return fmt::format("exit status: {}", *exit_code);
  return fmt::format("signal: {}", signal);
}

std::string lossy_utf8(std::string_view bytes) { return qor_common::utf8::lossy(bytes); }

namespace {

using qor_common::fail;
using qor_common::fs::errno_text;

struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};

struct Attributes {
  posix_spawnattr_t value;
  Attributes() { posix_spawnattr_init(&value); }
  ~Attributes() { posix_spawnattr_destroy(&value); }
};

std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::vector<char*> make_envp() {
  std::vector<char*> envp;
  for (auto e : kCommandEnvironment) envp.push_back(const_cast<char*>(e.data()));
  envp.push_back(nullptr);
  return envp;
}

// Children start with default signal dispositions (this process ignores SIGPIPE, which exec would
// otherwise pass on) and an empty signal mask.
int prepare_attributes(Attributes& attr, bool new_group) {
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (new_group) flags |= POSIX_SPAWN_SETPGROUP;
  int rc = posix_spawnattr_setsigdefault(&attr.value, &def);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.value, &none);
  if (rc == 0 && new_group) rc = posix_spawnattr_setpgroup(&attr.value, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr.value, flags);
  return rc;
}

// Every descriptor of this process is close-on-exec already; closing everything above the standard
// three in the child as well keeps a descriptor that missed the flag from leaking into the program.
int close_others(FileActions& fa) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return posix_spawn_file_actions_addclosefrom_np(&fa.value, 3);
#else
  (void)fa;
  return 0;
#endif
}

// The program's path beside the system's reason: "No such file or directory" alone does not say
// which tool is missing.
std::string start_failure(const std::string& program, int error) {
  return "cannot start " + program + ": " + errno_text(error);
}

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

    FileActions fa;
    Attributes attr;
    int rc = posix_spawn_file_actions_addopen(&fa.value, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.value, out_w.get(), 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.value, err_w.get(), 2);
    if (rc == 0) rc = close_others(fa);
    if (rc == 0) rc = prepare_attributes(attr, false);
    if (rc != 0) return fail(errno_text(rc));

    auto argv = make_argv(program, args);
    auto envp = make_envp();
    pid_t pid = -1;
    rc = ::posix_spawn(&pid, program.c_str(), &fa.value, &attr.value, argv.data(), envp.data());
    if (rc != 0) return fail(start_failure(program, rc));
    out_w.reset();
    err_w.reset();

    CommandOutput result;
    drain(out_r, err_r, result);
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
    FileActions fa;
    Attributes attr;
    int rc = posix_spawn_file_actions_addopen(&fa.value, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&fa.value, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&fa.value, 2, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = close_others(fa);
    if (rc == 0) rc = prepare_attributes(attr, true);
    if (rc != 0) return fail(errno_text(rc));
    auto argv = make_argv(program, args);
    auto envp = make_envp();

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
      report.rc = ::posix_spawn(&report.pid, program.c_str(), &fa.value, &attr.value, argv.data(), envp.data());
      const ssize_t n = ::write(report_w.get(), &report, sizeof report);
      ::_exit(n == static_cast<ssize_t>(sizeof report) ? 0 : 1);
    }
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
      if (out) fds[n++] = {out.get(), POLLIN, 0};
      if (err) fds[n++] = {err.get(), POLLIN, 0};
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (nfds_t i = 0; i < n; ++i) {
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

qor_common::Status check_command(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty() || program.front() != '/') return fail("program path is not absolute: " + program);
  if (program.find('\0') != std::string::npos) return fail("program path contains a NUL byte");
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return fail("argument contains a NUL byte");
  }
  return {};
}

CommandRunner& system_command_runner() {
  static CommandRunner* runner = new SystemCommandRunner();
  return *runner;
}

}  // namespace libvexaloom::platform
