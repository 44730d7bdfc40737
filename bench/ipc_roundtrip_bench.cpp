// One configuration query answered by the service's own server path: the "_service" server,
// its peer check and gate and the request handler, as the executable runs them, on a layout
// rooted in a temporary directory. Two clients ask it: a plain blocking one (one send of the
// query, one receive of the answer) and the project's own Connection, which frames and encodes the
// query and decodes the answer into typed records. Beside them the same bytes moved by a raw
// blocking echo (one read and one write per side), by the runtime's coroutine echo served to the
// plain client, and by the runtime alone on both ends, so the differences are what the IPC layers
// add to the two socket crossings and what of that is the runtime's. Real time, as the work spans
// two threads.
#include <benchmark/benchmark.h>

#include "ipc/connection.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "ratio_reporter.hpp"
#include "service_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace libvexaloom::ipc;
using namespace libvexaloom::ipc::wire;
using namespace libvexaloom::ipc::codec;
using bench_support::read_exact;
using bench_support::write_all;
namespace asio = boost::asio;

constexpr const char* kServiceName = "BM_ServiceQuery";
constexpr const char* kIpcName = "BM_IpcSyncConfigQuery";
constexpr const char* kRawName = "BM_RawEcho";
constexpr const char* kAsioName = "BM_AsioEcho";
constexpr const char* kAsioServerName = "BM_AsioEchoServer";

// The service's server, made before the first benchmark and kept for the whole program.
bench_support::ServiceServer* service_server = nullptr;

// The framed query and answer the echoes move (the answer the service gives for the records held).
const std::pair<std::string, std::string>& echo_frames() {
  static const auto* frames = new std::pair<std::string, std::string>(bench_support::query_frames());
  return *frames;
}

// CPU time (user and system) the calling thread has used so far, in nanoseconds.
double thread_cpu_ns() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  const auto ns = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3;
  };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

// The plain client's rounds: one send of the query, one receive of the whole answer.
void blocking_rounds(benchmark::State& state, int fd, const std::string& request, std::size_t reply_size) {
  std::vector<char> in(reply_size);
  for (auto _ : state) {
    if (!write_all(fd, request.data(), request.size()) || !read_exact(fd, in.data(), in.size())) {
      state.SkipWithError("round failed");
      break;
    }
    benchmark::DoNotOptimize(in.data());
  }
}

void BM_ServiceQuery(benchmark::State& state) {
  const auto& [request, reply] = echo_frames();
  const int fd = bench_support::connect_blocking(service_server->path());
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  const double cpu_before = service_server->cpu_ns();
  blocking_rounds(state, fd, request, reply.size());
  const double server_cpu = service_server->cpu_ns() - cpu_before;
  ::close(fd);
  state.counters["server_cpu"] = benchmark::Counter(server_cpu, benchmark::Counter::kAvgIterations);
}

asio::awaitable<void> query_rounds(benchmark::State* state, Connection* conn) {
  const Data query{data::SyncConfig{}};
  for (auto _ : *state) {
    auto sending = conn->send(query);
    const qor_common::Status sent = co_await std::move(sending);
    if (!sent) {
      state->SkipWithError("send failed");
      break;
    }
    auto receiving = conn->next();
    Received got = co_await std::move(receiving);
    const auto* reply = got && *got ? std::get_if<data::SyncConfig>(&**got) : nullptr;
    if (!reply || !reply->value) {
      state->SkipWithError("no configuration in the answer");
      break;
    }
    benchmark::DoNotOptimize(reply->value->second.options.size());
  }
}

asio::awaitable<void> connected_rounds(benchmark::State* state, std::string path) {
  auto connecting = connect_socket_with_timeout(path, 1000);
  auto conn = co_await std::move(connecting);
  if (!conn) {
    state->SkipWithError("connect failed");
    co_return;
  }
  auto rounds = query_rounds(state, &*conn);
  co_await std::move(rounds);
}

void BM_IpcSyncConfigQuery(benchmark::State& state) {
  // The client's CPU time is the benchmark's own CPU column (its loop runs on this thread).
  const double cpu_before = service_server->cpu_ns();
  asio::io_context client_loop(1);
  asio::co_spawn(client_loop, connected_rounds(&state, service_server->path()), asio::detached);
  client_loop.run();
  state.counters["server_cpu"] =
      benchmark::Counter(service_server->cpu_ns() - cpu_before, benchmark::Counter::kAvgIterations);
}

void BM_RawEcho(benchmark::State& state) {
  const auto& [request, reply] = echo_frames();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  // The server thread's CPU time per query, as for the service.
  double server_cpu = 0;
  std::thread echo([fd = fds[1], &request, &reply, &server_cpu] {
    const double start = thread_cpu_ns();
    std::vector<char> in(request.size());
    while (read_exact(fd, in.data(), in.size()) && write_all(fd, reply.data(), reply.size())) {}
    server_cpu = thread_cpu_ns() - start;
  });
  blocking_rounds(state, fds[0], request, reply.size());
  state.counters["request_bytes"] = static_cast<double>(request.size());
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
  ::close(fds[0]);
  echo.join();
  ::close(fds[1]);
  state.counters["server_cpu"] = benchmark::Counter(server_cpu, benchmark::Counter::kAvgIterations);
}

// The same bytes as the raw echo, moved by the runtime the connections use (coroutines over the
// reactor: a receive tries the socket, then waits for readiness), without framing or JSON: the
// part of the query's time that is the runtime's and not the IPC layers'.
asio::awaitable<void> echo_replies(asio::local::stream_protocol::socket* s, const std::string* request,
                                   const std::string* reply) {
  std::vector<char> in(request->size());
  for (;;) {
    auto [rerr, got] = co_await asio::async_read(*s, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
    if (rerr) co_return;
    auto [werr, put] = co_await asio::async_write(*s, asio::buffer(*reply), asio::as_tuple(asio::use_awaitable));
    if (werr) co_return;
  }
}

asio::awaitable<void> echo_rounds(benchmark::State* state, asio::local::stream_protocol::socket* s,
                                  const std::string* request, std::size_t reply_size) {
  std::vector<char> in(reply_size);
  for (auto _ : *state) {
    auto [werr, put] = co_await asio::async_write(*s, asio::buffer(*request), asio::as_tuple(asio::use_awaitable));
    auto [rerr, got] = co_await asio::async_read(*s, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
    if (werr || rerr) {
      state->SkipWithError("echo failed");
      break;
    }
    benchmark::DoNotOptimize(in.data());
  }
  s->close();
}

void BM_AsioEcho(benchmark::State& state) {
  const auto& [request, reply] = echo_frames();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  asio::io_context server_loop(1);
  asio::local::stream_protocol::socket server_end(server_loop, asio::local::stream_protocol(), fds[1]);
  asio::co_spawn(server_loop, echo_replies(&server_end, &request, &reply), asio::detached);
  std::thread server([&server_loop] { server_loop.run(); });
  {
    asio::io_context client_loop(1);
    asio::local::stream_protocol::socket client_end(client_loop, asio::local::stream_protocol(), fds[0]);
    asio::co_spawn(client_loop, echo_rounds(&state, &client_end, &request, reply.size()), asio::detached);
    client_loop.run();
  }
  server.join();
}

// The runtime's echo served to the plain client: what the service's server would cost if the
// runtime's reading and writing were all it did.
void BM_AsioEchoServer(benchmark::State& state) {
  const auto& [request, reply] = echo_frames();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  asio::io_context server_loop(1);
  asio::local::stream_protocol::socket server_end(server_loop, asio::local::stream_protocol(), fds[1]);
  asio::co_spawn(server_loop, echo_replies(&server_end, &request, &reply), asio::detached);
  double server_cpu = 0;
  std::thread server([&server_loop, &server_cpu] {
    const double start = thread_cpu_ns();
    server_loop.run();
    server_cpu = thread_cpu_ns() - start;
  });
  blocking_rounds(state, fds[0], request, reply.size());
  ::close(fds[0]);
  server.join();
  state.counters["server_cpu"] = benchmark::Counter(server_cpu, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_ServiceQuery)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_AsioEchoServer)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_IpcSyncConfigQuery)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_AsioEcho)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RawEcho)->UseRealTime()->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  // A throwaway HOME, so the records read and written are not the machine's own.
  const qor_common::testing::TempHome home("qor_roundtrip_bench_");
  bench_support::fill_config();
  const auto server = std::make_unique<bench_support::ServiceServer>();
  if (!server->ready()) {
    std::fprintf(stderr, "the service's server did not come up: %s\n", server->error().c_str());
    return 1;
  }
  service_server = server.get();
  // The closing lines: with the plain client, the service's time over the raw echo's and over the
  // runtime echo server's; with the project's own client, its query over the runtime's echo
  // between two runtime ends; the runtime's echoes over the raw one.
  return qor_bench::run_main(argc, argv,
                             {{"service over raw echo (plain client)", kServiceName, kRawName},
                              {"service over runtime echo (plain client)", kServiceName, kAsioServerName},
                              {"ipc client query over runtime echo", kIpcName, kAsioName},
                              {"runtime echo server over raw echo (plain client)", kAsioServerName, kRawName},
                              {"runtime echo over raw echo", kAsioName, kRawName}});
}
