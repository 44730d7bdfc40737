#pragma once
// Environment of the dispatcher tests: a temporary HOME with fresh Config and Config2, chosen
// option layers, recording doubles of the handler's subsystems, and an in-process connection pair
// on which one message is handled.
#include "support/recording_deps.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "qor_common/config/detail/seams.hpp"
#include "ipc/connection.hpp"
#include "service/handler.hpp"
#include "qor_common/config/config.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace libvexaloom::service::testing {

using namespace libvexaloom::ipc;
using namespace libvexaloom::ipc::wire;

namespace asio = boost::asio;

class DispatchEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    use_layers({});
    qor_common::config::Config::reset_for_testing();
    qor_common::config::detail::reload_config2_for_test();
  }
  void TearDown() override { qor_common::config::Config::reset_for_testing(); }

  static void use_layers(qor_common::config::OptionLayers layers) {
    qor_common::config::detail::replace_option_layers_for_test(std::move(layers));
  }

  /// Handles `message` on one end of a fresh pair and returns what the other end received: the
  /// reply, or nothing when the handler wrote no frame.
  std::optional<Data> exchange(Data message) {
    asio::io_context loop(1);
    Connection::Socket a(loop), b(loop);
    asio::local::connect_pair(a, b);
    auto server = std::make_unique<Connection>(std::move(a));
    Connection client(std::move(b));
    client_fd_ = client.native_handle();
    asio::co_spawn(loop, run_and_close(std::move(message), std::move(server), deps_), asio::detached);
    std::optional<Data> got;
    asio::co_spawn(loop, read_one(client, got), asio::detached);
    loop.run();
    client_fd_ = -1;
    return got;
  }

  /// Handles `message` and returns the body of the one frame the peer received ("" for none).
  std::string exchange_raw(Data message) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    {
      asio::io_context loop(1);
      Connection::Socket a(loop, asio::local::stream_protocol(), fds[0]);
      asio::co_spawn(loop, run_and_close(std::move(message), std::make_unique<Connection>(std::move(a)), deps_),
                     asio::detached);
      loop.run();
    }
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, 0)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
    ::close(fds[1]);
    if (bytes.empty()) return {};
    const std::size_t header = (static_cast<unsigned char>(bytes[0]) & 3u) + 1;
    return bytes.substr(header);
  }

  // The handler's end is dropped once it returns, so an unanswered request shows as a closed peer.
  static asio::awaitable<void> run_and_close(Data message, std::unique_ptr<Connection> conn, HandlerDeps deps) {
    auto handled = handle(std::move(message), *conn, &deps);
    (void)co_await std::move(handled);
    conn.reset();
  }
  static asio::awaitable<void> read_one(Connection& conn, std::optional<Data>& out) {
    auto receiving = conn.next_timeout(2000);
    Received got = co_await std::move(receiving);
    if (got && *got) out = std::move(**got);
  }

  qor_common::testing::TempHome temp_home_{"qor_dispatch_"};
  std::string home_ = temp_home_.path().string();
  libvexaloom::testing::RecordingDeps recorded_;
  /// What the handler is given: the doubles unless a test points a member elsewhere.
  HandlerDeps deps_ = recorded_.deps();
  int client_fd_ = -1;  // the peer's end while exchange() runs
};

}  // namespace libvexaloom::service::testing
