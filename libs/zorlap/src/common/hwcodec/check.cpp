// The check process: this executable started again with "--check-hwcodec-config", given a number
// of polls, killed when it still runs, and its end logged.
#include "zorlap/common/hwcodec.hpp"

#include "qor_common/config/config.hpp"
#include "qor_common/fs.hpp"
#include "qor_common/log.hpp"
#include "qor_common/process.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace zorlap::common::hwcodec {
namespace {

using qor_common::fs::errno_text;

// Where an ignored failure of the kill is reported from.
constexpr std::string_view kKillSite = "zorlap::common::hwcodec:libs/zorlap/src/common/hwcodec:738:21";

#if defined(__linux__) && !defined(P_PIDFD)
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

// How one question about the child came out.
struct Poll {
  enum class State { running, exited, failed } state = State::running;
  int status = 0;  // exit code or signal number once exited
  bool by_signal = false;
  int error = 0;  // errno once failed
};

std::string status_text(const Poll& p) {
  return p.by_signal ? fmt::format("signal: {}", p.status) : fmt::format("exit status: {}", p.status);
}

// The child of one run. On Linux a process descriptor pins it: waiting and signalling go through
// the descriptor, so neither can reach another process that was given the pid after the child
// was reaped. Without one (an old kernel) the pid is used, which is sound while nothing else in
// the process reaps children (nothing waits for "any child" here).
class Child {
 public:
  Child(pid_t pid, qor_common::fs::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  Poll poll(bool block) {
    siginfo_t info{};
    const int options = WEXITED | (block ? 0 : WNOHANG);
    for (;;) {
#ifdef __linux__
      const int rc = pidfd_ ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, options)
                            : ::waitid(P_PID, static_cast<id_t>(pid_), &info, options);
#else
      const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, options);
#endif
      if (rc == 0) break;
      if (errno == EINTR && block) continue;
      return {Poll::State::failed, 0, false, errno};
    }
    if (info.si_pid == 0) return {};
    Poll p;
    p.state = Poll::State::exited;
    p.by_signal = info.si_code != CLD_EXITED;
    p.status = info.si_status;
    return p;
  }

  // 0, or the errno of the failure.
  int kill(int signal) {
#ifdef SYS_pidfd_send_signal
    if (pidfd_) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) == 0 ? 0 : errno;
#endif
    return ::kill(pid_, signal) == 0 ? 0 : errno;
  }

 private:
  pid_t pid_;
  qor_common::fs::UniqueFd pidfd_;
};

// Starts path with the single argument, the standard streams and the environment of this process
// and nothing else of it (the spawn primitive closes every other descriptor in the child).
std::unique_ptr<Child> spawn_child(const std::string& path) {
  const qor_common::process::PreparedSpawn spawn(path, {std::string(kCheckArgument)}, {});
  pid_t pid = -1;
  if (spawn.start(pid) != 0) return nullptr;
  qor_common::fs::UniqueFd pidfd;
#ifdef SYS_pidfd_open
  // The child is unreaped until this run waits for it, so the pid still names it here. The
  // descriptor is close-on-exec.
  pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  return std::make_unique<Child>(pid, std::move(pidfd));
}

void pause_for(const CheckSettings& settings, std::chrono::milliseconds d) {
  if (settings.sleep) {
    settings.sleep(d);
  } else {
    std::this_thread::sleep_for(d);  // resumes after interruptions until the time has passed
  }
}

void log_exit(const Poll& p) { QLOG_INFO(kLogTarget, "Check hwcodec config, exit with: {}", status_text(p)); }

void log_wait_error(int error) {
  QLOG_ERROR(kLogTarget, "Check hwcodec config, error attempting to wait: {}", errno_text(error));
}

}  // namespace

void run_hwcodec_check(const CheckSettings& settings) {
  if (!settings.executable) return;
  auto exe = settings.executable();
  if (!exe) return;
  const std::filesystem::path name = std::filesystem::path(*exe).filename();
  if (name.empty() || name == "." || name == "..") return;
  std::unique_ptr<Child> child = spawn_child(*exe);
  if (!child) return;

  std::optional<Poll> ended;
  for (int i = 0; i < settings.polls; ++i) {
    pause_for(settings, settings.interval);
    Poll p = child->poll(false);
    if (p.state == Poll::State::exited) {
      ended = p;
      break;
    }
    if (p.state == Poll::State::failed && p.error == ECHILD) {
      // Reaped elsewhere: its pid may already name another process, which must not be signalled.
      log_wait_error(p.error);
      return;
    }
    // Any other failure of a poll is ignored.
  }
  if (!ended) {
    if (const int error = child->kill(settings.kill_signal); error != 0)
      QLOG_DEBUG(kLogTarget, "{}, {}", errno_text(error), kKillSite);
  }
  pause_for(settings, settings.grace);
  if (ended) {
    log_exit(*ended);
    return;
  }
  Poll last = child->poll(false);
  switch (last.state) {
    case Poll::State::exited:
      log_exit(last);
      break;
    case Poll::State::running: {
      QLOG_INFO(kLogTarget, "Check hwcodec config, status not ready yet, let's really wait");
      Poll waited = child->poll(true);
      QLOG_INFO(kLogTarget, "Check hwcodec config, wait result: {}",
                waited.state == Poll::State::exited ? status_text(waited) : errno_text(waited.error));
      break;
    }
    case Poll::State::failed:
      log_wait_error(last.error);
      break;
  }
}

bool CheckLauncher::start(const ConfigStore& config, CheckSettings settings) {
  if (!qor_common::config::flag_not_off(qor_common::config::Config::get_option("enable-hwcodec"))) return false;
  if (config.set_by_ipc()) return false;
  if (started_.exchange(true)) return false;
  try {
    std::thread([s = std::move(settings)] { run_hwcodec_check(s); }).detach();
  } catch (const std::system_error& e) {
    // The flag stays set: as after a failed spawn, no later request retries in this process.
    QLOG_ERROR(kLogTarget, "Check hwcodec config, failed to start the check thread: {}", e.what());
    return false;
  }
  return true;
}

CheckLauncher& process_check() {
  static auto* launcher = new CheckLauncher();
  return *launcher;
}

void start_hwcodec_check_process(CheckSettings settings) {
  process_check().start(process_config(), std::move(settings));
}

}  // namespace zorlap::common::hwcodec
