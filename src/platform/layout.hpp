#pragma once
// The fixed system paths of the product and the absolute paths of the programs it runs, as one value.
// Production code uses the compiled-in system layout and never takes a path from the environment;
// tests build a layout rooted in a temporary directory, under which every path below reappears
// (root + "/Library/LaunchDaemons", root + "/bin/ls", ...). Module libvexaloom::platform.
#include <filesystem>
#include <string>
#include <string_view>

namespace libvexaloom::platform {

class Layout {
 public:
  /// The compiled-in layout of the real system (an empty root).
  static const Layout& system();
  /// A layout whose every path lies under `root` (for tests). `root` must be absolute.
  static Layout rooted_at(std::filesystem::path root);

  /// The root every path lies under: empty for the real system.
  const std::string& root() const { return root_; }

  /// Any fixed absolute system path, e.g. a program: "/bin/ls" -> root + "/bin/ls".
  std::filesystem::path path(std::string_view absolute) const;

  std::filesystem::path launch_daemons() const { return path("/Library/LaunchDaemons"); }
  std::filesystem::path launch_agents() const { return path("/Library/LaunchAgents"); }
  std::filesystem::path applications() const { return path("/Applications"); }
  std::filesystem::path var_run() const { return path("/var/run"); }
  std::filesystem::path var_root() const { return path("/var/root"); }
  std::filesystem::path var_log() const { return path("/var/log"); }
  std::filesystem::path tmp() const { return path("/tmp"); }
  std::filesystem::path dev_console() const { return path("/dev/console"); }

  /// The installed bundle of application `app_name`: applications() + "/" + app_name + ".app".
  std::filesystem::path installed_app(std::string_view app_name) const;
  /// The launchd list of the daemon of `app_name`: launch_daemons() + "/" + daemon_label + ".plist".
  std::filesystem::path daemon_list(std::string_view app_name) const;
  /// The launchd list of the agent of `app_name`: launch_agents() + "/" + agent_label + ".plist".
  std::filesystem::path agent_list(std::string_view app_name) const;
  /// The label of the daemon's launchd job: "com.tenvard." + app_name + "_service".
  static std::string daemon_label(std::string_view app_name);
  /// The label of the agent's launchd job: "com.tenvard." + app_name + "_server".
  static std::string agent_label(std::string_view app_name);

 private:
  explicit Layout(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

/// The layout production code uses: Layout::system().
inline const Layout& system_layout() { return Layout::system(); }

}  // namespace libvexaloom::platform
