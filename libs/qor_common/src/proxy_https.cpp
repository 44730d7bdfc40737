// HTTPS proxies: TLS to the proxy server, chosen and remembered per proxy, then CONNECT inside it.
#include "proxy_internal.hpp"

namespace qor_common::proxy::detail {

boost::asio::awaitable<Result<ProxiedStream>> connect_https(const Proxy& proxy, TcpSocket first, Endpoint server,
                                                            Endpoint local, Destination dest) {
  (void)proxy, (void)server, (void)local, (void)dest;
  first.close();
  co_return Result<ProxiedStream>(fail("HTTPS proxies are not supported yet"));
}

}  // namespace qor_common::proxy::detail
