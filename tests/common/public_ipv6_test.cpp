/*
 * Runs IPv6 address detection against STUN responders on loopback sockets, then checks the stored
 * address, the log text and the request counts. Each responder answers from its own thread while
 * the test thread blocks in the detection call, so what the two share is atomic or under a mutex.
 * Settings, stored address and rate limit live outside the fixture and outlast a test: the fixture
 * restores the settings and moves a fake clock forward, but the stored address stays. A test
 * therefore sets up a known address first or compares with the one it found.
 */
#include "common/public_ipv6.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/stun.hpp"
#include "qor_common/log.hpp"

namespace {

namespace common = libvexaloom::common;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v6;
using boost::asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// The port stays zero, so the kernel picks a free one and responders can coexist; port_of reads it
// back. The caller owns the descriptor.
int bound_udp6() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("no [::1] socket");
  return fd;
}
int port_of(int fd) {
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);
}

// A binding response written here, apart from the client's reader.
Bytes response(const std::uint8_t* id, std::uint16_t attribute, const std::string& address, std::uint16_t port) {
  const auto ip = make_address(address);
  // Attribute 0x0020 carries the address XORed with a mask, 0x0001 carries it plain.
  const bool x = attribute == 0x0020;
  Bytes b{0x01, 0x01, 0, 0, 0x21, 0x12, 0xa4, 0x42};
  b.insert(b.end(), id, id + 12);
  // Cookie plus transaction ID make exactly the 16 bytes an IPv6 address needs; IPv4 uses just the
  // first four. It must be copied before the attribute is appended.
  Bytes mask(b.begin() + 4, b.end());
  // The port is masked with the upper half of the cookie: 5555 is 0x15b3 and goes out as 0x34a1.
  const std::uint16_t p = x ? port ^ 0x2112 : port;
  // The attribute length leaves out its own 4-byte header: 1 reserved, 1 family, 2 port and 16 or
  // 4 address bytes give 20 or 8.
  b.insert(b.end(), {static_cast<std::uint8_t>(attribute >> 8), static_cast<std::uint8_t>(attribute), 0,
                     static_cast<std::uint8_t>(ip.is_v6() ? 20 : 8), 0, static_cast<std::uint8_t>(ip.is_v6() ? 2 : 1),
                     static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)});
  if (ip.is_v6()) {
    const auto bytes = ip.to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) b.push_back(bytes[i] ^ (x ? mask[i] : 0));
  } else {
    const auto bytes = ip.to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) b.push_back(bytes[i] ^ (x ? mask[i] : 0));
  }
  // The message length excludes the 20-byte header, so it is 24 for IPv6 and 12 for IPv4; the high
  // byte can stay zero.
  b[3] = static_cast<std::uint8_t>(b.size() - 20);
  return b;
}

// The two "_first" modes send a decoy carrying 2001:db8::bad before the good answer, so a client
// that accepts the decoy stores a visibly wrong address.
enum class Mode { xor_mapped, mapped_only, wrong_id_first, other_port_first, ipv4, silent };

// A STUN responder on [::1]: answers every request as its mode says and counts the requests.
class FakeStun {
 public:
  explicit FakeStun(Mode mode) : mode_(mode), fd_(bound_udp6()), other_fd_(bound_udp6()) {
    // The thread starts in the body, once all members are initialised, because serve() uses them
    // at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStun() {
    // Stop and join come before the closes, so serve() never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_fd_);
  }
  FakeStun(const FakeStun&) = delete;
  FakeStun& operator=(const FakeStun&) = delete;

  std::string entry() const { return "stun:" + server(); }
  std::string server() const { return "[::1]:" + std::to_string(port_of(fd_)); }
  int requests() const { return requests_; }
  Bytes last_request() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long a stop request can go unnoticed when no packet arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[1500];
      sockaddr_in6 from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Drops receive errors (-1) as well as packets too short to hold the transaction ID at bytes
      // 8 to 19.
      if (n < 20) continue;
      {
        std::lock_guard lock(mutex_);
        last_.assign(buf, buf + n);
      }
      // The request is saved and counted before any reply goes out, so a test whose run ended on
      // that reply sees both.
      ++requests_;
      const std::uint16_t from_port = ntohs(from.sin6_port);
      std::uint8_t other_id[12];
      std::memcpy(other_id, buf + 8, 12);
      // Flipping one byte guarantees an ID different from the request's.
      other_id[0] ^= 0xff;
      auto send = [&](int fd, const Bytes& b) {
        ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      };
      const Bytes good = response(buf + 8, 0x0020, "::1", from_port);
      switch (mode_) {
        case Mode::xor_mapped:
          send(fd_, good);
          break;
        case Mode::mapped_only:
          send(fd_, response(buf + 8, 0x0001, "2001:db8::5", 7));
          break;
        case Mode::wrong_id_first:
          send(fd_, response(other_id, 0x0020, "2001:db8::bad", 1));
          send(fd_, good);
          break;
        case Mode::other_port_first:
          // The ID is right here and only the source port differs, so the client has to check the
          // sender too.
          send(other_fd_, response(buf + 8, 0x0020, "2001:db8::bad", 1));
          send(fd_, good);
          break;
        case Mode::ipv4:
          send(fd_, response(buf + 8, 0x0020, "127.0.0.1", 5555));
          break;
        case Mode::silent:
          break;
      }
    }
  }

  Mode mode_;
  int fd_;
  int other_fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  Bytes last_;
  std::thread thread_;
};

std::string stored() {
  const auto a = common::public_ipv6();
  return a ? common::stun::endpoint_text(*a) : "none";
}

class Ipv6Detection : public ::testing::Test {
 protected:
  // Every test starts an hour after the last one, past the rate limit.
  static inline std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();

  void SetUp() override {
    now_ += std::chrono::hours(1);
    saved_ = common::ipv6_detection_settings();
  }
  void TearDown() override { common::set_ipv6_detection_settings(saved_); }

  // The resolver is loopback: the local check finds ::1, which is no public address.
  static void use(std::vector<std::string> servers, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    common::Ipv6DetectionSettings s;
    s.stun_servers = std::move(servers);
    s.resolver_address = "::1";
    s.stun_phase_limit = limit;
    // The lambda reads the static clock on each call, so a test can advance now_ without
    // installing the settings again.
    s.now = [] { return now_; };
    common::set_ipv6_detection_settings(std::move(s));
  }

  common::Ipv6DetectionSettings saved_;
  qor_common::log::CaptureLog log_;
};

TEST_F(Ipv6Detection, FirstAnswerIsStoredWithPortZero) {
  struct Case {
    Mode mode;
    const char* stored;
  };
  for (const auto& c : {Case{Mode::xor_mapped, "[::1]:0"}, Case{Mode::mapped_only, "[2001:db8::5]:0"},
                        Case{Mode::wrong_id_first, "[::1]:0"}, Case{Mode::other_port_first, "[::1]:0"}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // Moves past the one-minute rate limit, or the next case's run would be skipped.
    now_ += std::chrono::minutes(2);
    log_.clear();
    FakeStun good(c.mode);
    FakeStun silent(Mode::silent);
    // One answers; one resolves to IPv4 only and fails; one never answers; one has no prefix.
    use({silent.entry(), "stun:127.0.0.1:9", good.entry(), good.server()});
    common::run_ipv6_detection_blocking();
    EXPECT_EQ(stored(), c.stored);
    EXPECT_TRUE(log_.contains("Found public IPv6 address via STUN server " + good.server() + ": " + c.stored))
        << log_.all_text();
    EXPECT_FALSE(log_.contains("Found public IPv6 address locally"));
    EXPECT_FALSE(log_.contains("Failed to get public IPv6 address"));
    // The answer must end the wait before a resend, which would come after one second.
    EXPECT_EQ(good.requests(), 1);
    const Bytes request = good.last_request();
    // 20 bytes of header, 4 of attribute header and 8 of text, which needs no padding.
    ASSERT_EQ(request.size(), 32u);
    EXPECT_EQ(std::string(request.begin() + 24, request.end()), "Vexaloom");
  }
}

TEST_F(Ipv6Detection, AllQueriesFailingLogsTheLastError) {
  struct Case {
    Mode mode;
    std::string error;
  };
  FakeStun ipv4(Mode::ipv4);
  const std::vector<Case> cases{
      {Mode::ipv4, "Failed to get public IPv6 address: STUN server returned non-IPv6 address: 127.0.0.1:5555"},
      {Mode::silent, "Failed to get public IPv6 address: Failed to resolve STUN ipv6 server address: 127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    now_ += std::chrono::minutes(2);
    log_.clear();
    // A failed run must keep the old address, which may be "none" or one left by an earlier test.
    const std::string before = stored();
    // Mode::silent merely selects the IPv4-only entry here; no silent responder is running.
    use({c.mode == Mode::ipv4 ? ipv4.entry() : "stun:127.0.0.1:9"});
    common::run_ipv6_detection_blocking();
    EXPECT_TRUE(log_.contains(c.error)) << log_.all_text();
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(Ipv6Detection, SilenceEndsAfterTheLimitWithRetransmissions) {
  // Stores a known address first, so the later check shows that silence does not erase it.
  FakeStun first(Mode::xor_mapped);
  use({first.entry()});
  common::run_ipv6_detection_blocking();
  ASSERT_EQ(stored(), "[::1]:0");

  now_ += std::chrono::minutes(2);
  FakeStun silent(Mode::silent);
  common::Ipv6DetectionSettings s;  // the built-in limits
  s.stun_servers = {silent.entry()};
  s.resolver_address = "::1";
  s.now = [] { return now_; };
  common::set_ipv6_detection_settings(s);
  // Real time is measured because the fake clock stands still during the run.
  const auto start = std::chrono::steady_clock::now();
  common::run_ipv6_detection_blocking();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(log_.contains("No STUN server answered for IPv6 within 5000ms")) << log_.all_text();
  EXPECT_EQ(stored(), "[::1]:0");
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(9000));
  // Sent at 0, 1, 2, 3 and 4 seconds.
  EXPECT_GE(silent.requests(), 4);
  // Five sends are expected; one either way is allowed for timing.
  EXPECT_LE(silent.requests(), 6);
}

TEST_F(Ipv6Detection, OncePerMinute) {
  FakeStun fake(Mode::xor_mapped);
  use({fake.entry()});
  common::run_ipv6_detection_blocking();
  EXPECT_EQ(fake.requests(), 1);
  log_.clear();
  now_ += std::chrono::seconds(59);
  common::run_ipv6_detection_blocking();
  EXPECT_EQ(fake.requests(), 1);
  // A rate-limited call does nothing at all, not even log.
  EXPECT_EQ(log_.all_text(), "");
  // Exactly 60 seconds after the first run is enough, and the skipped call at 59 did not restart
  // the wait.
  now_ += std::chrono::seconds(1);
  common::run_ipv6_detection_blocking();
  EXPECT_EQ(fake.requests(), 2);
}

TEST_F(Ipv6Detection, FailedLocalCheckStillAsksTheServers) {
  FakeStun fake(Mode::mapped_only);
  use({fake.entry()});
  // Changes only the resolver and keeps the server list that use() installed.
  auto s = common::ipv6_detection_settings();
  s.resolver_address = "not an address";
  common::set_ipv6_detection_settings(s);
  common::run_ipv6_detection_blocking();
  EXPECT_TRUE(log_.contains("Failed to bind IPv6 socket: ")) << log_.all_text();
  EXPECT_EQ(stored(), "[2001:db8::5]:0");
}

TEST(Ipv6Address, GlobalUnicast) {
  // Global unicast means the top three bits are 001, 2000:: to 3fff:ffff and so on; 1fff:: and
  // 4000:: probe just outside both ends. The documentation prefix 2001:db8:: counts as global,
  // which the responders' answers rely on.
  struct Case {
    const char* address;
    bool global;
  };
  for (const auto& c :
       {Case{"2001:db8::1", true}, Case{"2a00:1450::1", true}, Case{"3fff:ffff::1", true}, Case{"::", false},
        Case{"::1", false}, Case{"fd00::2", false}, Case{"fc00::1", false}, Case{"fe80::1", false},
        Case{"ff0e::1", false}, Case{"4000::1", false}, Case{"1fff::1", false}, Case{"::ffff:192.0.2.1", false}}) {
    EXPECT_EQ(common::is_global_unicast(make_address_v6(c.address)), c.global) << c.address;
  }
}

}  // namespace
