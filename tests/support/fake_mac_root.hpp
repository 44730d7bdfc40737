#pragma once
// A temporary system root for the installer and the update script: the macOS folders, the fake
// tools of tests/tools/fake_macos (hdiutil, ditto, PlistBuddy, codesign, xattr, chown, open, sleep
// and a launchd whose jobs are real processes) and links to the real tools the script uses, all
// reached through a Layout rooted there. Faults are switched on with fail(); every process started
// from the root is killed when it goes away.
#include "platform/layout.hpp"
#include "qor_common/testing/temp_dir.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace libvexaloom::testing {

class FakeMacRoot {
 public:
  /// `real_bash`: root + "/bin/bash" is the real shell; otherwise a recorder that writes its
  /// arguments, pid, process group and standard input to fake/bash.log and exits.
  explicit FakeMacRoot(bool real_bash = true);
  ~FakeMacRoot();
  FakeMacRoot(const FakeMacRoot&) = delete;
  FakeMacRoot& operator=(const FakeMacRoot&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  const platform::Layout& layout() const { return layout_; }
  std::filesystem::path fake_dir() const { return root() / "fake"; }

  /// Makes the fake fault `what` (a file under fake/fail) active.
  void fail(const std::string& what) const;
  /// The calls recorded by a fake tool, one per line (empty when it was not called).
  std::string tool_log(const std::string& tool) const;

  struct Bundle {
    std::string generation = "old";
    std::string version = "1.5.1";
    std::optional<std::string> team = std::string("TEAM123456");
    /// Fault files of the bundle's programs: "service-exits", "agent-exits", "service-never-binds",
    /// "agent-never-binds", "write-plists-fails", "write-plists-hangs".
    std::vector<std::string> marks;
  };
  /// Builds a bundle `<dir>/<name>.app` whose service and agent are the fake bundle program.
  std::filesystem::path make_bundle(const std::filesystem::path& dir, const std::string& name,
                                    const Bundle& bundle) const;

  /// The installed application, its two lists and their labels.
  std::filesystem::path app(const std::string& name) const;
  std::filesystem::path daemon_list(const std::string& name) const;
  std::filesystem::path agent_list(const std::string& name) const;

  /// Runs a program of the root (e.g. "/usr/bin/launchctl") and returns its exit status.
  int run(const std::string& program, const std::vector<std::string>& args) const;

  /// Starts `program` as `uid` (as itself when not root), reaped in the background; killed at the end.
  pid_t start_process(const std::string& program, const std::vector<std::string>& args, uid_t uid);

  /// Waits until `condition` holds or `limit` passes.
  template <class F>
  static bool wait_for(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  qor_common::testing::TempDir dir_;
  platform::Layout layout_;
  std::vector<pid_t> started_;
};

/// Reads a whole file (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);

/// True when a process with that pid exists and is not a zombie.
bool process_alive(pid_t pid);

/// Connects to the Unix socket at `path` and returns what the peer sends before it closes.
std::optional<std::string> socket_answer(const std::filesystem::path& path);

template <class F>
bool FakeMacRoot::wait_for(F condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::usleep(20'000);
  }
  return true;
}

}  // namespace libvexaloom::testing
