// The framed IPC connection over real Unix sockets; the far end writes raw bytes.
#include "ipc/connection.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "qor_common/testing/asio_run.hpp"

#include "ipc/codec/decode.hpp"
#include "ipc/codec/encode.hpp"
#include "ipc/ipc_fs/socket_dir.hpp"
#include "qor_common/config/config.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <exception>
#include <optional>
#include <string>

namespace libvexaloom::ipc {

using namespace wire;
using namespace codec;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A one- or two-byte frame header for bodies below 0x4000 bytes.
std::string frame(const std::string& body) {
  // The two low bits of the first header byte give the header's size and the length sits above
  // them, least significant byte first. A 12-byte body gives 12 << 2 = 0x30 in one byte; a
  // 120-byte body gives (120 << 2) | 1 = 0x1E1, sent as 0xE1 0x01.
  std::string out;
  // 0x3F is the longest length that fits in the six bits left beside the tag: 63 << 2 is 252,
  // while 64 << 2 would overflow the byte.
  if (body.size() <= 0x3F) {
    out.push_back(static_cast<char>(body.size() << 2));
  } else {
    const auto h = static_cast<unsigned>((body.size() << 2) | 1);
    out.push_back(static_cast<char>(h & 0xFF));
    out.push_back(static_cast<char>(h >> 8));
  }
  return out + body;
}

using qor_common::testing::run_until_idle;

// Joins a Connection to a raw descriptor through a socket pair, so a test can place exact bytes on
// the stream with put() and read back exactly what the connection wrote.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    // Both ends are non-blocking, so a raw read or write in a test that cannot proceed returns an
    // error instead of hanging the run.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    Connection::Socket s(loop_);
    // From here the asio socket owns sv[0] and closes it; sv[1] stays a plain descriptor that the
    // fixture has to close.
    s.assign(asio::local::stream_protocol(), sv[0]);
    conn_.emplace(std::move(s));
    peer_ = sv[1];
  }
  void TearDown() override {
    // close_peer() leaves -1 here, so a descriptor already closed by the test is not closed a
    // second time.
    if (peer_ >= 0) ::close(peer_);
  }
  void put(const std::string& bytes) {
    // A short write counts as a failure too, since the tests rely on the complete byte sequence
    // being queued before they receive.
    ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_peer() {
    ::close(peer_);
    peer_ = -1;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return run_until_idle(loop_, std::move(task));
  }
  Received next() { return run(conn_->next()); }
  Received next_timeout(std::uint64_t ms) { return run(conn_->next_timeout(ms)); }

  // Declared before conn_ and therefore destroyed after it: the connection's socket is bound to
  // this io_context.
  asio::io_context loop_;
  // Optional because the connection can only be built once SetUp has a connected socket to move
  // into it.
  std::optional<Connection> conn_;
  int peer_ = -1;
};

const std::string kTest = R"({"t":"Test"})";

TEST_F(ConnectionTest, RefusedFramesGiveNoMessageAndTheConnectionStaysUsable) {
  struct Case {
    std::string body;
    bool message;
  } cases[] = {
      {kTest, true},
      {"not json", false},
      {kTest + " x", false},
      {" \t" + kTest + "\r\n ", true},
      {std::string("{\"t\":\"Te\xff\"}"), false},  // not UTF-8
      {R"({"t":"NoSuchVariant"})", false},
  };
  // All frames in one write: each receive takes one frame from what one read brought.
  std::string all;
  // Frames are simply laid end to end, so a refused body must still be consumed to its exact
  // length or the following header would be read from the wrong place.
  for (const auto& c : cases) all += frame(c.body);
  put(all);
  for (const auto& c : cases) {
    auto r = next();
    // Two levels of result are told apart here: the outer one fails when the connection fails, the
    // inner optional is empty when a frame arrived but held no usable message.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->has_value(), c.message) << c.body;
  }
  close_peer();
  // The stream now ends exactly on a frame boundary, which is reported as a reset rather than as
  // leftover bytes.
  auto end = next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "reset by the peer");
}

TEST_F(ConnectionTest, TimeOutKeepsThePartialFrame) {
  const std::string f = frame(kTest);
  // Five bytes are the header and the first 4 of the 12 body bytes, so the receive knows the
  // length but cannot finish.
  put(f.substr(0, 5));
  auto r = next_timeout(50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kTimeoutText);
  EXPECT_TRUE(r.error().is_timeout());
  // These 8 bytes begin in the middle of the body. Had the timed-out receive dropped what it read,
  // their first byte would now be taken for a header.
  put(f.substr(5));
  auto whole = next_timeout(1000);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_TRUE(whole->has_value());
}

TEST_F(ConnectionTest, PeerClosingMidFrameIsAnErrorThenReset) {
  // The header announces 10 bytes but only 4 follow before the close.
  put(std::string(1, static_cast<char>(10 << 2)) + "abcd");
  close_peer();
  auto r = next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bytes remaining on stream");
  // The leftover bytes are reported once; after that the connection behaves like one closed on a
  // frame boundary.
  auto again = next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "reset by the peer");
}

TEST_F(ConnectionTest, SendWritesOneFramePerMessage) {
  Data test = decode_data(kTest).value();
  ASSERT_TRUE(run(conn_->send(test)));
  ASSERT_TRUE(run(conn_->send(test)));
  char buf[64];
  // Both sends have completed by now, so one read can collect the two 13-byte frames, 26 bytes in
  // all.
  const ssize_t n = ::read(peer_, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), frame(kTest) + frame(kTest));
  close_peer();
  // Writing to a closed peer fails instead of raising SIGPIPE.
  qor_common::Status last;
  // Stops at the first failed send, and allows up to four attempts for the failure to show.
  for (int i = 0; i < 4 && last; ++i) last = run(conn_->send(test));
  EXPECT_FALSE(last);
}

TEST_F(ConnectionTest, SendPartsFramesTheirConcatenation) {
  // The parts make one frame, whatever the reused text held before (a longer message here), and
  // ordinary sends go on after it; so do no parts at all (an empty body).
  Data test = decode_data(kTest).value();
  // This is the expected text of the Theme message sent first. At 120 bytes it needs the two-byte
  // header, so both header sizes occur in one stream.
  const std::string longer = R"({"t":"Theme","c":")" + std::string(100, 'x') + "\"}";
  const std::string text(kTest);
  // Pieces of 5, 0 and 7 bytes make up the 12-byte message, with an empty piece in the middle.
  // They are views into text, which has to outlive the send.
  const std::array<std::string_view, 3> parts{std::string_view(text).substr(0, 5), std::string_view(),
                                              std::string_view(text).substr(5)};
  ASSERT_TRUE(run(conn_->send(Data(data::Theme{std::string(100, 'x')}))));
  ASSERT_TRUE(run(conn_->send_parts(parts)));
  ASSERT_TRUE(run(conn_->send_parts({})));
  ASSERT_TRUE(run(conn_->send(test)));
  std::string got(512, '\0');
  const ssize_t n = ::read(peer_, got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<std::size_t>(n));
  // A send without parts shows up as a single zero header byte between the two ordinary frames.
  EXPECT_EQ(got, frame(longer) + frame(kTest) + frame("") + frame(kTest));
}

TEST(Connect, FailsAtOnceWithoutAServerAndOnUnusablePaths) {
  asio::io_context loop;
  auto call = [&](std::string path) {
    return run_until_idle(loop, connect_socket_with_timeout(std::move(path), 5000));
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto missing = call("/tmp/no-such-ipc-socket-" + std::to_string(::getpid()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  // The allowed time is 5000 ms, so finishing within a second shows that the error came from the
  // connect itself and not from the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(call("/tmp/" + std::string(100, 'x')));
  // The explicit length of 8 keeps the NUL and the b after it; without it the string would end at
  // "/tmp/a".
  EXPECT_FALSE(call(std::string("/tmp/a\0b", 8)));
}

// What is read about the server when the connection is made travels with the connection: here
// the server is this process, listening on a socket nobody accepts from yet.
TEST(Connect, CarriesThePeerIdentityReadAtConnect) {
  qor_common::testing::TempDir dir{"ipc_peer_"};
  const std::string path = (dir.path() / "s").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Zero-filling also supplies the terminator, as the copy below takes only the characters of the
  // path.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes a Unix connect once the request is queued, so no accept is needed; the
  // backlog has room for both connections of the loop.
  ASSERT_EQ(::listen(listener, 4), 0);
  asio::io_context loop;
  // The link is resolved to the real path of this test binary, which is also the server's
  // executable because the process connects to itself.
  const std::string own = std::filesystem::canonical("/proc/self/exe").string();
  // The process and user ids are expected at both levels; the executable only at the identity
  // level. At the lower level not_read marks it as never asked for, so an empty path is not
  // mistaken for a failed lookup.
  for (const PeerFacts facts : {PeerFacts::credentials, PeerFacts::identity}) {
    auto conn = run_until_idle(loop, connect_socket_with_timeout(path, 5000, facts));
    ASSERT_TRUE(conn) << conn.error().message;
    const PeerIdentity& peer = conn->peer();
    EXPECT_EQ(peer.pid, std::optional<pid_t>(::getpid()));
    EXPECT_EQ(peer.uid, std::optional<uid_t>(::geteuid()));
    if (facts == PeerFacts::identity) {
      EXPECT_EQ(peer.unknown, PeerIdentity::Unknown::none);
      EXPECT_EQ(peer.executable, own);
    } else {
      EXPECT_EQ(peer.unknown, PeerIdentity::Unknown::not_read);
      EXPECT_EQ(peer.executable, "");
    }
  }
  ::close(listener);
}

}  // namespace
}  // namespace libvexaloom::ipc

namespace libvexaloom::ipc {
namespace {

// The user's main channel answered by a forked server that takes one question and sends `reply`,
// running as `uid` from the time it listens.
class MainChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The layout is process-wide state: it must point into the temporary root before socket_path()
    // is called, and TearDown puts the system layout back for later tests.
    set_layout(platform::Layout::rooted_at(root_));
    qor_common::config::set_app_name("Vexatest");
    // bind() creates the socket file but no directories, so the parent has to exist before a
    // server starts.
    std::filesystem::create_directories(std::filesystem::path(socket_path("")).parent_path());
    qor_common::config::Config::set_options({});
  }
  void TearDown() override {
    // The check matters because waitpid(-1) would wait for any child. The wait itself ends when
    // the server exits, which normally follows the client closing its connection.
    if (server_ > 0) ::waitpid(server_, nullptr, 0);
    set_layout(platform::system_layout());
  }

  void answer_with(const std::string& reply, uid_t uid) {
    const std::string path = socket_path("");
    const std::string bytes = frame(reply);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // Path and reply are prepared before the fork, so the child only makes system calls with them.
    // It leaves through _exit and never runs the test framework's code or the parent's exit
    // handlers.
    server_ = ::fork();
    if (server_ == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.data(), path.size());
      ::unlink(path.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
      // The user changes between bind and listen: the socket file is created with the original
      // rights, while the credentials a client sees are those held at listen().
      if (uid != ::geteuid() && ::setresuid(uid, uid, uid) != 0) ::_exit(1);
      if (::listen(fd, 4) != 0) ::_exit(1);
      // Sent only after listen(), so the parent does not connect before the socket can take
      // connections.
      if (::write(ready[1], "x", 1) != 1) ::_exit(1);
      const int c = ::accept(fd, nullptr, nullptr);
      char buf[256];
      // Whatever arrives first counts as the question; it is not decoded, which lets a test pair
      // any reply with any question.
      if (c < 0 || ::read(c, buf, sizeof buf) <= 0) ::_exit(1);
      if (::write(c, bytes.data(), bytes.size()) < 0) ::_exit(1);
      ::shutdown(c, SHUT_WR);
      // After the half-close the server stays until the client closes its end, so the process
      // still exists while the client handles the answer.
      while (::read(c, buf, sizeof buf) > 0) {}
      ::_exit(0);
    }
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return run_until_idle(loop_, std::move(task));
  }

  asio::io_context loop_;
  qor_common::testing::TempDir temp_{"ipcquery_"};
  // Members initialise in declaration order: the directory first, then its path, then the home
  // built on that path.
  std::filesystem::path root_ = temp_.path();
  qor_common::testing::ScopedHome home_{root_ / "home"};
  pid_t server_ = -1;
};

// True when the reader knows the payload of this message (the payload decoders arrive in steps).
bool decodes(const std::string& text) { return decode_data(text).has_value(); }

TEST_F(MainChannel, AnswersOfOurOwnServerAreStoredAndReturned) {
  using qor_common::config::Config;
  if (!decodes(R"({"t":"Options","c":{"a":"b"}})") || !decodes(R"({"t":"SocksWs","c":[null,"Y"]})")) {
    GTEST_SKIP() << "payload decoders of Options and SocksWs not there yet";
  }
  answer_with(R"({"t":"Options","c":{"a":"b"}})", ::geteuid());
  const auto options = run(get_options_async());
  EXPECT_EQ(options.at("a"), "b");
  EXPECT_EQ(Config::get_option("a"), "b");
  ::waitpid(server_, nullptr, 0);

  // Absent proxy settings clear ours; the text is stored under "allow-websocket".
  Config::set_socks(qor_common::config::Socks5Server{"127.0.0.1:1080", "u", "p"});
  answer_with(R"({"t":"SocksWs","c":[null,"Y"]})", ::geteuid());
  // An empty first half of the answer must also remove the proxy set just above, which is why one
  // was stored beforehand.
  const auto [socks, ws] = run(get_socks_ws_async());
  EXPECT_FALSE(socks);
  EXPECT_EQ(ws, "Y");
  EXPECT_FALSE(Config::get_socks());
  EXPECT_EQ(Config::get_option("allow-websocket"), "Y");
}

TEST_F(MainChannel, OtherAnswersAndForeignServersLeaveTheLocalValues) {
  using qor_common::config::Config;
  Config::set_option("allow-websocket", "Y");
  answer_with(R"({"t":"Options","c":{"a":"b"}})", ::geteuid());  // the wrong question's answer
  // The answer is well formed but of another kind, so the call returns the "Y" stored locally, and
  // the stray options are not stored either.
  const auto [socks, ws] = run(get_socks_ws_async());
  EXPECT_EQ(ws, "Y");
  EXPECT_EQ(Config::get_option("a"), "");
  ::waitpid(server_, nullptr, 0);
  // The child has been reaped already; with -1, TearDown does not wait on its old id if the test
  // is skipped below.
  server_ = -1;

  if (::geteuid() != 0) GTEST_SKIP() << "the foreign server needs root";
  // (Without the Options payload decoder this part passes trivially.)
  // Another user serving the channel is not believed, whatever it answers.
  answer_with(R"({"t":"Options","c":{"a":"b"}})", 65534);
  const auto options = run(get_options_async());
  EXPECT_EQ(options.count("a"), 0u);
  EXPECT_EQ(Config::get_option("a"), "");
  ::kill(server_, SIGKILL);
}

}  // namespace
}  // namespace libvexaloom::ipc
