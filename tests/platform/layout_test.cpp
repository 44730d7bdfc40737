/*
 * Checks the paths a Layout hands out, first for the real system and then for copies placed under
 * another root, and the bundle, launchd list and label names built from an application name.
 * Expected values are written out as full literals instead of being joined in the test, so a
 * changed directory, prefix or suffix fails here.
 */
#include "platform/layout.hpp"

#include <gtest/gtest.h>

#include <string>

namespace libvexaloom::platform {
namespace {

TEST(Layout, SystemPathsAndRootedCopies) {
  const Layout& sys = system_layout();
  EXPECT_EQ(sys.launch_daemons(), "/Library/LaunchDaemons");
  EXPECT_EQ(sys.launch_agents(), "/Library/LaunchAgents");
  EXPECT_EQ(sys.applications(), "/Applications");
  EXPECT_EQ(sys.var_run(), "/var/run");
  EXPECT_EQ(sys.var_root(), "/var/root");
  EXPECT_EQ(sys.var_log(), "/var/log");
  EXPECT_EQ(sys.tmp(), "/tmp");
  EXPECT_EQ(sys.dev_console(), "/dev/console");
  EXPECT_EQ(sys.path("/bin/ls"), "/bin/ls");

  // Three spellings of one root. The trailing and the doubled slash must be dropped, or a joined
  // path would carry "//".
  for (const char* root : {"/tmp/t1", "/tmp/t1/", "/tmp//t1"}) {
    const Layout t = Layout::rooted_at(root);
    EXPECT_EQ(t.root(), "/tmp/t1") << root;
    EXPECT_EQ(t.launch_daemons(), "/tmp/t1/Library/LaunchDaemons");
    EXPECT_EQ(t.dev_console(), "/tmp/t1/dev/console");
    EXPECT_EQ(t.path("/bin/ls"), "/tmp/t1/bin/ls");
  }
  // The root "/" adds no prefix, so the result is "/tmp" and not "//tmp".
  EXPECT_EQ(Layout::rooted_at("/").tmp(), "/tmp");
}

TEST(Layout, TheApplicationsBundleListsAndLabels) {
  struct Case {
    std::string root;
    const char* app;
    const char* daemon_list;
    const char* agent_list;
  };
  const Case cases[] = {
      {"", "/Applications/Vexaloom.app", "/Library/LaunchDaemons/com.tenvard.Vexaloom_service.plist",
       "/Library/LaunchAgents/com.tenvard.Vexaloom_server.plist"},
      {"/tmp/t1", "/tmp/t1/Applications/Vexaloom.app",
       "/tmp/t1/Library/LaunchDaemons/com.tenvard.Vexaloom_service.plist",
       "/tmp/t1/Library/LaunchAgents/com.tenvard.Vexaloom_server.plist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    // An empty root in the table selects the system layout; rooted_at is not called with it.
    const Layout l = c.root.empty() ? system_layout() : Layout::rooted_at(c.root);
    EXPECT_EQ(l.installed_app("Vexaloom"), c.app);
    EXPECT_EQ(l.daemon_list("Vexaloom"), c.daemon_list);
    EXPECT_EQ(l.agent_list("Vexaloom"), c.agent_list);
  }
  // The labels are the same on every root; the lists are named after them.
  EXPECT_EQ(Layout::daemon_label("My.App-2"), "com.tenvard.My.App-2_service");
  EXPECT_EQ(Layout::agent_label("My.App-2"), "com.tenvard.My.App-2_server");
}

}  // namespace
}  // namespace libvexaloom::platform
