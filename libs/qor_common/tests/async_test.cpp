/*
 * Exercises the coroutine primitives of qor_common::async: mutex, semaphore, watch, queue and
 * one-shot channel. Most scenarios are coroutines that a TEST body hands to run with an
 * io_context, while the cross-thread mutex test spawns onto a thread pool. A primitive passed by
 * value to another coroutine or thread still refers to the same shared state, and the tests rely
 * on that. Waits that must stay pending are wrapped in with_timeout, whose false result means
 * nothing was obtained. Spawned coroutines write through pointers into their parent's locals, so
 * the parent polls with yield_once until they have reported.
 */
#include "qor_common/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qor_common/testing/asio_run.hpp"
#include "qor_common/timeout.hpp"

namespace qor_common::async {
namespace {

namespace asio = boost::asio;
using qor_common::testing::run;
using namespace std::chrono_literals;

// Suspends the caller once. Even an expired timer completes through the executor and not inline,
// so other ready handlers get a chance to run first.
asio::awaitable<void> yield_once() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(0ms);
  co_await t.async_wait(asio::use_awaitable);
}

// The id is recorded while the guard is held, and the guard lives on across the yield until the
// coroutine ends. A second locker therefore has to queue.
asio::awaitable<void> locker(Mutex m, std::vector<int>* order, int id) {
  auto g = co_await m.lock();
  order->push_back(id);
  co_await yield_once();
}

asio::awaitable<void> mutex_fifo_and_cancel() {
  Mutex m;
  auto ex = co_await asio::this_coro::executor;
  auto held = co_await m.lock();
  EXPECT_TRUE(held && held->owns_lock());
  EXPECT_FALSE(m.try_lock());
  // A bounded wait that expires holds nothing afterwards.
  auto waiting = m.lock();
  auto timed = co_await timeout::with_timeout(10, std::move(waiting));
  EXPECT_FALSE(timed);
  std::vector<int> order;
  // Three waiters queue behind the held lock. The yield below lets them run up to their lock call,
  // so an empty order shows that they are blocked and not merely unstarted.
  for (int i = 0; i < 3; ++i) asio::co_spawn(ex, locker(m, &order, i), asio::detached);
  co_await yield_once();
  EXPECT_TRUE(order.empty());
  held->unlock();
  // Polling is bounded, so a lost wake-up fails the comparison below and does not hang the test.
  for (int i = 0; i < 10 && order.size() < 3; ++i) co_await yield_once();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  bool free_again = false;
  // The last locker pushes its id before its own yield, so order can be full while that locker
  // still holds the mutex. Hence the retries. A guard obtained here is a temporary and unlocks at
  // the end of the statement.
  for (int i = 0; i < 10 && !free_again; ++i) {
    free_again = m.try_lock().has_value();
    if (!free_again) co_await yield_once();
  }
  EXPECT_TRUE(free_again);
}

TEST(AsyncMutex, ServesInOrderAndACancelledWaitHoldsNothing) {
  asio::io_context io;
  run(io, mutex_fifo_and_cancel());
}

// Reads the plain int, yields, then writes back seen + 1. If two coroutines overlapped, both could
// read 5 and both write 6, losing an update. The atomic catches the overlap directly: fetch_add
// returns the previous value, which must be 0.
asio::awaitable<void> add_under_lock(Mutex m, int* counter, std::atomic<int>* inside, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto g = co_await m.lock();
    EXPECT_EQ(inside->fetch_add(1), 0);
    int seen = *counter;
    co_await yield_once();
    *counter = seen + 1;
    inside->fetch_sub(1);
  }
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::thread_pool pool(4);
  Mutex m;
  int counter = 0;
  std::atomic<int> inside{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i)
    done.push_back(asio::co_spawn(pool, add_under_lock(m, &counter, &inside, 50), asio::use_future));
  // Waiting on all futures must come before reading counter, since the coroutines hold pointers to
  // these locals. The expected total is 8 coroutines times 50 rounds, 400.
  for (auto& f : done) f.get();
  EXPECT_EQ(counter, 400);
}

asio::awaitable<void> semaphore_cases() {
  Semaphore gate(1);
  auto first = co_await gate.acquire();
  EXPECT_TRUE(first && first->valid());
  EXPECT_EQ(gate.available(), 0u);
  // The single permit is out, so this acquire can only time out. The count of 1 after the release
  // below also shows that the abandoned wait did not swallow the permit.
  auto second_op = gate.acquire();
  auto second = co_await timeout::with_timeout(10, std::move(second_op));
  EXPECT_FALSE(second);
  first->release();
  first->release();  // idempotent: one permit, not two
  EXPECT_EQ(gate.available(), 1u);
  auto third = co_await gate.acquire();
  EXPECT_TRUE(third);
  EXPECT_EQ(gate.available(), 0u);

  // Closing wakes a waiter with the closed error; acquiring afterwards fails the same way.
  auto ex = co_await asio::this_coro::executor;
  // Unset means the waiter is still suspended. Once set, the inner Result tells a permit from an
  // error.
  std::optional<Result<Semaphore::Permit>> woken;
  // State comes in as parameters because those are copied into the coroutine frame. Captures would
  // stay in the closure object, which would then have to outlive the coroutine.
  auto waiter = [](Semaphore g, std::optional<Result<Semaphore::Permit>>* out) -> asio::awaitable<void> {
    out->emplace(co_await g.acquire());
  };
  asio::co_spawn(ex, waiter(gate, &woken), asio::detached);
  co_await yield_once();
  EXPECT_FALSE(woken);
  // The permit in third is still held, so closing is the one thing that can wake the waiter.
  gate.close();
  for (int i = 0; i < 10 && !woken; ++i) co_await yield_once();
  EXPECT_TRUE(woken && !*woken && (*woken).error().message == kSemaphoreClosed);
  auto late = co_await gate.acquire();
  EXPECT_TRUE(!late && late.error().message == kSemaphoreClosed);
}

TEST(AsyncSemaphore, OnePermitPassesOnAndClosingFailsWaiters) {
  asio::io_context io;
  run(io, semaphore_cases());
}

asio::awaitable<void> watch_cases() {
  auto [tx, rx] = Watch<int>::make(1);
  EXPECT_EQ(rx.borrow(), 1);
  EXPECT_EQ(tx.receiver_count(), 1u);
  // Copied before the sends, so this receiver has not yet seen 2 or 3.
  auto copy = rx;
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(tx.send(3));
  // A waiter that looks after several changes sees the latest; the copy shares value and version.
  auto changed = co_await rx.changed();
  EXPECT_TRUE(changed);
  EXPECT_EQ(rx.borrow_and_update(), 3);
  // The copy has not called borrow_and_update yet but reports the same version, so the number
  // belongs to the channel and not to what a receiver has seen. The initial value does not count:
  // two sends give 2.
  EXPECT_EQ(copy.version(), rx.version());
  EXPECT_EQ(rx.version(), 2u);
  // Nothing newer: the wait stays pending (bounded here).
  auto pending = rx.changed();
  auto timed = co_await timeout::with_timeout(10, std::move(pending));
  EXPECT_FALSE(timed);
  {
    // A structured binding lives to the end of its block, so the receiver is moved into an inner
    // scope to destroy it earlier.
    auto [tx2, rx2] = Watch<int>::make(0);
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.send(5));  // no receiver: dropped
  }
  auto ex = co_await asio::this_coro::executor;
  std::optional<Status> after_drop;
  auto waiter = [](Watch<int>::Receiver r, std::optional<Status>* out) -> asio::awaitable<void> {
    out->emplace(co_await r.changed());
  };
  // Marks 3 as seen. Without this the waiter's copy would still have an unseen change and would
  // return at once, before the sender is dropped.
  EXPECT_EQ(copy.borrow_and_update(), 3);
  asio::co_spawn(ex, waiter(copy, &after_drop), asio::detached);
  co_await yield_once();
  EXPECT_FALSE(after_drop);
  { auto gone = std::move(tx); }
  for (int i = 0; i < 10 && !after_drop; ++i) co_await yield_once();
  EXPECT_TRUE(after_drop && !*after_drop && after_drop->error().message == kChannelClosed);
}

TEST(AsyncWatch, KeepsTheLatestValueAndItsVersion) {
  asio::io_context io;
  run(io, watch_cases());
}

asio::awaitable<void> queue_cancel_safety() {
  Queue<std::string> q;
  auto ex = co_await asio::this_coro::executor;
  // Bounded reads racing pushes made around their deadline: what a read returns is received,
  // what a timed-out read leaves stays queued, and nothing is lost or reordered.
  std::vector<std::string> received;
  // The timers must stay alive in this frame. Destroying one cancels its wait, and the handler
  // ignores the error code, so it would push early and upset the order.
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  for (int i = 0; i < 50; ++i) {
    timers.push_back(std::make_unique<asio::steady_timer>(ex));
    // Pushes fall due from 0 to 980 microseconds, 20 apart, overlapping the reads below.
    timers.back()->expires_after(std::chrono::microseconds(i * 20));
    timers.back()->async_wait([q, i](boost::system::error_code) mutable { q.push("m" + std::to_string(i)); });
  }
  for (int i = 0; i < 50; ++i) {
    auto read = q.pop();
    auto got = co_await timeout::with_timeout(0, std::move(read));
    // The outer check means the read finished in time, the inner one that it brought an item and
    // not the end of the queue.
    if (got && *got) received.push_back(**got);
    co_await yield_once();
  }
  while (received.size() < 50) {
    auto next = co_await q.pop();
    // EXPECT with an explicit break stands in for ASSERT, whose plain return is not allowed in a
    // coroutine.
    EXPECT_TRUE(next && *next);
    if (!next || !*next) break;
    received.push_back(**next);
  }
  for (int i = 0; i < 50 && i < static_cast<int>(received.size()); ++i) EXPECT_EQ(received[i], "m" + std::to_string(i));
  // Closing refuses new pushes but keeps what is queued: "last" is still delivered, and the next
  // pop succeeds with an empty optional, which marks the end.
  q.push("last");
  q.close();
  EXPECT_FALSE(q.push("refused"));
  auto last = co_await q.pop();
  EXPECT_TRUE(last && *last && **last == "last");
  auto end = co_await q.pop();
  EXPECT_TRUE(end && !*end);
}

TEST(AsyncQueue, ACancelledReadTakesNothing) {
  asio::io_context io;
  run(io, queue_cancel_safety());
}

// A timed-out read just loops again. The loop has no exit short of the expected count, so a lost
// message would keep it running.
asio::awaitable<void> drain(Queue<int> q, std::vector<int>* got, int expected) {
  while (static_cast<int>(got->size()) < expected) {
    auto read = q.pop();
    auto r = co_await timeout::with_timeout(1, std::move(read));
    if (r && *r) got->push_back(**r);
  }
}

TEST(AsyncQueue, ProducersOnOtherThreadsLoseNothingToTimedOutReads) {
  asio::io_context io;
  Queue<int> q;
  constexpr int kPer = 2000;
  std::vector<int> got;
  // Thread a sends 0 to 1999 and thread b 2000 to 3999, so the value alone tells the producer. The
  // two streams may interleave freely.
  std::thread a([q]() mutable {
    for (int i = 0; i < kPer; ++i) q.push(i);
  });
  std::thread b([q]() mutable {
    for (int i = 0; i < kPer; ++i) q.push(kPer + i);
  });
  run(io, drain(q, &got, 2 * kPer), std::chrono::seconds(60));
  a.join();
  b.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(2 * kPer));
  // Each producer's messages arrive in its own order.
  int next_a = 0, next_b = kPer;
  for (int v : got) {
    if (v < kPer) {
      EXPECT_EQ(v, next_a++);
    } else {
      EXPECT_EQ(v, next_b++);
    }
  }
}

// Counts the destruction of a value once, however often it is moved: moving empties the source's
// drops pointer, and a destructor with a null pointer counts nothing.
struct DropCounter {
  std::shared_ptr<int> drops;
  int value = 0;
  DropCounter() = default;
  DropCounter(std::shared_ptr<int> d, int v) : drops(std::move(d)), value(v) {}
  DropCounter(DropCounter&& o) noexcept : drops(std::move(o.drops)), value(o.value) {}
  // A member-wise assignment would overwrite the target's pointer and lose its value uncounted, so
  // values can move by construction only.
  DropCounter& operator=(DropCounter&&) = delete;
  ~DropCounter() {
    if (drops) ++*drops;
  }
};

asio::awaitable<void> oneshot_cases() {
  auto drops = std::make_shared<int>(0);
  {
    auto [tx, rx] = OneShot<DropCounter>::make();
    // A false result means the value was accepted. When the receiver is gone, send returns the
    // value to the caller, as the next block shows.
    EXPECT_FALSE(tx.send(DropCounter(drops, 7)));
    auto got = co_await rx.receive();
    EXPECT_TRUE(got && got->value == 7);
  }
  EXPECT_EQ(*drops, 1);  // the received value, when the test let it go
  {
    auto [tx, rx] = OneShot<DropCounter>::make();
    { auto gone = std::move(rx); }
    auto back = tx.send(DropCounter(drops, 8));
    EXPECT_TRUE(back && back->value == 8);  // the receiver is gone: the sender keeps it
  }
  // The returned value 8 was destroyed with back at the end of the block, taking the count from 1
  // to 2.
  EXPECT_EQ(*drops, 2);
  {
    auto [tx, rx] = OneShot<DropCounter>::make();
    EXPECT_FALSE(tx.send(DropCounter(drops, 9)));
    EXPECT_EQ(*drops, 2);
    { auto gone = std::move(rx); }  // sent, never received: destroyed with the receiver
    EXPECT_EQ(*drops, 3);
  }
  {
    auto [tx, rx] = OneShot<DropCounter>::make();
    auto waiting = rx.receive();
    // Abandoning this wait must leave rx usable, because the same receiver is awaited again after
    // the sender is gone and must then report the closed channel.
    auto timed = co_await timeout::with_timeout(10, std::move(waiting));
    EXPECT_FALSE(timed);
    { auto gone = std::move(tx); }
    auto closed = co_await rx.receive();
    EXPECT_TRUE(!closed && closed.error().message == kChannelClosed);
  }
}

TEST(AsyncOneShot, AValueNobodyTakesIsDestroyedOnEitherSide) {
  asio::io_context io;
  run(io, oneshot_cases());
}

}  // namespace
}  // namespace qor_common::async
