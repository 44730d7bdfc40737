// Test-only client of an IPC channel: sends each JSON message given on the command line over one
// connection and prints one line per message: the reply as the service writes it, "none" when no
// reply came within two seconds, or "closed" when the server closed the connection.
//
//   service_client <socket-path> <json-text>...
#include "ipc/connection.hpp"
#include "ipc/codec/decode.hpp"
#include "ipc/codec/encode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace libvexaloom;

boost::asio::awaitable<void> talk(std::string path, std::vector<std::string> bodies, int* status) {
  auto conn = co_await ipc::connect_socket_with_timeout(path, 2000);
  if (!conn) {
    std::printf("connect failed: %s\n", conn.error().message.c_str());
    *status = 1;
    co_return;
  }
  *status = 0;  // from here on every outcome is a printed line
  for (const auto& body : bodies) {
    auto data = ipc::codec::decode_data(body);
    if (!data) {
      std::printf("bad message: %s\n", data.error().message.c_str());
      *status = 64;
      co_return;
    }
    auto sent = co_await conn->send(*data);
    if (!sent) {
      std::puts("closed");
      co_return;
    }
    auto got = co_await conn->next_timeout(2000);
    if (!got) {
      std::puts(got.error().is_timeout() ? "none" : "closed");
      if (!got.error().is_timeout()) co_return;
      continue;
    }
    std::puts(*got ? ipc::codec::encode_data(**got).c_str() : "none");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <socket-path> <json-text>...\n", argv[0]);
    return 64;
  }
  int status = 1;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, talk(argv[1], std::vector<std::string>(argv + 2, argv + argc), &status),
                        boost::asio::detached);
  io.run();
  std::fflush(stdout);
  return status;
}
