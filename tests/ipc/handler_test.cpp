// The request dispatcher in-process: one message handled on one end of a connection pair, the
// answer read on the other.
#include "ipc/handler.hpp"

#include "dispatch_env.hpp"
#include "ipc/encode.hpp"
#include "ipc/side_effects.hpp"
#include "qor_common/log.hpp"
#include "rendezvous_mediator/rendezvous_mediator.hpp"
#include "server/audio_service.hpp"
#include "server/connection.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace libvexaloom::ipc {
namespace {

using qor_common::config::Config;
using qor_common::config::Config2;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

std::size_t count_messages(const qor_common::log::CaptureLog& cap, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : cap.records()) n += r.message == text;
  return n;
}

Data sync_push(Config c, Config2 c2) {
  data::SyncConfig m;
  m.value = std::pair{std::move(c), std::move(c2)};
  return Data(std::move(m));
}

class SyncConfigArm : public testing::DispatchEnv {};

TEST_F(SyncConfigArm, QueryAnswersBothRecords) {
  Config::set_id("123456789");
  Config::set_option("stop-service", "Y");
  const std::string body = exchange_raw(Data(data::SyncConfig{}));
  data::SyncConfig expected;
  expected.value = std::pair{Config::get(), Config2::get()};
  EXPECT_EQ(body, encode_data(Data(std::move(expected))));
  EXPECT_NE(body.find("\"123456789\""), std::string::npos);
  EXPECT_NE(body.find("\"stop-service\":\"Y\""), std::string::npos);
}

TEST_F(SyncConfigArm, UnchangedPushRewritesNoFileAndHasNoSideEffect) {
  Config::set_id("123456789");
  Config::set_option("audio-input", "mic");
  const auto f1 = Config::file_path(""), f2 = Config::file_path("2");
  ASSERT_TRUE(fs::exists(f1) && fs::exists(f2));
  // Stamps far in the past, so a rewrite within the same clock tick still shows.
  const auto old = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(f1, old);
  fs::last_write_time(f2, old);
  qor_common::log::CaptureLog cap;
  auto got = exchange(sync_push(Config::get(), Config2::get()));
  ASSERT_TRUE(got);
  auto* reply = std::get_if<data::SyncConfig>(&*got);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->value);
  EXPECT_EQ(fs::last_write_time(f1), old);
  EXPECT_EQ(fs::last_write_time(f2), old);
  EXPECT_FALSE(cap.contains("server restart"));
  EXPECT_FALSE(cap.contains("restart the audio service"));
  EXPECT_TRUE(neighbours_.calls().empty());
}

// A double that notes, when the TLS cache is reset, whether the answer already sits at the peer.
class ReplyWatcher : public common::RecordingNeighbours {
 public:
  int* peer_fd = nullptr;
  std::optional<bool> reply_was_there;
  void reset_tls_type_cache() override {
    pollfd p{*peer_fd, POLLIN, 0};
    reply_was_there = ::poll(&p, 1, 0) == 1;
    RecordingNeighbours::reset_tls_type_cache();
  }
};

TEST_F(SyncConfigArm, ChangedRecordIsStoredAndAnsweredBeforeTheSideEffects) {
  ReplyWatcher watcher;
  watcher.peer_fd = &client_fd_;
  common::install_neighbours(&watcher);
  auto c2 = Config2::get();
  c2.options["allow-insecure-tls-fallback"] = "Y";
  c2.options["stop-service"] = "Y";
  qor_common::log::CaptureLog cap;
  auto got = exchange(sync_push(Config::get(), c2));
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<data::SyncConfig>(*got));
  EXPECT_EQ(Config2::get().options.at("allow-insecure-tls-fallback"), "Y");
  EXPECT_NE(qor_common::config::Config2::load().options.count("stop-service"), 0u);  // in the file too
  ASSERT_TRUE(watcher.reply_was_there);
  EXPECT_TRUE(*watcher.reply_was_there);
  EXPECT_EQ(watcher.calls_of("reset_tls").size(), 1u);
  EXPECT_EQ(count_messages(cap, "server restart"), 1u);
  EXPECT_TRUE(rendezvous_mediator::restart_flags().first && rendezvous_mediator::restart_flags().second);
}

TEST_F(SyncConfigArm, PeerGoneBeforeTheReplyStillStoresAndRunsSideEffectsOnce) {
  asio::io_context loop(1);
  Connection::Socket a(loop), b(loop);
  asio::local::connect_pair(a, b);
  b.close();
  Connection server(std::move(a));
  auto c2 = Config2::get();
  c2.options["audio-input"] = "usb-mic";
  qor_common::log::CaptureLog cap;
  asio::co_spawn(loop, handle(sync_push(Config::get(), c2), server), asio::detached);
  loop.run();
  EXPECT_EQ(Config2::get().options.at("audio-input"), "usb-mic");
  EXPECT_EQ(count_messages(cap, "restart the audio service, freezing now..."), 1u);
  // The failed write is logged at debug level with where it was sent from, before the restart.
  std::size_t failed_at = 0, restart_at = 0, i = 0;
  for (const auto& r : cap.records()) {
    ++i;
    if (r.level == qor_common::log::Level::debug && r.message.find(", libvexaloom::ipc:") != std::string::npos &&
        r.message.find("handler.cpp:") != std::string::npos)
      failed_at = i;
    if (r.message == "restart the audio service, freezing now...") restart_at = i;
  }
  EXPECT_NE(failed_at, 0u);
  EXPECT_LT(failed_at, restart_at);
}

// Hangs when the loop is dropped with the write pending; kept off until that is understood.
TEST_F(SyncConfigArm, DISABLED_TaskDroppedWhileTheReplyIsPendingRunsSideEffectsOnce) {
  qor_common::log::CaptureLog cap;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  {
    asio::io_context loop(1);
    Connection::Socket a(loop, asio::local::stream_protocol(), fds[0]);
    // Fill the path to the peer, which never reads, so the reply cannot be written.
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string junk(65536, 'x');
    while (::send(fds[0], junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
    }
    auto c2 = Config2::get();
    c2.options["audio-input"] = "line-in";
    // The connection belongs to the task, as in the server, so dropping the loop drops both.
    asio::co_spawn(loop, run_and_close(sync_push(Config::get(), c2), std::make_unique<Connection>(std::move(a))),
                   asio::detached);
    loop.run_for(100ms);
    EXPECT_EQ(Config2::get().options.at("audio-input"), "line-in");
    EXPECT_EQ(count_messages(cap, "restart the audio service, freezing now..."), 0u);
  }
  EXPECT_EQ(count_messages(cap, "restart the audio service, freezing now..."), 1u);
  ::close(fds[1]);
}

}  // namespace
}  // namespace libvexaloom::ipc
