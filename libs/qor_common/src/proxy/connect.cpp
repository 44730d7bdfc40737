// Connections through the proxy: the TCP connection to the proxy server and the proxy's own
// exchange on top of it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "qor_common/proxy/detail/proxy.hpp"
#include "https.hpp"
#include "qor_common/log.hpp"
#include "qor_common/proxy.hpp"
#include "qor_common/tcp/framed_stream.hpp"
#include "qor_common/timeout.hpp"

namespace qor_common::proxy {

namespace asio = boost::asio;

namespace {

// with_timeout needs a default-constructible value, so the socket stays with the caller.
asio::awaitable<Status> connect_socket(TcpSocket& socket, Endpoint proxy) {
  // as_tuple delivers the error as a value, so a refused connection becomes a Status instead of an
  // exception.
  auto [ec] = co_await socket.async_connect(proxy, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Status(fail(ec.message()));
  co_return Status();
}

// Converts the error of http_connect to the common type, so that the exchange can run under
// with_timeout. The socket is only referenced and must outlive this coroutine.
asio::awaitable<Result<Bytes>> run_http_connect(TcpSocket& socket, ProxyScheme scheme, Destination dest) {
  auto r_op = http_connect(socket, std::move(scheme), std::move(dest));
  auto r = co_await std::move(r_op);
  if (!r) co_return Result<Bytes>(r.error().to_error());
  co_return Result<Bytes>(std::move(*r));
}

// The bool carries no information of its own; it is true whenever the exchange succeeded.
asio::awaitable<Result<bool>> run_socks5(TcpSocket& socket, Destination dest, std::optional<ProxyAuth> auth) {
  auto s_op = socks5_connect(socket, std::move(dest), std::move(auth));
  Status s = co_await std::move(s_op);
  if (!s) co_return Result<bool>(s.error());
  co_return Result<bool>(true);
}

std::string endpoint_text(const Endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

// The socket lives in this coroutine's frame while the connect operation refers to it, and is
// handed out only after success. The limit is in milliseconds and covers the TCP connection alone.
asio::awaitable<Result<TcpSocket>> connect_with_timeout(Endpoint proxy, Endpoint local, std::uint64_t timeout_ms) {
  auto socket = tcp::new_socket(co_await asio::this_coro::executor, local);
  if (!socket) co_return socket;
  auto op = connect_socket(*socket, proxy);
  Status connected = co_await timeout::with_timeout(timeout_ms, std::move(op));
  if (!connected) co_return Result<TcpSocket>(connected.error());
  boost::system::error_code ignored;
  // Sending small packets without delay is only a tuning matter, so a failure to set it does not
  // end the connection.
  socket->set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return socket;
}

// Resolves the proxy, parses the target, opens the TCP connection and then runs the exchange that
// the scheme calls for. For HTTP and SOCKS5 the timeout applies to the connection and the exchange
// separately: at 3000 ms the two may take close to 6000 together, with name resolution on top.
asio::awaitable<Result<std::pair<ProxiedStream, Endpoint>>> Proxy::connect(std::string target,
                                                                           std::optional<Endpoint> local) const {
  using R = Result<std::pair<ProxiedStream, Endpoint>>;
  QLOG_TRACE(kLogTarget, "Connect to proxy server");
  auto server = co_await resolve_server_address();
  if (!server) co_return R(server.error().to_error());
  // Parsed before connecting, so a malformed target does not open a connection to the proxy.
  auto dest = parse_destination(target);
  if (!dest) co_return R(dest.error().to_error());

  // Without a given local endpoint, the unspecified address and port 0 let the system choose both.
  // The address family has to match that of the proxy, or the socket could not connect to it.
  Endpoint from = local ? *local
                        : Endpoint(server->address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                             : asio::ip::address(asio::ip::address_v4::any()),
                                   0);
  auto first = co_await connect_with_timeout(*server, from, timeout);
  if (!first) co_return R(first.error());
  boost::system::error_code ec;
  // Asks the socket for its real address, since the requested one may have had port 0. This must
  // come before the socket is moved into the result.
  Endpoint local_end = first->local_endpoint(ec);
  if (ec) co_return R(fail(ec.message()));

  switch (scheme.kind) {
    case ProxyScheme::Kind::http: {
      QLOG_TRACE(kLogTarget, "Connect to remote http proxy server: {}", endpoint_text(*server));
      auto op = run_http_connect(*first, scheme, *dest);
      auto rest = co_await timeout::with_timeout(timeout, std::move(op));
      if (!rest) co_return R(rest.error());
      // The exchange only borrowed the socket, so it can be moved out now that the operation has
      // ended. The bytes returned by the exchange go along with it, so the caller does not lose
      // them.
      co_return R(std::pair(ProxiedStream{std::move(*first), std::move(*rest)}, local_end));
    }
    case ProxyScheme::Kind::socks5: {
      QLOG_TRACE(kLogTarget, "Connect to remote socket5 proxy server: {}", endpoint_text(*server));
      auto op = run_socks5(*first, *dest, scheme.auth);
      auto done = co_await timeout::with_timeout(timeout, std::move(op));
      if (!done) co_return R(done.error());
      // run_socks5 hands back no bytes, so the stream starts with an empty buffer.
      co_return R(std::pair(ProxiedStream{std::move(*first), Bytes{}}, local_end));
    }
    case ProxyScheme::Kind::https: {
      QLOG_TRACE(kLogTarget, "Connect to remote https proxy server: {}", endpoint_text(*server));
      // Unlike the other two schemes, this one takes ownership of the socket, so first must not be
      // used afterwards. No time limit is put around the call here.
      auto op = detail::connect_https(*this, std::move(*first), *server, from, *dest);
      auto tls = co_await std::move(op);
      if (!tls) co_return R(tls.error());
      co_return R(std::pair(std::move(*tls), local_end));
    }
  }
  // Reached only if the kind matches none of the cases above.
  co_return R(fail("unknown proxy kind"));
}

}  // namespace qor_common::proxy
