/*
 * Drives PrivacyUnit through switching, display changes and monitor ticks, on a fake of the macOS
 * calls, a virtual clock and, except in the last test, a main queue served by hand. Switching on
 * creates an event tap, registers a reconfiguration callback, saves gamma tables under their
 * display's UUID and writes zero tables; switching off writes the saved ones back. A display
 * change may start a monitor that ticks for a while, or queue a shutdown for the next turn of the
 * queue. The fixture fails a test that leaves a callback or a handle behind. The last test uses a
 * real queue thread to catch deadlocks.
 */
#include "privacy_mode/privacy_unit.hpp"

#include "macos_api/api.hpp"
#include "macos_api/testing/fake_api.hpp"
#include "macos_api/testing/main_queues.hpp"
#include "macos_api/testing/virtual_clock.hpp"
#include "vantrel/macos/macos_impl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace macos_api;
using macos_api::testing::FakeApi;
using macos_api::testing::ManualMainQueue;
using macos_api::testing::ThreadedMainQueue;
using macos_api::testing::VirtualClock;
using privacy_mode::PrivacyUnit;

// Cast to the signed type that the fake takes as an event's user data, so the tap test can also
// use kMarker + 1 as a near miss.
constexpr std::int64_t kMarker = static_cast<std::int64_t>(vantrel::macos::macos_impl::kInjectedEventMarker);

/// A run of `n` samples, distinct for each `seed`, none of them 0.
std::vector<float> ramp(std::uint32_t n, float seed) {
  std::vector<float> run(n);
  // Dividing by n + 1 keeps the added part below 1: with n = 4 and seed 0.1 the run is 0.1, 0.3,
  // 0.5, 0.7. With n = 0 the loop does not run and the divisor is still 1.
  for (std::uint32_t i = 0; i < n; ++i) run[i] = seed + static_cast<float>(i) / static_cast<float>(n + 1);
  return run;
}

// Derives the three channels from the id: display 1 starts at 0.1, 0.11 and 0.12, display 2 at
// 0.2, 0.21 and 0.22. A table put back on the wrong display or channel therefore compares unequal.
// The UUID plays no part, so two ids with one UUID get different tables.
FakeApi::Display display(CGDirectDisplayID id, std::string uuid, std::uint32_t capacity = 8) {
  const float seed = static_cast<float>(id) / 10.0f;
  return FakeApi::Display{
      id, std::move(uuid), capacity, ramp(capacity, seed), ramp(capacity, seed + 0.01f), ramp(capacity, seed + 0.02f)};
}

// Red, then green, then blue: the layout in which the unit's saved tables are compared.
std::vector<float> concat(const FakeApi::Display& d) {
  std::vector<float> t = d.red;
  t.insert(t.end(), d.green.begin(), d.green.end());
  t.insert(t.end(), d.blue.begin(), d.blue.end());
  return t;
}

// Compares bit for bit, without tolerance, because a restore must give back exactly what was
// saved. The size check comes first, so memcmp never reads past the shorter run.
bool same_bytes(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Empty channels count as zero too, so this alone does not prove that a table of the right size
// was written.
bool all_zero(const FakeApi::GammaSet& s) {
  auto zero = [](const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float f) { return f == 0; });
  };
  return zero(s.red) && zero(s.green) && zero(s.blue);
}

// Matches whole lines, not parts of them, so the tests fix the exact log texts.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class PrivacyUnitTest : public ::testing::Test {
 protected:
  // Switches off what a test left on, then serves the queue so that work still waiting has run
  // before callbacks and handles are counted.
  void TearDown() override {
    if (unit.state().active) unit.set_privacy_mode(false);
    queue.run_pending();
    EXPECT_EQ(fake.reconfiguration_callbacks(), 0u);
    EXPECT_EQ(fake.live_handles(), 0u);
  }

  // Writes to one display since the last clear_records, in call order. Refused writes are in the
  // list as well, so its length counts attempts, not successes.
  std::vector<FakeApi::GammaSet> sets_for(CGDirectDisplayID id) const {
    std::vector<FakeApi::GammaSet> out;
    for (const auto& s : fake.gamma_sets())
      if (s.id == id) out.push_back(s);
    return out;
  }

  // The order of these members matters: the fake and the queue use the clock, and the unit uses
  // both of them. Destruction runs in reverse, so the unit goes first.
  VirtualClock clock;
  FakeApi fake{clock};
  ManualMainQueue queue{clock};
  PrivacyUnit unit{fake, queue};
};

TEST_F(PrivacyUnitTest, OnBlacksOutEveryDisplayAndOffPutsEachTableBackExactly) {
  // Different capacities, 8 and 4, show that each table is sized for its own display.
  const FakeApi::Display a = display(1, "UUID-A"), b = display(2, "UUID-B", 4);
  fake.add_display(a);
  fake.add_display(b);

  ASSERT_TRUE(unit.set_privacy_mode(true));
  ASSERT_EQ(fake.tap_creations().size(), 1u);
  const FakeApi::TapCreation tap = fake.tap_creations()[0];
  EXPECT_EQ(tap.location, kCGHIDEventTap);
  EXPECT_EQ(tap.place, kCGHeadInsertEventTap);
  EXPECT_EQ(tap.options, kCGEventTapOptionDefault);
  // An event mask has one bit for each event type. The bit for kCGEventFlagsChanged is clear here,
  // which is why that event does not reach the callback in the tap test below.
  EXPECT_EQ(tap.mask, 0x0E400CFEu);
  EXPECT_TRUE(fake.tap_installed());
  EXPECT_EQ(fake.reconfiguration_callbacks(), 1u);
  for (const auto& d : {a, b}) {
    EXPECT_TRUE(all_zero(sets_for(d.id).at(0)));
    EXPECT_EQ(sets_for(d.id).at(0).table_size, d.capacity);
  }
  PrivacyUnit::State on = unit.state();
  EXPECT_TRUE(on.active);
  EXPECT_FALSE(on.monitor_running);  // switching on starts no monitor
  // The count is checked first, because operator[] below would add an empty entry for a missing
  // UUID instead of failing.
  ASSERT_EQ(on.saved_gamma_tables.size(), 2u);
  EXPECT_TRUE(same_bytes(on.saved_gamma_tables["UUID-A"], concat(a)));
  EXPECT_TRUE(same_bytes(on.saved_gamma_tables["UUID-B"], concat(b)));

  // on while on touches nothing
  fake.clear_records();
  // The second switch must answer true without reading anything: a fresh read of the tables would
  // now find zeros, not the values to restore.
  EXPECT_TRUE(unit.set_privacy_mode(true));
  EXPECT_TRUE(fake.calls().empty());

  EXPECT_TRUE(unit.set_privacy_mode(false));
  for (const auto& d : {a, b}) {
    const auto restore = sets_for(d.id);
    // One write per display, counted since the records were cleared above, so the blackout writes
    // are not among them.
    ASSERT_EQ(restore.size(), 1u);
    EXPECT_EQ(restore[0].table_size, d.capacity);
    EXPECT_TRUE(same_bytes(restore[0].red, d.red));
    EXPECT_TRUE(same_bytes(restore[0].green, d.green));
    EXPECT_TRUE(same_bytes(restore[0].blue, d.blue));
  }
  // The ColorSync restore runs on a switch-off even when each saved table was written back without
  // error.
  EXPECT_EQ(fake.count("CGDisplayRestoreColorSyncSettings"), 1u);
  EXPECT_FALSE(fake.tap_installed());
  EXPECT_EQ(fake.live_taps(), 0u);
  EXPECT_EQ(fake.reconfiguration_callbacks(), 0u);
  const PrivacyUnit::State off = unit.state();
  EXPECT_FALSE(off.active || off.has_event_tap || off.monitor_running || off.shutdown_requested);
  EXPECT_TRUE(off.saved_gamma_tables.empty());

  // off while off calls nothing, not even the ColorSync restore
  fake.clear_records();
  EXPECT_TRUE(unit.set_privacy_mode(false));
  EXPECT_TRUE(fake.calls().empty());
}

// One way the displays can look when privacy mode is switched on, with the answer and the traces
// it must leave.
struct SwitchOnCase {
  const char* name;
  // Run on a fresh fake just before the switch, so it sets up displays and errors but sees none of
  // the unit's calls.
  std::function<void(FakeApi&)> script;
  bool answer;
  // These lines must be present; other lines may be in the log as well.
  std::vector<std::string> lines;  // among the NSLog lines
  std::size_t saved_tables;        // after a true answer
};

TEST_F(PrivacyUnitTest, SwitchOnAnswersAsTheDisplaysAllow) {
  const SwitchOnCase cases[] = {
      {"no display", [](FakeApi&) {}, true, {}, 0},
      {"only zero capacity",
       [](FakeApi& f) { f.add_display(display(3, "Z", 0)); },
       true,
       {"MacSetPrivacyMode: Display 3 (UUID: Z) has zero gamma table capacity, not supported"},
       0},
      {"unreadable table left out",
       [](FakeApi& f) {
         f.add_display(display(1, "A"));
         f.add_display(display(2, "B"));
         // The first error is for reading the table, the second for writing it. Here only the read
         // fails: display 2 is left out and the switch still succeeds with one saved table. The
         // same failure on a display added later ends privacy mode instead.
         f.set_gamma_errors(2, kCGErrorFailure, kCGErrorSuccess);
       },
       true,
       {"MacSetPrivacyMode: Failed to get gamma table for display 2 (UUID: B)"},
       1},
      {"tap refused",
       [](FakeApi& f) {
         f.add_display(display(1, "A"));
         f.set_event_tap_creation_fails(true);
       },
       false,
       {"MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."},
       0},
      {"display count unreadable",
       [](FakeApi& f) {
         f.add_display(display(1, "A"));
         // The list takes two calls, one for the count and one for the ids, and the two errors are
         // set in that order. This row fails the first, the next row the second.
         f.set_display_list_errors(kCGErrorFailure, kCGErrorSuccess);
       },
       false,
       {"MacSetPrivacyMode: Failed to get online display list (error: 1000)"},
       0},
      {"display list unreadable",
       [](FakeApi& f) {
         f.add_display(display(1, "A"));
         f.set_display_list_errors(kCGErrorSuccess, kCGErrorIllegalArgument);
       },
       false,
       {"MacSetPrivacyMode: Failed to get online display list (error: 1001)"},
       0},
      {"second read of the list rules",
       [](FakeApi& f) {
         f.add_display(display(1, "A"));
         f.add_display(display(2, "B"));
         // The count call sees two displays, but the list call then returns only display 2. One
         // saved table shows that the unit goes by what the second call returned and not by the
         // earlier count.
         f.change_online_list_after_next_count({2});
       },
       true,
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own clock, fake, queue and unit, so errors scripted for one row cannot
    // reach the next. The fixture's unit stays off in this test.
    VirtualClock clk;
    FakeApi f(clk);
    ManualMainQueue q(clk);
    PrivacyUnit u(f, q);
    c.script(f);
    EXPECT_EQ(u.set_privacy_mode(true), c.answer);
    for (const auto& line : c.lines) EXPECT_TRUE(has_line(f.logs(), line)) << line;
    if (c.answer) {
      EXPECT_TRUE(f.tap_installed());
      EXPECT_EQ(f.reconfiguration_callbacks(), 1u);
      EXPECT_EQ(u.state().saved_gamma_tables.size(), c.saved_tables);
      EXPECT_TRUE(u.set_privacy_mode(false));
    } else {
      EXPECT_FALSE(u.state().active);
      EXPECT_TRUE(u.state().saved_gamma_tables.empty());
      // In the failing rows the switch stops before the first blackout, so there is no gamma write
      // and no table to restore.
      EXPECT_EQ(f.count("CGSetDisplayTransferByTable"), 0u);
    }
    // Registrations and removals must balance on success and on failure alike. For the refused tap
    // both counts are 0.
    EXPECT_EQ(f.count("CGDisplayRegisterReconfigurationCallback"), f.count("CGDisplayRemoveReconfigurationCallback"));
    EXPECT_EQ(f.reconfiguration_callbacks(), 0u);
    EXPECT_EQ(f.live_handles(), 0u);
    EXPECT_FALSE(f.tap_installed());
  }
}

TEST_F(PrivacyUnitTest, TapRefusedChangesNothingElse) {
  fake.add_display(display(1, "A"));
  fake.set_event_tap_creation_fails(true);
  EXPECT_FALSE(unit.set_privacy_mode(true));
  // The tap is tried before the callback and the display list, so a refusal leaves nothing to
  // undo.
  EXPECT_EQ(fake.count("CGDisplayRegisterReconfigurationCallback"), 0u);
  EXPECT_EQ(fake.count("CGGetOnlineDisplayList"), 0u);
  EXPECT_EQ(fake.count("CGDisplayRestoreColorSyncSettings"), 0u);
}

TEST_F(PrivacyUnitTest, OneFailedBlackoutOfThreeUndoesTheSwitchAndRestoresAllThree) {
  const FakeApi::Display d[] = {display(1, "A"), display(2, "B"), display(3, "C")};
  for (const auto& x : d) fake.add_display(x);
  // The write error stays in force, so display 2 refuses both its blackout and its later restore.
  fake.set_gamma_errors(2, kCGErrorSuccess, kCGErrorIllegalArgument);

  EXPECT_FALSE(unit.set_privacy_mode(true));
  const auto logs = fake.logs();
  EXPECT_TRUE(has_line(logs, "MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: B, error: 1001)"));
  EXPECT_TRUE(has_line(logs, "MacSetPrivacyMode: Failed to blackout all displays (2/3 succeeded)"));
  // display 2 refuses its restore too: the ColorSync restore is the fallback
  EXPECT_TRUE(has_line(logs, "Failed to restore gamma for display (ID: 2, UUID: B, error: 1001)"));
  EXPECT_TRUE(has_line(logs,
                       "Some displays failed to restore gamma during cleanup, using "
                       "CGDisplayRestoreColorSyncSettings as fallback"));
  EXPECT_EQ(fake.count("CGDisplayRestoreColorSyncSettings"), 1u);
  for (const auto& x : d) {
    const FakeApi::Display now = fake.display(x.id);
    // Holds for display 2 as well: its refused blackout changed nothing, so its table is still the
    // one it started with.
    EXPECT_TRUE(same_bytes(concat(now), concat(x))) << x.id;
    const auto sets = sets_for(x.id);
    // Two attempts for each display, blackout and then restore. Display 3 has both although
    // display 2 failed before it, so one refusal does not end the loop; the switch is undone only
    // after all three were tried.
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_TRUE(all_zero(sets[0]));
    EXPECT_TRUE(same_bytes(sets[1].red, x.red) && same_bytes(sets[1].green, x.green) &&
                same_bytes(sets[1].blue, x.blue));
  }
  EXPECT_FALSE(unit.state().active);
  EXPECT_TRUE(unit.state().saved_gamma_tables.empty());
  EXPECT_FALSE(fake.tap_installed());
}

TEST_F(PrivacyUnitTest, DisplayWithoutUuidUndoesTheSwitchAfterEarlierBlackouts) {
  const FakeApi::Display a = display(1, "A");
  fake.add_display(a);
  // Saved tables are keyed by UUID, so a display without one has no entry to be restored from.
  // Switching on fails as a whole rather than leaving it out.
  fake.add_display(FakeApi::Display{2, std::nullopt, 8, ramp(8, 1), ramp(8, 1), ramp(8, 1)});
  EXPECT_FALSE(unit.set_privacy_mode(true));
  EXPECT_TRUE(
      has_line(fake.logs(), "MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode requires all displays"));
  const auto sets = sets_for(1);
  // Display 1 was blacked out before display 2 was reached, so it has a zero write and then the
  // write of its saved table.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_TRUE(all_zero(sets[0]));
  EXPECT_TRUE(same_bytes(concat(fake.display(1)), concat(a)));
  // the restore worked, so the ColorSync restore is not called
  EXPECT_EQ(fake.count("CGDisplayRestoreColorSyncSettings"), 0u);
  EXPECT_FALSE(fake.tap_installed());
}

TEST_F(PrivacyUnitTest, OffReportsRestoreFailuresAndSkipsDisplaysGoneOffline) {
  const FakeApi::Display a = display(1, "A"), b = display(2, "B"), c = display(3, "C");
  for (const auto& x : {a, b, c}) fake.add_display(x);
  ASSERT_TRUE(unit.set_privacy_mode(true));
  // Set after switching on, so the blackout succeeded and only the restore is refused.
  fake.set_gamma_errors(1, kCGErrorSuccess, kCGErrorFailure);
  fake.set_offline(3);
  fake.clear_records();

  EXPECT_FALSE(unit.set_privacy_mode(false));
  const auto logs = fake.logs();
  EXPECT_TRUE(has_line(logs, "Failed to restore gamma for display (ID: 1, UUID: A, error: 1000)"));
  EXPECT_TRUE(has_line(logs, "Display with UUID C no longer online, skipping gamma restore"));
  // one failure does not stop the others; ColorSync is restored in every case
  EXPECT_TRUE(same_bytes(concat(fake.display(2)), concat(b)));
  EXPECT_EQ(fake.count("CGDisplayRestoreColorSyncSettings"), 1u);
  // The false answer reports the failed restore; the unit is off all the same.
  EXPECT_FALSE(unit.state().active);

  // a display gone offline is no failure
  fake.set_gamma_errors(1, kCGErrorSuccess, kCGErrorSuccess);
  ASSERT_TRUE(unit.set_privacy_mode(true));
  fake.set_offline(2);
  EXPECT_TRUE(unit.set_privacy_mode(false));
}

TEST_F(PrivacyUnitTest, OffWithAnUnreadableDisplayListAnswersFalseAndStillRestoresColorSync) {
  fake.add_display(display(1, "A"));
  ASSERT_TRUE(unit.set_privacy_mode(true));
  // Only the list call fails. Without the list the unit cannot turn a saved UUID back into a
  // display id, so it cannot write the saved table.
  fake.set_display_list_errors(kCGErrorSuccess, kCGErrorFailure);
  fake.clear_records();
  EXPECT_FALSE(unit.set_privacy_mode(false));
  EXPECT_TRUE(has_line(fake.logs(),
                       "Failed to get online display list to restore gamma for display with UUID A (error: 1000)"));
  EXPECT_EQ(fake.count("CGDisplayRestoreColorSyncSettings"), 1u);
  // No saved table could be written, so these values must come from the fake's ColorSync restore.
  EXPECT_TRUE(same_bytes(concat(fake.display(1)), concat(display(1, "A"))));
  EXPECT_FALSE(unit.state().active);
}

TEST_F(PrivacyUnitTest, ReportedSampleCountAboveCapacityReadsNothingBeyondTheTable) {
  FakeApi::Display d = display(1, "A", 4);
  // The display claims 4096 samples while its table holds 4. The saved run must have 4 per
  // channel, 12 values in all, so the capacity is the limit and not the reported count.
  d.reported_samples = 4096;
  fake.add_display(d);
  ASSERT_TRUE(unit.set_privacy_mode(true));
  EXPECT_TRUE(same_bytes(unit.state().saved_gamma_tables["A"], concat(d)));
  fake.fire_reconfiguration(1, kCGDisplaySetModeFlag);
  queue.advance_ms(200);  // a monitor tick reads the table the same way
  EXPECT_TRUE(unit.set_privacy_mode(false));
  const auto sets = sets_for(1);
  ASSERT_FALSE(sets.empty());
  // The last write is the restore; blackout writes come before it in the list.
  EXPECT_EQ(sets.back().table_size, 4u);
  EXPECT_TRUE(same_bytes(sets.back().red, d.red));
}

// One display change reported while privacy mode is on with display 1 already blacked out.
struct ReconfigurationCase {
  const char* name;
  CGDirectDisplayID id;
  CGDisplayChangeSummaryFlags flags;
  std::function<void(FakeApi&)> script;
  // An empty list is stricter than it looks: the change must then cause no macOS call of any kind.
  std::vector<std::string> lines;
  // Counts only a successful zero write made by the callback itself. It is false for the mode
  // change, where the callback starts the monitor and leaves the writing to its ticks.
  bool blacked_out;  // the display got a zero table
  bool shuts_down;   // privacy mode ends at the next turn of the main queue
  bool monitor_starts;
};

TEST_F(PrivacyUnitTest, DisplayChangesWhileOnFollowTheirCase) {
  // The first row carries the add flag together with the begin flag and must still do nothing,
  // because macOS sends begin before the change has taken place. The four failing rows for an
  // added display each name the reason for the shutdown, and none of them starts the monitor.
  const ReconfigurationCase cases[] = {
      {"begin of a change",
       5,
       kCGDisplayBeginConfigurationFlag | kCGDisplayAddFlag,
       [](FakeApi& f) { f.add_display(display(5, "E")); },
       {},
       false,
       false,
       false},
      {"added",
       5,
       kCGDisplayAddFlag,
       [](FakeApi& f) { f.add_display(display(5, "E")); },
       {"Display 5 added during privacy mode, applying blackout", "Starting blackout monitor: after new display added"},
       true,
       false,
       true},
      {"added without UUID",
       5,
       kCGDisplayAddFlag,
       [](FakeApi& f) {
         f.add_display(FakeApi::Display{5, std::nullopt, 8, ramp(8, 1), ramp(8, 1), ramp(8, 1)});
       },
       {"Failed to get UUID for newly added display 5, exiting privacy mode",
        "Privacy mode shutdown requested: Failed to get UUID for newly added display"},
       false,
       true,
       false},
      {"added with zero capacity",
       5,
       kCGDisplayAddFlag,
       [](FakeApi& f) { f.add_display(display(5, "E", 0)); },
       {"DisplayReconfigurationCallback: Display 5 (UUID: E) has zero gamma table capacity, exiting privacy mode",
        "Privacy mode shutdown requested: Newly added display has zero gamma table capacity"},
       false,
       true,
       false},
      {"added, table unreadable",
       5,
       kCGDisplayAddFlag,
       [](FakeApi& f) {
         f.add_display(display(5, "E"));
         // When switching on, an unreadable table merely leaves the display out. Here it ends
         // privacy mode, since the new display would otherwise stay visible.
         f.set_gamma_errors(5, kCGErrorFailure, kCGErrorSuccess);
       },
       {"DisplayReconfigurationCallback: Failed to get gamma table for display 5 (UUID: E), exiting privacy mode",
        "Privacy mode shutdown requested: Failed to get gamma table for newly added display"},
       false,
       true,
       false},
      {"added, blackout refused",
       5,
       kCGDisplayAddFlag,
       [](FakeApi& f) {
         f.add_display(display(5, "E"));
         f.set_gamma_errors(5, kCGErrorSuccess, kCGErrorFailure);
       },
       {"ApplyBlackoutToDisplay: Failed to set gamma for display 5 (error 1000)",
        "DisplayReconfigurationCallback: Failed to blackout display 5 (UUID: E), exiting privacy mode",
        "Privacy mode shutdown requested: Failed to blackout newly added display"},
       false,
       true,
       false},
      {"removed",
       1,
       kCGDisplayRemoveFlag,
       [](FakeApi& f) { f.set_offline(1); },
       {"Display 1 removed during privacy mode", "Starting blackout monitor: after display removal"},
       false,
       false,
       true},
      {"mode changed",
       1,
       kCGDisplaySetModeFlag,
       [](FakeApi&) {},
       {"Display 1 mode changed during privacy mode, reapplying blackout",
        "Starting blackout monitor: after display mode change"},
       false,
       false,
       true},
      {"moved only", 1, kCGDisplayMovedFlag, [](FakeApi&) {}, {}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clk;
    FakeApi f(clk);
    ManualMainQueue q(clk);
    PrivacyUnit u(f, q);
    f.add_display(display(1, "A"));
    ASSERT_TRUE(u.set_privacy_mode(true));
    c.script(f);
    // Drops the calls of switching on, so the checks below see only what the change caused.
    f.clear_records();
    f.fire_reconfiguration(c.id, c.flags);
    if (c.lines.empty()) {
      EXPECT_TRUE(f.calls().empty());
    }
    for (const auto& line : c.lines) EXPECT_TRUE(has_line(f.logs(), line)) << line;
    const auto sets = f.gamma_sets();
    EXPECT_EQ(std::any_of(sets.begin(), sets.end(),
                          [&](const auto& s) { return s.id == c.id && s.result == kCGErrorSuccess && all_zero(s); }),
              c.blacked_out);
    EXPECT_EQ(u.state().monitor_running, c.monitor_starts);
    EXPECT_EQ(u.state().shutdown_requested, c.shuts_down);
    // Counts work queued for the next turn, not timers: a row that starts the monitor still
    // expects 0 here.
    EXPECT_EQ(q.pending(), c.shuts_down ? 1u : 0u);
    // the removed display's table stays
    if (c.flags == kCGDisplayRemoveFlag) {
      // The entry is kept so that the display can get its own table back if it returns, as the
      // test with the readded display shows.
      EXPECT_EQ(u.state().saved_gamma_tables.count("A"), 1u);
    }
    // The callback only asks for the shutdown; serving the queue is what carries it out.
    q.run_pending();
    EXPECT_EQ(u.state().active, !c.shuts_down);
    if (c.shuts_down) {
      EXPECT_TRUE(has_line(f.logs(), "Executing deferred privacy mode shutdown"));
      EXPECT_FALSE(f.tap_installed());
      EXPECT_EQ(f.reconfiguration_callbacks(), 0u);
      // The request is cleared once it has been carried out, so it does not linger into a later
      // session.
      EXPECT_FALSE(u.state().shutdown_requested);
      // Display 1 had no part in the failed change, yet the shutdown must restore it like an
      // ordinary switch-off.
      EXPECT_TRUE(same_bytes(concat(f.display(1)), concat(display(1, "A"))));
    } else {
      EXPECT_TRUE(u.set_privacy_mode(false));
    }
    EXPECT_EQ(f.live_handles(), 0u);
  }
}

TEST_F(PrivacyUnitTest, ChangesWhileOffAreIgnoredAndShutdownIsRequestedOnce) {
  fake.add_display(display(1, "A"));
  fake.fire_reconfiguration(1, kCGDisplaySetModeFlag);  // nothing registered yet
  ASSERT_TRUE(unit.set_privacy_mode(true));
  // Either of these displays is enough to end privacy mode, because neither has a table to black
  // out. The second must find the request already made, so there is one log line and one piece of
  // queued work, not two.
  fake.add_display(display(5, "E", 0));
  fake.add_display(display(6, "F", 0));
  fake.fire_reconfiguration(5, kCGDisplayAddFlag);
  fake.fire_reconfiguration(6, kCGDisplayAddFlag);
  const auto logs = fake.logs();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) { return l.rfind("Privacy mode shutdown requested", 0) == 0; }),
            1);
  EXPECT_EQ(queue.pending(), 1u);
  // a switch off before the shutdown runs: the shutdown then finds nothing to do
  EXPECT_TRUE(unit.set_privacy_mode(false));
  queue.run_pending();
  EXPECT_FALSE(has_line(fake.logs(), "Executing deferred privacy mode shutdown"));
  // The single restore belongs to the switch-off made by hand; the late shutdown adds none.
  EXPECT_EQ(fake.count("CGDisplayRestoreColorSyncSettings"), 1u);
}

TEST_F(PrivacyUnitTest, ReaddedDisplayKeepsTheTableSavedFirst) {
  const FakeApi::Display first = display(1, "A");
  fake.add_display(first);
  ASSERT_TRUE(unit.set_privacy_mode(true));
  fake.set_offline(1);
  fake.fire_reconfiguration(1, kCGDisplayRemoveFlag);
  // it comes back under another id, with the system's table put back meanwhile
  FakeApi::Display again = display(9, "A");
  fake.add_display(again);
  fake.clear_records();
  fake.fire_reconfiguration(9, kCGDisplayAddFlag);
  // The UUID already has a saved table, so the unit must not read the display again: a new read
  // would replace the table saved first.
  EXPECT_EQ(fake.count("CGGetDisplayTransferByTable"), 0u);
  ASSERT_EQ(sets_for(9).size(), 1u);
  EXPECT_TRUE(all_zero(sets_for(9)[0]));
  fake.clear_records();
  EXPECT_TRUE(unit.set_privacy_mode(false));
  // The saved entry is found by UUID and written to the id the display has now, 9 and not 1.
  const auto restore = sets_for(9);
  ASSERT_EQ(restore.size(), 1u);
  EXPECT_TRUE(same_bytes(restore[0].red, first.red) && same_bytes(restore[0].blue, first.blue));
}

/// Serves the main queue in steps of `step_ms` until the monitor has ended (or `limit_ms`); answers
/// the time of the last tick after `from`, in ms, and counts the ticks.
struct MonitorRun {
  // Stays -1 when the end line was not seen within the limit, which fails the lower bounds checked
  // by the callers.
  std::int64_t ended_at_ms = -1;
  int ticks = 0;
  // The most timers found pending at the start of a step; more than 1 would mean two chains of
  // ticks running side by side.
  std::size_t most_timers = 0;
};

// The caller must make sure that the log holds no end line from an earlier monitor, since the
// first one found is taken as this run's end.
MonitorRun run_monitor(ManualMainQueue& queue, FakeApi& fake, VirtualClock& clock, std::int64_t from_ns,
                       std::int64_t limit_ms) {
  MonitorRun run;
  // Steps of 100 ms are half a tick, so the end time is known to within 100 ms. The loop goes on
  // to the limit after the end has been seen, so a chain that failed to stop would still be
  // counted.
  for (std::int64_t t = 0; t < limit_ms; t += 100) {
    run.most_timers = std::max(run.most_timers, queue.timers());
    run.ticks += static_cast<int>(queue.advance_ms(100));
    if (run.ended_at_ms < 0 && has_line(fake.logs(), "Blackout monitoring period ended"))
      run.ended_at_ms = (clock.now_ns() - from_ns) / 1'000'000;
  }
  return run;
}

TEST_F(PrivacyUnitTest, MonitorTicksEvery200MsUntil5000MsAfterItsLastStart) {
  fake.add_display(display(1, "A"));
  ASSERT_TRUE(unit.set_privacy_mode(true));
  const std::int64_t start = clock.now_ns();
  fake.fire_reconfiguration(1, kCGDisplaySetModeFlag);
  EXPECT_EQ(queue.timers(), 1u);
  queue.advance_ms(3000);
  EXPECT_EQ(queue.timers(), 1u);
  // a second change 3000 ms in moves the end, still on the one chain
  fake.fire_reconfiguration(1, kCGDisplaySetModeFlag);
  EXPECT_EQ(queue.timers(), 1u);
  // Starts 3000 ms in and runs 7000 ms more, to 10000 ms, well past the latest accepted end.
  const MonitorRun run = run_monitor(queue, fake, clock, start, 7000);
  EXPECT_LE(run.most_timers, 1u);
  EXPECT_GE(run.ended_at_ms, 8000);
  EXPECT_LE(run.ended_at_ms, 8200);
  EXPECT_EQ(queue.timers(), 0u);
  EXPECT_FALSE(unit.state().monitor_running);
  const auto logs = fake.logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "Blackout monitoring period ended"), 1);
}

TEST_F(PrivacyUnitTest, MonitorEndsAtItsNextTickOnceOffAndOffThenOnKeepsOneChain) {
  fake.add_display(display(1, "A"));
  ASSERT_TRUE(unit.set_privacy_mode(true));
  fake.fire_reconfiguration(1, kCGDisplaySetModeFlag);
  // Half a tick, so the first tick is still pending when the unit is switched off.
  queue.advance_ms(100);
  EXPECT_TRUE(unit.set_privacy_mode(false));
  queue.advance_ms(200);
  // The pending tick did fire, but it found the unit off and set no new timer.
  EXPECT_EQ(queue.timers(), 0u);

  // off and on again within one tick, and a change: the old pending tick must not go on beside the new chain
  ASSERT_TRUE(unit.set_privacy_mode(true));
  fake.fire_reconfiguration(1, kCGDisplaySetModeFlag);
  queue.advance_ms(100);
  EXPECT_TRUE(unit.set_privacy_mode(false));
  ASSERT_TRUE(unit.set_privacy_mode(true));
  const std::int64_t start = clock.now_ns();
  fake.fire_reconfiguration(1, kCGDisplaySetModeFlag);
  EXPECT_EQ(queue.timers(), 2u);  // the stale tick and the new chain's first
  // The stale tick was due after 100 ms and the new chain's first after 200 ms. Both have fired by
  // now, and only the new chain has set another timer, so one is left.
  queue.advance_ms(200);
  EXPECT_EQ(queue.timers(), 1u);
  // Removes anything an earlier monitor logged, so run_monitor cannot take an old end line for the
  // new one.
  fake.clear_records();
  const MonitorRun run = run_monitor(queue, fake, clock, start, 6000);
  EXPECT_LE(run.most_timers, 1u);
  // Measured from the last change, so time spent by the first chain does not shorten the new
  // period.
  EXPECT_GE(run.ended_at_ms, 5000);
  EXPECT_LE(run.ended_at_ms, 5200);
  const auto logs = fake.logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "Blackout monitoring period ended"), 1);
}

// Puts one bright sample into a table that was blacked out, lets a single tick run and checks
// whether the monitor wrote zeros again.
TEST_F(PrivacyUnitTest, MonitorReappliesBlackoutOnlyAboveTheThreshold) {
  struct Case {
    const char* name;
    std::size_t channel;  // 0 red, 1 green, 2 blue
    std::uint32_t index;
    float value;
    // How many samples a read of the table reports; when unset, the fake is left to its normal
    // count.
    std::optional<std::uint32_t> reported;
    bool reapplied;
  };
  // The comparison is strict: 0.01 is tolerated and 0.0101 is not, in whichever channel it stands.
  // In the last row 4 samples are reported, so indexes 0 to 3 count and the 0.5 at index 7 is
  // ignored.
  const Case cases[] = {
      {"exactly 0.01", 0, 3, 0.01f, std::nullopt, false},     {"0.0101 in red", 0, 3, 0.0101f, std::nullopt, true},
      {"0.0101 in green", 1, 0, 0.0101f, std::nullopt, true}, {"0.0101 in blue", 2, 7, 0.0101f, std::nullopt, true},
      {"beyond the reported count", 0, 7, 0.5f, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clk;
    FakeApi f(clk);
    ManualMainQueue q(clk);
    PrivacyUnit u(f, q);
    f.add_display(display(1, "A"));
    // A display that cannot be blacked out, present to show that the monitor still visits it and
    // only logs it.
    f.add_display(display(2, "B", 0));
    ASSERT_TRUE(u.set_privacy_mode(true));
    f.fire_reconfiguration(1, kCGDisplaySetModeFlag);
    // the system puts a table back
    FakeApi::Display now = f.display(1);
    (c.channel == 0 ? now.red : c.channel == 1 ? now.green : now.blue)[c.index] = c.value;
    now.reported_samples = c.reported;
    // Puts the changed table in place under the same id, as if the system had restored it behind
    // the unit's back.
    f.add_display(now);
    f.clear_records();
    // Exactly one tick, since the monitor was started at the current time and ticks every 200 ms.
    q.advance_ms(200);
    EXPECT_EQ(has_line(f.logs(), "Gamma was restored by system, reapplying blackout"), c.reapplied);
    if (c.reapplied) {
      // every online display, capacity or not
      EXPECT_EQ(f.count("CGSetDisplayTransferByTable"), 1u);
      EXPECT_TRUE(has_line(f.logs(),
                           "ApplyBlackoutToDisplay: Display 2 has zero gamma table capacity, blackout not supported"));
      EXPECT_TRUE(all_zero(f.gamma_sets().at(0)));
    } else {
      EXPECT_EQ(f.count("CGSetDisplayTransferByTable"), 0u);
    }
    EXPECT_TRUE(u.set_privacy_mode(false));
  }
}

// Checks which events the tap swallows. An event gets through when it carries the marker, when its
// source state is not the hardware one, or when the mask does not cover its type.
TEST_F(PrivacyUnitTest, TapLetsInjectedAndNonHardwareEventsThrough) {
  struct Case {
    CGEventType type;
    std::int64_t user_data;
    std::int64_t state;
    bool passes;
    // False means that the event passed because the tap was not asked about it, which differs from
    // the callback letting it pass.
    bool reaches_callback;
  };
  // Key down with kMarker + 1 is blocked, so the marker must match exactly. Key down with user
  // data 0 passes once its source state is the combined session, so the marker is not the only way
  // through.
  const Case cases[] = {
      {kCGEventKeyDown, 0, kCGEventSourceStateHIDSystemState, false, true},
      {kCGEventKeyUp, kMarker, kCGEventSourceStateHIDSystemState, true, true},
      {kCGEventKeyDown, kMarker + 1, kCGEventSourceStateHIDSystemState, false, true},
      {kCGEventKeyDown, 0, kCGEventSourceStateCombinedSessionState, true, true},
      {kCGEventMouseMoved, 0, kCGEventSourceStateHIDSystemState, false, true},
      {kCGEventLeftMouseDown, 0, kCGEventSourceStateHIDSystemState, false, true},
      {kCGEventRightMouseDragged, 0, kCGEventSourceStateHIDSystemState, false, true},
      {kCGEventScrollWheel, 0, kCGEventSourceStateHIDSystemState, false, true},
      {kCGEventOtherMouseDragged, 0, kCGEventSourceStateHIDSystemState, false, true},
      {kCGEventFlagsChanged, 0, kCGEventSourceStateHIDSystemState, true, false},
  };
  // No display was added: the tap works without one, because switching on with an empty list
  // succeeds.
  ASSERT_TRUE(unit.set_privacy_mode(true));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const FakeApi::Delivery d = fake.deliver(c.type, c.user_data, c.state);
    EXPECT_EQ(d.passed, c.passes);
    EXPECT_EQ(d.reached_callback, c.reaches_callback);
  }

  // the system switching the tap off: logged, enabled again, the notice passes
  for (auto [type, line] :
       {std::pair{kCGEventTapDisabledByTimeout, "EventTap was disabled by timeout, re-enabling"},
        std::pair{kCGEventTapDisabledByUserInput, "EventTap was disabled by user input, re-enabling"}}) {
    fake.clear_records();
    EXPECT_TRUE(fake.deliver(type, 0, 0).passed);
    EXPECT_TRUE(has_line(fake.logs(), line));
    // Cleared just before the notice, so the one enable call is the answer to it and not the one
    // from switching on.
    EXPECT_EQ(fake.count("CGEventTapEnable"), 1u);
  }
  EXPECT_TRUE(unit.set_privacy_mode(false));
  // With the tap gone, a hardware key that was blocked above passes.
  EXPECT_TRUE(fake.deliver(kCGEventKeyDown, 0, kCGEventSourceStateHIDSystemState).passed);
}

TEST_F(PrivacyUnitTest, ClockBeforeTheReferenceDateCountsAsZero) {
  // An offset of minus a billion seconds puts the absolute time below zero, which happens for
  // dates before the reference date. The monitor's start must then be recorded as 0 and not as a
  // negative value.
  fake.set_absolute_time_offset(-1e9);
  fake.add_display(display(1, "A"));
  ASSERT_TRUE(unit.set_privacy_mode(true));
  fake.fire_reconfiguration(1, kCGDisplaySetModeFlag);
  EXPECT_EQ(unit.state().monitor_start_ms, 0u);
  EXPECT_TRUE(unit.set_privacy_mode(false));
}

TEST(PrivacyUnitNullBackend, SwitchingOnAnswersFalseHonestly) {
  VirtualClock clock;
  ManualMainQueue queue(clock);
  PrivacyUnit unit(null_api(), queue);
  EXPECT_FALSE(unit.set_privacy_mode(true));
  EXPECT_FALSE(unit.state().active);
  // Switching off is a success although switching on failed: the unit is already off, so there is
  // nothing to undo.
  EXPECT_TRUE(unit.set_privacy_mode(false));
  // the process's unit: the test runs on the process's initial thread, the main thread here
  EXPECT_FALSE(privacy_mode::MacSetPrivacyMode(true));
  EXPECT_TRUE(privacy_mode::MacSetPrivacyMode(false));
}

// Runs `f` on a thread of its own and answers true once it has ended. It never answers false: on a
// timeout it records the failure and ends the process, because `f` may still hold references to
// the caller's locals and returning would leave them dangling. An exception from `f` stays in the
// future and is not seen here.
template <typename F>
bool finishes_within(std::chrono::milliseconds limit, F f) {
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(f));
  std::future<void> done = task->get_future();
  // The thread is detached, so it shares ownership of the task and keeps it alive for as long as
  // it runs.
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(limit) == std::future_status::ready) return true;
  ADD_FAILURE() << "a switch did not finish: deadlock";
  std::_Exit(1);  // the stuck thread cannot be joined
}

TEST(PrivacyUnitThreaded, SwitchFromAnotherThreadWhileTicksRunFinishes) {
  VirtualClock clock;
  FakeApi fake(clock);
  // Serves its work on a thread of its own, so switches, ticks and display changes really overlap.
  // A switch that waited for this queue while holding a lock that a tick needs would hang, and
  // finishes_within would report it.
  ThreadedMainQueue queue;
  PrivacyUnit unit(fake, queue);
  fake.add_display(display(1, "A"));
  fake.add_display(display(2, "B"));

  bool on = false;
  // `on` is written by the other thread and read here only after the future is ready, which orders
  // the two accesses.
  ASSERT_TRUE(finishes_within(std::chrono::seconds(10), [&] { on = unit.set_privacy_mode(true); }));
  ASSERT_TRUE(on);
  fake.fire_reconfiguration(1, kCGDisplaySetModeFlag);
  // wait until ticks run (each reads the capacities)
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls until ticks are under way, or for 10 seconds at most. Without this wait the switches
  // below might run before any tick and prove nothing about the overlap.
  while (fake.count("CGDisplayGammaTableCapacity") < 10 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_GE(fake.count("CGDisplayGammaTableCapacity"), 10u);

  for (int round = 0; round < 3; ++round) {
    bool off = false, again = false;
    ASSERT_TRUE(finishes_within(std::chrono::seconds(10), [&] {
      off = unit.set_privacy_mode(false);
      again = unit.set_privacy_mode(true);
      // Starts the monitor again, since the switch-off earlier in this round ended it. The next
      // round therefore switches while ticks are running.
      fake.fire_reconfiguration(2, kCGDisplaySetModeFlag);
    }));
    EXPECT_TRUE(off);
    EXPECT_TRUE(again);
  }
  bool off = false;
  ASSERT_TRUE(finishes_within(std::chrono::seconds(10), [&] { off = unit.set_privacy_mode(false); }));
  EXPECT_TRUE(off);
  // Lets queued work finish before the counts below are taken; a tick or removal still waiting
  // could change them.
  ASSERT_TRUE(queue.drain());
  std::thread::id pump;
  // Asks the queue's own thread for its id, which has to happen before stop() ends that thread.
  queue.dispatch_sync([&pump] { pump = std::this_thread::get_id(); });
  queue.stop();
  // every tap was made on the main thread, the pump
  const auto taps = fake.tap_creations();
  // One tap from the first switch-on and one from each of the three rounds. A fifth would mean
  // that a switch had created its tap twice.
  EXPECT_EQ(taps.size(), 4u);
  for (const auto& t : taps) EXPECT_EQ(t.thread, pump);
  EXPECT_EQ(fake.reconfiguration_callbacks(), 0u);
  EXPECT_EQ(fake.live_handles(), 0u);
}

}  // namespace
