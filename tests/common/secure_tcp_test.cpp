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
#include "qor_common/testing/asio_run.hpp"
#include "qor_common/testing/source_dir.hpp"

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

std::filesystem::path script_path() {
  return std::filesystem::path(qor_common::testing::source_dir()) / "tests/common/fake_rendezvous.py";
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
    auto stream = qor_common::testing::run_coro(io, connect_stream(port_));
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

// "vemq-params" followed by the bytes of a hex text.
std::optional<qor_common::tcp::Bytes> labelled(std::string_view hex_text) {
  std::string_view label = "vemq-params";
  qor_common::tcp::Bytes out(label.begin(), label.end());
  for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex_text.substr(i, 2)), nullptr, 16)));
  return out;
}

rv::RendezvousMessage probe() {
  rv::RendezvousMessage m;
  m.set(rv::TestNatRequest{.serial = 77, .unknown = {}});
  return m;
}

std::string received_text(asio::io_context& io, Stream& stream) {
  auto item = qor_common::testing::run_coro(io, stream.next());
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
    auto result = qor_common::testing::run_coro(io, secure_tcp_handshake(stream, server.key(), false));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(*result);
    ASSERT_NE(stream.keys(), nullptr);
    EXPECT_EQ(stream.keys()->recv_key.has_value(), c.reply_version == 1);
    EXPECT_FALSE(cap.contains("Connection secured"));

    ASSERT_TRUE(qor_common::testing::run_coro(io, stream.send(probe())));
    EXPECT_EQ(received_text(io, stream), std::to_string(c.reply_length) + ":" + std::to_string(c.reply_version) + ":" +
                                             hex(probe().write_to_bytes()));
  }
}

TEST_F(SecureTcpTest, LogsSuccessOnlyWhenAsked) {
  FakeServer server("v1");
  Stream stream = server.connect(io);
  qor_common::log::CaptureLog cap;
  auto result = qor_common::testing::run_coro(io, secure_tcp_handshake(stream, server.key(), true));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(cap.contains("Connection secured"));
}

TEST_F(SecureTcpTest, ServerWithoutKeyExchangeLeavesStreamUnsealed) {
  FakeServer server("nat");
  Stream stream = server.connect(io);
  auto result = qor_common::testing::run_coro(io, secure_tcp_handshake(stream, server.key(), false));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(*result);
  EXPECT_EQ(stream.keys(), nullptr);
  ASSERT_TRUE(qor_common::testing::run_coro(io, stream.send(probe())));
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
           Case{"params_overflow", libvexaloom::common::kMissingParams},
       }) {
    SCOPED_TRACE(c.scenario);
    FakeServer server(c.scenario);
    Stream stream = server.connect(io);
    auto result = qor_common::testing::run_coro(io, secure_tcp_handshake(stream, server.key(), false));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(stream.keys(), nullptr);
  }
}

TEST_F(SecureTcpTest, SilentServerTimesOut) {
  FakeServer server("silent");
  Stream stream = server.connect(io);
  auto result = qor_common::testing::run_coro(io, secure_tcp_handshake_within(stream, server.key(), false, 200));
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
    auto result = qor_common::testing::run_coro(io, secure_tcp_handshake_within(stream, text, false, 5000));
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

// The parameters are read by the rules of the rendezvous frames: values past their type's range
// and over-long varints refuse the whole message; a known number with another wire type, and any
// group, are unknown fields and change nothing. Inputs are the bytes after the label, in hex.
TEST(KeyExchangeParamsTest, ReadsByTheFrameRules) {
  using libvexaloom::common::KeyExchangeParams;
  struct Case {
    const char* hex;
    bool accepted;
    const char* public_key = "";  // hex, when accepted
    std::uint32_t version = 0;
  };
  for (const Case& c : {
           Case{"0a02abcd10ffffffff0f", true, "abcd", 4294967295u}, Case{"108180808010", false},  // 2^32 + 1
           Case{"1080808080808080808002", false},  // tenth varint byte 02
           Case{"1080808080808080808001", false},  // a valid varint, but past 2^32 - 1
           Case{"0805"
                "0a02abcd",
                true, "abcd"},  // field 1 as a varint first
           Case{"0a02abcd"
                "0805",
                true, "abcd"},    // ... or after the real one
           Case{"120178", true},  // field 2 length-delimited
           Case{"1d01000000"
                "1007",
                true, "", 7},   // field 3 fixed32, then the version
           Case{"0b0c", true},  // a group numbered 1
           Case{"0b"
                "1007"
                "0c"
                "0a01ff",
                true, "ff"},  // ... holding a version that is not ours
           Case{"13"
                "0b0c"
                "14"
                "1002",
                true, "", 2},        // nested groups numbered 2 and 1
           Case{"0b14", false},      // a group closed by another number
           Case{"0c", false},        // an end tag alone
           Case{"0a03abcd", false},  // length past the end
           Case{"1080", false},      // truncated varint
           Case{"0f00", false},      // wire type 7
       }) {
    SCOPED_TRACE(c.hex);
    auto parsed = KeyExchangeParams::parse(labelled(c.hex));
    EXPECT_EQ(parsed.has_value(), c.accepted);
    if (!parsed || !c.accepted) continue;
    EXPECT_EQ(hex(parsed->public_key), c.public_key);
    EXPECT_EQ(parsed->version, c.version);
  }
}
