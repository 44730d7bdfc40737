#include "common/secure_tcp.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "qor_common/log.hpp"
#include "qor_common/rendezvous.hpp"
#include "qor_common/stream.hpp"
#include "qor_common/tcp/framed_stream.hpp"
#include "support/asio_run.hpp"

namespace {

namespace asio = boost::asio;
namespace rv = qor_common::rendezvous;
using libvexaloom::common::secure_tcp_handshake;
using libvexaloom::common::secure_tcp_handshake_within;
using qor_common::stream::Stream;

constexpr const char* kPython = "/usr/bin/python3";

bool have_nacl() {
  static const bool ok =
      access(kPython, X_OK) == 0 && std::system("/usr/bin/python3 -c 'import nacl.bindings' >/dev/null 2>&1") == 0;
  return ok;
}

asio::awaitable<std::optional<Stream>> connect_stream(int port) {
  auto framed =
      co_await qor_common::tcp::FramedStream::connect("127.0.0.1:" + std::to_string(port), std::nullopt, 5000);
  if (!framed) co_return std::nullopt;
  co_return Stream(std::move(*framed));
}

// The build tree lies inside the source tree; __FILE__ is relative to its root.
std::filesystem::path script_path() {
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    auto candidate = dir / std::filesystem::path(__FILE__).parent_path() / "fake_rendezvous.py";
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return std::filesystem::path(__FILE__).parent_path() / "fake_rendezvous.py";
}

// One run of the fake server; the destructor waits for it to exit.
class FakeServer {
 public:
  explicit FakeServer(const std::string& scenario) {
    const auto script = script_path();
    pipe_ = popen((std::string(kPython) + " " + script.string() + " " + scenario).c_str(), "re");
    char line[256] = {};
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) {
      char key[128] = {};
      if (std::sscanf(line, "%d %127s", &port_, key) == 2) key_ = key;
    }
  }
  ~FakeServer() {
    if (pipe_ != nullptr) pclose(pipe_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  Stream connect(asio::io_context& io) const {
    auto stream = qor_test::run_coro(io, connect_stream(port_));
    if (!stream) throw std::runtime_error("cannot connect to the fake server");
    return std::move(*stream);
  }
  const std::string& key() const { return key_; }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
  std::string key_;
};

std::string hex(const qor_common::tcp::Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

rv::RendezvousMessage probe() {
  rv::RendezvousMessage m;
  m.set(rv::TestNatRequest{.serial = 77, .unknown = {}});
  return m;
}

std::string received_text(asio::io_context& io, Stream& stream) {
  auto item = qor_test::run_coro(io, stream.next());
  if (!item || !item->has_value()) return "<none>";
  return std::string((*item)->begin(), (*item)->end());
}

class SecureTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_nacl()) GTEST_SKIP() << "/usr/bin/python3 with nacl is not available";
  }
  asio::io_context io;
};

// Both versions: the reply has the expected size and version, the server opens the client's sealed
// frame and its sealed answer opens on the client (version 1 with per-direction keys derived from
// the server's version as received, 5 here).
TEST_F(SecureTcpTest, CompletesAndSealsBothDirections) {
  struct Case {
    const char* scenario;
    int reply_length;
    int reply_version;
  };
  for (const Case& c : {Case{"v0", 87, 0}, Case{"v1", 89, 1}, Case{"v5", 89, 1}}) {
    SCOPED_TRACE(c.scenario);
    FakeServer server(c.scenario);
    Stream stream = server.connect(io);
    qor_common::log::CaptureLog cap;
    auto result = qor_test::run_coro(io, secure_tcp_handshake(stream, server.key(), false));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(*result);
    ASSERT_NE(stream.keys(), nullptr);
    EXPECT_EQ(stream.keys()->recv_key.has_value(), c.reply_version == 1);
    EXPECT_FALSE(cap.contains("Connection secured"));

    ASSERT_TRUE(qor_test::run_coro(io, stream.send(probe())));
    EXPECT_EQ(received_text(io, stream), std::to_string(c.reply_length) + ":" + std::to_string(c.reply_version) + ":" +
                                             hex(probe().write_to_bytes()));
  }
}

TEST_F(SecureTcpTest, LogsSuccessOnlyWhenAsked) {
  FakeServer server("v1");
  Stream stream = server.connect(io);
  qor_common::log::CaptureLog cap;
  auto result = qor_test::run_coro(io, secure_tcp_handshake(stream, server.key(), true));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(cap.contains("Connection secured"));
}

TEST_F(SecureTcpTest, ServerWithoutKeyExchangeLeavesStreamUnsealed) {
  FakeServer server("nat");
  Stream stream = server.connect(io);
  auto result = qor_test::run_coro(io, secure_tcp_handshake(stream, server.key(), false));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(*result);
  EXPECT_EQ(stream.keys(), nullptr);
  ASSERT_TRUE(qor_test::run_coro(io, stream.send(probe())));
  EXPECT_EQ(received_text(io, stream), "plain:" + hex(probe().write_to_bytes()));
}

TEST_F(SecureTcpTest, RejectedExchangesFailWithoutKeys) {
  struct Case {
    const char* scenario;
    std::string_view error;
  };
  for (const Case& c : {
           Case{"two_keys", libvexaloom::common::kInvalidKeyExchange},
           Case{"bad_signature", libvexaloom::common::kSignatureMismatch},
           Case{"short_key", libvexaloom::common::kWrongPublicLength},
           Case{"topbit_no_params", libvexaloom::common::kMissingParams},
           Case{"params_foreign", libvexaloom::common::kMissingParams},
           Case{"params_label", libvexaloom::common::kMissingParams},
           Case{"params_version", libvexaloom::common::kParamsMismatch},
           Case{"params_key", libvexaloom::common::kParamsMismatch},
       }) {
    SCOPED_TRACE(c.scenario);
    FakeServer server(c.scenario);
    Stream stream = server.connect(io);
    auto result = qor_test::run_coro(io, secure_tcp_handshake(stream, server.key(), false));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(stream.keys(), nullptr);
  }
}

TEST_F(SecureTcpTest, SilentServerTimesOut) {
  FakeServer server("silent");
  Stream stream = server.connect(io);
  auto result = qor_test::run_coro(io, secure_tcp_handshake_within(stream, server.key(), false, 200));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "deadline has elapsed");
}

// The key text is checked before anything is read: the silent server would otherwise time out.
TEST_F(SecureTcpTest, BadServerKeyTextFailsBeforeReading) {
  FakeServer server("silent");
  const std::string unpadded = server.key().substr(0, 43);
  Stream stream = server.connect(io);
  for (const std::string& text : {unpadded, std::string("AAAA"), server.key() + " ", std::string()}) {
    SCOPED_TRACE(text);
    auto result = qor_test::run_coro(io, secure_tcp_handshake_within(stream, text, false, 5000));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, libvexaloom::common::kInvalidServerKey);
  }
}

}  // namespace

// KeyExchangeParams::parse on malformed input needs no server.
TEST(KeyExchangeParamsTest, Parse) {
  using libvexaloom::common::KeyExchangeParams;
  auto bytes = [](std::string_view s) {
    return std::optional<qor_common::tcp::Bytes>(std::in_place, s.begin(), s.end());
  };
  EXPECT_FALSE(KeyExchangeParams::parse(std::nullopt));
  EXPECT_FALSE(KeyExchangeParams::parse(bytes("vemq-param")));
  auto empty = KeyExchangeParams::parse(bytes("vemq-params"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->public_key.empty());
  // key "ab", version 7, an unknown fixed32 and a nested group, all accepted.
  auto full =
      KeyExchangeParams::parse(bytes(std::string("vemq-params\x0a\x02"
                                                 "ab\x10\x07\x1d"
                                                 "abcd\x23\x28\x01\x24",
                                                 26)));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->public_key, (qor_common::tcp::Bytes{'a', 'b'}));
  EXPECT_EQ(full->version, 7u);
  EXPECT_FALSE(
      KeyExchangeParams::parse(bytes("vemq-params\x0a\x05"
                                     "ab")));                                         // length past the end
  EXPECT_FALSE(KeyExchangeParams::parse(bytes(std::string("vemq-params\x23", 12))));  // open group
}
