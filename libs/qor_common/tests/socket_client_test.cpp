/*
 * Checks the rules that turn endpoint text into a TCP or WebSocket target, and then the
 * connections and lookups that go with them. The pattern and port tests are plain string calls.
 * The rewrite is tested twice: websocket_endpoint_with takes its options as arguments, while
 * websocket_endpoint reads them from Config and therefore runs under a Config2Env fixture.
 * Connection tests run a small loopback server and the client coroutine on one io_context, and the
 * IPv6 lookup gets a replaceable resolver so that its answers can be scripted.
 */
#include "qor_common/socket_client.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qor_common/bytes_codec.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/testing/asio_run.hpp"
#include "qor_common/testing/config2_env.hpp"
#include "qor_common/testing/proxy_servers.hpp"

namespace qor_common::socket_client {
namespace {

using Pair = std::pair<std::string, std::string>;

TEST(SocketClientPatterns, IpTests) {
  // Matching goes by shape, not by address parsing: addresses that begin or end with "::" are
  // turned down, and so are brackets without a port, while "cafe:8080" passes because both parts
  // look like hex groups.
  const std::vector<std::pair<std::string, bool>> v6 = {
      {"2001:db8::7", true},       {"[2001:db8::7]:21116", true}, {"::1", false},      {"2001:db8::", false},
      {"::ffff:192.0.2.7", false}, {"[2001:db8::7]", false},      {"cafe:8080", true}, {"rshost:21116", false},
  };
  for (const auto& [text, want] : v6) EXPECT_EQ(is_ipv6_text(text), want) << text;
  // Each part is range checked, so 256 fails, but a leading zero as in "01" is accepted. A colon
  // must be followed by a port.
  const std::vector<std::pair<std::string, bool>> v4 = {
      {"192.0.2.7", true}, {"192.0.2.7:21116", true}, {"256.0.0.1", false},
      {"192.0.2", false},  {"192.0.2.7:", false},     {"01.2.3.4", true},
  };
  for (const auto& [text, want] : v4) EXPECT_EQ(is_ipv4_text(text), want) << text;
  // Linear matching: a long hostile text neither crashes nor takes long.
  std::string hostile;
  for (int i = 0; i < 20000; ++i) hostile += "a:";
  // The last character spoils the match only after 40,000 plausible ones, which is the input that
  // would make a backtracking matcher retry over and over.
  hostile += "!";
  EXPECT_FALSE(is_ipv6_text(hostile));
}

TEST(SocketClientPorts, CheckPortAndPortWithOffset) {
  // The default port is added only where none is found, and IPv6 text gains brackets so that the
  // port can be told apart. "::1" fails the is_ipv6_text shape and stays as it is; "cafe:8080"
  // passes it, so 8080 is taken as part of the address and not as a port.
  const std::vector<Pair> check = {
      {"rshost", "rshost:21116"},
      {"rshost:80", "rshost:80"},
      {"2001:db8::7", "[2001:db8::7]:21116"},
      {"[2001:db8::7]:80", "[2001:db8::7]:80"},
      {"::1", "::1"},
      {"cafe:8080", "[cafe:8080]:21116"},
  };
  for (const auto& [in, out] : check) EXPECT_EQ(check_port(in, 21116), out) << in;

  // The offset applies only to a positive numeric port after a single host or a bracketed address:
  // 21116 - 1 = 21115. Anything else comes back unchanged, including port 0, a negative port and a
  // host with an extra colon. A leading plus sign is parsed and then lost in the output.
  const std::vector<Pair> offset = {
      {"192.0.2.7:21116", "192.0.2.7:21115"},
      {"[2001:db8::7]:21116", "[2001:db8::7]:21115"},
      {"2001:db8::7", "2001:db8::7"},
      {"rshost", "rshost"},
      {"rshost:0", "rshost:0"},
      {"rshost:x", "rshost:x"},
      {"rshost:-5", "rshost:-5"},
      {"rshost:+21116", "rshost:21115"},
      {"a:b:21116", "a:b:21116"},
      {"[2001:db8::7]:0", "[2001:db8::7]:0"},
  };
  for (const auto& [in, out] : offset) EXPECT_EQ(port_with_offset(in, -1), out) << in;
  // No 32-bit wrap near the top of the range.
  EXPECT_EQ(port_with_offset("rshost:2147483647", 3), "rshost:2147483650");
}

TEST(SocketClientPorts, WebsocketHostPort) {
  using HP = std::optional<std::pair<std::string, std::int32_t>>;
  // The brackets stay on the host part, so it can be put straight into a URL.
  EXPECT_EQ(websocket_host_port("rshost:21116"), HP(std::pair(std::string("rshost"), 21116)));
  EXPECT_EQ(websocket_host_port("[2001:db8::7]:21116"), HP(std::pair(std::string("[2001:db8::7]"), 21116)));
  // In order: IPv6 text without a port, no port at all, port zero, one colon too many, and a
  // number that does not fit in 32 bits.
  for (const char* none : {"2001:db8::7", "rshost", "rshost:0", "a:b:1", "rshost:99999999999"})
    EXPECT_EQ(websocket_host_port(none), std::nullopt) << none;
}

TEST(SocketClientWebsocket, RewriteTable) {
  // With the rendezvous port at 21116, that port and the one below it lead to the id path, and
  // 21117 leads to the relay path. IP literals stay on ws even with an https API server and get a
  // port instead of a path: 21116 + 2 = 21118, 21115 + 3 = 21118, 21117 + 2 = 21119. Text without
  // a port and finished WebSocket URLs pass through.
  const std::vector<Pair> https_api = {
      {"rshost:21116", "wss://rshost/ws/id"},
      {"rshost:21115", "wss://rshost/ws/id"},
      {"relayhost:21117", "wss://relayhost/ws/relay"},
      {"192.0.2.7:21116", "ws://192.0.2.7:21118"},
      {"192.0.2.7:21115", "ws://192.0.2.7:21118"},
      {"192.0.2.7:21117", "ws://192.0.2.7:21119"},
      {"[2001:db8::7]:21116", "ws://[2001:db8::7]:21118"},
      {"2001:db8::7", "2001:db8::7"},
      {"rshost", "rshost"},
      {"", ""},
      {"ws://h/x", "ws://h/x"},
      {"wss://h/x", "wss://h/x"},
  };
  for (const auto& [in, out] : https_api)
    EXPECT_EQ(websocket_endpoint_with(in, "Y", "https://api.example", "rs1:21116"), out) << in;
  // The scheme for host names follows the API server's scheme. "rs1" has no port, and 21116 still
  // counts as the id server, so that is the port assumed for it.
  EXPECT_EQ(websocket_endpoint_with("rshost:21116", "Y", "http://api.example", "rs1"), "ws://rshost/ws/id");
  EXPECT_EQ(websocket_endpoint_with("192.0.2.7:21116", "Y", "http://api.example", "rs1"), "ws://192.0.2.7:21118");
  // The rendezvous port decides which endpoint is the id server.
  EXPECT_EQ(websocket_endpoint_with("rshost:30000", "Y", "", "rs1:30000"), "ws://rshost/ws/id");
  EXPECT_EQ(websocket_endpoint_with("rshost:21116", "Y", "", "rs1:30000"), "ws://rshost/ws/relay");
  // Only the exact text "Y" turns the rewrite on; lower case or a longer value leaves the endpoint
  // alone.
  for (const char* off : {"N", "", "y", "YY"})
    EXPECT_EQ(websocket_endpoint_with("rshost:21116", off, "https://a", "rs1"), "rshost:21116") << off;
}

class SocketClientOptions : public qor_common::testing::Config2Env {};

TEST_F(SocketClientOptions, RewriteReadsTheOptionsOnEveryCall) {
  using config::Config;
  EXPECT_EQ(websocket_endpoint("rshost:21116"), "rshost:21116");
  Config::set_option("allow-websocket", "Y");
  Config::set_option("api-server", "https://api.example");
  Config::set_option("custom-rendezvous-server", "rshost:30000");
  EXPECT_EQ(websocket_endpoint("rshost:30000"), "wss://rshost/ws/id");
  EXPECT_EQ(websocket_endpoint("rshost:21116"), "wss://rshost/ws/relay");
  // The same endpoint was rewritten two calls earlier, so an unchanged result here shows that no
  // earlier answer is kept.
  Config::set_option("allow-websocket", "N");
  EXPECT_EQ(websocket_endpoint("rshost:30000"), "rshost:30000");
}

namespace asio = boost::asio;
using asio::ip::tcp;

// A destination that sends one frame "hello" as soon as a connection arrives.
asio::awaitable<void> serve_hello_frame(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<int> accepted) {
  auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  ++*accepted;
  BytesCodec codec;
  ByteBuffer out;
  (void)codec.encode(Bytes{'h', 'e', 'l', 'l', 'o'}, out);
  co_await asio::async_write(sock, asio::buffer(out.data(), out.size()), asio::as_tuple(asio::use_awaitable));
  char c;
  // This read ends when the client closes. Returning at once would destroy the socket while the
  // client may still be using it.
  co_await sock.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::string> first_frame(std::string target) {
  auto stream = co_await connect_through_proxy(target, std::nullopt, 3000);
  if (!stream) co_return "error: " + stream.error().message;
  // The result has two layers: a failed Result is an error, while a successful but empty optional
  // means the stream ended without a frame.
  auto frame = co_await stream->next_timeout(3000);
  if (!frame) co_return "error: " + frame.error().message;
  if (!*frame) co_return "end";
  co_return std::string((*frame)->begin(), (*frame)->end());
}

class SocketClientConnect : public qor_common::testing::Config2Env {};

TEST_F(SocketClientConnect, DirectOrThroughTheConfiguredProxy) {
  using config::Config;
  // Every call gets its own io_context and a listener on a port picked by the system. A non-empty
  // `target_suffix` replaces the whole target; it is not appended. The counter is passed in so
  // that it adds up across calls.
  auto run_to = [](std::string target_suffix, std::shared_ptr<int> accepted) {
    asio::io_context io;
    auto acc = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io, serve_hello_frame(acc, accepted), asio::detached);
    const std::string target =
        target_suffix.empty() ? "127.0.0.1:" + std::to_string(acc->local_endpoint().port()) : target_suffix;
    return qor_common::testing::run_coro(io, first_frame(target));
  };
  auto accepted = std::make_shared<int>(0);
  // The direct case comes before the microsocks check, so it still runs on machines without that
  // program.
  EXPECT_EQ(run_to("", accepted), "hello");
  EXPECT_EQ(*accepted, 1);

  if (!qor_common::testing::program_exists(qor_common::testing::kMicrosocks)) GTEST_SKIP() << "microsocks missing";
  auto socks = qor_common::testing::start_microsocks("carol", "pw");
  ASSERT_TRUE(socks);
  const std::string url = "socks5://127.0.0.1:" + std::to_string(socks->port);
  Config::set_socks(config::Socks5Server{url, "carol", "pw"});
  EXPECT_EQ(run_to("", accepted), "hello");
  EXPECT_EQ(*accepted, 2);
  // A user name with an empty password: no credentials, which this proxy refuses.
  Config::set_socks(config::Socks5Server{url, "carol", ""});
  EXPECT_EQ(run_to("", accepted), "error: SOCKS5 error: no acceptable authentication method");
  // A target without a port fails before the proxy is contacted.
  Config::set_socks(config::Socks5Server{url, "carol", "pw"});
  EXPECT_EQ(run_to("rshost", accepted), "error: Target parse error: Target address is invalid: invalid address format");
}

// ---- IPv4 to IPv6 through the wildcard-DNS domain, with the resolver replaced

struct FakeDns {
  std::string host, port;  // what was asked
  Result<std::vector<boost::asio::ip::tcp::endpoint>> answer = std::vector<boost::asio::ip::tcp::endpoint>{};
};
// The resolver is handed over as a plain function and cannot carry state, so the question and the
// scripted answer live in this one shared instance.
FakeDns& fake_dns() {
  static FakeDns d;
  return d;
}
// The strings are taken by value so that they live in the coroutine frame and not in the caller.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> fake_resolve(std::string host,
                                                                                         std::string port) {
  fake_dns().host = std::move(host);
  fake_dns().port = std::move(port);
  co_return fake_dns().answer;
}

TEST(SocketClientIpv6, LooksUpTheWildcardNameAndKeepsTheFirstIpv6WithTheGivenPort) {
  using boost::asio::ip::make_address;
  using Ep = boost::asio::ip::tcp::endpoint;
  struct Row {
    std::vector<Ep> answer;
    std::string want;  // endpoint text, or the error text
  };
  const std::vector<Row> rows = {
      {{Ep(make_address("64:ff9b::c000:207"), 0)}, "[64:ff9b::c000:207]:21116"},
      // IPv4 answers are passed over; the first IPv6 one wins; its own port does not count.
      {{Ep(make_address("192.0.2.7"), 21116), Ep(make_address("2001:db8::1"), 443), Ep(make_address("2001:db8::2"), 0)},
       "[2001:db8::1]:21116"},
      {{Ep(make_address("192.0.2.7"), 21116)}, "error: Failed to get ipv6 from nip.io"},
      {{}, "error: Failed to get ipv6 from nip.io"},
  };
  boost::asio::io_context io;
  for (const auto& row : rows) {
    // Clearing the record keeps a host or port left by the previous row from satisfying the checks
    // below.
    fake_dns() = FakeDns{};
    fake_dns().answer = row.answer;
    auto got =
        qor_common::testing::run_coro(io, ipv4_to_ipv6_with(Ep(make_address("192.0.2.7"), 21116), &fake_resolve));
    std::string text;
    if (got) {
      std::ostringstream os;
      os << *got;
      text = os.str();
    } else {
      text = "error: " + got.error().message;
    }
    EXPECT_EQ(text, row.want);
    EXPECT_EQ(fake_dns().host, "192.0.2.7.nip.io");
    EXPECT_EQ(fake_dns().port, "21116");
  }
  // A resolver failure comes back unchanged.
  fake_dns().answer = fail("Host not found (authoritative)");
  auto failed =
      qor_common::testing::run_coro(io, ipv4_to_ipv6_with(Ep(make_address("198.51.100.7"), 80), &fake_resolve));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Host not found (authoritative)");
  EXPECT_EQ(fake_dns().host, "198.51.100.7.nip.io");
}

TEST(SocketClientIpv6, SystemResolverAnswersNumericHostsWithTheirPort) {
  boost::asio::io_context io;
  auto resolve = system_resolver();
  auto got = qor_common::testing::run_coro(io, resolve("::1", "21116"));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_FALSE(got->empty());
  EXPECT_EQ(got->front(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 21116));
  // The host is valid here, so the failure can only come from the service text, which is neither a
  // number nor a known service name.
  auto bad = qor_common::testing::run_coro(io, resolve("::1", "not-a-port"));
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace qor_common::socket_client
