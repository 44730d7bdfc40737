#include "ipc/ipc_auth/auth.hpp"

#include "platform/peer.hpp"
#include "qor_common/fs.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/throttle.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace libvexaloom::ipc {

namespace fs = std::filesystem;

bool is_protected_postfix(std::string_view postfix) {
  return postfix == "_service" || postfix.substr(0, 8) == "_uinput_";
}

std::optional<uid_t> peer_uid(int socket_fd) { return platform::peer_credentials(socket_fd).uid; }

namespace ipc_auth {
namespace {

template <class T>
std::string optional_text(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Shared by every protected channel of the process; never destroyed.
qor_common::Throttle& uid_rejections() {
  static auto* throttle = new qor_common::Throttle(std::chrono::seconds(5));
  return *throttle;
}

// Peers refused because this process or the system ran out of resources to check them: at the
// descriptor limit every new peer is refused so, one line per 5 s is enough.
qor_common::Throttle& resource_rejections() {
  static auto* throttle = new qor_common::Throttle(std::chrono::seconds(5));
  return *throttle;
}

// The probes of the peer's process (testing::set_peer_probes).
std::atomic<decltype(testing::PeerProbes::pidfd)> g_pidfd_probe{platform::peer_pidfd};
std::atomic<decltype(testing::PeerProbes::start_time)> g_start_time_probe{platform::process_start_time};

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A last component that is a plain name equal to APP_NAME or "service", ignoring ASCII case.
bool has_service_name(const fs::path& p) {
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return false;
  const std::string n = name.string();
  return iequals_ascii(n, qor_common::config::app_name()) || iequals_ascii(n, "service");
}

qor_common::Result<std::string> own_executable_path() {
  auto raw = platform::current_executable();
  if (!raw) return qor_common::fail("Failed to resolve current executable path: " + raw.error().message);
  std::error_code ec;
  const fs::path canon = fs::canonical(*raw, ec);
  if (ec) {
    return qor_common::fail(fmt::format("Failed to canonicalize current executable path '{}': {}", *raw, ec.message()));
  }
  return {boost::system::in_place_value, canon.string()};
}

// The refusal of a peer whose identity could not be read, for lack of resources or because the
// system gave no answer.
qor_common::Error check_failed(std::string_view postfix, pid_t pid, int e) {
  return qor_common::fail(fmt::format("Failed to check peer on ipc channel '{}': peer_pid={}, err={}", postfix, pid,
                                      qor_common::fs::errno_text(e)));
}

// Steps after the uid rule; the error is the reason of the rejection. `resource_error` is set when
// the rejection is for a lack of resources, not for anything the peer did.
qor_common::Status check_executable(int socket_fd, const std::optional<pid_t>& pid, std::string_view postfix,
                                    bool& resource_error) {
  if (!pid) return qor_common::fail(fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix));

  // The pid from the credentials names the peer only while that process lives: once it exits, the
  // number can be handed to another process. A pidfd taken from the socket pins the peer itself;
  // without one, the start time read before and after the executable shows a reuse in between.
  // Known limit: a peer may exec a trusted binary after connecting (and after queueing data), and
  // then passes; pid-based checks on Linux cannot tell that apart.
  // Without a descriptor or memory to read them, the facts are unknown, not changed.
  int pidfd_error = 0;
  const auto start_time = g_start_time_probe.load();
  const platform::UniqueFd pidfd = g_pidfd_probe.load()(socket_fd, &pidfd_error);
  if (!pidfd && platform::is_resource_error(pidfd_error)) {
    resource_error = true;
    return check_failed(postfix, *pid, pidfd_error);
  }
  int start_error = 0;
  const auto started = pidfd ? std::nullopt : start_time(*pid, &start_error);
  if (!pidfd && !started) {
    resource_error = platform::is_resource_error(start_error);
    return check_failed(postfix, *pid, start_error);
  }

  auto peer_exe = peer_executable_path(*pid);
  if (!peer_exe) return peer_exe.error();

  bool same_process = true;
  if (pidfd) {
    same_process = platform::pidfd_alive(pidfd.get());
  } else {
    const auto again = start_time(*pid, &start_error);
    if (!again && platform::is_resource_error(start_error)) {
      resource_error = true;
      return check_failed(postfix, *pid, start_error);
    }
    // Gone (no start time at all) or another start time: the pid may name another process now.
    same_process = again == started;
  }
  if (!same_process) {
    return qor_common::fail(fmt::format(
        "Peer process changed while resolving its executable on ipc channel '{}': peer_pid={}", postfix, *pid));
  }

  auto own_exe = own_executable_path();
  if (!own_exe) return own_exe.error();

  if (same_path(*peer_exe, *own_exe)) return {};

  if (postfix == "_service") {
    const fs::path peer(*peer_exe), own(*own_exe);
    if (peer.has_parent_path() && own.has_parent_path() && peer.has_relative_path() && own.has_relative_path() &&
        same_path(peer.parent_path().string(), own.parent_path().string()) && has_service_name(peer) &&
        has_service_name(own)) {
      return {};
    }
  }
  return qor_common::fail(
      fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', current_exe='{}'",
                  postfix, *pid, *peer_exe, *own_exe));
}

}  // namespace

qor_common::Result<std::string> peer_executable_path(pid_t pid) {
  auto raw = platform::process_executable(pid);
  if (!raw) return raw.error();
  std::error_code ec;
  const fs::path canon = fs::canonical(*raw, ec);
  if (ec)
    return qor_common::fail(fmt::format("Failed to canonicalize peer executable path '{}': {}", *raw, ec.message()));
  return {boost::system::in_place_value, canon.string()};
}

bool same_path(const std::string& a, const std::string& b) {
  if (fs::path(a) == fs::path(b)) return true;
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool authenticate_peer(int socket_fd, std::string_view postfix, const std::string& console_path) {
  const platform::PeerCredentials cred = platform::peer_credentials(socket_fd);
  const std::optional<uid_t> console_owner = platform::path_owner(console_path);

  const bool uid_ok = cred.uid && (*cred.uid == 0 || (console_owner && *cred.uid == *console_owner));
  if (!uid_ok) {
    // Tick before the level check: a disabled level still uses up the interval.
    const auto tick = uid_rejections().tick();
    if (tick.write) {
      QLOG_WARN(kLogTarget,
                "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, peer_uid={}, "
                "active_uid={}{}",
                postfix, optional_text(cred.uid), optional_text(console_owner),
                qor_common::Throttle::repeat_suffix(tick.count));
    }
    return false;
  }

  bool resource_error = false;
  auto checked = check_executable(socket_fd, cred.pid, postfix, resource_error);
  if (!checked && resource_error) {
    const auto tick = resource_rejections().tick();
    if (tick.write) {
      QLOG_WARN(kLogTarget, "{}{}", checked.error().message, qor_common::Throttle::repeat_suffix(tick.count));
    }
    return false;
  }
  if (!checked) {
    QLOG_WARN(kLogTarget,
              "Rejected unauthorized connection on protected service-scoped IPC channel due to executable mismatch: "
              "postfix={}, peer_pid={}, err={}",
              postfix, optional_text(cred.pid), checked.error().message);
    return false;
  }
  return true;
}

namespace testing {
void set_peer_probes(PeerProbes probes) {
  g_pidfd_probe.store(probes.pidfd);
  g_start_time_probe.store(probes.start_time);
}
}  // namespace testing

}  // namespace ipc_auth
}  // namespace libvexaloom::ipc
