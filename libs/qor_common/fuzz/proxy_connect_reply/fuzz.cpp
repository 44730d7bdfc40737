// The HTTP proxy's reply to CONNECT, arriving in pieces the input chooses: the first byte's low
// four bits count the length bytes that follow (each piece 1 + value bytes, cycled), the rest is
// what the proxy sends before it closes. Every piece is one read of the client (a record of a
// sequenced-packet socket pair). The outcome must be the one the whole reply decides: the head up
// to the first blank line, read only when it fits the limit and is UTF-8, its status 200 for a
// tunnel whose first bytes are exactly the rest of the piece that ended the head.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_common/proxy.hpp"
#include "qor_common/proxy/detail/proxy.hpp"
#include "qor_common/utf8.hpp"

namespace asio = boost::asio;
using namespace qor_common::proxy;

namespace {

using Peer = asio::generic::seq_packet_protocol::socket;

// Takes the CONNECT request, then sends each piece as one record and closes; stops early when the
// client has hung up (it has decided before the reply ended).
asio::awaitable<void> play_proxy(Peer& peer, std::vector<std::string_view> pieces) {
  std::string request(1024, '\0');
  asio::socket_base::message_flags flags = 0;
  auto [ec, n] = co_await peer.async_receive(asio::buffer(request), flags, asio::as_tuple(asio::use_awaitable));
  if (ec) std::abort();
  for (std::string_view piece : pieces) {
    auto [sec, sent] =
        co_await peer.async_send(asio::buffer(piece.data(), piece.size()), 0, asio::as_tuple(asio::use_awaitable));
    if (sec) break;
    if (sent != piece.size()) std::abort();
  }
  peer.close();
}

asio::awaitable<void> run_client(TcpSocket& sock, std::optional<ProxyResult<qor_common::Bytes>>& out) {
  ProxyScheme scheme;
  Destination dest = DomainPort{"rshost", 21116};
  auto exchange = http_connect(sock, std::move(scheme), std::move(dest));
  auto r = co_await std::move(exchange);
  out = std::move(r);
  // The proxy may still be sending: the hang-up ends its wait for room.
  sock.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t count = data[0] & 0x0F;
  if (size < 1 + count) return 0;
  const std::uint8_t* lengths = data + 1;
  const std::string_view reply(reinterpret_cast<const char*>(data + 1 + count), size - 1 - count);
  // Beyond the limit plus a few reads nothing new happens.
  if (reply.size() > 3 * kMaxResponseHeaderLength) return 0;

  std::vector<std::string_view> pieces;
  std::vector<std::size_t> piece_ends;
  for (std::size_t at = 0, k = 0; at < reply.size(); ++k) {
    const std::size_t want = count == 0 ? reply.size() : 1 + lengths[k % count] * (data[0] & 0x10 ? 32 : 1);
    const std::size_t n = std::min({want, reply.size() - at, std::size_t{8192}});
    pieces.push_back(reply.substr(at, n));
    at += n;
    piece_ends.push_back(at);
  }

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  asio::io_context io;
  TcpSocket sock(io);
  sock.assign(asio::ip::tcp::v4(), fds[0]);
  Peer peer(io);
  peer.assign(asio::generic::seq_packet_protocol(AF_UNIX, 0), fds[1]);
  std::optional<ProxyResult<qor_common::Bytes>> out;
  asio::co_spawn(io, play_proxy(peer, pieces), asio::detached);
  asio::co_spawn(io, run_client(sock, out), asio::detached);
  io.run();
  if (!out) std::abort();

  // What the whole reply decides.
  const auto blank = reply.find("\r\n\r\n");
  const std::size_t head_end = blank == std::string_view::npos ? 0 : blank + 4;
  const bool head_readable = blank != std::string_view::npos && head_end <= kMaxResponseHeaderLength &&
                             qor_common::utf8::valid(reply.substr(0, head_end));
  const auto& got = *out;
  if (!head_readable) {
    if (got) std::abort();
    using Kind = ProxyError::Kind;
    const Kind kind = got.error().kind;
    if (blank == std::string_view::npos && reply.size() <= kMaxResponseHeaderLength &&
        qor_common::utf8::valid(reply.substr(0, reply.rfind('\n') + 1))) {
      if (kind != Kind::end_of_file) std::abort();
    } else if (kind != Kind::end_of_file && kind != Kind::maximum_response_header_length_exceeded &&
               kind != Kind::io_error) {
      std::abort();
    }
    return 0;
  }
  const auto parsed = detail::parse_response_head(reply.substr(0, head_end));
  if (!parsed) {
    if (got || got.error() != ProxyError::http_parse(parsed.error())) std::abort();
  } else if (!*parsed) {
    if (got || got.error().kind != ProxyError::Kind::no_http_code) std::abort();
  } else if (**parsed != 200) {
    if (got || got.error() != ProxyError::with_number(ProxyError::Kind::http_code_200, **parsed)) std::abort();
  } else {
    if (!got) std::abort();
    std::size_t piece_end = 0;
    for (std::size_t end : piece_ends) {
      if (end >= head_end) {
        piece_end = end;
        break;
      }
    }
    const std::string_view rest = reply.substr(head_end, piece_end - head_end);
    if (std::string_view(reinterpret_cast<const char*>(got->data()), got->size()) != rest) std::abort();
  }
  return 0;
}
