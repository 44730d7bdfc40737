// The session, connection and device requests driven over a real socket: main_channel_driver serves
// a user's main channel with the full dispatcher in a temporary HOME and root, seeded with what the
// product's other components would have filled in, and records its calls into the neighbouring
// subsystems in calls.log.
#include "ipc/connection.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "ipc/wire/data.hpp"
#include "ipc/codec/encode.hpp"
#include "qor_common/testing/asio_run.hpp"
#include "qor_common/testing/source_dir.hpp"
#include "sync/switch_grant.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// POSIX leaves the declaration of this variable to the program. It hands the test's own
// environment to the Python servers; the driver gets a short list built by hand instead.
extern char** environ;

namespace libvexaloom::ipc {

using namespace wire;
using namespace codec;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives "" for a file that does not exist. The polling checks below depend on this, since they
// start reading before the other process has created its file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final newline adds no empty entry, so "a\nb\n" gives two lines and an empty text gives none.
// Whole call lists can therefore be compared directly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Polls until `ready` holds or the time is up.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = 5000ms) {
  // Measured on the steady clock, so a change of the system time cannot shorten or stretch the
  // wait.
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the deadline: a condition that became true during the last sleep still
  // counts, and a limit of zero still checks once. After the first true `ready` is not called
  // again, which wait_exit needs because its condition has a side effect.
  return ready();
}

// A client of the channel on its own event loop; every call blocks until it is done.
class Peer {
 public:
  // Retries while the socket file is there but the server is not listening on it yet.
  explicit Peer(const std::string& path) {
    // Attempts are repeated for about five seconds. If none succeeds, the constructor simply
    // returns with conn_ empty, so a test has to assert connected() before it sends anything.
    const auto end = Clock::now() + 5s;
    do {
      auto r = qor_common::testing::run_coro(io_, connect_socket_with_timeout(path, 3000));
      if (r) {
        conn_.emplace(std::move(*r));
        return;
      }
      std::this_thread::sleep_for(10ms);
    } while (Clock::now() < end);
  }
  bool connected() const { return conn_.has_value(); }

  // An ASSERT leaves just this function, not the calling test: after a failed send the test is
  // marked as failed but runs on.
  void send(const Data& d) {
    auto s = qor_common::testing::run_coro(io_, conn_->send(d));
    ASSERT_TRUE(s) << s.error().message;
  }
  /// The next frame, or nothing when none came within `ms` or the server closed.
  std::optional<Data> next(std::uint64_t ms = 3000) {
    // The result has two layers, an error outside and an optional frame inside. Both an error and
    // an empty frame end up as nullopt, so a caller cannot tell a timeout from a closed
    // connection.
    Received got = qor_common::testing::run_coro(io_, conn_->next_timeout(ms));
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }
  /// Sends `d` and returns the answer, which must be of the same variant.
  template <class T>
  std::optional<T> ask(const T& d) {
    // Takes the next frame on the connection as the answer. The reply to an earlier send() must
    // therefore be read with next() first, or it would be taken for this one and fail the type
    // check.
    send(Data(d));
    auto got = next();
    if (!got) return std::nullopt;
    auto* t = std::get_if<T>(&*got);
    // A frame of another type fails the test and is printed as JSON, which shows what the server
    // sent instead.
    EXPECT_NE(t, nullptr) << encode_data(*got);
    if (!t) return std::nullopt;
    return *t;
  }

 private:
  // Declared before the connection, so it is destroyed after it: a socket must not outlive the
  // event loop it belongs to.
  boost::asio::io_context io_;
  std::optional<Connection> conn_;
};

// Runs the driver as a separate process inside a temporary directory. A test calls start() with
// seed lines, talks to the socket through a Peer and then looks at the answers, calls.log and
// driver.log. The driver can be started again in the same directory after stop() or wait_exit(),
// and its files stay in place between runs.
class MainChannelDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
    // Writable for everyone with the sticky bit set, the usual mode of a system's /tmp.
    fs::permissions(root_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
    // The built-in application name names the channel's directory.
    socket_ = root_.string() + "/tmp/OsterbynRadoziv-" + std::to_string(::geteuid()) + "/ipc";
  }
  // Runs after a failed ASSERT too, so no driver outlives its test. Once wait_exit() has collected
  // the process, this does nothing.
  void TearDown() override { stop(); }

  /// Starts the driver with `role` ("" for none) and the seed lines, and waits for its socket.
  void start(const std::string& role, const std::vector<std::string>& seed = {}) {
    // The temporary stream is closed at the end of the statement, so the seed is complete on disk
    // before the driver is spawned. A later start() replaces it.
    std::ofstream(root_ / "seed") << [&] {
      std::string all;
      for (const auto& l : seed) all += l + "\n";
      return all;
    }();
    // Looks for the driver next to the running test binary, whatever the working directory is.
    const std::string driver = (fs::read_symlink("/proc/self/exe").parent_path() / "main_channel_driver").string();
    const std::string root = root_.string(), log = (root_ / "driver.log").string();
    const std::string home = "HOME=" + (root_ / "home").string();
    std::vector<std::string> args{driver};
    if (!role.empty()) args.push_back(role);
    args.push_back(root);
    // Holds pointers into the strings of `args`, so it is filled after the last push_back; growing
    // `args` afterwards could leave them dangling.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path_env = "PATH=/usr/bin:/bin";
    std::string live_env = "MAIN_CHANNEL_DRIVER_LIVE=1";
    // The driver sees just these variables, so nothing from the developer's environment reaches
    // it. Without live_ the third slot is null, which already ends the list.
    char* envp[] = {const_cast<char*>(home.c_str()), path_env.data(), live_ ? live_env.data() : nullptr, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output and errors are opened separately on the same file. Appending keeps them from
    // overwriting one another and preserves the log of an earlier driver in the same test.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // A killed driver leaves its socket file behind. If it stayed, the wait below would succeed at
    // once, before the new driver had made its own.
    fs::remove(socket_);  // left by an earlier driver
    ASSERT_EQ(::posix_spawn(&pid_, driver.c_str(), &fa, nullptr, argv.data(), envp), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_TRUE(eventually([&] { return fs::exists(socket_); })) << read_file(root_ / "driver.log");
  }
  // The guard matters beyond saving work: kill() with -1 or 0 would signal a whole set of
  // processes rather than one.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Collecting the status removes the zombie, and by then the process is certainly gone, so a
    // new driver can be started in the same directory.
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  /// The driver's exit status, or -1 when it did not end within the time.
  int wait_exit(std::chrono::milliseconds limit) {
    int status = -1;
    eventually(
        [&] {
          int st = 0;
          // With WNOHANG waitpid returns 0 while the process is still running, which keeps the
          // polling going.
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          // The process has been collected and its number may be reused, so stop() must no longer
          // send a signal to it.
          pid_ = -1;
          // Just the low eight bits of an exit status arrive, so a driver ending with -1 is seen
          // as 255. Death by a signal is mapped above 128, for example 137 for SIGKILL (9).
          status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        },
        limit);
    return status;
  }

  // Reads the file afresh on each call. Tests that start several drivers and compare the whole
  // list remove calls.log between the runs.
  std::vector<std::string> calls() const { return lines_of(read_file(root_ / "calls.log")); }
  // Matches a complete line, so the arguments of the call have to be right as well.
  bool called(const std::string& line) const {
    auto all = calls();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::string driver_log() const { return read_file(root_ / "driver.log"); }

  // Must stay above root_, whose initializer reads the path from it.
  qor_common::testing::TempDir temp_{"qor_main_"};
  fs::path root_ = temp_.path();
  std::string socket_;
  // -1 stands for no driver to stop.
  pid_t pid_ = -1;
  bool live_ = false;  // the real probes and switch grant instead of the recording doubles
};

// A loopback fake server: a Python program whose first line of output is its port, stopped by its
// pid.
class FakeServer {
 public:
  /// Runs `script` (under the source tree) with `args`; `out` receives its output.
  FakeServer(const std::string& script, std::vector<std::string> args, const fs::path& out) {
    const std::string program = "/usr/bin/python3";
    const std::string path = (fs::path(qor_common::testing::source_dir()) / script).string();
    std::vector<std::string> all{program, path};
    all.insert(all.end(), args.begin(), args.end());
    // Points into `all`, which must not change from here until the spawn.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out_path = out.string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Truncated, so that port_in() cannot pick up a port left in the file by an earlier server.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // SIGKILL ends the server whatever it is doing, and waitpid collects it, so neither a process
  // nor a zombie is left when the test ends.
  ~FakeServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // A copy would hold the same pid, and both destructors would kill and wait for it.
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  // Says that the process was spawned, not that it is listening. Tests wait for its port before
  // they use it.
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The first line of `file` as a port, once it is there.
int port_in(const fs::path& file) {
  // An empty file or text that is no positive number means "not yet". If the default limit of
  // eventually() passes without a port, the result is not positive, which the tests catch with
  // ASSERT_GT.
  int port = 0;
  eventually([&] {
    std::istringstream in(read_file(file));
    return static_cast<bool>(in >> port) && port > 0;
  });
  return port;
}

// A loopback TCP port where nothing listens: bound once and closed again.
int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel choose a free one, and getsockname() then tells which. As
  // listen() is not called, a connection to the port is refused. If either call fails, the result
  // is 0.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The driver with the real probes and switch grant, pointed at fakes on loopback.
class LiveMainChannelDriver : public MainChannelDriver {
 protected:
  void SetUp() override {
    MainChannelDriver::SetUp();
    // start() reads the flag, so it may be set after the base class has prepared the directories.
    live_ = true;
  }
  /// The text of the Config2 file under HOME ("" while there is none).
  std::string config2() const {
    // Searches the whole tree below HOME, so the tests need not know the directory the product
    // uses for its settings.
    for (const auto& e : fs::recursive_directory_iterator(root_ / "home")) {
      const auto name = e.path().filename().string();
      if (e.is_regular_file() && name.ends_with("2.toml")) return read_file(e.path());
    }
    return "";
  }
  /// The value of `key` in the Config2 file as it stands.
  std::string config2_value(const std::string& key) const {
    // The key has to begin a line, so a longer key that merely ends in it does not match. The
    // result is the raw text up to the end of the line: `nat_type = 1` gives "1", and a quoted
    // string keeps its quotes.
    const std::regex line("(^|\\n)" + key + " = ([^\\n]*)");
    const std::string text = config2();
    std::smatch m;
    return std::regex_search(text, m, line) ? m[2].str() : "";
  }
};

// ---- values other components fill in, answered as they stand

TEST_F(MainChannelDriver, QueriesAnswerTheCurrentValuesAndNeverStoreTheirPayload) {
  // The repeated "video 0" is deliberate: three entries with two different numbers must give a
  // count of 2.
  start("", {"click 111", "mouse 222", "latency rs-a 5000", "latency rs-b 9000", "key-confirmed", "video 0", "video 1",
             "video 0", "permission 0", "permission 2"});
  Peer p(socket_);
  ASSERT_TRUE(p.connected());
  // The 5 in the request must neither come back nor be stored, which the query without it on the
  // next line confirms.
  EXPECT_EQ(p.ask(data::ClickTime{5})->value, 111);
  EXPECT_EQ(p.ask(data::ClickTime{})->value, 111);
  EXPECT_EQ(p.ask(data::MouseMoveTime{7})->value, 222);
  // The higher of the two recorded latencies is answered, 9000 out of 5000 and 9000, and the flag
  // is true because the key is confirmed.
  EXPECT_EQ(p.ask(data::OnlineStatus{})->value, (std::pair<std::int64_t, bool>{9000, true}));
  EXPECT_EQ(p.ask(data::OnlineStatus{std::pair<std::int64_t, bool>{1, false}})->value,
            (std::pair<std::int64_t, bool>{9000, true}));
  EXPECT_EQ(p.ask(data::VideoConnCount{})->value, std::optional<std::uint64_t>(2));
  EXPECT_EQ(p.ask(data::ControlPermissionsRemoteModify{})->value, std::optional<bool>(true));
}

// Without any latency the answer is 0. With -1 twice it is -1, and with -1 and 800 it is 800. No
// row confirms the key, so the flag is false throughout.
TEST_F(MainChannelDriver, LatencyAndRemoteModifyAnswersByWhatIsRecorded) {
  struct Row {
    std::vector<std::string> seed;
    std::pair<std::int64_t, bool> online;
    std::optional<bool> remote_modify;
  };
  const std::vector<Row> rows = {
      {{}, {0, false}, std::nullopt},
      {{"latency rs-a -1", "latency rs-b -1", "permission 0", "permission 3"}, {-1, false}, std::nullopt},
      {{"latency rs-a -1", "latency rs-b 800", "permission 2", "permission 1"}, {800, false}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seed.empty() ? std::string("nothing recorded") : row.seed.front());
    start("", row.seed);
    Peer p(socket_);
    ASSERT_TRUE(p.connected());
    EXPECT_EQ(p.ask(data::OnlineStatus{})->value, row.online);
    // The request carries true, which none of the rows expects back, so an echoed payload would be
    // noticed.
    EXPECT_EQ(p.ask(data::ControlPermissionsRemoteModify{std::optional<bool>(true)})->value, row.remote_modify);
    EXPECT_EQ(p.ask(data::VideoConnCount{})->value, std::optional<std::uint64_t>(0));
    stop();
  }
}

// Goes through the count set by a message first, up to 1 and back to 0, and then through active
// connections from the seed with no such message.
TEST_F(MainChannelDriver, NoActiveConnectionsFollowsTheControllingSessionCount) {
  start("");
  Peer p(socket_);
  ASSERT_TRUE(p.connected());
  EXPECT_EQ(p.ask(data::HasNoActiveConns{})->value, std::optional<bool>(true));
  // The count message has no answer to wait for. Requests of one connection are handled in order,
  // so the next query already sees the new count.
  p.send(Data(data::ControllingSessionCount{1}));
  EXPECT_EQ(p.ask(data::HasNoActiveConns{})->value, std::optional<bool>(false));
  p.send(Data(data::ControllingSessionCount{0}));
  EXPECT_EQ(p.ask(data::HasNoActiveConns{})->value, std::optional<bool>(true));
  stop();

  start("", {"active 3"});
  Peer q(socket_);
  ASSERT_TRUE(q.connected());
  EXPECT_EQ(q.ask(data::HasNoActiveConns{})->value, std::optional<bool>(false));
}

// ---- switch sides

TEST_F(MainChannelDriver, SwitchSidesRequestAnswersAFreshUuidAndRegistersItAsTheGrantCode) {
  start("");
  Peer p(socket_);
  ASSERT_TRUE(p.connected());
  // The pattern of a random UUID: the third group starts with the version digit 4 and the fourth
  // with 8, 9, a or b.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto first = p.ask(data::SwitchSidesRequest{"peer-1"});
  auto second = p.ask(data::SwitchSidesRequest{"peer-1"});
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::regex_match(first->value, v4)) << first->value;
  EXPECT_TRUE(std::regex_match(second->value, v4)) << second->value;
  // The same peer asks twice and must get two different codes.
  EXPECT_NE(first->value, second->value);
  // Polled, because the answer can arrive before the grant has been recorded.
  EXPECT_TRUE(eventually([&] {
    return called("switch_grant " + first->value) && called("switch_grant " + second->value);
  })) << read_file(root_ / "calls.log");
}

TEST_F(MainChannelDriver, SwitchSidesUuidIsCheckedAndConsumedOnceWithinItsTenSeconds) {
  const std::string u = "0f8e6a52-3b1c-4d2e-9f00-a1b2c3d4e5f6";
  const std::string other = "11111111-2222-4333-8444-555555555555";
  // The last number of a check line is the age of the entry in seconds: 0 and 5 are within the
  // limit, while 10 has just reached it and no longer counts.
  start("", {"check peer-a " + u + " 0", "check peer-old " + u + " 10", "check peer-late " + other + " 5"});
  Peer p(socket_);
  ASSERT_TRUE(p.connected());
  using Mode = SwitchSidesUuidMode;
  struct Step {
    std::string text, peer;
    Mode mode;
    bool answer;
  };
  // Other spellings of the same UUID: upper case in braces here and without hyphens below. The
  // server has to compare the value, not the text.
  std::string upper_braced = "{" + u + "}";
  for (auto& c : upper_braced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = u;
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  // The order matters. Malformed texts and Check leave the entry for peer-a alone, so the Consume
  // in urn form still finds it. That step uses it up, and the last two steps fail for this reason.
  const std::vector<Step> steps = {
      {upper_braced, "peer-a", Mode::Check, true},
      {bare, "peer-a", Mode::Check, true},  // Check leaves the entry as it is
      {other, "peer-a", Mode::Check, false},
      {u, "peer-unknown", Mode::Check, false},
      {u, "peer-old", Mode::Check, false},  // ten seconds old: expired
      {other, "peer-late", Mode::Check, true},
      {"not-a-uuid", "peer-a", Mode::Consume, false},
      {u.substr(1), "peer-a", Mode::Consume, false},
      {"urn:uuid:" + u, "peer-a", Mode::Consume, true},
      {u, "peer-a", Mode::Consume, false},  // used up
      {u, "peer-a", Mode::Check, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text + " " + s.peer);
    data::SwitchSidesUuid q;
    q.value = {s.text, s.peer, s.mode, std::nullopt};
    auto got = p.ask(q);
    ASSERT_TRUE(got);
    // The answer repeats the request as it was sent, with the UUID in its original spelling, and
    // fills in the result alone.
    data::SwitchSidesUuid want;
    want.value = {s.text, s.peer, s.mode, s.answer};
    EXPECT_EQ(*got, want);
  }
}

TEST_F(LiveMainChannelDriver, SwitchSidesRequestRegistersTheGrantWithTheApiServer) {
  fs::create_directories(root_ / "reply");
  // The fake server is pointed at this directory for its replies, so the body must exist before a
  // request comes in.
  std::ofstream(root_ / "reply/body") << R"({"accepted":true})";
  FakeServer api("tests/qors_http/http_test_server.py",
                 {"--port-file", (root_ / "api.port").string(), "--log", (root_ / "api.log").string(), "--reply-dir",
                  (root_ / "reply").string()},
                 root_ / "api.out");
  ASSERT_TRUE(api.running());
  // The server takes a free port and writes it to a file, so the driver cannot be configured
  // before the number is known.
  const int port = port_in(root_ / "api.port");
  ASSERT_GT(port, 0) << read_file(root_ / "api.out");
  start("", {"option api-server http://127.0.0.1:" + std::to_string(port)});
  Peer p(socket_);
  ASSERT_TRUE(p.connected());
  auto answer = p.ask(data::SwitchSidesRequest{"peer-1"});
  ASSERT_TRUE(answer);
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(answer->value, v4)) << answer->value;
  // The request log holds the body as a JSON string: its quotes come escaped.
  const std::string compact = "\\\"switch_code_verifier\\\":\\\"" + sync::switch_code_verifier(answer->value) + "\\\"";
  // The request to the API server need not have finished when the client gets its answer, so the
  // log is polled.
  ASSERT_TRUE(eventually([&] { return read_file(root_ / "api.log").find(compact) != std::string::npos; }))
      << read_file(root_ / "api.log") << driver_log();
  const std::string log = read_file(root_ / "api.log");
  EXPECT_NE(log.find(R"("method": "POST", "path": "/api/switch-grant")"), std::string::npos) << log;
  // The server may learn the verifier derived from the code, but not the code itself, which must
  // appear nowhere in the request log.
  EXPECT_EQ(log.find(answer->value), std::string::npos) << "the switch code itself was sent: " << log;
  EXPECT_EQ(driver_log().find("Failed to register switch grant"), std::string::npos) << driver_log();
  // Nothing went to the recording double.
  EXPECT_FALSE(called("switch_grant " + answer->value));
}

// ---- reachability probes

TEST_F(LiveMainChannelDriver, FlipsOfTheDirectStateRunTheNatTestAgainstTheRendezvousServer) {
  const fs::path fake_log = root_ / "rendezvous.log";
  FakeServer rendezvous("tests/tools/fake_nat_server.py", {fake_log.string()}, root_ / "rendezvous.out");
  ASSERT_TRUE(rendezvous.running());
  const int port = port_in(root_ / "rendezvous.out");
  ASSERT_GT(port, 0) << read_file(root_ / "rendezvous.out");
  const std::string server = "127.0.0.1:" + std::to_string(port);
  using qor_common::config::OptionMap;
  struct Row {
    std::string name;
    std::vector<std::string> seed;
    std::optional<OptionMap> options;  // sent as Options, else a Socks proxy is set
    int nat_type;                      // 1 ASYMMETRIC, 2 SYMMETRIC
    bool connects;
  };
  // The first two rows start from the opposite websocket state of what they then send, because the
  // test is set off by a change. Turning websocket off leads to a real probe and type 1. Turning
  // it on or setting a proxy gives type 2 without asking the server.
  const std::vector<Row> rows = {
      {"websocket turned off",
       {"option custom-rendezvous-server " + server, "option allow-websocket Y"},
       OptionMap{{"custom-rendezvous-server", server}},
       1,
       true},
      {"websocket turned on",
       {"option custom-rendezvous-server " + server},
       OptionMap{{"custom-rendezvous-server", server}, {"allow-websocket", "Y"}},
       2,
       false},
      {"proxy set", {"option custom-rendezvous-server " + server}, std::nullopt, 2, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The type found in one row is stored below HOME. If it stayed, the next row could pass on the
    // old value.
    fs::remove_all(root_ / "home");
    fs::create_directories(root_ / "home");
    fs::remove(fake_log);
    start("", row.seed);
    Peer p(socket_);
    ASSERT_TRUE(p.connected());
    if (row.options) {
      p.send(Data(data::Options{*row.options}));
      // Takes the reply to Options off the connection, so that the NatType query below reads its
      // own answer. Setting a proxy brings no reply, hence no such line in the other branch.
      ASSERT_TRUE(p.next());
    } else {
      data::Socks socks;
      // Nothing listens at the proxy's address, so a connection attempted through it would fail.
      socks.value = Socks5Server{"127.0.0.1:" + std::to_string(refused_port()), "", ""};
      p.send(Data(socks));
    }
    // The stored file is checked first, with a longer limit because a real probe may be running.
    // The query after it must agree with the file.
    EXPECT_TRUE(eventually([&] { return config2_value("nat_type") == std::to_string(row.nat_type); }, 10'000ms))
        << config2() << driver_log();
    EXPECT_EQ(p.ask(data::NatType{})->value, std::optional<std::int32_t>(row.nat_type));
    // The IPv6 detection started beside it, asking nothing but the loopback port of the driver's
    // settings; whichever way it ended, its line names IPv6.
    EXPECT_TRUE(eventually([&] { return driver_log().find("IPv6") != std::string::npos; }, 10'000ms)) << driver_log();
    if (row.connects) {
      // One request to the server's port and one to the port below it.
      const std::string low = "nat " + std::to_string(port - 1) + " ", high = "nat " + std::to_string(port) + " ";
      // The port of the server and the one below it both have to show up, since the type is found
      // by comparing two requests.
      const std::string seen = read_file(fake_log);
      EXPECT_NE(seen.find(high), std::string::npos) << seen;
      EXPECT_NE(seen.find(low), std::string::npos) << seen;
      EXPECT_NE(driver_log().find("Tested nat type: ASYMMETRIC"), std::string::npos) << driver_log();
    } else {
      // Holds for an empty log and for one that was not created again, as both read as "".
      EXPECT_EQ(read_file(fake_log), "");
    }
    stop();
  }
}

TEST_F(LiveMainChannelDriver, TestRendezvousServerKeepsTheServerThatAnswers) {
  const fs::path fake_log = root_ / "rendezvous.log";
  FakeServer rendezvous("tests/tools/fake_nat_server.py", {fake_log.string()}, root_ / "rendezvous.out");
  ASSERT_TRUE(rendezvous.running());
  const int port = port_in(root_ / "rendezvous.out");
  ASSERT_GT(port, 0) << read_file(root_ / "rendezvous.out");
  const std::string live = "127.0.0.1:" + std::to_string(port);
  // Stands first in the list, so the test also shows that a refused server does not keep the next
  // one from being chosen.
  const std::string dead = "127.0.0.1:" + std::to_string(refused_port());
  // A served list: the refused server first.
  start("", {"serial 5", "option rendezvous-servers " + dead + "," + live});
  Peer p(socket_);
  ASSERT_TRUE(p.connected());
  p.send(Data(data::TestRendezvousServer{}));
  // The server that answered is written to the settings; the stored text has quotes around it,
  // hence a search rather than a comparison.
  EXPECT_TRUE(eventually([&] { return config2_value("rendezvous_server").find(live) != std::string::npos; }, 10'000ms))
      << config2() << driver_log();
  EXPECT_NE(read_file(fake_log).find("connect " + std::to_string(port)), std::string::npos) << read_file(fake_log);
  // A connection was made but no NAT request followed: the two probes are separate.
  EXPECT_EQ(read_file(fake_log).find("nat "), std::string::npos) << read_file(fake_log);
  EXPECT_FALSE(called("latency_test"));
}

// ---- local options, trusted devices, neighbouring subsystems

TEST_F(MainChannelDriver, ScreencastTokenGetsWithDefaultsAndClears) {
  start("", {"local lang br", "local screencast-token abc"});
  Peer p(socket_);
  ASSERT_TRUE(p.connected());
  using W = data::WaylandScreencastRestoreToken;
  // Asks for one key and returns the pair of key and value.
  auto get = [&](const std::string& key) { return p.ask(W{{key, "get"}})->value; };
  // The stored "br" is answered as "pt-br", so the value is translated on the way out.
  EXPECT_EQ(get("lang"), (std::pair<std::string, std::string>{"lang", "pt-br"}));
  EXPECT_EQ(get("screencast-token").second, "abc");
  // The product's own server is public: an unset punch switch stays unset.
  EXPECT_EQ(get("enable-udp-punch").second, "");
  // Naming a server of one's own changes the default of the unset switch from "" to "N", though
  // the switch itself is not touched.
  p.send(Data(data::Options{qor_common::config::OptionMap{{"custom-rendezvous-server", "rs.example.org"}}}));
  // The Options reply has to be read before the next get(), which would otherwise take it for its
  // answer.
  ASSERT_TRUE(p.next());
  EXPECT_EQ(get("enable-udp-punch").second, "N");

  EXPECT_EQ(p.ask(W{{"screencast-token", "clear"}})->value,
            (std::pair<std::string, std::string>{"screencast-token", ""}));
  EXPECT_EQ(get("screencast-token").second, "");
  p.send(Data(W{{"lang", "set"}}));  // neither "get" nor "clear": nothing
  // Shows two things at once: the unknown action changed nothing and sent no frame, or this query
  // would have read that one.
  EXPECT_EQ(get("lang").second, "pt-br");
}

TEST_F(MainChannelDriver, TrustedDevicesAreRemovedByHardwareIdAndCleared) {
  start("", {"trusted hw-1 Laptop", "trusted hw-2 Desk"});
  Peer p(socket_);
  ASSERT_TRUE(p.connected());
  // Turns a missing value into "?", which cannot be confused with the empty list "[]".
  auto devices = [&] { return p.ask(data::Config{{"trusted-devices", std::nullopt}})->value.second.value_or("?"); };
  const std::string both = devices();
  EXPECT_NE(both.find("Laptop"), std::string::npos) << both;
  EXPECT_NE(both.find("Desk"), std::string::npos) << both;
  // The ids are sent as bytes. The first belongs to Laptop; the second matches no device and must
  // not disturb the removal.
  p.send(Data(data::RemoveTrustedDevices{
      {std::vector<unsigned char>{'h', 'w', '-', '1'}, std::vector<unsigned char>{'n', 'o', 'n', 'e'}}}));
  const std::string one = devices();
  EXPECT_EQ(one.find("Laptop"), std::string::npos) << one;
  EXPECT_NE(one.find("Desk"), std::string::npos) << one;
  p.send(Data(data::ClearTrustedDevices{}));
  EXPECT_EQ(devices(), "[]");
}

TEST_F(MainChannelDriver, HardwareCodecLatencyAndDeployRequestsReachTheirSubsystems) {
  // Sends several requests without answers and then one with an answer. Once that answer is in,
  // the earlier requests have been handled too, and their calls can be checked without polling.
  start("");
  Peer p(socket_);
  ASSERT_TRUE(p.connected());
  // No configuration came over IPC yet: an absent payload.
  EXPECT_EQ(p.ask(data::HwCodecConfig{})->value, std::nullopt);
  p.send(Data(data::HwCodecConfig{std::string(R"({"signature":1})")}));
  p.send(Data(data::CheckHwcodec{}));
  p.send(Data(data::TestRendezvousServer{}));
  p.send(Data(data::Deployed{}));
  ASSERT_TRUE(p.ask(data::ClickTime{}));  // every request before it has been handled
  EXPECT_TRUE(called(R"(hwcodec_set {"signature":1})"));
  EXPECT_TRUE(called("hwcodec_check"));
  // The exception is the latency test, which runs on a thread of its own and may still be on its
  // way when the answer arrives.
  EXPECT_TRUE(eventually([&] { return called("latency_test"); }));  // on its own thread
  EXPECT_NE(driver_log().find("INFO libvexaloom::rendezvous_mediator: server restart"), std::string::npos)
      << driver_log();
}

TEST_F(MainChannelDriver, HardwareCodecConfigurationIsAnsweredAsCompactJson) {
  start("", {"encoder h264_videotoolbox 0 3 6", "decoder hevc 1 -1 0"});
  Peer p(socket_);
  ASSERT_TRUE(p.connected());
  // Compared as text, so the order of the fields and the absence of blanks are fixed as well.
  EXPECT_EQ(p.ask(data::HwCodecConfig{})->value,
            std::optional<std::string>(
                R"({"signature":7,"ram_encode":[{"name":"h264_videotoolbox","format":"H264","priority":3,)"
                R"("hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}],"ram_decode":[{"name":"hevc","format":"H265",)"
                R"("priority":-1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})"));
}

// ---- what is not answered

template <std::size_t... I>
std::vector<Data> every_variant(std::index_sequence<I...>) {
  // Creates one default value for each alternative of the variant by its index. A message type
  // added later joins the test below by itself, and it has to be listed there if it is answered.
  return {Data(std::in_place_index<I>)...};
}

// Silence is shown without waiting for a timeout: the silent requests go first and one known query
// last. Any unexpected reply would come before the answer to that query and be read in its place.
TEST_F(MainChannelDriver, RequestsWithoutAnAnswerSendNothing) {
  start("");
  Peer p(socket_);
  ASSERT_TRUE(p.connected());
  // Variants that, as they come with their default payload, are answered.
  const std::set<std::string_view> answered = {"SystemInfo",
                                               "ClickTime",
                                               "MouseMoveTime",
                                               "OnlineStatus",
                                               "Config",
                                               "Options",
                                               "NatType",
                                               "ConfirmedKey",
                                               "Socks",
                                               "SyncConfig",
                                               "SwitchSidesRequest",
                                               "SwitchSidesUuid",
                                               "VideoConnCount",
                                               "HwCodecConfig",
                                               "SocksWs",
                                               "HasNoActiveConns",
                                               "ControlPermissionsRemoteModify"};
  std::vector<Data> silent;
  for (auto& d : every_variant(std::make_index_sequence<std::variant_size_v<Data>>())) {
    // Close is left out because it would end the driver in the middle of the test.
    if (!answered.count(data_name(d)) && !std::holds_alternative<data::Close>(d)) silent.push_back(std::move(d));
  }
  // Queries that carry a value are not queries.
  silent.push_back(Data(data::VideoConnCount{std::optional<std::uint64_t>(5)}));
  silent.push_back(Data(data::HasNoActiveConns{std::optional<bool>(true)}));
  data::SwitchSidesUuid with_result;
  with_result.value = {"0f8e6a52-3b1c-4d2e-9f00-a1b2c3d4e5f6", "peer", SwitchSidesUuidMode::Check, true};
  silent.push_back(Data(with_result));
  for (const auto& d : silent) p.send(d);
  // The connection is served in order: the first answer is the one to this query.
  p.send(Data(data::MouseMoveTime{}));
  auto got = p.next();
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<data::MouseMoveTime>(*got)) << encode_data(*got);
}

// ---- Close

TEST_F(MainChannelDriver, CloseWithoutRoleRemovesTheSocketRelaunchesTheAppAndEndsWithStatus255) {
  fs::create_directories(root_ / "usr/bin");
  const fs::path open = root_ / "usr/bin/open";
  std::ofstream(open) << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << (root_ / "open.args").string() << "'\n";
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  start("");
  // The second connection must go on being served after the first one has asked for the end.
  Peer closer(socket_), other(socket_);
  ASSERT_TRUE(closer.connected() && other.connected());
  // Taken before the request is sent, so the measured times can be too long but not too short for
  // the lower limits below.
  const auto sent = Clock::now();
  closer.send(Data(data::Close{}));
  EXPECT_TRUE(eventually([&] { return !fs::exists(socket_); }, 1000ms));
  // The event loop keeps serving other connections during the waits.
  EXPECT_TRUE(other.ask(data::ClickTime{}));
  // The socket is already gone, but the relaunch must still be pending at this point.
  EXPECT_FALSE(fs::exists(root_ / "open.args"));
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "open.args"); }));
  const auto opened = Clock::now() - sent;
  // The start of the app was held back by at least 1.5 seconds after the request. The process ends
  // later still, at 1.8 seconds or more.
  EXPECT_GE(opened, 1500ms);
  EXPECT_EQ(wait_exit(5000ms), 255);
  EXPECT_GE(Clock::now() - sent, 1800ms);
  // The shell creates the file before printf has written to it, so its existence is not enough and
  // the content is polled.
  EXPECT_TRUE(eventually([&] { return read_file(root_ / "open.args") == "-n|/Applications/OsterbynRadoziv.app|"; }))
      << read_file(root_ / "open.args");
  // The whole list in order: keys are released first, then the app is terminated, and the exit
  // comes last.
  EXPECT_EQ(calls(), (std::vector<std::string>{"release_keys", "terminate_app", "exit -1"}));
  EXPECT_NE(driver_log().find("INFO libvexaloom::ipc: Receive close message"), std::string::npos);
}

TEST_F(MainChannelDriver, CloseWithARoleEndsAtOnceWithoutRelaunching) {
  // Both roles release the keys and exit. The server role also turns privacy mode off in between,
  // and neither terminates the app.
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"--server", {"release_keys", "privacy_off conn_id=0 state=OffByPeer", "exit -1"}},
      {"--cm", {"release_keys", "exit -1"}},
  };
  for (const auto& [role, want] : rows) {
    SCOPED_TRACE(role);
    // Each row compares the complete list, so the calls of the previous role must not remain in
    // it.
    fs::remove(root_ / "calls.log");
    start(role);
    Peer p(socket_);
    ASSERT_TRUE(p.connected());
    const auto sent = Clock::now();
    p.send(Data(data::Close{}));
    EXPECT_EQ(wait_exit(5000ms), 255);
    // Below the 1.5 seconds that the case without a role needs at the least, so the waits before
    // the relaunch were skipped.
    EXPECT_LT(Clock::now() - sent, 1500ms);
    // With a role the socket file stays in place, unlike in the case without one.
    EXPECT_TRUE(fs::exists(socket_));
    EXPECT_EQ(calls(), want);
  }
}

// ---- privacy mode over the fake macOS layer

const std::string kMacKey = "privacy_mode_impl_macos";
const std::string kOtherKey = "privacy_mode_impl_other";

// The rows differ in when the unit is created. If privacy mode was on, it exists before Close.
// Otherwise Close creates it after releasing the keys, just to switch it off. Both end with the
// unit off before the exit.
TEST_F(MainChannelDriver, CloseInTheServerRoleSwitchesThePrivacyUnitOffAndEnds) {
  // Whoever owns privacy mode, and also when nobody turned it on: Close switches the unit off.
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"privacy-on 7",
       {"privacy_create " + kMacKey, "privacy_unit " + kMacKey + " on ok=1", "release_keys",
        "privacy_unit " + kMacKey + " off ok=1", "exit -1"}},
      {"privacy-fake",
       {"release_keys", "privacy_create " + kMacKey, "privacy_unit " + kMacKey + " off ok=1", "exit -1"}},
  };
  for (const auto& [seed, want] : rows) {
    SCOPED_TRACE(seed);
    fs::remove(root_ / "calls.log");
    // The fake system layer keeps its own log, which has to start empty as well for the taps to be
    // counted per row.
    fs::remove(root_ / "macos_calls.log");
    start("--server", {seed});
    Peer p(socket_);
    ASSERT_TRUE(p.connected());
    p.send(Data(data::Close{}));
    EXPECT_EQ(wait_exit(5000ms), 255) << driver_log();
    EXPECT_EQ(calls(), want);
    // Read after the process has ended, so the lines describe the state it left behind.
    const auto layer = lines_of(read_file(root_ / "macos_calls.log"));
    auto has = [&](const std::string& line) { return std::find(layer.begin(), layer.end(), line) != layer.end(); };
    // The tap is released, nothing is left held, the display has its own table back.
    EXPECT_TRUE(has("tap_installed=0"));
    EXPECT_TRUE(has("live_handles=0"));
    EXPECT_TRUE(has("display 1 restored=1"));
    const auto taps = std::count_if(layer.begin(), layer.end(),
                                    [](const std::string& c) { return c.starts_with("CGEventTapCreate("); });
    // An event tap is created once when privacy mode was on. Switching off a unit that was never
    // on must not create one.
    EXPECT_EQ(taps, seed == "privacy-on 7" ? 1 : 0) << read_file(root_ / "macos_calls.log");
  }
}

// Follows one driver through several changes of the key. As calls.log keeps growing, the expected
// list is extended step by step and compared as a whole, which also proves that a step without
// effect added no line.
TEST_F(MainChannelDriver, OptionsWithThePrivacyKeySwitchesTheImplementation) {
  start("--server", {"privacy-on 7"});
  Peer p(socket_);
  ASSERT_TRUE(p.connected());
  // Waits for the answer to Options, so the change has been handled before the calls are read.
  auto set_key = [&](const std::string& key) {
    p.send(Data(data::Options{qor_common::config::OptionMap{{"privacy-mode-impl-key", key}}}));
    ASSERT_TRUE(p.next());
  };
  // Every Options request also runs the NAT test of the watched options; those lines are left out.
  auto privacy_calls = [&] {
    auto all = calls();
    std::erase_if(all, [](const std::string& c) { return c.starts_with("nat_test "); });
    return all;
  };
  // What the seed alone causes: the implementation is created and the unit is switched on for the
  // connection.
  const std::vector<std::string> on = {"privacy_create " + kMacKey, "privacy_unit " + kMacKey + " on ok=1"};
  // The current key or an unknown one changes nothing.
  set_key(kMacKey);
  set_key("privacy_mode_impl_unknown");
  EXPECT_EQ(privacy_calls(), on);

  // Another key: the new implementation is created, then the old one switches the unit off once.
  set_key(kOtherKey);
  auto want = on;
  // Creating the new one before the old one is switched off means there is no moment without an
  // implementation. The new one is not switched on by the change.
  want.insert(want.end(), {"privacy_create " + kOtherKey, "privacy_unit " + kMacKey + " off ok=1"});
  EXPECT_EQ(privacy_calls(), want);
  // Sending the key that is now current a second time must not create or switch anything again.
  set_key(kOtherKey);
  EXPECT_EQ(privacy_calls(), want);

  // The new one is the current one: Close switches the unit off through it.
  p.send(Data(data::Close{}));
  EXPECT_EQ(wait_exit(5000ms), 255) << driver_log();
  // The unit is switched off under the new key this time, which shows that the change lasted
  // beyond the Options request.
  want.insert(want.end(), {"release_keys", "privacy_unit " + kOtherKey + " off ok=1", "exit -1"});
  EXPECT_EQ(privacy_calls(), want);
  EXPECT_NE(read_file(root_ / "macos_calls.log").find("tap_installed=0"), std::string::npos);
}

}  // namespace
}  // namespace libvexaloom::ipc
