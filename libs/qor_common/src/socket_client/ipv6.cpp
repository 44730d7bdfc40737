// Mapping an IPv4 socket address to IPv6 through the wildcard-DNS domain.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qor_common/socket_client.hpp"

namespace qor_common::socket_client {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Host and port are taken by value so that the coroutine frame owns them while the lookup is
// suspended. as_tuple turns a failed lookup into an error code instead of an exception.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve_with_system(std::string host, std::string port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] =
      co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Result<std::vector<tcp::endpoint>>(fail(ec.message()));
  std::vector<tcp::endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  co_return out;
}

}  // namespace

Resolver system_resolver() { return &resolve_with_system; }

asio::awaitable<Result<tcp::endpoint>> ipv4_to_ipv6_with(tcp::endpoint address, Resolver resolve) {
  std::string host = address.address().to_string() + "." + std::string(WILDCARD_DNS_DOMAIN);
  auto resolving = resolve(std::move(host), std::to_string(address.port()));
  auto found = co_await std::move(resolving);
  if (!found) co_return Result<tcp::endpoint>(found.error());
  for (const auto& e : *found) {
    if (e.address().is_v6()) co_return tcp::endpoint(e.address(), address.port());
  }
  co_return Result<tcp::endpoint>(fail("Failed to get ipv6 from " + std::string(WILDCARD_DNS_DOMAIN)));
}

// The lookup step is a parameter of ipv4_to_ipv6_with; this overload fills in the system resolver.
asio::awaitable<Result<tcp::endpoint>> ipv4_to_ipv6(tcp::endpoint address) {
  auto looking = ipv4_to_ipv6_with(address, system_resolver());
  co_return co_await std::move(looking);
}

}  // namespace qor_common::socket_client
