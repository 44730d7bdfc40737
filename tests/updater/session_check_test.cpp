// The session check against real Unix sockets served by tests/tools/session_peer, and the uid
// list it asks, from scripted tool output.
#include "updater/session_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/macos/macos.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/testing/asio_run.hpp"
#include "qor_common/testing/proxy_servers.hpp"
#include "qor_common/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace libvexaloom;
using namespace std::chrono_literals;

constexpr const char* kApp = "Vexatest";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SessionCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    old_app_ = qor_common::config::app_name();
    qor_common::config::set_app_name(kApp);
    tool_ = fs::read_symlink("/proc/self/exe").parent_path() / "session_peer";
    ASSERT_TRUE(fs::exists(tool_)) << tool_;
    bundle_exe_ = layout_.applications() / (std::string(kApp) + ".app") / "Contents" / "MacOS" / kApp;
    fs::create_directories(bundle_exe_.parent_path());
  }
  void TearDown() override { qor_common::config::set_app_name(old_app_); }

  // The installed application is the peer tool itself (through a link, as an alias would be).
  void install_peer_as_application() { fs::create_symlink(tool_, bundle_exe_); }

  fs::path socket_of(uid_t uid) const {
    return layout_.tmp() / (std::string(kApp) + "-" + std::to_string(uid)) / "ipc";
  }
  fs::path record_of(uid_t uid) const { return dir_.path() / ("asked-" + std::to_string(uid)); }
  int times_asked(uid_t uid) const {
    const std::string text = read_file(record_of(uid));
    int n = 0;
    for (std::size_t pos = 0; (pos = text.find("asked", pos)) != std::string::npos; pos += 5) ++n;
    return n;
  }

  // Starts a session process for uid's channel, running as this process's user.
  void serve(uid_t uid, const std::string& mode) {
    auto& peer = peers_.emplace_back(std::make_unique<qor_common::testing::ChildProcess>());
    const fs::path sock = socket_of(uid);
    ASSERT_TRUE(peer->start(tool_.string(), {sock.string(), mode, record_of(uid).string()},
                            dir_.path() / ("peer-" + std::to_string(uid) + ".log")));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(sock.string() + ".ready")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "session peer did not come up";
      std::this_thread::sleep_for(10ms);
    }
  }

  bool check(std::vector<uid_t> uids) {
    updater::SessionCheckEnv env;
    env.layout = &layout_;
    env.gui_session_uids = [uids] { return uids; };
    return updater::no_active_session_blocking(env);
  }

  qor_common::testing::TempDir dir_{"vexaloom_session_"};
  platform::Layout layout_ = platform::Layout::rooted_at(dir_.path());
  fs::path tool_, bundle_exe_;
  std::vector<std::unique_ptr<qor_common::testing::ChildProcess>> peers_;
  std::string old_app_;
  const uid_t me_ = ::geteuid();
};

TEST_F(SessionCheck, OnlyThePayloadTrueFromTheApplicationMeansIdle) {
  install_peer_as_application();
  const struct {
    const char* mode;
    bool idle;
  } cases[] = {{"true", true}, {"false", false}, {"none", false}, {"other", false}, {"close", false}, {"late", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    peers_.clear();
    fs::remove_all(socket_of(me_).parent_path());
    serve(me_, c.mode);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(check({me_}), c.idle);
    // A late answer is given up after the answer limit, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
    EXPECT_EQ(times_asked(me_), 1);
    fs::remove(record_of(me_));
  }
}

TEST_F(SessionCheck, NobodyListeningIsBusy) {
  install_peer_as_application();
  EXPECT_FALSE(check({me_}));
  // The list never comes empty from the list maker; an empty one has nobody to ask.
  EXPECT_TRUE(check({}));
}

TEST_F(SessionCheck, PeerOfAnotherExecutableOrUserIsRejected) {
  // The installed application is another file: the peer answering true is a stranger.
  fs::copy_file("/proc/self/exe", bundle_exe_);
  serve(me_, "true");
  EXPECT_FALSE(check({me_}));

  // Without an installed application no peer can pass.
  fs::remove(bundle_exe_);
  EXPECT_FALSE(check({me_}));

  // The right executable, but on the channel of another user than it runs as.
  install_peer_as_application();
  const uid_t other = me_ + 1;
  serve(other, "true");
  EXPECT_FALSE(check({other}));
  EXPECT_TRUE(check({me_}));

  updater::SessionCheckEnv env;
  env.layout = &layout_;
  boost::asio::io_context io;
  auto got = qor_common::testing::run_coro(io, updater::connect_user_ipc(other, env));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Rejected user IPC peer for uid " + std::to_string(other));
}

TEST_F(SessionCheck, FirstBusyUserEndsTheCheck) {
  install_peer_as_application();
  const uid_t later = me_ + 1;
  serve(me_, "false");
  serve(later, "true");
  EXPECT_FALSE(check({me_, later}));
  EXPECT_EQ(times_asked(me_), 1);
  EXPECT_EQ(times_asked(later), 0);
}

// A runner whose answers depend on the whole command line.
class FunctionRunner : public platform::CommandRunner {
 public:
  using Answer = std::function<qor_common::Result<platform::CommandOutput>(const std::vector<std::string>& args)>;
  std::map<std::string, Answer> programs;
  std::vector<std::string> calls;

  qor_common::Result<platform::CommandOutput> run(const std::string& program,
                                                  const std::vector<std::string>& args) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    const auto it = programs.find(program);
    if (it == programs.end()) return qor_common::fail("No such file or directory");
    return it->second(args);
  }
  qor_common::Result<pid_t> spawn_detached(const std::string&, const std::vector<std::string>&) override {
    return qor_common::fail("not here");
  }
};

platform::CommandOutput output(std::string out, int status = 0) {
  platform::CommandOutput o;
  o.exit_code = status;
  o.stdout_bytes = std::move(out);
  return o;
}

class GuiSessionUids : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_.programs[layout_.path("/usr/bin/id").string()] = [this](const std::vector<std::string>& args) {
      const auto it = ids_.find(args.at(1));
      return it == ids_.end() ? output("", 1) : output(it->second);
    };
    runner_.programs[layout_.path("/bin/launchctl").string()] = [this](const std::vector<std::string>& args) {
      return output("", gui_domains_.contains(args.at(1)) ? 0 : 113);
    };
    console("0");
  }
  void who(std::string text) {
    runner_.programs[layout_.path("/usr/bin/who").string()] = [text](const std::vector<std::string>&) {
      return output(text);
    };
  }
  void no_console_owner() {
    runner_.programs[layout_.path("/bin/ls").string()] = [](const std::vector<std::string>&) { return output(""); };
  }
  void console(std::string owner) {
    runner_.programs[layout_.path("/bin/ls").string()] = [owner](const std::vector<std::string>&) {
      return output("crw-------  1 " + owner + "  0  0, 0 Jan  1 00:00 /dev/console\n");
    };
  }
  std::vector<uid_t> uids() { return platform::macos::gui_session_uids(runner_, layout_); }
  int calls_of(const std::string& tail) const {
    return static_cast<int>(std::count_if(runner_.calls.begin(), runner_.calls.end(),
                                          [&](const std::string& c) { return c.ends_with(tail); }));
  }

  qor_common::testing::TempDir dir_{"vexaloom_uids_"};
  platform::Layout layout_ = platform::Layout::rooted_at(dir_.path());
  FunctionRunner runner_;
  std::map<std::string, std::string> ids_;
  std::set<std::string> gui_domains_;
};

TEST_F(GuiSessionUids, LoggedInUsersWithAGuiDomainOnceEach) {
  who("alice    console  Jan  1 09:00\r\nalice    ttys000  Jan  1 09:01\n\n   \nbob ttys001\ncarol ttys002\n");
  ids_ = {{"alice", "501\n"}, {"bob", "502\n"}, {"carol", "503\n"}};
  gui_domains_ = {"gui/501", "gui/503"};  // bob has no graphical session
  EXPECT_EQ(uids(), (std::vector<uid_t>{0, 501, 503}));
  EXPECT_EQ(calls_of("print gui/501"), 1);
  EXPECT_EQ(calls_of("print gui/0"), 0);  // root at the console is taken without a gui domain
}

TEST_F(GuiSessionUids, IdOutputParse) {
  const struct {
    const char* id_out;
    bool taken;
  } cases[] = {{"+501", true}, {"  501 \n", true}, {"-1", false},         {"501x", false},
               {"", false},    {"+", false},       {"4294967296", false}, {"5 01", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id_out);
    who("dave ttys000\n");
    ids_ = {{"dave", c.id_out}};
    gui_domains_ = {"gui/501"};
    no_console_owner();
    EXPECT_EQ(uids(), c.taken ? std::vector<uid_t>{501} : std::vector<uid_t>{0});
  }
}

TEST_F(GuiSessionUids, ConsoleOwnerAndTheLoginWindow) {
  // who cannot be run: only the console owner counts, and only with a gui domain.
  console("502");
  gui_domains_ = {"gui/502"};
  EXPECT_EQ(uids(), (std::vector<uid_t>{502}));
  gui_domains_.clear();
  EXPECT_EQ(uids(), (std::vector<uid_t>{0}));
  // At the login window nobody is logged in and root owns the console.
  who("");
  console("0");
  EXPECT_EQ(uids(), (std::vector<uid_t>{0}));
  // Nothing readable at all still gives root.
  runner_.programs.clear();
  EXPECT_EQ(uids(), (std::vector<uid_t>{0}));
}

}  // namespace
