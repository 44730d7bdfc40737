// One configuration query answered on an established "_service" connection: the client's
// Connection frames and encodes the query, the connection loop of the server decodes it and runs
// the request dispatcher, which encodes both records; the client decodes the answer. Beside it the
// same request bytes and a reply of the same size moved by plain read and write, so the difference
// is what the IPC layers add to the two socket crossings, and the same bytes moved by the runtime
// alone, which shows how much of that is the runtime's. Real time, as the work spans two threads.
#include <benchmark/benchmark.h>

#include "ipc/connection.hpp"
#include "ipc/codec/encode.hpp"
#include "ipc/server.hpp"
#include "qor_common/bytes_codec.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "ratio_reporter.hpp"
#include "service/handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace libvexaloom::ipc;
using qor_common::config::Config;
using qor_common::config::Config2;
namespace asio = boost::asio;

constexpr const char* kIpcName = "BM_IpcSyncConfigQuery";
constexpr const char* kRawName = "BM_RawEcho";
constexpr const char* kAsioName = "BM_AsioEcho";

// Records of the size a configured service holds: keys, servers, a proxy and a few dozen options.
void fill_config() {
  Config c = Config::get();
  c.id = "1234567890";
  c.enc_id = "00dGhpcyBpcyBhbiBlbmNyeXB0ZWQgaWQ=";
  c.password = "00q7w0XkzQzLmB1m3n8f2z0r0b6kVq5mYx9JQ1jv2o4=";
  c.salt = "a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6";
  c.key_pair.first.clear();
  c.key_pair.second.clear();
  for (int i = 0; i < 64; ++i) c.key_pair.first.push_back(static_cast<std::uint8_t>(i * 7));
  for (int i = 0; i < 32; ++i) c.key_pair.second.push_back(static_cast<std::uint8_t>(255 - i));
  c.key_confirmed = true;
  c.keys_confirmed = {{"rs-ny.example.com:21116", true}, {"rs-sg.example.com:21116", false}};
  Config::set(std::move(c));
  Config2 c2 = Config2::get();
  c2.rendezvous_server = "rs-ny.example.com:21116";
  c2.nat_type = 1;
  c2.serial = 3;
  c2.socks = qor_common::config::Socks5Server{"socks5://proxy.example.com:1080", "user", "secret"};
  for (int i = 0; i < 30; ++i) c2.options["option-" + std::to_string(i)] = i % 2 ? "Y" : "N";
  c2.options["custom-rendezvous-server"] = "rs.example.com";
  Config2::set(std::move(c2));
}

std::string frame(const std::string& body) {
  qor_common::BytesCodec codec;
  qor_common::ByteBuffer out(body.size() + 8);
  (void)codec.encode(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// The framed query and the framed answer of the records held, as the echoes move them.
std::pair<std::string, std::string> echo_frames() {
  data::SyncConfig full;
  full.value = std::pair{Config::get(), Config2::get()};
  return {frame(encode_data(Data(data::SyncConfig{}))), frame(encode_data(Data(std::move(full))))};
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

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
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

void BM_IpcSyncConfigQuery(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  // The server's loop ends with its connection, once the client's end is closed.
  asio::io_context server_loop(1);
  asio::co_spawn(
      server_loop,
      handle_connection(Connection(Connection::Socket(server_loop, asio::local::stream_protocol(), fds[1])), "_service",
                        libvexaloom::service::make_handler(libvexaloom::service::production_deps())),
      asio::detached);
  // The client's CPU time is the benchmark's own CPU column (its loop runs on this thread); the
  // server thread's is counted here, per query.
  double server_cpu = 0;
  std::thread server([&server_loop, &server_cpu] {
    const double start = thread_cpu_ns();
    server_loop.run();
    server_cpu = thread_cpu_ns() - start;
  });
  {
    asio::io_context client_loop(1);
    Connection client(Connection::Socket(client_loop, asio::local::stream_protocol(), fds[0]));
    asio::co_spawn(client_loop, query_rounds(&state, &client), asio::detached);
    client_loop.run();
  }
  server.join();
  state.counters["server_cpu"] = benchmark::Counter(server_cpu, benchmark::Counter::kAvgIterations);
}

void BM_RawEcho(benchmark::State& state) {
  const auto [request, reply] = echo_frames();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread echo([fd = fds[1], &request, &reply] {
    std::vector<char> in(request.size());
    while (read_exact(fd, in.data(), in.size()) && write_all(fd, reply.data(), reply.size())) {}
  });
  std::vector<char> in(reply.size());
  for (auto _ : state) {
    if (!write_all(fds[0], request.data(), request.size()) || !read_exact(fds[0], in.data(), in.size())) {
      state.SkipWithError("echo failed");
      break;
    }
    benchmark::DoNotOptimize(in.data());
  }
  state.counters["request_bytes"] = static_cast<double>(request.size());
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
  ::close(fds[0]);
  echo.join();
  ::close(fds[1]);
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
  const auto [request, reply] = echo_frames();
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

BENCHMARK(BM_IpcSyncConfigQuery)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_AsioEcho)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RawEcho)->UseRealTime()->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  // A throwaway HOME, so the records read and written are not the machine's own.
  const qor_common::testing::TempHome home("qor_roundtrip_bench_");
  fill_config();
  // The closing line: the query's time over the plain echo's.
  return qor_bench::run_main(argc, argv,
                             {{"ipc query over raw echo", kIpcName, kRawName},
                              {"runtime echo over raw echo", kAsioName, kRawName},
                              {"ipc query over runtime echo", kIpcName, kAsioName}});
}
