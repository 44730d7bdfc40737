/*
 * Puts one stored root string in front of fixed absolute paths, so a single value moves them all.
 * That root stays empty for the real system. The launchd list names are built from the job labels,
 * so a label change also renames its file.
 */
#include "platform/layout.hpp"

#include <cassert>

namespace libvexaloom::platform {

namespace {

// The launchd jobs of an application are labelled "com.tenvard." + its name + the job's suffix.
std::string job_label(std::string_view app_name, std::string_view suffix) {
  std::string label = "com.tenvard.";
  label.append(app_name);
  label.append(suffix);
  return label;
}

}  // namespace

const Layout& Layout::system() {
  // Never destroyed: other threads may still build paths while the process exits.
  static const Layout* layout = new Layout(std::string());
  return *layout;
}

Layout Layout::rooted_at(std::filesystem::path root) {
  assert(root.is_absolute());
  std::string text = root.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // An empty root makes "/" + "/bin/ls" come out as "/bin/ls" and not "//bin/ls".
  if (text == "/") text.clear();
  return Layout(std::move(text));
}

std::filesystem::path Layout::path(std::string_view absolute) const {
  assert(!absolute.empty() && absolute.front() == '/');
  // Joined as text because operator/ would drop the root before an absolute right-hand side: "/t"
  // / "/bin/ls" is just "/bin/ls".
  std::string out = root_;
  out.append(absolute);
  return out;
}

std::filesystem::path Layout::installed_app(std::string_view app_name) const {
  return applications() / (std::string(app_name) + ".app");
}

std::filesystem::path Layout::daemon_list(std::string_view app_name) const {
  return launch_daemons() / (daemon_label(app_name) + ".plist");
}

std::filesystem::path Layout::agent_list(std::string_view app_name) const {
  return launch_agents() / (agent_label(app_name) + ".plist");
}

std::string Layout::daemon_label(std::string_view app_name) { return job_label(app_name, "_service"); }

std::string Layout::agent_label(std::string_view app_name) { return job_label(app_name, "_server"); }

}  // namespace libvexaloom::platform
