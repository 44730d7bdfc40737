/*
 * Runs the silent root installer against a fake Mac root and checks what it leaves behind.
 * InstallerRun builds the installed application, its property lists and a disk image, and feeds
 * the installer scripted answers about sessions and users. One test follows a successful run up to
 * the detached script; the refusal tables change one run at a time and hand it to check_case,
 * which compares the message and the fate of the work directory. The bundle tree check is also
 * tested directly on small trees. The application name is shared by the whole process, so the
 * fixture saves and restores it.
 */
#include "updater/installer.hpp"

#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "support/fake_mac_root.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace libvexaloom::updater {
namespace {

namespace fs = std::filesystem;
using testing::FakeMacRoot;
using testing::read_file;

constexpr const char* kName = "Vexaloom";

// A directory that cannot be opened gives an empty list instead of an exception, because of the
// error code.
std::vector<fs::path> entries_with_prefix(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since an empty one is found at every
// position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// One installer run in a fresh root: the installed application and its two lists, and a disk
// image (a directory the fake hdiutil copies) holding version 1.5.2 signed by the same team.
struct InstallerRun {
  FakeMacRoot mac{false};
  fs::path image;
  std::string version = "1.5.2";
  // For example {true, false} lets the first check pass and reports a busy session at the second.
  std::vector<bool> session_answers;  // answers in call order; true once they run out
  // Each inner list answers one read; the last one is repeated for later reads. It must hold at
  // least one list, because env() indexes it from its size less one.
  std::vector<std::vector<uid_t>> gui_answers{{501, 0}};
  int session_calls = 0;
  int gui_calls = 0;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::string daemon_text = "<plist>old daemon</plist>\n";
  std::string agent_text = "<plist>old agent</plist>\n";

  // The installed bundle gets the default contents, while the release is marked with generation
  // "new", so the staged copy can be told from the installed application.
  InstallerRun() {
    mac.make_bundle(mac.layout().applications(), kName, {});
    image = mac.root() / "images/release";
    FakeMacRoot::Bundle release;
    release.generation = "new";
    release.version = "1.5.2";
    mac.make_bundle(image, kName, release);
    std::ofstream(mac.daemon_list(kName)) << daemon_text;
    std::ofstream(mac.agent_list(kName)) << agent_text;
    // An unusual mode, so that a backup which copies the bytes but not the permissions is noticed.
    fs::permissions(mac.agent_list(kName), fs::perms(0640));
  }

  fs::path staged_image_app() const { return image / (std::string(kName) + ".app"); }

  // The callbacks hold this object and the layout is passed by pointer, so the run must stay in
  // place for as long as the environment is used.
  InstallerEnv env() {
    InstallerEnv e;
    e.layout = &mac.layout();
    e.no_active_session = [this] {
      // The counter also moves on after the answers have run out, so session_calls is the true
      // number of checks.
      const auto i = static_cast<std::size_t>(session_calls++);
      return i < session_answers.size() ? session_answers[i] : true;
    };
    e.gui_session_uids = [this] {
      // With {{501}, {501, 502}} the first read gives the one user, and the second and later reads
      // give both.
      const auto i = std::min(static_cast<std::size_t>(gui_calls++), gui_answers.size() - 1);
      return gui_answers[i];
    };
    // The pause is recorded and not waited for; the first test checks its length.
    e.sleep = [this](std::chrono::nanoseconds d) { sleeps.push_back(d); };
    return e;
  }

  // The counters and answers belong to the run, so a second call would go on where the first
  // stopped.
  qor_common::Status install() {
    auto e = env();
    return silent_root_update(image, version, e);
  }

  std::vector<fs::path> work_dirs() const { return entries_with_prefix(mac.layout().tmp(), ".vexaloomupdate-root-"); }
  std::vector<fs::path> mount_dirs() const { return entries_with_prefix(mac.layout().tmp(), ".vexaloommount-"); }
  // The fake shell writes this log, so the file appears once the update script has been started.
  bool script_started() const { return fs::exists(mac.fake_dir() / "bash.log"); }
};

class AppName : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = qor_common::config::app_name();
    qor_common::config::set_app_name(kName);
  }
  void TearDown() override { qor_common::config::set_app_name(saved_); }

 private:
  std::string saved_;
};

using SilentRootUpdate = AppName;

// Splits each line at its first equals sign, so "env=LC_ALL=C ..." gives the key env and keeps the
// rest whole. Lines without the sign are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> bash_record(const FakeMacRoot& mac) {
  std::map<std::string, std::string> out;
  std::istringstream in(read_file(mac.fake_dir() / "bash.log"));
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST_F(SilentRootUpdate, PreparesTheWorkDirectoryAndLaunchesTheScriptDetached) {
  qor_common::log::CaptureLog log;
  InstallerRun run;
  // The text after the assertion is evaluated only when it fails, so a passing test installs once,
  // as the counts below require.
  ASSERT_TRUE(run.install()) << run.install().error().message;

  const auto work = run.work_dirs();
  ASSERT_EQ(work.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(work[0].c_str(), &st), 0);
  // The mask takes in the set-user, set-group and sticky bits, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The staged copy, both list backups (bytes and modes) and the executable script.
  EXPECT_EQ(read_file(work[0] / "Vexaloom.app/Contents/Resources/fake/generation"), "new\n");
  EXPECT_EQ(read_file(work[0] / "daemon_plist.bak"), run.daemon_text);
  EXPECT_EQ(read_file(work[0] / "agent_plist.bak"), run.agent_text);
  EXPECT_EQ(fs::status(work[0] / "agent_plist.bak").permissions(), fs::perms(0640));
  const fs::path script = work[0] / "vexaloom_update.sh";
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  const std::string text = read_file(script);
  // The user ids are written into the script in the order in which they were read.
  EXPECT_NE(text.find("UIDS='501 0'"), std::string::npos);
  EXPECT_NE(text.find("WORK='" + work[0].string() + "'"), std::string::npos);
  EXPECT_TRUE(run.mount_dirs().empty());

  // Four session checks, one 3 s pause, two reads of the GUI users.
  EXPECT_EQ(run.session_calls, 4);
  EXPECT_EQ(run.gui_calls, 2);
  ASSERT_EQ(run.sleeps.size(), 1u);
  EXPECT_EQ(run.sleeps[0], std::chrono::seconds(3));

  // The script's shell: its only argument the script, a process group of its own, stdio on the
  // null device, the fixed environment; it is no child of the service, which never waits for it.
  ASSERT_TRUE(FakeMacRoot::wait_for([&] { return run.script_started(); }));
  auto rec = bash_record(run.mac);
  EXPECT_EQ(rec["args"], script.string());
  // A process whose group id equals its own id leads that group.
  EXPECT_EQ(rec["pgid"], rec["pid"]);
  EXPECT_EQ(rec["stdin"], "/dev/null");
  EXPECT_EQ(rec["stdout"], "/dev/null");
  EXPECT_EQ(rec["env"].find("BASH_ENV"), std::string::npos);
  // Also shows that the environment was recorded at all: a missing key reads as empty text, and
  // the check for BASH_ENV would pass on that.
  EXPECT_NE(rec["env"].find("LC_ALL=C "), std::string::npos);
  int status = 0;
  // Cleared so that an ECHILD left by an earlier call cannot satisfy the check below.
  errno = 0;
  // For a process that is no child of the caller, waitpid fails with ECHILD. WNOHANG keeps the
  // test from blocking if it were a child still running.
  EXPECT_EQ(::waitpid(std::stoi(rec["pid"]), &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  EXPECT_TRUE(log.contains("[root-update] Starting silent root update from " + run.image.string()));
  EXPECT_TRUE(log.contains("[root-update] DMG extracted to " + work[0].string()));
  EXPECT_TRUE(log.contains("[root-update] Update script launched."));
}

// What a refused run does with its work directory. Both none and removed leave no directory; none
// also requires that hdiutil was not called, which means that the run ended before extraction.
enum class Work { none, kept, removed };

// One refused run: setup changes a fresh InstallerRun before install() is called, and the other
// fields say what must come of it.
struct Case {
  const char* what;
  std::function<void(InstallerRun&)> setup;
  // {root}, {image} and {work} (the work directory, when it stays) are filled in; a trailing "*"
  // makes it a prefix.
  std::string error;
  Work work;
};

// Runs one refusal in a root of its own, so the rows do not affect each other through files. The
// application name is not part of that root and has to be restored by the caller.
void check_case(const Case& c) {
  SCOPED_TRACE(c.what);
  InstallerRun run;
  c.setup(run);
  auto result = run.install();
  ASSERT_FALSE(result);
  const auto work = run.work_dirs();
  switch (c.work) {
    case Work::none:
      EXPECT_TRUE(work.empty());
      EXPECT_EQ(run.mac.tool_log("hdiutil"), "");
      break;
    case Work::kept:
      EXPECT_EQ(work.size(), 1u);
      break;
    case Work::removed:
      EXPECT_TRUE(work.empty());
      break;
  }
  std::string expected = replace_all(c.error, "{root}", run.mac.root().string());
  expected = replace_all(expected, "{image}", run.image.string());
  // The name of the work directory is chosen during the run, so it can be filled in only when the
  // directory is still there. Rows that expect it removed end in a star where the message would
  // name it.
  if (!work.empty()) expected = replace_all(expected, "{work}", work[0].string());
  // "Failed to copy application from *" is compared up to the star, and the rest of the message is
  // left open.
  if (!expected.empty() && expected.back() == '*') {
    expected.pop_back();
    EXPECT_EQ(result.error().message.substr(0, expected.size()), expected);
  } else {
    EXPECT_EQ(result.error().message, expected);
  }
  // Whatever failed, an attached image is detached again, no mount directory stays and nothing
  // is launched.
  const std::string hdiutil = run.mac.tool_log("hdiutil");
  // When the attach was told to fail, its call is logged but nothing is attached, so no detach is
  // expected.
  if (hdiutil.find("attach ") != std::string::npos && !fs::exists(run.mac.fake_dir() / "fail/hdiutil-attach")) {
    EXPECT_NE(hdiutil.find("detach "), std::string::npos);
  }
  EXPECT_TRUE(run.mount_dirs().empty());
  EXPECT_FALSE(run.script_started());
}

void set_name(const char* name) { qor_common::config::set_app_name(name); }

// The bad names and the missing mktemp stop the run before there is a work directory. From the
// missing hdiutil on, the directory exists and is kept. The busy row shows that the first session
// check comes after the directory is made.
TEST_F(SilentRootUpdate, RefusalsBeforeAndDuringExtraction) {
  const Case cases[] = {
      {"blank in the name", [](InstallerRun&) { set_name("Vexa loom"); }, "[root-update] unsafe application name",
       Work::none},
      {"slash in the name", [](InstallerRun&) { set_name("Vexa/loom"); }, "[root-update] unsafe application name",
       Work::none},
      {"empty name", [](InstallerRun&) { set_name(""); }, "[root-update] unsafe application name", Work::none},
      {"no mktemp", [](InstallerRun& r) { fs::remove(r.mac.root() / "usr/bin/mktemp"); },
       "cannot start {root}/usr/bin/mktemp: No such file or directory", Work::none},
      {"no hdiutil", [](InstallerRun& r) { fs::remove(r.mac.root() / "usr/bin/hdiutil"); },
       "cannot start {root}/usr/bin/hdiutil: No such file or directory", Work::kept},
      {"busy before extraction", [](InstallerRun& r) { r.session_answers = {false}; },
       "[root-update] Active session detected, deferring update.", Work::kept},
      {"attach fails", [](InstallerRun& r) { r.mac.fail("hdiutil-attach"); },
       "Failed to attach DMG image at {image}: exit status: 1", Work::kept},
      {"copy fails", [](InstallerRun& r) { r.mac.fail("ditto"); },
       "Failed to copy application from {root}/tmp/.vexaloommount-*", Work::kept},
      {"no application in the image", [](InstallerRun& r) { fs::remove_all(r.staged_image_app()); },
       "Failed to copy application from *", Work::kept},
  };
  for (const auto& c : cases) {
    check_case(c);
    // The name rows change a value shared by the whole process; without this the next row would
    // run under the wrong name.
    set_name(kName);
  }
}

// Refusals over the form of the tree keep the work directory, while those over version, signature
// or team remove it.
TEST_F(SilentRootUpdate, RefusalsOfTheStagedCopy) {
  const Case cases[] = {
      {"link beside the service binary",
       [](InstallerRun& r) { fs::create_symlink("service", r.staged_image_app() / "Contents/MacOS/link"); },
       "[root-update] symlink in update bundle: {work}/Vexaloom.app/Contents/MacOS/link", Work::kept},
      {"named pipe",
       [](InstallerRun& r) { ASSERT_EQ(::mkfifo((r.staged_image_app() / "Contents/pipe").c_str(), 0600), 0); },
       "[root-update] unsupported file in update bundle: {work}/Vexaloom.app/Contents/pipe", Work::kept},
      {"other version", [](InstallerRun& r) { r.version = "1.5.1"; },
       "[root-update] staged bundle version mismatch: expected \"1.5.1\", found \"1.5.2\"", Work::removed},
      {"shorter expected version",
       [](InstallerRun& r) {
         // "1.5.10" begins with "1.5.1", so this row fails if the versions are compared by prefix.
         r.version = "1.5.1";
         FakeMacRoot::Bundle b;
         b.version = "1.5.10";
         // The constructor has already put a release there, so it is removed before one with the
         // other version is made.
         fs::remove_all(r.staged_image_app());
         r.mac.make_bundle(r.image, kName, b);
       },
       "[root-update] staged bundle version mismatch: expected \"1.5.1\", found \"1.5.10\"", Work::removed},
      {"version unreadable", [](InstallerRun& r) { r.mac.fail("PlistBuddy"); },
       "[root-update] failed to read staged bundle version: Error Reading File: {root}/tmp/*", Work::removed},
      {"empty version",
       [](InstallerRun& r) {
         FakeMacRoot::Bundle b;
         // Only blanks: the version is trimmed before the test for being empty.
         b.version = "  ";
         fs::remove_all(r.staged_image_app());
         r.mac.make_bundle(r.image, kName, b);
       },
       "[root-update] staged bundle version is empty", Work::removed},
      {"signature refused", [](InstallerRun& r) { r.mac.fail("codesign-verify"); },
       "[root-update] staged bundle code signature check failed: {root}/tmp/*", Work::removed},
      {"staged bundle unsigned",
       [](InstallerRun& r) { fs::remove(r.staged_image_app() / "Contents/_CodeSignature/team"); },
       "[root-update] staged bundle has no team identifier", Work::removed},
      {"installed bundle unsigned",
       [](InstallerRun& r) { fs::remove(r.mac.app(kName) / "Contents/_CodeSignature/team"); },
       "[root-update] installed bundle has no team identifier", Work::removed},
      {"both bundles with an empty team",
       [](InstallerRun& r) {
         // Both teams are equal here, so comparing them alone would let the bundle through. An
         // empty team counts as missing, and the message names the installed bundle, whose team is
         // examined first.
         std::ofstream(r.staged_image_app() / "Contents/_CodeSignature/team", std::ios::trunc) << "\n";
         std::ofstream(r.mac.app(kName) / "Contents/_CodeSignature/team", std::ios::trunc) << "\n";
       },
       "[root-update] installed bundle has no team identifier", Work::removed},
      {"other team",
       [](InstallerRun& r) {
         // Only the staged bundle changes; the installed one keeps TEAM123456, which is the
         // expected side of the message.
         std::ofstream(r.staged_image_app() / "Contents/_CodeSignature/team", std::ios::trunc) << "OTHERTEAM\n";
       },
       "[root-update] staged bundle team identifier mismatch: expected \"TEAM123456\", found \"OTHERTEAM\"",
       Work::removed},
  };
  for (const auto& c : cases) check_case(c);
}

// Covers the steps between the checks of the staged copy and the launch. The four session checks
// can be told apart by their answers: the first is before extraction, the second after the checks,
// the third after the pause and the fourth just before the launch.
TEST_F(SilentRootUpdate, RefusalsBeforeTheLaunch) {
  // Shared by three rows: a file, a directory and a dangling link at this path are refused alike.
  // The link shows that the path is examined without following it, since its target does not
  // exist.
  const std::string bak =
      "[root-update] stale application recovery path requires inspection: {root}/Applications/"
      "Vexaloom.app.bak";
  const Case cases[] = {
      {"file at the backup path",
       [](InstallerRun& r) { std::ofstream(r.mac.root() / "Applications/Vexaloom.app.bak"); }, bak, Work::removed},
      {"directory at the backup path",
       [](InstallerRun& r) { fs::create_directory(r.mac.root() / "Applications/Vexaloom.app.bak"); }, bak,
       Work::removed},
      {"dangling link at the backup path",
       [](InstallerRun& r) { fs::create_symlink("nowhere", r.mac.root() / "Applications/Vexaloom.app.bak"); }, bak,
       Work::removed},
      {"leftover failed update",
       [](InstallerRun& r) { fs::create_directory(r.mac.root() / "Applications/Vexaloom.app.failed-update"); },
       "[root-update] stale application recovery path requires inspection: {root}/Applications/"
       "Vexaloom.app.failed-update",
       Work::removed},
      {"daemon list missing", [](InstallerRun& r) { fs::remove(r.mac.daemon_list(kName)); },
       "[root-update] required installed plist is missing: {root}/Library/LaunchDaemons/"
       "com.tenvard.Vexaloom_service.plist",
       Work::kept},
      {"agent list is a link",
       [](InstallerRun& r) {
         // The list has to go first, because a link cannot be made over an existing path. The link
         // leads to a regular file, so the refusal shows that the link itself is examined.
         fs::remove(r.mac.agent_list(kName));
         fs::create_symlink(r.mac.daemon_list(kName), r.mac.agent_list(kName));
       },
       "[root-update] plist is not a regular file: {root}/Library/LaunchAgents/com.tenvard.Vexaloom_server.plist",
       Work::kept},
      {"service binary missing", [](InstallerRun& r) { fs::remove(r.staged_image_app() / "Contents/MacOS/service"); },
       "[root-update] staged service binary is missing: {work}/Vexaloom.app/Contents/MacOS/service", Work::kept},
      {"busy after the checks",
       [](InstallerRun& r) {
         // The second check removes the work directory when it finds a session; the third and
         // fourth keep it.
         r.session_answers = {true, false};
       },
       "[root-update] Active session detected after extraction, deferring update.", Work::removed},
      {"busy after the pause",
       [](InstallerRun& r) {
         // The third answer falls after the 3 s pause, so the session began while the installer
         // was waiting.
         r.session_answers = {true, true, false};
       },
       "[root-update] active session started before update launch", Work::kept},
      {"busy just before the launch",
       [](InstallerRun& r) {
         r.session_answers = {true, true, true, false};
       },
       "[root-update] active session started before update launch", Work::kept},
      {"a user logs in meanwhile",
       [](InstallerRun& r) {
         // The script carries the user ids as text, so a user who appears between the two reads
         // stops the launch.
         r.gui_answers = {{501}, {501, 502}};
       },
       "[root-update] GUI session set changed before update launch", Work::kept},
      {"the same users in another order",
       [](InstallerRun& r) {
         // The two reads are compared as sequences: the same users in another order count as a
         // change.
         r.gui_answers = {{501, 502}, {502, 501}};
       },
       "[root-update] GUI session set changed before update launch", Work::kept},
  };
  for (const auto& c : cases) check_case(c);
}

// A link passes only when it lies inside a framework directory and resolves to something within
// that same framework. Anything else in the tree has to be a directory or a regular file.
TEST(ValidateBundleTree, LinksOnlyInsideFrameworks) {
  struct TreeCase {
    const char* what;
    std::function<void(const fs::path& app)> add;
    std::string error;  // empty: passes; "{app}" is the bundle
  };
  const TreeCase cases[] = {
      {"plain tree", [](const fs::path&) {}, ""},
      {"sibling version link in a framework",
       [](const fs::path& app) {
         // The usual layout of a framework: Kit leads through Versions/Current to Versions/A/Kit.
         // The target file is created as well, because a link that leads nowhere is refused.
         const auto fw = app / "Contents/Frameworks/Kit.framework";
         fs::create_directories(fw / "Versions/A");
         std::ofstream(fw / "Versions/A/Kit");
         fs::create_symlink("A", fw / "Versions/Current");
         fs::create_symlink("Versions/Current/Kit", fw / "Kit");
       },
       ""},
      {"absolute link inside the framework",
       [](const fs::path& app) {
         const auto fw = app / "Contents/Frameworks/Kit.framework";
         fs::create_directories(fw / "Versions/A");
         // An absolute target is judged by where it leads, and this one stays in the framework.
         fs::create_symlink(fw / "Versions/A", fw / "Current");
       },
       ""},
      {"link climbing out to the service binary",
       [](const fs::path& app) {
         const auto fw = app / "Contents/Frameworks/Kit.framework";
         fs::create_directories(fw);
         // The target counts from the link's directory: one step up is Frameworks, two are
         // Contents, so it ends at Contents/MacOS/service.
         fs::create_symlink("../../MacOS/service", fw / "escape");
       },
       "[root-update] symlink outside framework: {app}/Contents/Frameworks/Kit.framework/escape"},
      {"link to the framework's neighbour of a similar name",
       [](const fs::path& app) {
         const auto fw = app / "Contents/Frameworks/Kit.framework";
         fs::create_directories(fw);
         fs::create_directories(app / "Contents/Frameworks/Kit.framework2");
         // "Kit.framework2" begins with the text "Kit.framework", so a comparison of plain text
         // would take the neighbour for the inside of the framework.
         fs::create_symlink("../Kit.framework2", fw / "near");
       },
       "[root-update] symlink outside framework: {app}/Contents/Frameworks/Kit.framework/near"},
      {"link named as a framework beside the frameworks",
       [](const fs::path& app) {
         fs::create_directories(app / "Contents/Frameworks");
         // The name alone does not make a link a framework. No framework directory encloses it, so
         // it gets the message for links elsewhere in the bundle.
         fs::create_symlink("../MacOS", app / "Contents/Frameworks/Kit.framework");
       },
       "[root-update] symlink in update bundle: {app}/Contents/Frameworks/Kit.framework"},
      {"link named as a framework inside a framework, pointing out of it",
       [](const fs::path& app) {
         const auto fw = app / "Contents/Frameworks/Kit.framework";
         fs::create_directories(fw / "Versions/A");
         // Three steps up from Versions reach Contents, so the link leads to Contents/MacOS. The
         // enclosing Kit.framework remains the boundary, whatever the link is called.
         fs::create_symlink("../../../MacOS", fw / "Versions/Inner.framework");
       },
       "[root-update] symlink outside framework: {app}/Contents/Frameworks/Kit.framework/Versions/Inner.framework"},
      {"link named as a framework inside a framework, pointing inside it",
       [](const fs::path& app) {
         const auto fw = app / "Contents/Frameworks/Kit.framework";
         fs::create_directories(fw / "Versions/A");
         // Resolves to Versions/A within Kit.framework, so the ending of its name does no harm.
         fs::create_symlink("A", fw / "Versions/Current.framework");
       },
       ""},
      {"link in the resources",
       [](const fs::path& app) { fs::create_symlink("../MacOS", app / "Contents/Resources/x"); },
       "[root-update] symlink in update bundle: {app}/Contents/Resources/x"},
      {"dangling link in a framework",
       [](const fs::path& app) {
         const auto fw = app / "Contents/Frameworks/Kit.framework";
         fs::create_directories(fw);
         // The message goes on with the reason after the path, so the expected text ends in a
         // star.
         fs::create_symlink("missing", fw / "gone");
       },
       "[root-update] cannot resolve symlink in update bundle: {app}/Contents/Frameworks/Kit.framework/gone*"},
      {"pipe in a framework",
       [](const fs::path& app) {
         const auto fw = app / "Contents/Frameworks/Kit.framework";
         fs::create_directories(fw);
         // A failed ASSERT leaves only this lambda, and it needs a function that returns void.
         ASSERT_EQ(::mkfifo((fw / "p").c_str(), 0600), 0);
       },
       "[root-update] unsupported file in update bundle: {app}/Contents/Frameworks/Kit.framework/p"},
  };
  {
    // A tree that cannot be examined names the path.
    qor_common::testing::TempDir dir;
    // The path is never created, so the check fails on the bundle itself before any entry is read.
    const fs::path gone = dir.path() / "Gone.app";
    auto result = validate_bundle_tree(gone);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "cannot examine " + gone.string() + ": No such file or directory");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qor_common::testing::TempDir dir;
    const fs::path app = dir.path() / "Vexaloom.app";
    fs::create_directories(app / "Contents/MacOS");
    fs::create_directories(app / "Contents/Resources");
    // The base tree gives the links that climb out an existing target; otherwise they would be
    // refused as unresolvable and not as leading outside.
    std::ofstream(app / "Contents/MacOS/service");
    c.add(app);
    auto result = validate_bundle_tree(app);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message;
      continue;
    }
    ASSERT_FALSE(result);
    std::string expected = replace_all(c.error, "{app}", app.string());
    // The text cannot be empty here, since rows without an error have already gone on to the next
    // case.
    if (expected.back() == '*') {
      expected.pop_back();
      EXPECT_EQ(result.error().message.substr(0, expected.size()), expected);
    } else {
      EXPECT_EQ(result.error().message, expected);
    }
  }
}

}  // namespace
}  // namespace libvexaloom::updater
