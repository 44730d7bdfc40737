#include "platform/layout.hpp"

#include <gtest/gtest.h>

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

  for (const char* root : {"/tmp/t1", "/tmp/t1/", "/tmp//t1"}) {
    const Layout t = Layout::rooted_at(root);
    EXPECT_EQ(t.root(), "/tmp/t1") << root;
    EXPECT_EQ(t.launch_daemons(), "/tmp/t1/Library/LaunchDaemons");
    EXPECT_EQ(t.dev_console(), "/tmp/t1/dev/console");
    EXPECT_EQ(t.path("/bin/ls"), "/tmp/t1/bin/ls");
  }
  EXPECT_EQ(Layout::rooted_at("/").tmp(), "/tmp");
}

}  // namespace
}  // namespace libvexaloom::platform
