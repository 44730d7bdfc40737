// SOCKS5 client: RFC 1928 CONNECT with RFC 1929 user/password authentication.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sodium.h>

#include <array>
#include <vector>

#include "qor_common/proxy.hpp"

namespace qor_common::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0;
constexpr std::uint8_t kUserPass = 2;
// The proxy sends this in place of a method when it accepts none of those offered.
constexpr std::uint8_t kNoAcceptable = 0xFF;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kAtypV4 = 1;
constexpr std::uint8_t kAtypDomain = 3;
constexpr std::uint8_t kAtypV6 = 4;

// Maps a nonzero reply code to text. Code 0 means success and is filtered out by the caller, so
// here it would fall to the default branch.
std::string reply_text(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown SOCKS5 reply code " + std::to_string(code);
  }
}

Error socks_error(std::string text) { return Error("SOCKS5 error: " + std::move(text)); }

// Takes the bytes by value so that the coroutine frame owns the buffer for as long as the write is
// suspended.
template <class Stream>
asio::awaitable<Status> write_all(Stream& stream, std::vector<std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  // Runs before the error check, so the buffer is wiped after a failed write too.
  sodium_memzero(bytes.data(), bytes.size());  // may hold the password
  if (ec) co_return Status(socks_error(ec.message()));
  (void)n;
  co_return Status();
}

// Completes only when all n bytes have arrived or an error occurs. The caller must keep the memory
// at `at` alive until then.
template <class Stream>
asio::awaitable<Status> read_exact(Stream& stream, std::uint8_t* at, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(stream, asio::buffer(at, n), asio::as_tuple(asio::use_awaitable));
  // A close partway through the n bytes also ends up here, so a short reply is never taken for a
  // full one.
  if (ec == asio::error::eof) co_return Status(socks_error("the proxy closed the connection"));
  if (ec) co_return Status(socks_error(ec.message()));
  (void)got;
  co_return Status();
}

}  // namespace

// Checks its input before sending anything, then runs greeting, optional login, request and reply
// in strict turn, returning at the first failure. It does not close the stream on failure. After
// success the next byte read from the stream is the destination's.
template <class Stream>
asio::awaitable<Status> socks5_connect(Stream& stream, Destination dest, std::optional<ProxyAuth> auth) {
  if (auth) {
    // Each length travels in a single byte, so 256 would be cut to 0 by the cast further down.
    if (auth->username.empty() || auth->username.size() > 255)
      co_return Status(socks_error("user name must be 1 to 255 bytes"));
    if (auth->password.empty() || auth->password.size() > 255)
      co_return Status(socks_error("password must be 1 to 255 bytes"));
  }
  if (const auto* dp = std::get_if<DomainPort>(&dest); dp && (dp->domain.empty() || dp->domain.size() > 255))
    co_return Status(socks_error("domain must be 1 to 255 bytes"));

  // With credentials both methods are offered (05 02 00 02) and the proxy picks; without them only
  // the no-login method is (05 01 00).
  std::vector<std::uint8_t> greeting = auth ? std::vector<std::uint8_t>{kVersion, 2, kNoAuth, kUserPass}
                                            : std::vector<std::uint8_t>{kVersion, 1, kNoAuth};
  if (Status s = co_await write_all(stream, std::move(greeting)); !s) co_return s;
  std::array<std::uint8_t, 2> choice{};
  if (Status s = co_await read_exact(stream, choice.data(), choice.size()); !s) co_return s;
  if (choice[0] != kVersion) co_return Status(socks_error("invalid response version"));
  if (choice[1] == kNoAcceptable) co_return Status(socks_error("no acceptable authentication method"));
  // A proxy that picks the password method although no credentials were given falls through to the
  // error branch below.
  if (choice[1] == kUserPass && auth) {
    std::vector<std::uint8_t> req;
    // The login exchange has its own version number, 1, which is why kVersion is not used here or
    // for the verdict.
    req.push_back(1);
    req.push_back(static_cast<std::uint8_t>(auth->username.size()));
    req.insert(req.end(), auth->username.begin(), auth->username.end());
    req.push_back(static_cast<std::uint8_t>(auth->password.size()));
    req.insert(req.end(), auth->password.begin(), auth->password.end());
    if (Status s = co_await write_all(stream, std::move(req)); !s) co_return s;
    std::array<std::uint8_t, 2> verdict{};
    if (Status s = co_await read_exact(stream, verdict.data(), verdict.size()); !s) co_return s;
    if (verdict[0] != 1) co_return Status(socks_error("invalid authentication response version"));
    if (verdict[1] != 0) co_return Status(socks_error("password authentication failed"));
  } else if (choice[1] != kNoAuth) {
    co_return Status(socks_error("unknown authentication method " + std::to_string(choice[1])));
  }

  std::vector<std::uint8_t> req{kVersion, kCmdConnect, 0};
  std::uint16_t port = 0;
  if (const auto* ep = std::get_if<Endpoint>(&dest)) {
    port = ep->port();
    if (ep->address().is_v4()) {
      req.push_back(kAtypV4);
      auto b = ep->address().to_v4().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    } else {
      req.push_back(kAtypV6);
      auto b = ep->address().to_v6().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    }
  } else {
    // The name is sent unresolved, leaving the lookup to the proxy.
    const auto& dp = std::get<DomainPort>(dest);
    port = dp.port;
    req.push_back(kAtypDomain);
    req.push_back(static_cast<std::uint8_t>(dp.domain.size()));
    req.insert(req.end(), dp.domain.begin(), dp.domain.end());
  }
  // The port goes high byte first: 443 is sent as 01 BB.
  req.push_back(static_cast<std::uint8_t>(port >> 8));
  req.push_back(static_cast<std::uint8_t>(port & 0xFF));
  if (Status s = co_await write_all(stream, std::move(req)); !s) co_return s;

  // VER REP RSV ATYP, then the bound address by its type and the port, read exactly: whatever
  // follows already belongs to the destination.
  std::array<std::uint8_t, 4> head{};
  if (Status s = co_await read_exact(stream, head.data(), head.size()); !s) co_return s;
  if (head[0] != kVersion) co_return Status(socks_error("invalid response version"));
  // Tested before the rest of the head, so a refusal is reported by its reason without waiting for
  // an address.
  if (head[1] != 0) co_return Status(socks_error(reply_text(head[1])));
  if (head[2] != 0) co_return Status(socks_error("invalid reserved byte"));
  std::size_t rest = 0;
  switch (head[3]) {
    case kAtypV4:
      rest = 4 + 2;
      break;
    case kAtypV6:
      rest = 16 + 2;
      break;
    case kAtypDomain: {
      // The length byte has to be read on its own, since it decides how much follows: a length of
      // 11 leaves 13 bytes with the port.
      std::uint8_t len = 0;
      if (Status s = co_await read_exact(stream, &len, 1); !s) co_return s;
      rest = std::size_t{len} + 2;
      break;
    }
    default:
      co_return Status(socks_error("unknown address type " + std::to_string(head[3])));
  }
  // 257 is the largest possible rest, a 255-byte domain plus the port. The contents are read only
  // to move past them.
  std::array<std::uint8_t, 257> bound{};
  if (Status s = co_await read_exact(stream, bound.data(), rest); !s) co_return s;
  co_return Status();
}

// The template body lives in this source file, so each further stream type needs its own
// instantiation here to link.
template asio::awaitable<Status> socks5_connect<TcpSocket>(TcpSocket&, Destination, std::optional<ProxyAuth>);

}  // namespace qor_common::proxy
