// The channel server in-process with an injected handler, on a layout rooted in a temporary
// directory (the main channel needs no root and no peer authentication).
#include "ipc/server.hpp"
#include "qor_common/testing/temp_dir.hpp"

#include "ipc/codec/decode.hpp"
#include "ipc/ipc_fs/socket_dir.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace libvexaloom::ipc {

using namespace wire;
using namespace codec;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string frame(const std::string& body) { return std::string(1, static_cast<char>(body.size() << 2)) + body; }

int connect_raw(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Bytes the server wrote back within the wait.
std::string read_some(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return {};
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

struct Journal {
  std::vector<std::string> events;
};

// Handles a message slowly, writing down when it starts and ends, then answers with it.
asio::awaitable<Verdict> slow_echo(Journal* journal, Data message, Connection& conn) {
  const std::string name(data_name(message));
  journal->events.push_back("start " + name);
  asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
  co_await t.async_wait(asio::use_awaitable);
  journal->events.push_back("end " + name);
  auto sent = co_await conn.send(message);
  (void)sent;
  co_return Verdict::keep();
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "tmp");
    set_layout(platform::Layout::rooted_at(root_));
    qor_common::config::set_app_name("Vexatest");
    Handler handler = [this](Data m, Connection& c) { return slow_echo(&journal_, std::move(m), c); };
    asio::co_spawn(loop_, start("", handler), asio::detached);
    thread_ = std::thread([this] { loop_.run(); });
    for (int i = 0; i < 200 && !fs::exists(socket_path("")); ++i) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    loop_.stop();
    thread_.join();
    set_layout(platform::system_layout());
  }

  asio::io_context loop_{1};
  std::thread thread_;
  Journal journal_;  // written on the loop thread only; read after the replies arrived
  qor_common::testing::TempDir temp_{"ipcserver_"};
  fs::path root_ = temp_.path();
};

TEST_F(Server, MessagesOfOneConnectionAreHandledInOrderWhileOthersAreServed) {
  const int idle = connect_raw(socket_path(""));  // connects and never sends
  const int client = connect_raw(socket_path(""));
  // Two messages and a frame that is no message, in one write.
  const std::string test = R"({"t":"Test"})", empty = R"({"t":"Empty"})";
  const std::string bytes = frame(test) + frame("not json") + frame(empty);
  ASSERT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  std::string got;
  for (int i = 0; i < 10 && got.size() < frame(test).size() + frame(empty).size(); ++i) got += read_some(client, 500ms);
  EXPECT_EQ(got, frame(test) + frame(empty));
  EXPECT_EQ(journal_.events, (std::vector<std::string>{"start Test", "end Test", "start Empty", "end Empty"}));
  ::close(client);
  ::close(idle);
}

// Answers the first message, then asks for the connection to be closed.
asio::awaitable<Verdict> answer_then_close(int* handled, Data message, Connection& conn) {
  ++*handled;
  auto sending = conn.send(message);
  (void)co_await std::move(sending);
  co_return Verdict::close("no thread for this");
}

// A handler that closes its connection ends the loop after its answer: nothing more is read, the
// peer sees the end, and the reason is logged as the task's failure.
TEST(HandleConnection, HandlerThatClosesEndsTheConnectionWithTheReasonLogged) {
  qor_common::log::CaptureLog cap;
  asio::io_context loop(1);
  Connection::Socket a(loop), b(loop);
  asio::local::connect_pair(a, b);
  int handled = 0;
  Handler handler = [&handled](Data m, Connection& c) { return answer_then_close(&handled, std::move(m), c); };
  asio::co_spawn(loop, handle_connection(Connection(std::move(a)), "", handler), asio::detached);
  const std::string bytes = frame(R"({"t":"Test"})") + frame(R"({"t":"Empty"})");
  ASSERT_EQ(::send(b.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ::shutdown(b.native_handle(), SHUT_WR);  // a loop that went on would read Empty, then the end
  loop.run();
  EXPECT_EQ(handled, 1);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::recv(b.native_handle(), buf, sizeof buf, MSG_DONTWAIT)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, frame(R"({"t":"Test"})"));  // then the end: recv gave 0
  EXPECT_TRUE(cap.contains("ipc '' connection task failed: no thread for this"));
}

}  // namespace
}  // namespace libvexaloom::ipc
