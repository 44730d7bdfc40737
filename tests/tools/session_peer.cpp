// Test-only session process for the updater's session check: serves one user's main channel and
// answers the HasNoActiveConns question as told.
//
//   session_peer <socket-path> <mode> <record-file>
//     listens on <socket-path> (its directory is made), then creates <socket-path>.ready; for each
//     connection appends "asked" to <record-file>, reads one frame and, by <mode>:
//       true / false   answers HasNoActiveConns with that payload
//       none           answers HasNoActiveConns without a payload
//       other          answers with another message
//       late           answers true after 1500 ms
//       close          closes without an answer
//     Runs until killed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ipc/connection.hpp"

namespace {

namespace asio = boost::asio;
using namespace libvexaloom;
using Protocol = asio::local::stream_protocol;

asio::awaitable<void> answer(Protocol::socket socket, std::string mode, std::string record) {
  { std::ofstream(record, std::ios::app) << "asked\n"; }
  ipc::Connection conn(std::move(socket));
  auto receiving = conn.next();
  auto question = co_await std::move(receiving);
  if (!question || mode == "close") co_return;
  if (mode == "late") {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::chrono::milliseconds(1500));
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  }
  ipc::wire::Data reply = ipc::wire::data::HasNoActiveConns{};
  if (mode == "true" || mode == "late") reply = ipc::wire::data::HasNoActiveConns{true};
  if (mode == "false") reply = ipc::wire::data::HasNoActiveConns{false};
  if (mode == "other") reply = ipc::wire::data::ClickTime{};
  auto sending = conn.send(reply);
  auto sent = co_await std::move(sending);
  (void)sent;
  // Stay until the asking side closes.
  auto draining = conn.next();
  auto end = co_await std::move(draining);
  (void)end;
}

asio::awaitable<void> serve(Protocol::acceptor* acceptor, std::string mode, std::string record) {
  for (;;) {
    auto accepting = acceptor->async_accept(asio::use_awaitable);
    auto socket = co_await std::move(accepting);
    asio::co_spawn(acceptor->get_executor(), answer(std::move(socket), mode, record), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <socket-path> <mode> <record-file>\n", argv[0]);
    return 64;
  }
  const std::string path = argv[1];
  try {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    asio::io_context io(1);
    Protocol::acceptor acceptor(io, Protocol::endpoint(path));
    std::ofstream(path + ".ready") << "ready\n";
    asio::co_spawn(io, serve(&acceptor, argv[2], argv[3]), asio::detached);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session_peer: %s\n", e.what());
    return 1;
  }
  return 0;
}
