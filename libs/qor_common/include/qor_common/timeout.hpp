#pragma once
// Bounded waits and the I/O error kinds shared by the transport modules.
//
// with_timeout(ms, op) runs one awaitable under a deadline of now + ms on the caller's executor.
// When the deadline passes first, the operation is cancelled (per-operation cancellation, type
// "all"), awaited to its end, and the result is the error "deadline has elapsed". An operation
// therefore has to be safe to cancel: an Asio socket read or connect is; a Beast WebSocket read is
// not (it leaves the stream unusable), so such reads need a read-ahead task whose results are
// received from a channel, and only the channel receive is bounded.
//
// Operations should report failures as values (as_tuple, Result): an exception thrown by the
// operation is rethrown by with_timeout.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qor_common/result.hpp"

namespace qor_common::timeout {

/// Text of the timeout error of every bounded wait.
inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";

/// Deadline used when now + ms does not fit the clock: 946,080,000 s (30 years of 365 days).
inline constexpr std::chrono::seconds kFarDeadline{946'080'000};

/// The time-out error of every bounded wait: "deadline has elapsed", code timed_out.
inline Error timed_out() { return Error::timed_out(std::string(kDeadlineElapsed)); }

/// now + ms, or now + kFarDeadline when that sum is beyond the clock's range. Never overflows.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms, std::chrono::steady_clock::time_point now);
inline std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms) {
  return deadline_after(ms, std::chrono::steady_clock::now());
}

/// The socket-level deadline: once `at` passes, `on_expiry` runs (once) and cancels or closes what
/// waits on the transport, so the operation in progress ends as aborted. For operations that are
/// bounded where they wait on the socket itself instead of through with_timeout: a read that gives
/// up keeps what it read. disarm() stops it; a timer that fires late never acts on a later
/// operation.
class SocketDeadline {
 public:
  template <class Executor, class Action>
  SocketDeadline(const Executor& executor, std::chrono::steady_clock::time_point at, Action on_expiry)
      : race_(std::make_shared<Race>()), timer_(executor, at) {
    timer_.async_wait([race = race_, act = std::move(on_expiry)](const boost::system::error_code& ec) mutable {
      if (ec || race->done) return;
      race->fired = true;
      act();
    });
  }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  /// True once the deadline has passed and its action has run.
  bool expired() const { return race_->fired; }
  /// Stops the timer; true when the deadline had passed first.
  bool disarm() {
    race_->done = true;
    timer_.cancel();
    return race_->fired;
  }

 private:
  struct Race {
    bool done = false;
    bool fired = false;
  };
  std::shared_ptr<Race> race_;
  boost::asio::steady_timer timer_;
};

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class U>
struct is_result<Result<U>> : std::true_type {};

template <class T>
using bounded_t = std::conditional_t<std::is_void_v<T>, Status, std::conditional_t<is_result<T>::value, T, Result<T>>>;
}  // namespace detail

/// Runs op under a deadline of now + ms. Result: op's value, wrapped in Result<T> (an op that
/// already yields a Result or Status is not wrapped again), or the error "deadline has elapsed".
template <class T>
boost::asio::awaitable<detail::bounded_t<T>> with_timeout(std::uint64_t ms, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  using R = detail::bounded_t<T>;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_at(deadline_after(ms));
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred));
  if constexpr (std::is_void_v<T>) {
    auto [order, ex, timer_ec] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 0) {
      if (ex) std::rethrow_exception(ex);
      co_return R();
    }
    co_return R(timed_out());
  } else {
    auto [order, ex, value, timer_ec] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 0) {
      if (ex) std::rethrow_exception(ex);
      co_return R(std::move(value));
    }
    co_return R(timed_out());
  }
}

}  // namespace qor_common::timeout
