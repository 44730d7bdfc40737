// Test-only peer of the IPC server, copied under various names beside or away from itself so that
// peer authentication is exercised for real.
//
//   ipc_test_peer serve <root> <app-name> <postfix>
//     runs the channel's server on a system layout rooted in <root> (<root>/tmp, <root>/dev/console);
//     every message that reaches the handler is echoed back (a SyncConfig question gets a
//     configuration); log records go to stderr as "LEVEL target: message".
//   ipc_test_peer send <socket-path> <json-text>
//     sends one frame and prints "served" (a reply came), "closed" (the server closed without a
//     reply) or "timeout"; exit status 0, 2 or 3.
#include "ipc/connection.hpp"
#include "ipc/server.hpp"
#include "ipc/ipc_fs/socket_dir.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/testing/stderr_log.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace libvexaloom;

// Echoes every message, except that a SyncConfig question is answered with a configuration, as
// the service's dispatcher does (so this server also passes for a live one).
boost::asio::awaitable<ipc::Verdict> echo(ipc::wire::Data message, ipc::Connection& conn) {
  if (auto* sync = std::get_if<ipc::wire::data::SyncConfig>(&message); sync && !sync->value.has_value()) {
    sync->value = std::pair<qor_common::config::Config, qor_common::config::Config2>();
  }
  auto sent = co_await conn.send(message);
  (void)sent;
  co_return ipc::Verdict::keep();
}

int serve(char** argv) {
  qor_common::log::install_backend(std::make_shared<qor_common::testing::StderrBackend>(),
                                   qor_common::log::Filter(qor_common::log::Level::trace));
  ipc::set_layout(platform::Layout::rooted_at(argv[2]));
  qor_common::config::set_app_name(argv[3]);
  auto r = ipc::start_on_current_thread(argv[4], &echo);
  std::fprintf(stderr, "server ended: %s\n", r ? "ok" : r.error().message.c_str());
  return 1;
}

int send(const std::string& path, const std::string& body) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path || body.size() > 0x3F) return 1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  // A one-byte frame header: the body length shifted left by two.
  std::string frame(1, static_cast<char>(body.size() << 2));
  frame += body;
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    std::puts("closed");
    return 2;
  }
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 3000) != 1) {
    std::puts("timeout");
    return 3;
  }
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  std::puts(n > 0 ? "served" : "closed");
  return n > 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 5) return serve(argv);
  if (mode == "send" && argc == 4) return send(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s serve <root> <app-name> <postfix> | send <socket-path> <json>\n", argv[0]);
  return 64;
}
