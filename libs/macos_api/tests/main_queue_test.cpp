/*
 * Tests the main queues through the dispatch interface they share. The unserved queue takes blocks
 * without running them, the manual queue is driven by the test and a virtual clock, and the
 * threaded queue serves itself in real time. Tests with other threads wait on futures, drain() or
 * dispatch_sync() rather than sleeping, so their long timeouts matter only on failure.
 */
#include "macos_api/main_queue.hpp"

#include "macos_api/testing/main_queues.hpp"
#include "macos_api/testing/virtual_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using macos_api::UnservedMainQueue;
using macos_api::testing::ManualMainQueue;
using macos_api::testing::ThreadedMainQueue;
using macos_api::testing::VirtualClock;
using namespace std::chrono_literals;

// Nanoseconds in a millisecond, as dispatch_after() takes its delay in nanoseconds.
constexpr std::uint64_t kMs = 1'000'000;

TEST(UnservedMainQueue, AcceptsBlocksAndNeverRunsThem) {
  UnservedMainQueue q;
  bool ran = false;
  q.dispatch_async([&] { ran = true; });
  q.dispatch_after(0, [&] { ran = true; });
  EXPECT_EQ(q.accepted(), 2u);
  EXPECT_FALSE(ran);
  // The test runner's initial thread is the process's main thread.
  EXPECT_TRUE(q.isMainThread());
  // Starts true, so false can only come from the thread's answer.
  bool other = true;
  std::thread([&] { other = q.isMainThread(); }).join();
  EXPECT_FALSE(other);
}

TEST(MainQueueDeathTest, SyncOntoTheQueueFromTheMainThreadAborts) {
  // Re-executes the test binary for each death test instead of only forking, which is unreliable
  // once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(UnservedMainQueue().dispatch_sync([] {}), "dispatch_sync onto the main queue from the main thread");
  EXPECT_DEATH(
      {
        VirtualClock clock;
        ManualMainQueue(clock).dispatch_sync([] {});
      },
      "deadlock");
}

TEST(ManualMainQueue, RunsBlocksInOrderOnlyWhenServed) {
  VirtualClock clock;
  ManualMainQueue q(clock);
  std::vector<std::string> seen;
  q.dispatch_async([&] {
    seen.push_back("a");
    q.dispatch_async([&] { seen.push_back("c"); });  // queued while serving: runs in the same pass
  });
  q.dispatch_async([&] { seen.push_back("b"); });
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(q.pending(), 2u);
  // Three, not two: "a" queues "c" behind "b" while the pass is running.
  EXPECT_EQ(q.run_pending(), 3u);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(q.run_pending(), 0u);
}

TEST(ManualMainQueue, TimersRunAtTheirDeadlineOnTheVirtualClock) {
  VirtualClock clock(0);
  ManualMainQueue q(clock);
  std::vector<std::pair<std::string, std::int64_t>> seen;  // name, clock at the run
  // Builds a block that records its name and the virtual time in milliseconds. The name is copied
  // because the parameter is gone when the block runs.
  auto mark = [&](std::string name) { return [&, name] { seen.emplace_back(name, clock.now_ns() / 1'000'000); }; };
  q.dispatch_after(300 * kMs, mark("t300"));
  q.dispatch_after(200 * kMs, [&] {
    mark("t200")();
    q.dispatch_after(200 * kMs, mark("t400"));  // rescheduling from a timer, as a monitor tick does
    q.dispatch_async(mark("async-from-t200"));
  });
  q.dispatch_after(200 * kMs, mark("t200b"));  // same deadline: queueing order
  q.dispatch_async(mark("async"));

  // Stops 1 ms short of the first deadline, so only the waiting async block runs.
  EXPECT_EQ(q.advance_ms(199), 1u);
  EXPECT_EQ(clock.now_ns(), 199 * static_cast<std::int64_t>(kMs));
  // Reaches 200 ms: t200, the block it queued, then t200b. Waiting blocks are served between two
  // timers, even ones with equal deadlines.
  EXPECT_EQ(q.advance_ms(1), 3u);
  // Runs t300 and t400, the latter due at 200 + 200 ms, then carries the clock on to 1200 ms.
  EXPECT_EQ(q.advance_ms(1000), 2u);
  EXPECT_EQ(clock.now_ns(), 1200 * static_cast<std::int64_t>(kMs));
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"async", 0}, {"t200", 200}, {"async-from-t200", 200}, {"t200b", 200}, {"t300", 300}, {"t400", 400}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(q.timers(), 0u);
}

TEST(ManualMainQueue, SyncFromAnotherThreadWaitsForTheTestToServeIt) {
  VirtualClock clock;
  ManualMainQueue q(clock);
  std::atomic<bool> ran{false};
  bool on_main = false;
  auto caller =
      std::async(std::launch::async, [&] { q.dispatch_sync([&] { on_main = q.isMainThread(), ran = true; }); });
  while (q.pending() == 0) std::this_thread::yield();
  // The block is queued but nobody has served it, so the caller must still be waiting.
  EXPECT_EQ(caller.wait_for(0ms), std::future_status::timeout);
  EXPECT_FALSE(ran);
  q.run_pending();
  ASSERT_EQ(caller.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ran);
  // on_main can be a plain bool because it is read only after the future is ready.
  EXPECT_TRUE(on_main);
}

TEST(ThreadedMainQueue, ThePumpThreadIsTheMainThreadAndServesInOrder) {
  ThreadedMainQueue q;
  EXPECT_FALSE(q.isMainThread());
  std::mutex m;
  std::vector<int> seen;
  std::atomic<int> on_main{0};
  for (int i = 0; i < 50; ++i)
    q.dispatch_async([&, i] {
      if (q.isMainThread()) ++on_main;
      std::lock_guard lock(m);
      seen.push_back(i);
    });
  int value = 0;
  // Queued behind the 50 blocks, so its return means they have all run and value is written.
  q.dispatch_sync([&] { value = 7; });
  EXPECT_EQ(value, 7);
  ASSERT_TRUE(q.drain());
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[static_cast<std::size_t>(i)] = i;
  std::lock_guard lock(m);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(on_main.load(), 50);
}

TEST(ThreadedMainQueue, AfterRunsOnceItsDelayHasPassed) {
  ThreadedMainQueue q;
  std::promise<std::chrono::steady_clock::time_point> ran;
  const auto start = std::chrono::steady_clock::now();
  // The start was read before queueing, so the measured time can't fall below the delay. No upper
  // limit is checked, since a busy machine may run the block late.
  q.dispatch_after(20 * kMs, [&] { ran.set_value(std::chrono::steady_clock::now()); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_GE(f.get() - start, 20ms);
}

}  // namespace
