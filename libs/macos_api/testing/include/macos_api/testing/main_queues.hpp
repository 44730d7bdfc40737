#pragma once
// Main queues that are served: by the test thread by hand, on the virtual clock (ManualMainQueue),
// or by a pump thread that is the main thread meanwhile (ThreadedMainQueue).
#include "macos_api/main_queue.hpp"
#include "macos_api/testing/virtual_clock.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace macos_api::testing {

/// The thread that builds it is the main thread. Blocks wait until the test serves them: run_pending
/// runs the queued blocks, advance_ms moves the clock and runs every timer that comes due on the way
/// (each at its own time, earlier deadlines first, equal ones in queueing order, with the blocks
/// they queue run before the next timer). dispatch_sync from another thread waits until the test
/// serves it.
class ManualMainQueue final : public MainQueue {
 public:
  explicit ManualMainQueue(VirtualClock& clock);

  bool isMainThread() override;
  void dispatch_async(Block block) override;
  void dispatch_sync(Block block) override;
  void dispatch_after(std::uint64_t delay_ns, Block block) override;

  /// Runs queued blocks, also those queued meanwhile, until none is left; returns how many ran.
  std::size_t run_pending();
  /// Moves the clock on by `ms`, serving the timers and blocks due on the way; returns how many ran.
  std::size_t advance_ms(std::int64_t ms);
  /// Queued blocks and timers not yet run.
  std::size_t pending() const;
  std::size_t timers() const;

 private:
  bool run_one();

  VirtualClock& clock_;
  std::thread::id main_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> blocks_;
  std::multimap<std::int64_t, Block> timers_;  // by deadline; equal deadlines keep their order
};

/// A pump thread serves the queue (it is the main thread) until stop() or destruction; timers run on
/// the steady clock. Blocks still queued at the stop are dropped.
class ThreadedMainQueue final : public MainQueue {
 public:
  ThreadedMainQueue();
  ~ThreadedMainQueue() override;
  ThreadedMainQueue(const ThreadedMainQueue&) = delete;
  ThreadedMainQueue& operator=(const ThreadedMainQueue&) = delete;

  bool isMainThread() override;
  void dispatch_async(Block block) override;
  void dispatch_sync(Block block) override;
  void dispatch_after(std::uint64_t delay_ns, Block block) override;

  /// Waits (at most `timeout`) until every block queued so far has run; false on timeout.
  bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void stop();

 private:
  void pump();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> blocks_;
  std::multimap<std::chrono::steady_clock::time_point, Block> timers_;
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id main_;
};

}  // namespace macos_api::testing
