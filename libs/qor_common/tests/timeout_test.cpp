/*
 * Checks how a time limit in milliseconds becomes a deadline and how with_timeout races an
 * operation against it. Small coroutines supply operations that finish, fail or sleep too long,
 * and the bounded wrappers store the outcome through a pointer. The local run() drives them on a
 * new io_context until no work is left, so the time it returns also reveals a timer or operation
 * that was left running.
 */
#include "qor_common/timeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <exception>
#include <limits>
#include <optional>

namespace qor_common::timeout {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// A bounded operation needs room for the time-out error: a plain value is wrapped in Result and
// void becomes Status. Types that can already carry an error stay as they are, so no Result is
// nested in another.
static_assert(std::is_same_v<detail::bounded_t<int>, Result<int>>);
static_assert(std::is_same_v<detail::bounded_t<Result<int>>, Result<int>>);
static_assert(std::is_same_v<detail::bounded_t<Status>, Status>);
static_assert(std::is_same_v<detail::bounded_t<void>, Status>);

// Very large limits fall back to the far deadline, and if that does not fit either, to the last
// time point of the clock. At 5 ms before the end, a limit of 5 lands exactly on the last point
// and 6 saturates there. Without this the sum would overflow.
TEST(DeadlineAfter, SaturatesInsteadOfOverflowing) {
  const clock::time_point now(clock::duration(1'000'000'000));                           // 1 s after the clock's epoch
  const clock::time_point late = clock::time_point::max() - clock::duration(5'000'000);  // 5 ms before the end
  struct Case {
    std::uint64_t ms;
    clock::time_point now;
    clock::time_point want;
  } cases[] = {
      {0, now, now},
      {1500, now, now + 1500ms},
      {std::numeric_limits<std::uint64_t>::max(), now, now + kFarDeadline},
      {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), now, now + kFarDeadline},
      {5, late, late + 5ms},
      {6, late, clock::time_point::max()},  // the far deadline does not fit either
  };
  for (const auto& c : cases) EXPECT_EQ(deadline_after(c.ms, c.now), c.want) << c.ms;
}

// A cancelled wait arrives as an error code and not an exception, so the coroutine still returns
// its value. The time-out must therefore be reported even though the losing operation produced
// one.
asio::awaitable<int> sleep_then(std::chrono::milliseconds d, int value) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return value;
}

asio::awaitable<Result<int>> failing_op() { co_return fail("boom"); }

asio::awaitable<void> bounded(std::uint64_t ms, std::chrono::milliseconds op_time, std::optional<Result<int>>* out) {
  auto op = sleep_then(op_time, 7);
  *out = co_await with_timeout(ms, std::move(op));
}

asio::awaitable<void> bounded_result(std::optional<Result<int>>* out) {
  auto op = failing_op();
  *out = co_await with_timeout(1000, std::move(op));
}

asio::awaitable<void> sleep_void(asio::steady_timer::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> bounded_void(std::optional<Status>* out) {
  auto op = sleep_void(std::chrono::seconds(30));
  *out = co_await with_timeout(20, std::move(op));
}

// io.run() returns only when nothing is pending, which is why the elapsed time can be used to
// check cancellation. An exception from the coroutine is rethrown in the completion handler and
// leaves through io.run() into the test.
template <class F>
clock::duration run(F&& start) {
  asio::io_context io;
  asio::co_spawn(io, start(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  const auto t0 = clock::now();
  io.run();
  return clock::now() - t0;
}

TEST(WithTimeout, ValueBeforeDeadlineAndErrorAfter) {
  std::optional<Result<int>> r;
  auto took = run([&] { return bounded(2000, 10ms, &r); });
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 7);
  EXPECT_LT(took, 1500ms);  // the timer does not hold the loop once the operation is done

  // The losing operation is cancelled, not waited out.
  took = run([&] { return bounded(30, 30s, &r); });
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().message, "deadline has elapsed");
  EXPECT_TRUE(r->error().is_timeout());
  EXPECT_GE(took, 30ms);
  EXPECT_LT(took, 5s);

  // A timeout beyond the clock's range is not a deadline in the past.
  took = run([&] { return bounded(std::numeric_limits<std::uint64_t>::max(), 10ms, &r); });
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 7);
}

// The operation's own error has to come through unchanged, not nested or replaced by a time-out.
// The void operation sleeps for 30 s against a limit of 20 ms, so its Status carries the time-out
// error.
TEST(WithTimeout, ResultAndVoidOperations) {
  std::optional<Result<int>> r;
  run([&] { return bounded_result(&r); });
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().message, "boom");

  std::optional<Status> s;
  const auto took = run([&] { return bounded_void(&s); });
  ASSERT_TRUE(s && !*s);
  EXPECT_TRUE(s->error().is_timeout());
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace qor_common::timeout
