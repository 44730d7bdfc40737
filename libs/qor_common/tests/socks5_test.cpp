/*
 * Exercises the SOCKS5 client at two levels. First, socks5_connect talks to a scripted loopback
 * server, so the exact bytes sent and the handling of each reply can be compared. Then
 * Proxy::connect goes through real microsocks processes to a destination that speaks first, which
 * checks URL parsing, credentials and the state of the socket after the handshake. In both, server
 * and client coroutines share one io_context, and the server side is spawned before the client
 * runs.
 */
#include "qor_common/proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "qor_common/log.hpp"
#include "qor_common/testing/asio_run.hpp"
#include "qor_common/testing/proxy_servers.hpp"

namespace qor_common::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using qor_common::testing::run_coro;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// A SOCKS5 server that answers with fixed bytes and records what it received: it reads
// `expect_in` bytes, writes `reply`, and holds the connection until the client goes.
struct FakeSocks {
  // Port 0 lets the system choose a free port; port() reads the choice back for the client.
  explicit FakeSocks(asio::io_context& io) : acceptor(io, tcp::endpoint(kLoopback, 0)) {}
  tcp::acceptor acceptor;
  std::vector<std::uint8_t> received;
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// `reply` is sent in two parts: its first two bytes answer the greeting, and the rest follows
// after the client's next message. It must therefore hold at least two bytes.
asio::awaitable<void> serve_fake(std::shared_ptr<FakeSocks> fs, std::vector<std::uint8_t> reply) {
  auto [ec, sock] = co_await fs->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // Greeting first, then the rest after the method choice.
  std::array<std::uint8_t, 512> buf;
  // One read_some is taken as the whole greeting, so the recorded bytes depend on the client
  // sending each message in a single write.
  auto [e1, n1] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (e1) co_return;
  fs->received.assign(buf.begin(), buf.begin() + n1);
  co_await asio::async_write(sock, asio::buffer(reply.data(), 2), asio::as_tuple(asio::use_awaitable));
  // A two-byte reply ends the script at the method choice. The read then just waits for the client
  // to leave, and what it receives is not recorded.
  if (reply.size() == 2) {
    co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  auto [e2, n2] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (e2) co_return;
  // Appending puts both client messages in one vector, so a case can compare the whole exchange at
  // once.
  fs->received.insert(fs->received.end(), buf.begin(), buf.begin() + n2);
  co_await asio::async_write(sock, asio::buffer(reply.data() + 2, reply.size() - 2),
                             asio::as_tuple(asio::use_awaitable));
  co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
}

// Runs socks5_connect against the fake; on success returns "ok:" + the first bytes read after it.
asio::awaitable<std::string> socks_against(std::uint16_t port, Destination dest, std::optional<ProxyAuth> auth,
                                           std::size_t read_after) {
  tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect(tcp::endpoint(kLoopback, port), asio::use_awaitable);
  Status s = co_await socks5_connect(sock, std::move(dest), std::move(auth));
  if (!s) co_return "error: " + s.error().message;
  std::string tail(read_after, '\0');
  // Had socks5_connect read past the end of the proxy's reply, these bytes would be missing and
  // the read could not complete as expected.
  if (read_after) co_await asio::async_read(sock, asio::buffer(tail), asio::use_awaitable);
  co_return "ok:" + tail;
}

TEST(Socks5Client, ExchangesWithAScriptedServer) {
  using B = std::vector<std::uint8_t>;
  const B ok_v4 = {5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90};
  B ok_domain = {5, 0, 5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80};
  B ok_domain_then_data = ok_domain;
  // The payload sits directly behind the reply in the same write, so a client that reads more than
  // the reply needs would swallow it. The reply also carries a host name, whose length varies.
  ok_domain_then_data.insert(ok_domain_then_data.end(), {'D', 'A', 'T', 'A'});
  struct Case {
    std::string name;
    Destination dest;
    std::optional<ProxyAuth> auth;
    B reply;
    std::size_t read_after;
    std::string result;
    B request;  // what the server must have received
  };
  // Ports go out high byte first: 21116 is 0x52 * 256 + 0x7c = 20992 + 124. Host names, user names
  // and passwords carry a length byte, such as 6 before "rshost". Where the server picks a method
  // without a password, the connect request follows the greeting directly, even if credentials
  // were offered.
  const std::vector<Case> cases = {
      {"domain, no auth",
       DomainPort{"rshost", 21116},
       {},
       ok_v4,
       0,
       "ok:",
       {5, 1, 0, 5, 1, 0, 3, 6, 'r', 's', 'h', 'o', 's', 't', 0x52, 0x7c}},
      {"ipv4",
       Endpoint(asio::ip::make_address("192.0.2.7"), 21116),
       {},
       ok_v4,
       0,
       "ok:",
       {5, 1, 0, 5, 1, 0, 1, 192, 0, 2, 7, 0x52, 0x7c}},
      {"ipv6",
       Endpoint(asio::ip::make_address("2001:db8::7"), 21116),
       {},
       ok_v4,
       0,
       "ok:",
       {5, 1, 0, 5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0x52, 0x7c}},
      {"domain reply read exactly",
       DomainPort{"rshost", 1},
       {},
       ok_domain_then_data,
       4,
       "ok:DATA",
       {5, 1, 0, 5, 1, 0, 3, 6, 'r', 's', 'h', 'o', 's', 't', 0, 1}},
      {"no acceptable method",
       DomainPort{"rshost", 1},
       {},
       {5, 0xFF},
       0,
       "error: SOCKS5 error: no acceptable authentication method",
       {5, 1, 0}},
      {"connection refused",
       DomainPort{"rshost", 1},
       {},
       {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0},
       0,
       "error: SOCKS5 error: connection refused",
       {5, 1, 0, 5, 1, 0, 3, 6, 'r', 's', 'h', 'o', 's', 't', 0, 1}},
      {"general failure",
       DomainPort{"rshost", 1},
       {},
       {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0},
       0,
       "error: SOCKS5 error: general SOCKS server failure",
       {5, 1, 0, 5, 1, 0, 3, 6, 'r', 's', 'h', 'o', 's', 't', 0, 1}},
      {"auth rejected",
       DomainPort{"rshost", 1},
       ProxyAuth{"u", "pw"},
       {5, 2, 1, 1},
       0,
       "error: SOCKS5 error: password authentication failed",
       {5, 2, 0, 2, 1, 1, 'u', 2, 'p', 'w'}},
      {"auth offered, none chosen",
       DomainPort{"rshost", 1},
       ProxyAuth{"u", "pw"},
       ok_v4,
       0,
       "ok:",
       {5, 2, 0, 2, 5, 1, 0, 3, 6, 'r', 's', 'h', 'o', 's', 't', 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // Ownership is shared because the detached server coroutine keeps using the object while the
    // test reads `received` after the client has finished.
    auto fs = std::make_shared<FakeSocks>(io);
    asio::co_spawn(io, serve_fake(fs, c.reply), asio::detached);
    EXPECT_EQ(run_coro(io, socks_against(fs->port(), c.dest, c.auth, c.read_after)), c.result);
    EXPECT_EQ(fs->received, c.request);
  }
}

TEST(Socks5Client, CredentialLengthsAreCheckedBeforeSending) {
  // User name and password lengths each travel in one byte, so 255 is the largest that fits and
  // 256 must fail; an empty user name fails too. The empty `received` shows that the check comes
  // even before the greeting.
  for (auto auth : {ProxyAuth{"", "p"}, ProxyAuth{"u", std::string(256, 'p')}, ProxyAuth{std::string(256, 'u'), "p"}}) {
    asio::io_context io;
    auto fs = std::make_shared<FakeSocks>(io);
    asio::co_spawn(io, serve_fake(fs, {5, 2}), asio::detached);
    auto text = run_coro(io, socks_against(fs->port(), DomainPort{"rshost", 1}, auth, 0));
    EXPECT_TRUE(text.starts_with("error: SOCKS5 error:")) << text;
    EXPECT_TRUE(fs->received.empty());
  }
}

// A destination that speaks first and then echoes.
asio::awaitable<void> serve_greeting(std::shared_ptr<tcp::acceptor> acc) {
  auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // The temporary string lives until the whole co_await expression ends, so its buffer stays valid
  // during the write.
  co_await asio::async_write(sock, asio::buffer(std::string("hello")), asio::as_tuple(asio::use_awaitable));
  std::array<char, 64> buf;
  auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (!rec) co_await asio::async_write(sock, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::string> through(Proxy proxy, std::string target) {
  auto r = co_await proxy.connect(target, std::nullopt);
  if (!r) co_return "error: " + r.error().message;
  auto& sock = std::get<TcpSocket>(r->first.stream);
  // The destination's "hello" may arrive right behind the proxy's reply; it has to stay in the
  // socket and not be taken in by the handshake.
  EXPECT_TRUE(r->first.leftover.empty());
  co_await asio::async_write(sock, asio::buffer(std::string("ping")), asio::use_awaitable);
  // Nine bytes are the five of "hello" plus the four of the echoed "ping". If the connection ends
  // early, the resize to `n` leaves just what arrived, and the comparison shows it.
  std::string got(9, '\0');
  auto [ec, n] = co_await asio::async_read(sock, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
  got.resize(n);
  co_return got;
}

TEST(Socks5Client, ThroughMicrosocks) {
  if (!qor_common::testing::program_exists(qor_common::testing::kMicrosocks)) GTEST_SKIP() << "microsocks missing";
  auto open = qor_common::testing::start_microsocks();
  ASSERT_TRUE(open);
  auto locked = qor_common::testing::start_microsocks("bob", "p@ss word");
  ASSERT_TRUE(locked);
  const auto open_at = "127.0.0.1:" + std::to_string(open->port);
  const auto locked_at = "127.0.0.1:" + std::to_string(locked->port);
  struct Case {
    std::string url;
    std::string result;
  };
  // An address without a scheme is treated as SOCKS5. "p%40ss%20word" has to be decoded to "p@ss
  // word" before it is sent, since that is the password the server was started with. Without
  // credentials the locked server finds no method it accepts, which gives a different error from a
  // wrong password.
  const std::vector<Case> cases = {
      {"socks5://" + open_at, "helloping"},
      {open_at, "helloping"},
      {"socks5://bob:p%40ss%20word@" + locked_at, "helloping"},
      {"socks5://bob:nope@" + locked_at, "error: SOCKS5 error: password authentication failed"},
      {"socks5://" + locked_at, "error: SOCKS5 error: no acceptable authentication method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    asio::io_context io;
    auto acc = std::make_shared<tcp::acceptor>(io, tcp::endpoint(kLoopback, 0));
    asio::co_spawn(io, serve_greeting(acc), asio::detached);
    auto proxy = Proxy::from_url(c.url, 3000);
    ASSERT_TRUE(proxy) << proxy.error().display();
    log::CaptureLog cap;
    EXPECT_EQ(run_coro(io, through(*proxy, "127.0.0.1:" + std::to_string(acc->local_endpoint().port()))), c.result);
    // The proxy's port varies from run to run, so the text stops at the colon. The line is
    // expected for the refused cases too, so it must not depend on the handshake succeeding.
    EXPECT_TRUE(cap.contains("Connect to remote socket5 proxy server: 127.0.0.1:"));
  }
}

}  // namespace
}  // namespace qor_common::proxy
