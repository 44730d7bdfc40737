#include "macos_api/main_queue.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace macos_api {

bool UnservedMainQueue::isMainThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

void UnservedMainQueue::dispatch_async(Block) { accepted_.fetch_add(1); }

void UnservedMainQueue::dispatch_sync(Block) {
  if (isMainThread()) detail::sync_on_main_thread();
  accepted_.fetch_add(1);
  // Nobody will run the block: the caller waits for ever, as it would on macOS.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void UnservedMainQueue::dispatch_after(std::uint64_t, Block) { accepted_.fetch_add(1); }

MainQueue& main_queue() {
  static auto* queue = new UnservedMainQueue();
  return *queue;
}

namespace detail {
void sync_on_main_thread() {
  std::fputs("dispatch_sync onto the main queue from the main thread: deadlock\n", stderr);
  std::abort();
}
}  // namespace detail

}  // namespace macos_api
