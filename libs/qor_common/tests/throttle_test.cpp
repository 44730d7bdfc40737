#include "qor_common/throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qor_common {
namespace {

using namespace std::chrono_literals;

TEST(Throttle, WritesFirstThenCountsUntilTheIntervalHasPassed) {
  Throttle t(5s);
  const auto t0 = Throttle::Clock::time_point{} + 100s;

  auto first = t.tick_at(t0);
  EXPECT_TRUE(first.write);
  EXPECT_EQ(first.count, 1u);
  EXPECT_EQ(Throttle::repeat_suffix(first.count), "");

  for (int i = 1; i <= 10; ++i) EXPECT_FALSE(t.tick_at(t0 + i * 200ms).write) << i;

  auto later = t.tick_at(t0 + 6s);
  EXPECT_TRUE(later.write);
  EXPECT_EQ(later.count, 11u);
  EXPECT_EQ(Throttle::repeat_suffix(later.count), " (x11)");

  // The interval counts from the last written line, not from the first event.
  EXPECT_FALSE(t.tick_at(t0 + 10s).write);
}

TEST(Throttle, ExactlyOneIntervalLaterWrites) {
  Throttle t(5s);
  const auto t0 = Throttle::Clock::time_point{} + 1s;
  ASSERT_TRUE(t.tick_at(t0).write);
  EXPECT_FALSE(t.tick_at(t0 + 5s - 1ns).write);
  auto at = t.tick_at(t0 + 5s);
  EXPECT_TRUE(at.write);
  EXPECT_EQ(at.count, 2u);
  EXPECT_EQ(Throttle::repeat_suffix(at.count), " (x2)");
}

// A clock the test moves by hand.
Throttle::Clock::time_point fake_now;
Throttle::Clock::time_point read_fake_now() { return fake_now; }

TEST(Throttle, TickReadsTheInjectedClock) {
  fake_now = Throttle::Clock::time_point{} + 1000s;
  Throttle t(5s, &read_fake_now);
  struct Step {
    Throttle::Clock::duration advance;
    bool write;
    std::uint64_t count;
  };
  // The window opens at each written line; events inside it are counted into the next line.
  const Step steps[] = {
      {0s, true, 1},  {1s, false, 0}, {3s, false, 0}, {999ms, false, 0}, {1ms, true, 4},
      {4s, false, 0}, {1s, true, 2},  {0s, false, 0}, {1h, true, 2},
  };
  int i = 0;
  for (const auto& s : steps) {
    fake_now += s.advance;
    const auto tick = t.tick();
    EXPECT_EQ(tick.write, s.write) << "step " << i;
    if (s.write) {
      EXPECT_EQ(tick.count, s.count) << "step " << i;
    }
    ++i;
  }
}

}  // namespace
}  // namespace qor_common
