// Opening framed TCP connections, directly or through the configured proxy.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <variant>

#include "qor_common/config/config.hpp"
#include "qor_common/proxy.hpp"
#include "qor_common/socket_client.hpp"

namespace qor_common::socket_client {

namespace asio = boost::asio;

namespace {

// A TLS stream to an HTTPS proxy together with its client context, which must outlive it
// (members are destroyed in reverse order: the stream first).
struct TlsTunnel {
  std::shared_ptr<void> context;
  proxy::TlsStream stream;

  auto get_executor() { return stream.get_executor(); }
  auto& lowest_layer() { return stream.lowest_layer(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return stream.async_read_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return stream.async_write_some(b, std::forward<Token>(token));
  }
};

}  // namespace

// Without a configured SOCKS5 server the call goes straight to FramedStream::connect. Otherwise
// the proxy client connects to the target, and the stream it returns becomes the transport of a
// new FramedStream, so callers get the same type either way.
asio::awaitable<Result<tcp::FramedStream>> connect_through_proxy(std::string target,
                                                                 std::optional<asio::ip::tcp::endpoint> local,
                                                                 std::uint64_t timeout_ms) {
  using R = Result<tcp::FramedStream>;
  const std::optional<config::Socks5Server> socks = config::Config::get_socks();
  if (!socks) {
    auto direct_op = tcp::FramedStream::connect(target, local, timeout_ms);
    auto direct = co_await std::move(direct_op);
    co_return direct;
  }
  auto proxy = proxy::Proxy::from_url(socks->proxy, timeout_ms);
  if (!proxy) co_return R(proxy.error().to_error());
  // Credentials count only as a pair: with a user name but an empty password, the else branch
  // clears whatever auth the parsed scheme holds.
  if (!socks->username.empty() && !socks->password.empty())
    proxy->scheme.set_basic_auth(socks->username, socks->password);
  else
    proxy->scheme.auth.reset();
  auto via_op = proxy->connect(target, local);
  auto via = co_await std::move(via_op);
  if (!via) co_return R(via.error());
  // Bound by reference, so the moves below take the stream and leftover out of via, which lives in
  // the coroutine frame until the return.
  auto& [ps, local_end] = *via;
  std::unique_ptr<tcp::ByteStream> transport;
  // The else branch relies on TlsStream being the other alternative; std::get throws for a third
  // one, which would need its own case. Both branches hand over ps.leftover with the stream.
  if (auto* sock = std::get_if<proxy::TcpSocket>(&ps.stream))
    transport = tcp::make_byte_stream(std::move(*sock), std::move(ps.leftover));
  else
    transport = tcp::make_byte_stream(TlsTunnel{ps.tls_context, std::move(std::get<proxy::TlsStream>(ps.stream))},
                                      std::move(ps.leftover));
  co_return R(tcp::FramedStream(std::move(transport), local_end));
}

}  // namespace qor_common::socket_client
