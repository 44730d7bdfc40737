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

 private:
  explicit Layout(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

/// The layout production code uses: Layout::system().
inline const Layout& system_layout() { return Layout::system(); }

}  // namespace libvexaloom::platform
