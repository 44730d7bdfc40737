#pragma once
// A clock that moves only when the test moves it; it feeds the recording backend's uptime clock and
// the timers of the hand-served main queue.
#include "macos_api/api.hpp"

#include <atomic>
#include <cstdint>

namespace macos_api::testing {

class VirtualClock {
 public:
  /// Starts at `start_ns` (an uptime of one hour by default, so readings "before the start" exist).
  explicit VirtualClock(std::int64_t start_ns = 3'600'000'000'000) : now_ns_(start_ns) {}

  std::int64_t now_ns() const { return now_ns_.load(); }
  Timespec now() const {
    const std::int64_t ns = now_ns();
    return Timespec{ns / 1'000'000'000, ns % 1'000'000'000};
  }
  void advance_ns(std::int64_t ns) { now_ns_.fetch_add(ns); }
  void advance_ms(std::int64_t ms) { advance_ns(ms * 1'000'000); }
  /// Sets the reading; also backwards, which no real uptime clock does.
  void set_ns(std::int64_t ns) { now_ns_.store(ns); }

 private:
  std::atomic<std::int64_t> now_ns_;
};

}  // namespace macos_api::testing
