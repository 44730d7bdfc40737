#include "qor_common/throttle.hpp"

#include <fmt/format.h>

namespace qor_common {

Throttle::Tick Throttle::tick_at(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  ++count_;
  // "Less than": an event exactly one interval after the last line writes again.
  if (last_ && now - *last_ < interval_) return {};
  last_ = now;
  const Tick fired{true, count_};
  count_ = 0;
  return fired;
}

std::string Throttle::repeat_suffix(std::uint64_t count) {
  if (count < 2) return {};
  return fmt::format(" (x{})", count);
}

}  // namespace qor_common
