#include "common/latency_test.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "qor_common/config/config.hpp"
#include "qor_common/testing/config2_env.hpp"

namespace {

namespace common = libvexaloom::common;
using qor_common::config::Config;
using qor_common::config::Config2;

// A TCP socket on address:port (0: any free port); listening or bound only (connects refused).
class Port {
 public:
  Port(const char* address, bool listening, int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!listening || ::listen(fd_, 16) == 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Port() { ::close(fd_); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  bool ok() const { return ok_; }
  std::string text() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

class LatencyTest : public qor_common::testing::Config2Env {
 protected:
  static void configure(std::int32_t serial, std::string servers, std::string current) {
    auto c = Config2::get();
    c.serial = serial;
    c.options["rendezvous-servers"] = std::move(servers);
    c.rendezvous_server = std::move(current);
    Config2::set(c);
  }
  static std::string current() { return Config2::get().rendezvous_server; }
};

TEST_F(LatencyTest, LiveServerIsChosenAndTheMapEmptied) {
  Port live("127.0.0.1", true);
  Port refused("127.0.0.1", false);
  ASSERT_TRUE(live.ok() && refused.ok());
  configure(4, refused.text() + "," + live.text(), "old.example:21116");
  common::run_latency_test_blocking();
  EXPECT_EQ(current(), live.text());
  EXPECT_TRUE(Config::get_server_latencies().empty());
  EXPECT_TRUE(file_text().find(live.text()) != std::string::npos);
}

TEST_F(LatencyTest, ServerWithoutPortIsReachedOnTheDefaultPortAndKeptAsListed) {
  // An address of the loopback range that no other test uses, on the default port.
  Port live("127.0.0.77", true, common::kLatencyDefaultPort);
  if (!live.ok()) GTEST_SKIP() << "127.0.0.77:21116 is taken";
  Port refused("127.0.0.1", false);
  configure(4, "127.0.0.77," + refused.text(), "old.example:21116");
  common::run_latency_test_blocking();
  EXPECT_EQ(current(), "127.0.0.77");
}

TEST_F(LatencyTest, AllFailingLeavesTheServerUnchanged) {
  Port a("127.0.0.1", false);
  Port b("127.0.0.1", false);
  configure(4, a.text() + "," + b.text(), "old.example:21116");
  common::run_latency_test_blocking();
  EXPECT_EQ(current(), "old.example:21116");
  EXPECT_TRUE(Config::get_server_latencies().empty());
}

TEST_F(LatencyTest, OneServerProbesNothingAndKeepsTheMap) {
  Port live("127.0.0.1", true);
  Port other("127.0.0.1", true);
  Config::reset_server_latencies();
  Config::update_server_latency("earlier.example", -1);
  // A serial of 3 ignores the list: the built-in default is the only server.
  configure(3, live.text() + "," + other.text(), "");
  common::run_latency_test_blocking();
  EXPECT_EQ(current(), "");
  EXPECT_EQ(Config::get_server_latencies(), (std::map<std::string, std::int64_t>{{"earlier.example", -1}}));
  Config::reset_server_latencies();
}

}  // namespace
