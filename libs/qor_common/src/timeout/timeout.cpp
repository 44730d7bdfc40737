#include "qor_common/timeout.hpp"

#include <limits>

namespace qor_common::timeout {

std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms, std::chrono::steady_clock::time_point now) {
  using clock = std::chrono::steady_clock;
  using rep = clock::rep;
  // Room left on the clock ahead of now, in the clock's ticks; computed so that nothing overflows
  // whatever the sign of now.
  const rep now_ticks = now.time_since_epoch().count();
  const rep room = now_ticks <= 0 ? std::numeric_limits<rep>::max() : std::numeric_limits<rep>::max() - now_ticks;
  constexpr rep kTicksPerMs = std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(1)).count();
  if (ms <= static_cast<std::uint64_t>(room / kTicksPerMs))
    return now + clock::duration(static_cast<rep>(ms) * kTicksPerMs);
  constexpr rep kFarTicks = std::chrono::duration_cast<clock::duration>(kFarDeadline).count();
  return kFarTicks <= room ? now + clock::duration(kFarTicks) : clock::time_point::max();
}

}  // namespace qor_common::timeout
