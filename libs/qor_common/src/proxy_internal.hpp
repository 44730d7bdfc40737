#pragma once
// Pieces of the proxy module shared by its sources and reached by its tests.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "qor_common/proxy.hpp"

namespace qor_common::proxy::detail {

bool valid_utf8(std::string_view s);

/// Parses an HTTP/1.x response head: the status code when the status line is complete, none while
/// it is not, or the first fault.
boost::system::result<std::optional<std::uint16_t>, HttpParseFault> parse_response_head(std::string_view head);

/// Host (without brackets) and port of an HTTP(S) proxy host text; default_port when it names none
/// or names one that does not read as a port.
std::pair<std::string, std::uint16_t> split_proxy_host(std::string_view host_text, std::uint16_t default_port);

inline constexpr std::string_view kTimedOut = "deadline has elapsed";

// Runs op under a deadline of now + ms; a deadline beyond the clock's range is 946,080,000 s
// ahead. The loser of the race is cancelled.
template <class T>
boost::asio::awaitable<Result<T>> bounded(std::uint64_t ms, boost::asio::awaitable<Result<T>> op) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (ms > static_cast<std::uint64_t>(room.count()))
    timer.expires_at(now + std::chrono::seconds(946'080'000));
  else
    timer.expires_at(now + std::chrono::milliseconds(ms));
  std::variant<Result<T>, std::monostate> won = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (won.index() == 1) co_return Result<T>(fail(std::string(kTimedOut)));
  co_return std::move(std::get<0>(won));
}

/// The HTTPS-proxy part of Proxy::connect: TLS to the proxy server with the TLS-type cache's
/// choice and fallbacks, then CONNECT inside it. first is the already open connection.
boost::asio::awaitable<Result<ProxiedStream>> connect_https(const Proxy& proxy, TcpSocket first, Endpoint server,
                                                            Endpoint local, Destination dest);

}  // namespace qor_common::proxy::detail
