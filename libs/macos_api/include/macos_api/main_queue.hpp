#pragma once
// The process's main dispatch queue and main-thread test: dispatch_async / dispatch_sync /
// dispatch_after on dispatch_get_main_queue() and +[NSThread isMainThread]. Blocks run one at a
// time, in the order they were queued, and only while the main thread serves the queue.
//
// The service's main thread runs the IPC loop and never serves the queue: main_queue() is an
// UnservedMainQueue, which accepts blocks and never runs them. The test support library has a
// queue the test thread serves by hand and one that a pump thread serves.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace macos_api {

class MainQueue {
 public:
  using Block = std::function<void()>;

  virtual ~MainQueue() = default;

  /// True on the thread that serves the queue.
  virtual bool isMainThread() = 0;
  /// Queues `block`; returns at once.
  virtual void dispatch_async(Block block) = 0;
  /// Queues `block` and waits until it has run. Called on the main thread it never returns on
  /// macOS; here it aborts the process with a message.
  virtual void dispatch_sync(Block block) = 0;
  /// Queues `block` once `delay_ns` nanoseconds have passed.
  virtual void dispatch_after(std::uint64_t delay_ns, Block block) = 0;
};

/// A main queue nobody serves: blocks are accepted (counted) and dropped without running.
/// dispatch_sync never returns (on the main thread it aborts, as above). The main thread is the
/// process's initial thread.
class UnservedMainQueue final : public MainQueue {
 public:
  bool isMainThread() override;
  void dispatch_async(Block block) override;
  void dispatch_sync(Block block) override;
  void dispatch_after(std::uint64_t delay_ns, Block block) override;

  /// How many blocks were accepted.
  std::size_t accepted() const { return accepted_.load(); }

 private:
  std::atomic<std::size_t> accepted_{0};
};

/// The process's main queue (unserved in the service). Process-wide, never destroyed.
MainQueue& main_queue();

namespace detail {
/// Ends the process after a dispatch_sync onto the queue from the thread that serves it.
[[noreturn]] void sync_on_main_thread();
}  // namespace detail

}  // namespace macos_api
