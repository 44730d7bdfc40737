#pragma once
// Rate limiter for one repeated log line: the first event writes, later events within the interval
// are only counted, and the next line written reports how many events it stands for.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace qor_common {

class Throttle {
 public:
  /// The monotonic clock (does not advance while the machine sleeps on Linux).
  using Clock = std::chrono::steady_clock;

  /// What one tick decided. `count` is meaningful only when `write` is set: the events counted since
  /// the previous written line, this one included.
  struct Tick {
    bool write = false;
    std::uint64_t count = 0;
  };

  /// Where the current time comes from; the steady clock unless a test passes its own.
  using Now = Clock::time_point (*)();

  explicit Throttle(Clock::duration interval, Now now = &Clock::now) : interval_(interval), now_(now) {}
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  /// Counts one event at the current time. Never fails and never allocates.
  Tick tick() { return tick_at(now_()); }
  /// Counts one event at `now` (tests pass their own times).
  Tick tick_at(Clock::time_point now);

  /// " (xN)" for a count of 2 or more, the empty text otherwise: what a written line ends with.
  static std::string repeat_suffix(std::uint64_t count);

 private:
  std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::optional<Clock::time_point> last_;
  const Clock::duration interval_;
  const Now now_;
};

}  // namespace qor_common
