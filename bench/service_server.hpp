#pragma once
// What the round-trip benchmark and the instruction counter share: the service's own "_service"
// server (the listener, the peer check, the gate and the request handler the executable runs) on a
// layout rooted in a temporary directory, served on a thread of its own; records of the size a
// configured service holds; the framed query and answer the echoes move; and a plain blocking
// client that writes a query with one send and takes the answer with one receive.
#include "ipc/connection.hpp"
#include "ipc/codec/encode.hpp"
#include "ipc/server.hpp"
#include "ipc/ipc_fs/socket_dir.hpp"
#include "platform/layout.hpp"
#include "qor_common/bytes_codec.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "service/handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

namespace bench_support {

namespace ipc = libvexaloom::ipc;
using qor_common::config::Config;
using qor_common::config::Config2;

/// Fills the records with what a configured service holds: keys, servers, a proxy and a few dozen
/// options (the answer is then 1,389 bytes with its frame header).
inline void fill_config() {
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

/// A message text as one frame.
inline std::string frame(const std::string& body) {
  qor_common::BytesCodec codec;
  qor_common::ByteBuffer out(body.size() + 8);
  (void)codec.encode(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

/// The framed query and the framed answer of the records held.
inline std::pair<std::string, std::string> query_frames() {
  ipc::wire::data::SyncConfig full;
  full.value = std::pair{Config::get(), Config2::get()};
  return {frame(ipc::codec::encode_data(ipc::wire::Data(ipc::wire::data::SyncConfig{}))),
          frame(ipc::codec::encode_data(ipc::wire::Data(std::move(full))))};
}

/// One send of all n bytes (looping only when the socket takes less at once).
inline bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

/// One receive of exactly n bytes (looping only when interrupted or cut short).
inline bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, MSG_WAITALL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

/// A blocking connection to a socket file; -1 when it cannot be made.
inline int connect_blocking(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// The service's "_service" server on a layout rooted in a temporary directory, accepting on a
/// thread of its own until destroyed. The peers are this process, so they pass the peer check as
/// the service's own executable would.
class ServiceServer {
 public:
  ServiceServer() : root_("qor_bench_service_") {
    namespace fs = std::filesystem;
    const auto layout = libvexaloom::platform::Layout::rooted_at(root_.path());
    fs::create_directories(layout.tmp());
    fs::create_directories(layout.dev_console().parent_path());
    if (!fs::exists(layout.dev_console())) root_.write("dev/console", "");
    ipc::set_layout(layout);
    path_ = ipc::socket_path("_service");
    boost::asio::co_spawn(
        loop_, ipc::start("_service", libvexaloom::service::make_handler(libvexaloom::service::production_deps())),
        [this](std::exception_ptr, qor_common::Status s) {
          if (!s) error_ = s.error().message;
          loop_.stop();
        });
    thread_ = std::thread([this] { loop_.run(); });
    // Listening once a connection is taken.
    for (int i = 0; i < 500; ++i) {
      if (const int fd = connect_blocking(path_); fd >= 0) {
        ::close(fd);
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ServiceServer() {
    loop_.stop();
    thread_.join();
  }
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  bool ready() const { return ready_; }
  /// CPU time (user and system) the server's thread has used so far, in nanoseconds.
  double cpu_ns() {
    clockid_t clock{};
    timespec t{};
    if (::pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
  }
  /// The server's error when it stopped listening (empty while it serves).
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  qor_common::testing::TempDir root_;
  std::string path_;
  boost::asio::io_context loop_{1};
  std::thread thread_;
  std::string error_;
  bool ready_ = false;
};

}  // namespace bench_support
