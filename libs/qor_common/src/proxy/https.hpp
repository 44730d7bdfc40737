#pragma once
// The HTTPS-proxy connect, internal to the proxy module.
#include <boost/asio/awaitable.hpp>

#include "qor_common/proxy.hpp"

namespace qor_common::proxy::detail {

/// The HTTPS-proxy part of Proxy::connect: TLS to the proxy server with the TLS-type cache's
/// choice and fallbacks, then CONNECT inside it. first is the already open connection.
boost::asio::awaitable<Result<ProxiedStream>> connect_https(const Proxy& proxy, TcpSocket first, Endpoint server,
                                                            Endpoint local, Destination dest);

}  // namespace qor_common::proxy::detail
