/*
 * Writes the launchd lists for a daemon and an agent into a temporary root and compares them byte
 * for byte with the expected texts, then has Python parse them to confirm structure and value
 * types. Further tests cover file mode, replacement of existing lists and failures partway
 * through. The pieces behind the writer are tested separately: filling in a template, the embedded
 * template files, and reading a bundle identifier from the Info.plist around an executable.
 */
#include "platform/macos/macos.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "qor_common/testing/source_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace libvexaloom::platform::macos {
namespace {

namespace fs = std::filesystem;

// The complete daemon list for the name OsterbynRadoziv. The comparison is exact, so tabs, key
// order and the final line feed count. The name keeps its case in the label and application paths,
// but is lower case in the bundle identifier and log file names.
const char kDaemon[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.tenvard.OsterbynRadoziv_service</string>
	<key>AssociatedBundleIdentifiers</key>
	<string>com.tenvard.osterbynradoziv</string>
	<key>KeepAlive</key>
	<true/>
	<key>ThrottleInterval</key>
	<integer>1</integer>
	<key>ProgramArguments</key>
	<array>
		<string>/bin/sh</string>
		<string>-c</string>
		<string>/Applications/OsterbynRadoziv.app/Contents/MacOS/service</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
	<key>WorkingDirectory</key>
	<string>/Applications/OsterbynRadoziv.app/Contents/MacOS/</string>
	<key>StandardErrorPath</key>
	<string>/var/log/osterbynradoziv_service.err</string>
	<key>StandardOutPath</key>
	<string>/var/log/osterbynradoziv_service.out</string>
</dict>
</plist>
)";

// The complete agent list. Unlike the daemon's, its KeepAlive is a dictionary of conditions, and
// it starts the application's own executable with --server instead of going through a shell.
const char kAgent[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.tenvard.OsterbynRadoziv_server</string>
	<key>AssociatedBundleIdentifiers</key>
	<string>com.tenvard.osterbynradoziv</string>
	<key>LimitLoadToSessionType</key>
	<array>
		<string>LoginWindow</string>
		<string>Aqua</string>
	</array>
	<key>KeepAlive</key>
	<dict>
		<key>SuccessfulExit</key>
		<false/>
		<key>AfterInitialDemand</key>
		<false/>
	</dict>
	<key>ThrottleInterval</key>
	<integer>1</integer>
	<key>RunAtLoad</key>
	<true/>
	<key>ProgramArguments</key>
	<array>
		<string>/Applications/OsterbynRadoziv.app/Contents/MacOS/OsterbynRadoziv</string>
		<string>--server</string>
	</array>
	<key>WorkingDirectory</key>
	<string>/Applications/OsterbynRadoziv.app/Contents/MacOS/</string>
	<key>ProcessType</key>
	<string>Interactive</string>
</dict>
</plist>
)";

// The lists as launchd reads them: keys in order, with their types.
const char kPlistCheck[] = R"(
import plistlib, sys
daemon = plistlib.load(open(sys.argv[1], 'rb'))
agent = plistlib.load(open(sys.argv[2], 'rb'))
want_daemon = [
  ('Label', 'com.tenvard.OsterbynRadoziv_service'),
  ('AssociatedBundleIdentifiers', 'com.tenvard.osterbynradoziv'),
  ('KeepAlive', True), ('ThrottleInterval', 1),
  ('ProgramArguments', ['/bin/sh', '-c', '/Applications/OsterbynRadoziv.app/Contents/MacOS/service']),
  ('RunAtLoad', True),
  ('WorkingDirectory', '/Applications/OsterbynRadoziv.app/Contents/MacOS/'),
  ('StandardErrorPath', '/var/log/osterbynradoziv_service.err'),
  ('StandardOutPath', '/var/log/osterbynradoziv_service.out')]
want_agent = [
  ('Label', 'com.tenvard.OsterbynRadoziv_server'),
  ('AssociatedBundleIdentifiers', 'com.tenvard.osterbynradoziv'),
  ('LimitLoadToSessionType', ['LoginWindow', 'Aqua']),
  ('KeepAlive', {'SuccessfulExit': False, 'AfterInitialDemand': False}),
  ('ThrottleInterval', 1), ('RunAtLoad', True),
  ('ProgramArguments', ['/Applications/OsterbynRadoziv.app/Contents/MacOS/OsterbynRadoziv', '--server']),
  ('WorkingDirectory', '/Applications/OsterbynRadoziv.app/Contents/MacOS/'),
  ('ProcessType', 'Interactive')]
def typed(items):
  return [(k, type(v).__name__, v) for k, v in items]
ok = typed(daemon.items()) == typed(want_daemon) and typed(agent.items()) == typed(want_agent)
sys.exit(0 if ok else 1)
)";

// Binary mode keeps the bytes unchanged. A file that cannot be opened yields an empty string, so a
// missing list shows up as a failed comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own temporary root with both launchd directories present, and a context that
// points at the layout for that root.
class PlistFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_ = Layout::rooted_at(root_);
    fs::create_directories(layout_.launch_daemons());
    fs::create_directories(layout_.launch_agents());
    // The context keeps a pointer, so layout_ has to live as long as context_ is used; as members
    // of one fixture they do.
    context_.layout = &layout_;
    context_.app_name = "OsterbynRadoziv";
  }

  fs::path daemon_path() const { return layout_.launch_daemons() / "com.tenvard.OsterbynRadoziv_service.plist"; }
  fs::path agent_path() const { return layout_.launch_agents() / "com.tenvard.OsterbynRadoziv_server.plist"; }

  // Declared before root_, which is initialised from it; members are built in declaration order.
  // The directory also has to last for the whole test.
  qor_common::testing::TempDir temp_{"qor_plists_"};
  fs::path root_ = temp_.path();
  // Holds the real root only until SetUp assigns the temporary one, before a test body can write
  // anything.
  Layout layout_ = Layout::rooted_at("/");
  PlistContext context_;
};

TEST_F(PlistFiles, WritesBothListsExactlyWithModeAndValidStructure) {
  // A mask of 077 would reduce a file created with 0644 to 0600, so the mode check below passes
  // only if the writer sets the mode regardless of the mask. The old mask is put back before the
  // first assertion, because a failed ASSERT leaves the function.
  const mode_t old_mask = ::umask(077);
  const int rc = write_plists_role(context_);
  ::umask(old_mask);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read_file(daemon_path()), kDaemon);
  EXPECT_EQ(read_file(agent_path()), kAgent);
  for (const auto& p : {daemon_path(), agent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // 07777 drops the file type bits and keeps the permissions together with the set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << p;
  }
  // One entry means that no temporary file was left beside the list.
  EXPECT_EQ(std::distance(fs::directory_iterator(layout_.launch_daemons()), fs::directory_iterator()), 1);

  // Runs the real Python interpreter. With -c, sys.argv[0] is "-c" itself, so the two paths arrive
  // as argv[1] and argv[2]. The script compares type names too, since in Python True == 1 and a
  // boolean could otherwise pass for an integer.
  auto check = system_command_runner().run("/usr/bin/python3", {"-c", kPlistCheck, daemon_path(), agent_path()});
  ASSERT_TRUE(check) << check.error().message;
  EXPECT_TRUE(check->success()) << check->stderr_bytes;

  // A second run replaces the lists in one step: a new file under the same name.
  struct stat before {};
  ::stat(daemon_path().c_str(), &before);
  ASSERT_TRUE(write_launchd_plists(context_));
  struct stat after {};
  ::stat(daemon_path().c_str(), &after);
  // Writing into the existing file would keep its inode number. A new file renamed over the old
  // one has another number, because both exist at the moment of the rename.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(read_file(daemon_path()), kDaemon);
}

TEST_F(PlistFiles, FailuresReportTheSystemErrorAndExitOne) {
  // With its directory gone the agent list cannot be created, while the daemon list still can.
  fs::remove(layout_.launch_agents());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(write_plists_role(context_), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write plists: No such file or directory\n");
  // The daemon list was written before the agent list failed, and stays.
  EXPECT_EQ(read_file(daemon_path()), kDaemon);

  // A stale temporary file fails the write once and is removed, so the next run succeeds.
  fs::create_directories(layout_.launch_agents());
  // Has to match the writer's temporary name: the target path, ".tmp." and the process id. The
  // writer runs inside this process, so getpid() gives the same number.
  const fs::path stale = agent_path().string() + ".tmp." + std::to_string(::getpid());
  // The unnamed stream is destroyed at the end of the statement, which closes the file before the
  // writer runs.
  std::ofstream(stale) << "stale";
  auto first = write_launchd_plists(context_);
  ASSERT_FALSE(first);
  // This error shows that the temporary file is created exclusively; an existing one is refused
  // and not overwritten.
  EXPECT_EQ(first.error().message, "File exists");
  EXPECT_FALSE(fs::exists(stale));
  // The failed attempt must not leave a list under the final name.
  EXPECT_FALSE(fs::exists(agent_path()));
  EXPECT_TRUE(write_launchd_plists(context_));
  EXPECT_EQ(read_file(agent_path()), kAgent);
}

TEST(PlistText, CustomisesBundleIdentifierAndApplicationName) {
  struct Case {
    // Without a value the identifier in the template stays and is changed only by the application
    // name.
    std::optional<std::string> bundle;
    const char* app;
    const char* expected;
  };
  // Holds the three things that get replaced: the whole bundle identifier, the capitalised name
  // and the lower-case name.
  const char* tmpl = "<string>com.tenvard.vexaloom</string> /Applications/Vexaloom.app /var/log/vexaloom_service.out";
  // In the third case the identifier goes in first, giving com.acme.Vexaloom.vexaloom; replacing
  // both spellings of the name then turns it into com.acme.Acme.acme. In the last case the name
  // R&D is inserted as R&amp;D, and its lower-case form as r&amp;d.
  const Case cases[] = {
      {std::nullopt, "OsterbynRadoziv",
       "<string>com.tenvard.osterbynradoziv</string> /Applications/OsterbynRadoziv.app "
       "/var/log/osterbynradoziv_service.out"},
      {"org.example.Remote", "Vexaloom",
       "<string>org.example.Remote</string> /Applications/Vexaloom.app /var/log/vexaloom_service.out"},
      // The identifier passes through the later replacements as well.
      {"com.acme.Vexaloom.vexaloom", "Acme",
       "<string>com.acme.Acme.acme</string> /Applications/Acme.app /var/log/acme_service.out"},
      // Inserted texts cannot break the XML.
      {"a<b", "R&D", "<string>a&lt;b</string> /Applications/R&amp;D.app /var/log/r&amp;d_service.out"},
  };
  for (const auto& c : cases) EXPECT_EQ(customise_plist_text(tmpl, c.bundle, c.app), c.expected) << c.app;
}

TEST(EmbeddedResources, CarryTheDataFilesByteForByte) {
  // The originals are read from the source tree, so the test needs that tree at run time.
  const fs::path src = qor_common::testing::source_dir();
  for (const char* name : {"daemon.plist", "agent.plist"}) {
    auto bytes = embedded_resource(name);
    ASSERT_TRUE(bytes) << name;
    EXPECT_EQ(*bytes, read_file(src / "src/data" / name)) << name;
  }
  // A lookup needs the full file name; the stem alone finds nothing.
  EXPECT_FALSE(embedded_resource("daemon"));
  EXPECT_FALSE(embedded_resource("embed.cmake"));
}

// No executable is created here: the identifier is found from the path alone, by way of the
// Info.plist in the Contents directory above MacOS.
TEST(BundleIdentifier, ReadFromTheBundleAroundTheExecutable) {
  const qor_common::testing::TempDir temp("qor_bundle_");
  const fs::path& root = temp.path();
  const fs::path contents = root / "Vexaloom.app" / "Contents";
  fs::create_directories(contents / "MacOS");
  // The wanted key comes second and its value stands on another line, so the value has to be
  // matched to its key across white space. The entity &amp; must come back as a plain &.
  std::ofstream(contents / "Info.plist") << "<plist><dict>\n<key>CFBundleName</key><string>X</string>\n"
                                            "<key>CFBundleIdentifier</key>\n\t<string>com.example.r&amp;d</string>\n"
                                            "</dict></plist>\n";
  EXPECT_EQ(bundle_identifier_of(contents / "MacOS" / "service"), "com.example.r&d");
  EXPECT_EQ(bundle_identifier_of(root / "service"), std::nullopt);
  // The path has the shape of a bundle, but there is no Info.plist to read.
  EXPECT_EQ(bundle_identifier_of(root / "Other" / "Contents" / "MacOS" / "service"), std::nullopt);
  // Opening the stream empties the earlier file, leaving a valid list without the identifier key.
  std::ofstream(contents / "Info.plist") << "<plist><dict></dict></plist>";
  EXPECT_EQ(bundle_identifier_of(contents / "MacOS" / "service"), std::nullopt);
}

}  // namespace
}  // namespace libvexaloom::platform::macos
