// The workload of bench/count_instructions: the service's own "_service" server on a thread of its
// own and, on the main thread, one client asking it N configuration queries over one connection.
// Run under callgrind twice with two counts, the difference of each thread's total over the
// difference of the counts is the instructions one query costs that side.
//
// Usage: ipc_query_count plain|ipc N
//   plain  the blocking client: one send of the query, one receive of the answer
//   ipc    the project's Connection: frames and encodes the query, decodes the answer into records
#include "ipc/ipc_auth/auth.hpp"
#include "ipc/connection.hpp"
#include "qor_common/log.hpp"
#include "qor_common/testing/stderr_log.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "service_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ipc = libvexaloom::ipc;

bool plain_queries(const std::string& path, long n) {
  const auto [request, reply] = bench_support::query_frames();
  const int fd = bench_support::connect_blocking(path);
  if (fd < 0) return false;
  std::vector<char> in(reply.size());
  bool ok = true;
  for (long i = 0; i < n && ok; ++i)
    ok = bench_support::write_all(fd, request.data(), request.size()) &&
         bench_support::read_exact(fd, in.data(), in.size());
  ::close(fd);
  return ok;
}

asio::awaitable<void> ipc_rounds(std::string path, long n, bool* ok) {
  auto connecting = ipc::connect_socket_with_timeout(path, 1000);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return;
  const ipc::wire::Data query{ipc::wire::data::SyncConfig{}};
  for (long i = 0; i < n; ++i) {
    auto sending = conn->send(query);
    const qor_common::Status sent = co_await std::move(sending);
    if (!sent) co_return;
    auto receiving = conn->next();
    ipc::Received got = co_await std::move(receiving);
    const auto* answer = got && *got ? std::get_if<ipc::wire::data::SyncConfig>(&**got) : nullptr;
    if (!answer || !answer->value) co_return;
  }
  *ok = true;
}

bool ipc_queries(const std::string& path, long n) {
  bool ok = false;
  asio::io_context loop(1);
  asio::co_spawn(loop, ipc_rounds(path, n, &ok), asio::detached);
  loop.run();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "plain") != 0 && std::strcmp(argv[1], "ipc") != 0)) {
    std::fprintf(stderr, "usage: %s plain|ipc N\n", argv[0]);
    return 2;
  }
  const long n = std::strtol(argv[2], nullptr, 10);
  qor_common::log::install_backend(std::make_shared<qor_common::testing::StderrBackend>(),
                                   qor_common::log::Filter(qor_common::log::Level::warn));
  // The peer check as on kernels without SO_PEERPIDFD (by the process's start time): valgrind does
  // not know the pidfd calls, and the check runs once per connection, not per query.
  ipc::ipc_auth::testing::set_peer_probes({.pidfd = [](int, int* error) {
    if (error) *error = ENOPROTOOPT;
    return libvexaloom::platform::UniqueFd();
  }});
  const qor_common::testing::TempHome home("qor_query_count_");
  bench_support::fill_config();
  const auto server = std::make_unique<bench_support::ServiceServer>();
  if (!server->ready()) {
    std::fprintf(stderr, "the service's server did not come up: %s\n", server->error().c_str());
    return 1;
  }
  const bool ok =
      std::strcmp(argv[1], "plain") == 0 ? plain_queries(server->path(), n) : ipc_queries(server->path(), n);
  if (!ok) {
    std::fprintf(stderr, "a query failed\n");
    return 1;
  }
  return 0;
}
