#include "common/nat_test.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/rendezvous.hpp"
#include "qor_common/tcp/framed_stream.hpp"
#include "qor_common/testing/config2_env.hpp"

namespace {

namespace asio = boost::asio;
namespace common = libvexaloom::common;
namespace rv = qor_common::rendezvous;
using asio::ip::tcp;
using qor_common::config::Config;
using qor_common::config::Config2;
using qor_common::tcp::FramedStream;

// How the fake rendezvous server answers on its two ports.
struct Script {
  int second_offset = 0;               // added to the port reported on P - 1
  bool second_silent = false;          // P - 1 reads the request and answers nothing
  int key_exchanges_first = 0;         // KeyExchange frames sent before each answer
  std::optional<rv::ConfigUpdate> cu;  // attached to the answer on P
};

// Listeners on 127.0.0.1 at P and P - 1 answering TestNatRequest with the port the connection
// came from.
class FakeRendezvous {
 public:
  explicit FakeRendezvous(Script script) : script_(std::move(script)) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 200 && !acceptors_[1]; ++attempt) {
      const auto base = static_cast<std::uint16_t>(20'000 + random() % 40'000);
      try {
        auto low = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), base - 1));
        auto high = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), base));
        port_ = base;
        acceptors_[0] = std::move(high);
        acceptors_[1] = std::move(low);
      } catch (const std::exception&) {}
    }
    if (!acceptors_[1]) throw std::runtime_error("no free pair of ports");
    for (int i = 0; i < 2; ++i) asio::co_spawn(io_, accept_loop(this, i), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeRendezvous() {
    io_.stop();
    thread_.join();
  }
  FakeRendezvous(const FakeRendezvous&) = delete;
  FakeRendezvous& operator=(const FakeRendezvous&) = delete;

  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int connections() const { return connections_; }
  struct Seen {
    int listener;
    int peer_port;
    std::int32_t serial;
  };
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static asio::awaitable<void> accept_loop(FakeRendezvous* self, int index) {
    for (;;) {
      auto accepting = self->acceptors_[index]->async_accept(asio::as_tuple(asio::use_awaitable));
      auto [ec, socket] = co_await std::move(accepting);
      if (ec) co_return;
      ++self->connections_;
      asio::co_spawn(self->io_, serve(self, index, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(FakeRendezvous* self, int index, tcp::socket socket) {
    const auto peer = socket.remote_endpoint();
    const auto local = socket.local_endpoint();
    FramedStream stream(qor_common::tcp::make_byte_stream(std::move(socket)), local);
    auto receiving = stream.next_timeout(5000);
    auto item = co_await std::move(receiving);
    if (!item || !*item) co_return;
    auto request = rv::RendezvousMessage::parse_from_bytes(**item);
    const auto* nat = request ? request->get<rv::TestNatRequest>() : nullptr;
    {
      std::lock_guard lock(self->mutex_);
      self->seen_.push_back({index, peer.port(), nat ? nat->serial : -1});
    }
    const Script& s = self->script_;
    if (nat && !(index == 1 && s.second_silent)) {
      for (int k = 0; k < s.key_exchanges_first; ++k) {
        rv::RendezvousMessage kx;
        kx.set(rv::KeyExchange{{rv::Bytes(32, 7)}, 0, {}, {}});
        auto sending = stream.send(kx.write_to_bytes());
        co_await std::move(sending);
      }
      rv::TestNatResponse response;
      response.port = peer.port() + (index == 1 ? s.second_offset : 0);
      if (index == 0) response.cu = s.cu;
      rv::RendezvousMessage reply;
      reply.set(response);
      auto sending = stream.send(reply.write_to_bytes());
      co_await std::move(sending);
    }
    // Until the client closes.
    for (;;) {
      auto next = stream.next();
      auto got = co_await std::move(next);
      if (!got || !*got) co_return;
    }
  }

  Script script_;
  asio::io_context io_{1};
  std::unique_ptr<tcp::acceptor> acceptors_[2];  // P, P - 1
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

class NatTest : public qor_common::testing::Config2Env {
 protected:
  void SetUp() override {
    Config2Env::SetUp();
    saved_ = common::nat_test_settings();
    common::NatTestSettings s;
    s.reply_timeout_ms = 500;
    s.refresh_proxy_settings = [] {};
    s.sleep = [this](std::chrono::seconds d) { sleeps_.push_back(static_cast<int>(d.count())); };
    s.keep_going = [this] { return sleeps_.size() < max_sleeps_; };
    s.start_thread = [this](const char* role, std::function<void()>) { started_.emplace_back(role); };
    common::set_nat_test_settings(s);
  }
  void TearDown() override { common::set_nat_test_settings(saved_); }

  static void use_server(const std::string& server, std::int32_t serial = 2) {
    auto c = Config2::get();
    c.rendezvous_server = server;
    c.serial = serial;
    Config2::set(c);
  }
  static bool probe() {
    asio::io_context io(1);
    std::optional<qor_common::Result<bool>> out;
    asio::co_spawn(io, common::probe_nat_type(),
                   [&](std::exception_ptr, qor_common::Result<bool> r) { out = std::move(r); });
    io.run();
    EXPECT_TRUE(out && *out) << (out && !*out ? out->error().message : "not finished");
    return out && out->has_value() && out->value();
  }

  common::NatTestSettings saved_;
  std::vector<int> sleeps_;
  std::size_t max_sleeps_ = 0;
  std::vector<std::string> started_;
  qor_common::log::CaptureLog log_;
};

TEST_F(NatTest, ProbeComparesTheReportedPorts) {
  struct Case {
    const char* name;
    Script script;
    bool determined;
    std::int32_t type;  // stored afterwards (the earlier 0 when undetermined)
  };
  const std::vector<Case> cases{
      {"same port", {}, true, 1},
      {"shifted port", {.second_offset = 2}, true, 2},
      {"one KeyExchange skipped", {.key_exchanges_first = 1}, true, 1},
      {"two KeyExchanges", {.key_exchanges_first = 2}, false, 0},
      {"second silent", {.second_silent = true}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    Config::set_nat_type(0);
    FakeRendezvous fake(c.script);
    use_server(fake.server(), 3);
    EXPECT_EQ(probe(), c.determined);
    EXPECT_EQ(Config::get_nat_type(), c.type);
    EXPECT_EQ(Config::get_option("local-ip-addr"), "127.0.0.1");
    EXPECT_TRUE(log_.contains("Testing nat ..."));
    const auto seen = fake.seen();
    if (c.script.key_exchanges_first < 2) {
      ASSERT_EQ(seen.size(), 2u);
      // P first, then P - 1, both from one local port, the serial in each request.
      EXPECT_EQ(seen[0].listener, 0);
      EXPECT_EQ(seen[1].listener, 1);
      EXPECT_EQ(seen[0].peer_port, seen[1].peer_port);
      EXPECT_EQ(seen[0].serial, 3);
      EXPECT_EQ(seen[1].serial, 3);
      EXPECT_TRUE(
          log_.contains("Got nat response from " + fake.server() + ": port=" + std::to_string(seen[0].peer_port)));
    } else {
      EXPECT_EQ(seen.size(), 1u);  // no second target after a missing reply
    }
    if (c.determined) {
      const char* name = c.type == 1 ? "ASYMMETRIC" : "SYMMETRIC";
      EXPECT_TRUE(log_.contains(std::string("Tested nat type: ") + name + " in ")) << log_.all_text();
    } else {
      EXPECT_FALSE(log_.contains("Tested nat type"));
    }
  }
}

TEST_F(NatTest, ConfigUpdateIsAppliedEvenWhenTheTypeStaysUnknown) {
  FakeRendezvous fake({.second_silent = true, .cu = rv::ConfigUpdate{5, {"a:21116", "b:21116"}, {}}});
  use_server(fake.server());
  EXPECT_FALSE(probe());
  EXPECT_EQ(Config::get_option("rendezvous-servers"), "a:21116,b:21116");
  EXPECT_EQ(Config::get_serial(), 5);
  EXPECT_EQ(Config::get_nat_type(), 0);
}

TEST_F(NatTest, UndeterminedTypeBacksOffUpToFiveMinutes) {
  FakeRendezvous fake({.second_silent = true});
  use_server(fake.server());
  Config::set_nat_type(0);
  auto s = common::nat_test_settings();
  s.reply_timeout_ms = 200;
  common::set_nat_test_settings(s);
  max_sleeps_ = 11;
  common::nat_test_thread();
  EXPECT_EQ(sleeps_, (std::vector<int>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300, 300}));
  EXPECT_EQ(fake.connections(), 2 * 12);
  EXPECT_EQ(Config::get_nat_type(), 0);
  EXPECT_FALSE(log_.contains("test nat: "));
}

TEST_F(NatTest, ConnectFailureIsLoggedAndRetried) {
  FakeRendezvous fake({});
  // The port above P: nothing listens there.
  use_server("127.0.0.1:" + std::to_string(fake.port() + 1));
  max_sleeps_ = 2;
  common::nat_test_thread();
  EXPECT_EQ(sleeps_, (std::vector<int>{1, 3}));
  EXPECT_TRUE(log_.contains("test nat: ")) << log_.all_text();
}

TEST_F(NatTest, StoredTypeEndsAfterOneAttempt) {
  struct Case {
    Script script;
    std::int32_t after;
  };
  for (const auto& c : {Case{{.second_silent = true}, 2}, Case{{}, 1}}) {
    sleeps_.clear();
    FakeRendezvous fake(c.script);
    use_server(fake.server());
    Config::set_nat_type(2);
    max_sleeps_ = 5;
    common::nat_test_thread();
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_EQ(fake.connections(), 2);
    EXPECT_EQ(Config::get_nat_type(), c.after);
  }
}

TEST_F(NatTest, ProxyOrWebSocketStoresSymmetricWithoutConnecting) {
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant);
    FakeRendezvous fake({});
    use_server(fake.server());
    Config::set_nat_type(0);
    if (variant == 0) {
      Config::set_socks(qor_common::config::Socks5Server{"127.0.0.1:1", "", ""});
    } else {
      Config::set_socks(std::nullopt);
      Config::set_option("allow-websocket", "Y");
    }
    EXPECT_FALSE(common::connections_direct());
    common::nat_test_thread();
    EXPECT_EQ(Config::get_nat_type(), 2);
    EXPECT_EQ(fake.connections(), 0);
  }
  Config::set_option("allow-websocket", "");
  EXPECT_TRUE(common::connections_direct());
}

TEST_F(NatTest, SecondTriggerDuringARunEndsAtOnce) {
  FakeRendezvous fake({.second_silent = true});
  use_server(fake.server());
  Config::set_nat_type(0);
  std::mutex m;
  std::condition_variable cv;
  bool sleeping = false;
  bool release = false;
  auto s = common::nat_test_settings();
  s.sleep = [&](std::chrono::seconds) {
    std::unique_lock lock(m);
    sleeping = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  s.keep_going = [&] { return !release; };
  common::set_nat_test_settings(s);
  std::thread first(common::nat_test_thread);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return sleeping; });
  }
  const int before = fake.connections();
  common::nat_test_thread();  // returns at once: the first one runs
  EXPECT_EQ(fake.connections(), before);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  first.join();  // after one more attempt
  const int after_first = fake.connections();
  EXPECT_EQ(after_first, before + 2);
  // Free again once the first one ended.
  max_sleeps_ = 0;
  common::set_nat_test_settings(common::NatTestSettings{
      .reply_timeout_ms = 500, .keep_going = [] { return false; }, .refresh_proxy_settings = [] {}});
  common::nat_test_thread();
  EXPECT_EQ(fake.connections(), after_first + 2);
}

TEST_F(NatTest, TriggerStartsBothThreadsWhenTheDirectStateChanged) {
  struct Case {
    bool prev_direct;
    bool proxy;
    bool starts;
  };
  for (const auto& c :
       {Case{true, false, false}, Case{true, true, true}, Case{false, false, true}, Case{false, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.prev_direct << c.proxy);
    started_.clear();
    Config::set_socks(c.proxy ? std::optional(qor_common::config::Socks5Server{"127.0.0.1:1", "", ""}) : std::nullopt);
    common::maybe_start_nat_test(c.prev_direct);
    const std::vector<std::string> both{"IPv6 detection", "NAT test"};
    EXPECT_EQ(started_, c.starts ? both : std::vector<std::string>());
  }
  Config::set_socks(std::nullopt);
}

TEST(NatDuration, Format) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  for (const auto& c :
       {Case{1'500'000'000, "1.5s"}, Case{250'000'000, "250ms"}, Case{1'000'000'000, "1s"},
        Case{61'123'456'789, "61.123456789s"}, Case{999'999'999, "999.999999ms"}, Case{1'234'500, "1.2345ms"},
        Case{1'000, "1\u00b5s"}, Case{1'001, "1.001\u00b5s"}, Case{999, "999ns"}, Case{0, "0ns"}}) {
    EXPECT_EQ(common::format_elapsed(nanoseconds(c.ns)), c.text) << c.ns;
  }
}

}  // namespace
