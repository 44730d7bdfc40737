/*
 * Two main queues for tests, both FIFO lists of blocks plus timers ordered by deadline. The manual
 * one runs blocks only when the test calls run_one(), run_pending() or advance_ms(), with timers
 * on a virtual clock. The threaded one serves itself from a pump thread on the steady clock. In
 * both, a mutex guards the lists and is released while a block runs, so blocks can dispatch more
 * work.
 */
#include "macos_api/testing/main_queues.hpp"

#include <memory>

namespace macos_api::testing {

// ---- hand-served

ManualMainQueue::ManualMainQueue(VirtualClock& clock) : clock_(clock), main_(std::this_thread::get_id()) {}

bool ManualMainQueue::isMainThread() { return std::this_thread::get_id() == main_; }

void ManualMainQueue::dispatch_async(Block block) {
  std::lock_guard lock(mutex_);
  blocks_.push_back(std::move(block));
}

void ManualMainQueue::dispatch_sync(Block block) {
  // Checked before queueing: the creating thread is the main one, so waiting here would block the
  // thread expected to serve the block.
  if (isMainThread()) detail::sync_on_main_thread();
  auto done = std::make_shared<bool>(false);
  std::unique_lock lock(mutex_);
  blocks_.push_back([this, done, b = std::move(block)] {
    b();
    std::lock_guard l(mutex_);
    *done = true;
    changed_.notify_all();
  });
  // Waiting releases mutex_, which lets the serving thread pop the block and later set *done.
  changed_.wait(lock, [&] { return *done; });
}

void ManualMainQueue::dispatch_after(std::uint64_t delay_ns, Block block) {
  std::lock_guard lock(mutex_);
  timers_.emplace(clock_.now_ns() + static_cast<std::int64_t>(delay_ns), std::move(block));
}

bool ManualMainQueue::run_one() {
  Block block;
  {
    std::lock_guard lock(mutex_);
    if (blocks_.empty()) return false;
    block = std::move(blocks_.front());
    blocks_.pop_front();
  }
  block();
  return true;
}

std::size_t ManualMainQueue::run_pending() {
  std::size_t ran = 0;
  while (run_one()) ++ran;
  return ran;
}

std::size_t ManualMainQueue::advance_ms(std::int64_t ms) {
  const std::int64_t end = clock_.now_ns() + ms * 1'000'000;
  // Blocks already waiting run at the current time, before the clock moves to the first timer.
  std::size_t ran = run_pending();
  for (;;) {
    Block block;
    {
      std::lock_guard lock(mutex_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first > end) break;
      // Moves the clock forward only; an overdue timer runs at the present time.
      if (it->first > clock_.now_ns()) clock_.set_ns(it->first);
      block = std::move(it->second);
      timers_.erase(it);
    }
    block();
    ++ran;
    ran += run_pending();
  }
  if (clock_.now_ns() < end) clock_.set_ns(end);
  return ran;
}

std::size_t ManualMainQueue::pending() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

std::size_t ManualMainQueue::timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

// ---- pump thread

ThreadedMainQueue::ThreadedMainQueue() {
  // Held until main_ is set, so neither pump() nor a block asking isMainThread() can see it unset.
  std::unique_lock lock(mutex_);
  thread_ = std::thread([this] { pump(); });
  main_ = thread_.get_id();
}

ThreadedMainQueue::~ThreadedMainQueue() { stop(); }

bool ThreadedMainQueue::isMainThread() {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_;
}

void ThreadedMainQueue::dispatch_async(Block block) {
  std::lock_guard lock(mutex_);
  blocks_.push_back(std::move(block));
  ++queued_;
  changed_.notify_all();
}

void ThreadedMainQueue::dispatch_sync(Block block) {
  if (isMainThread()) detail::sync_on_main_thread();
  std::unique_lock lock(mutex_);
  blocks_.push_back(std::move(block));
  const std::uint64_t ticket = ++queued_;
  changed_.notify_all();
  // Service is FIFO, so done_ reaching the ticket means this block ran. stopping_ also ends the
  // wait, since pump() then takes no more blocks.
  changed_.wait(lock, [&] { return done_ >= ticket || stopping_; });
}

void ThreadedMainQueue::dispatch_after(std::uint64_t delay_ns, Block block) {
  std::lock_guard lock(mutex_);
  timers_.emplace(std::chrono::steady_clock::now() + std::chrono::nanoseconds(delay_ns), std::move(block));
  changed_.notify_all();
}

bool ThreadedMainQueue::drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // A snapshot: blocks queued later, and timers not yet due, don't prolong the wait.
  const std::uint64_t target = queued_;
  return changed_.wait_for(lock, timeout, [&] { return done_ >= target; });
}

void ThreadedMainQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void ThreadedMainQueue::pump() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!timers_.empty() && timers_.begin()->first <= now) {
      // A due timer is queued behind the blocks already waiting, as libdispatch does.
      blocks_.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
      ++queued_;
      continue;
    }
    if (!blocks_.empty()) {
      Block block = std::move(blocks_.front());
      blocks_.pop_front();
      lock.unlock();
      block();
      // Destroys the captures while unlocked and before the block counts as done.
      block = nullptr;
      lock.lock();
      ++done_;
      changed_.notify_all();
      continue;
    }
    if (timers_.empty())
      changed_.wait(lock);
    else
      changed_.wait_until(lock, timers_.begin()->first);
  }
}

}  // namespace macos_api::testing
