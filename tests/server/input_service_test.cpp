/*
 * Drives the service that tracks held keys and releases those held too long, against fake system
 * calls and a virtual clock. A press goes into the service's table of down keys. A pass then takes
 * keys out of that table and queues one piece of work for each, and that work posts the key-up
 * event and logs a line only when the main queue is served. Tests therefore follow one order:
 * press, move the clock, run a pass, serve the queue, then look at the posted events and the log.
 * The queued releases share one simulator, which holds the event source, the flags and the
 * keyboard map.
 */
#include "server/input_service.hpp"

#include "macos_api/api.hpp"
#include "macos_api/main_queue.hpp"
#include "macos_api/testing/fake_api.hpp"
#include "macos_api/testing/main_queues.hpp"
#include "macos_api/testing/virtual_clock.hpp"
#include "qor_common/log.hpp"
#include "vantrel/macos/macos_impl.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace libvexaloom::server::input_service;
using macos_api::testing::FakeApi;
using macos_api::testing::ManualMainQueue;
using macos_api::testing::ThreadedMainQueue;
using macos_api::testing::VirtualClock;
using qor_common::log::CaptureLog;
using qor_common::log::Level;
using vantrel::Key;
namespace mi = vantrel::macos::macos_impl;

constexpr std::int64_t kMinuteMs = 60'000;

// Keeps only the service's own log target, in the order logged, so records from other code in the
// process cannot upset the exact comparisons below.
std::vector<std::string> lines(const CaptureLog& log) {
  std::vector<std::string> out;
  for (const auto& r : log.records())
    if (r.target == kLogTarget) out.push_back(r.message);
  return out;
}

// Codes come out in posting order and duplicates stay, so one comparison checks which keys were
// released, how often and in what sequence.
std::vector<mi::CGKeyCode> posted_codes(const FakeApi& fake) {
  std::vector<mi::CGKeyCode> out;
  for (const auto& e : fake.posted()) out.push_back(e.keycode);
  return out;
}

/// The recording backend with a layout on which 'a' is the key 12, the queue served by hand.
struct InputServiceTest : ::testing::Test {
  // This body runs after every member is built, so the service already exists when the layout is
  // set. The tests that expect 'a' on key 12 rely on the layout being read later, when a release
  // runs.
  InputServiceTest() {
    fake.set_input_source(FakeApi::Slot::keyboard, FakeApi::InputSource{"com.example.azerty", "AZERTY"});
    fake.set_layout("AZERTY", {{12, FakeApi::KeyOutput::typed(u"a")}});
  }
  // Declaration order matters: the fake and the queue are built from the clock, and the service
  // from both. Destruction runs in reverse, so the service goes first and nothing it was given
  // disappears before it.
  VirtualClock clock;
  FakeApi fake{clock};
  ManualMainQueue queue{clock};
  InputService service{fake, queue};
};

TEST(KeyCodeMap, HoldsTheSeventyFiveCodes) {
  // Position decides the code: entry i stands for code i + 1, so Alt at index 0 is code 1 and
  // Insert at index 57 is code 58. Alt is listed twice on purpose, for codes 1 and 45. Inserting
  // an entry in the middle would shift every code after it.
  const std::vector<Key::Id> want = {
      Key::Alt,        Key::Backspace,    Key::CapsLock, Key::Control,    Key::Delete,  Key::DownArrow,
      Key::End,        Key::Escape,       Key::F1,       Key::F10,        Key::F11,     Key::F12,
      Key::F2,         Key::F3,           Key::F4,       Key::F5,         Key::F6,      Key::F7,
      Key::F8,         Key::F9,           Key::Home,     Key::LeftArrow,  Key::Meta,    Key::Option,
      Key::PageDown,   Key::PageUp,       Key::Return,   Key::RightArrow, Key::Shift,   Key::Space,
      Key::Tab,        Key::UpArrow,      Key::Numpad0,  Key::Numpad1,    Key::Numpad2, Key::Numpad3,
      Key::Numpad4,    Key::Numpad5,      Key::Numpad6,  Key::Numpad7,    Key::Numpad8, Key::Numpad9,
      Key::Cancel,     Key::Clear,        Key::Alt,      Key::Pause,      Key::Kana,    Key::Hangul,
      Key::Junja,      Key::Final,        Key::Hanja,    Key::Kanji,      Key::Convert, Key::Select,
      Key::Print,      Key::Execute,      Key::Snapshot, Key::Insert,     Key::Help,    Key::Sleep,
      Key::Separator,  Key::Scroll,       Key::NumLock,  Key::RWin,       Key::Apps,    Key::Multiply,
      Key::Add,        Key::Subtract,     Key::Decimal,  Key::Divide,     Key::Equals,  Key::NumpadEnter,
      Key::RightShift, Key::RightControl, Key::RightAlt};
  ASSERT_EQ(want.size(), 75u);
  const auto& map = key_code_map();
  EXPECT_EQ(map.size(), 75u);
  // With the size already fixed at 75, finding each code from 1 to 75 also proves that no other
  // code is in the map.
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto code = static_cast<std::int32_t>(i + 1);
    ASSERT_EQ(map.count(code), 1u) << code;
    EXPECT_EQ(map.at(code), Key(want[i])) << code;
  }
  // These keys have no code in the table, so no id below 9999 can lead to them.
  for (Key::Id none : {Key::Command, Key::Super, Key::Windows, Key::VolumeUp, Key::VolumeDown, Key::Mute})
    for (const auto& [code, key] : map) EXPECT_NE(key, Key(none)) << code;
}

TEST(KeyForLibraryId, CodesBelow9999UseTheTableAndTheRestAreCharacters) {
  struct Case {
    std::uint64_t id;
    std::optional<Key> want;
  };
  // From 9999 on, the character is the id minus 9999, cut to 32 bits: 10096 gives 97, which is
  // 'a'. The largest id leaves 4294957296 after the cut, which is beyond Unicode and so becomes
  // the null character. Below 9999, an id outside 1 to 75 gives no key at all, not a null
  // character.
  const std::vector<Case> cases = {
      {1, Key(Key::Alt)},
      {45, Key(Key::Alt)},
      {58, Key(Key::Insert)},
      {75, Key(Key::RightAlt)},
      {0, std::nullopt},
      {76, std::nullopt},
      {9998, std::nullopt},
      {9999, Key::layout(U'\0')},
      {10096, Key::layout(U'a')},
      {9999 + 0x10FFFF, Key::layout(U'\U0010FFFF')},
      {9999 + 0xD800, Key::layout(U'\0')},                        // a surrogate is no character
      {9999 + 0x110000, Key::layout(U'\0')},                      // beyond Unicode
      {9999 + (std::uint64_t{1} << 32) + 97, Key::layout(U'a')},  // modulo 2^32
      {std::numeric_limits<std::uint64_t>::max(), Key::layout(U'\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(key_for_library_id(c.id), c.want) << c.id;
}

TEST_F(InputServiceTest, ReleasesEachKeyByItsIdAndLogsIt) {
  struct Case {
    std::uint64_t id;
    std::optional<mi::CGKeyCode> posted;  // none: nothing posted
    std::optional<std::string> line;      // none: nothing logged
  };
  // Three outcomes are covered: a key with a code, a key without one, which is still posted as
  // 0xFFFF, and an id with no key, which neither posts nor logs. The 'B' row works out as 10096 -
  // 97 + 66 = 10065, and 10065 - 9999 = 66; the layout only types 'a', so no key code is found.
  const std::vector<Case> cases = {
      {1, 58, "Fixed Alt timeout"},
      {45, 58, "Fixed Alt timeout"},
      {0, std::nullopt, std::nullopt},
      {76, std::nullopt, std::nullopt},
      {9998, std::nullopt, std::nullopt},
      {58, 0xFFFF, "Fixed Insert timeout"},      // no key code: still posted with 0xFFFF
      {10096, 12, "Fixed Layout('a') timeout"},  // the current layout's key for 'a'
      {10096 - 97 + 'B', 0xFFFF, "Fixed Layout('B') timeout"},
      {9999 + 0xD800, 0xFFFF, "Fixed Layout('\\0') timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A new capture and cleared fake records for every row keep the counts per row. The service
    // itself is kept, which is what the checks on shared state after the loop depend on.
    CaptureLog log(Level::debug);
    fake.clear_records();
    service.update_key_down(LibraryKeyId{c.id}, true);
    // The flag releases keys whatever their age, so the clock need not move here.
    service.fix_key_down_timeout(true);
    EXPECT_TRUE(service.keys_down().empty());
    // One piece of work is queued even for an id that maps to no key; the decision to post nothing
    // is made when the work runs, not during the pass.
    EXPECT_EQ(queue.run_pending(), 1u);
    const auto posted = fake.posted();
    if (c.posted) {
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0].keycode, *c.posted);
      EXPECT_FALSE(posted[0].key_down);
      EXPECT_TRUE(posted[0].has_source);
      // Posted events carry this marker in their user data field, so code that sees the event can
      // tell it was injected.
      EXPECT_EQ(posted[0].fields.at(macos_api::kCGEventSourceUserData),
                static_cast<std::int64_t>(mi::kInjectedEventMarker));
    } else {
      EXPECT_TRUE(posted.empty());
    }
    EXPECT_EQ(lines(log), c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
  }
  // One simulator for all of them: a single keyboard map, a single event source.
  EXPECT_EQ(fake.live_handles(), 1u);  // the event source
  EXPECT_EQ(service.shared_simulator().simulator->keyboard_map_cache.size(), 1u);
}

// Key 1 goes down at 0 ms and key 2 at 60000 ms. The next step of 299999 ms brings key 1 to 359999
// ms, which is still kept, and one more millisecond reaches the limit of 360000, which is
// inclusive. Key 2 is then only 300000 ms old and stays.
TEST_F(InputServiceTest, APassWithoutTheAtExitFlagReleasesFromSixMinutesOn) {
  service.update_key_down(LibraryKeyId{1}, true);
  clock.advance_ms(kMinuteMs);
  service.update_key_down(LibraryKeyId{2}, true);

  clock.advance_ms(360000 - kMinuteMs - 1);  // key 1: 359999 ms
  service.fix_key_down_timeout(false);
  EXPECT_EQ(service.keys_down().size(), 2u);
  EXPECT_EQ(queue.pending(), 0u);

  clock.advance_ms(1);  // key 1: 360000 ms
  service.fix_key_down_timeout(false);
  EXPECT_EQ(service.keys_down().size(), 1u);
  EXPECT_EQ(service.keys_down().count(LibraryKeyId{2}), 1u);
  queue.run_pending();
  EXPECT_EQ(posted_codes(fake), std::vector<mi::CGKeyCode>{58});

  // A clock reading earlier than the press counts as no time at all.
  clock.set_ns(0);
  // Key 2 was pressed at 60000 ms and the clock now reads 0. A plain unsigned subtraction would
  // wrap to a huge age and release it at once, so the pass has to treat the difference as zero.
  service.fix_key_down_timeout(false);
  EXPECT_EQ(service.keys_down().size(), 1u);

  // At exit every key goes, whatever its age.
  service.update_key_down(LibraryKeyId{3}, true);
  service.fix_key_down_timeout(true);
  EXPECT_TRUE(service.keys_down().empty());
  queue.run_pending();
  // The records are not cleared in this test, so the three are key 1 from the earlier pass plus
  // keys 2 and 3 from this one.
  EXPECT_EQ(fake.posted().size(), 3u);
}

TEST_F(InputServiceTest, TheAtExitPassRunsOnceAndLogsAfterThePass) {
  CaptureLog log(Level::debug);
  service.update_key_down(LibraryKeyId{4}, true);
  service.update_key_down(RawKey{7}, true);
  service.fix_key_down_timeout_at_exit();
  // The pass logs its own line straight away, while the releases only wait in the queue. Their
  // lines can appear only after the queue is served.
  EXPECT_EQ(lines(log), std::vector<std::string>{"fix_key_down_timeout_at_exit"});
  EXPECT_EQ(queue.pending(), 2u);
  queue.run_pending();
  EXPECT_EQ(posted_codes(fake), std::vector<mi::CGKeyCode>{59});  // Control; the raw key posts nothing
  EXPECT_EQ(lines(log), (std::vector<std::string>{"fix_key_down_timeout_at_exit", "Fixed Control timeout"}));

  // The first call used up the single at-exit pass. A key pressed afterwards stays in the table,
  // and the second call neither queues nor logs.
  service.update_key_down(LibraryKeyId{5}, true);
  service.fix_key_down_timeout_at_exit();
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_EQ(service.keys_down().size(), 1u);
  EXPECT_EQ(lines(log).size(), 2u);
}

// F1 goes down at 0 ms and Backspace at 60000 ms. At 360000 ms only F1 is old enough; at 420000 ms
// Backspace reaches the limit too, while Space, pressed at that moment, waits for the pass that
// ignores age. Three passes thus queue one release each, and serving the queue once must keep that
// order.
TEST_F(InputServiceTest, ReleasesRunOnlyWhenTheQueueIsServedAndInTheOrderQueued) {
  service.update_key_down(LibraryKeyId{9}, true);  // F1
  clock.advance_ms(kMinuteMs);
  service.update_key_down(LibraryKeyId{2}, true);  // Backspace
  clock.advance_ms(360000 - kMinuteMs);
  service.fix_key_down_timeout(false);  // F1 only
  clock.advance_ms(kMinuteMs);
  service.update_key_down(LibraryKeyId{30}, true);  // Space
  service.fix_key_down_timeout(false);              // Backspace
  service.fix_key_down_timeout(true);               // Space
  EXPECT_TRUE(fake.posted().empty());
  EXPECT_EQ(queue.pending(), 3u);
  queue.run_pending();
  EXPECT_EQ(posted_codes(fake), (std::vector<mi::CGKeyCode>{122, 51, 49}));
}

TEST_F(InputServiceTest, AKeyPressedAgainAfterThePassIsKeptAndTheQueuedReleaseStillRuns) {
  service.update_key_down(LibraryKeyId{29}, true);
  service.fix_key_down_timeout(true);
  // The pass has already removed the key and queued its release, so this press makes a new entry
  // and does not cancel the queued work. The key-up still goes out, and the table goes on showing
  // the key as down.
  service.update_key_down(LibraryKeyId{29}, true);
  queue.run_pending();
  EXPECT_EQ(posted_codes(fake), std::vector<mi::CGKeyCode>{56});
  EXPECT_EQ(service.keys_down().count(LibraryKeyId{29}), 1u);
  service.update_key_down(LibraryKeyId{29}, false);
  service.update_key_down(LibraryKeyId{29}, false);  // releasing a key that is not down changes nothing
  EXPECT_TRUE(service.keys_down().empty());
}

TEST_F(InputServiceTest, TheSimulatorsFlagsApplyAndMissingEventsPostNothingButAreLogged) {
  {
    // Access to the shared simulator goes under its lock. The inner scope drops the guard before
    // the queue is served, so the queued releases do not run while this thread still holds it.
    std::lock_guard lock(service.shared_simulator().lock);
    service.init_input_simulator().modifier_flags = 0x20000;
  }
  service.update_key_down(LibraryKeyId{1}, true);
  service.fix_key_down_timeout(true);
  queue.run_pending();
  ASSERT_EQ(fake.posted().size(), 1u);
  EXPECT_EQ(fake.posted()[0].flags, 0x20000u);
  {
    std::lock_guard lock(service.shared_simulator().lock);
    service.init_input_simulator().ignore_flags = true;
  }
  // From here no keyboard event can be made. The posted count must stay at the one from the first
  // half, yet the line is still logged, so a log line does not prove that an event went out.
  fake.set_keyboard_event_creation_fails(true);
  CaptureLog log(Level::debug);
  service.update_key_down(LibraryKeyId{1}, true);
  service.fix_key_down_timeout(true);
  queue.run_pending();
  EXPECT_EQ(fake.posted().size(), 1u);
  EXPECT_EQ(lines(log), std::vector<std::string>{"Fixed Alt timeout"});
}

TEST(InputServiceNoSource, WithoutAnEventSourceNothingIsPostedAndTheLineIsLogged) {
  VirtualClock clock;
  FakeApi fake(clock);
  fake.set_event_source_creation_fails(true);
  ManualMainQueue queue(clock);
  InputService service(fake, queue);
  CaptureLog log(Level::debug);
  service.update_key_down(LibraryKeyId{10096}, true);
  service.update_key_down(RawKey{3}, true);
  service.fix_key_down_timeout(true);
  EXPECT_EQ(queue.run_pending(), 2u);
  EXPECT_TRUE(fake.posted().empty());
  // The missing source is noticed before any event is built, so the creation call is never
  // reached. Both entries are still taken from the queue; only the library key logs a line, as raw
  // keys log nothing.
  EXPECT_EQ(fake.count("CGEventCreateKeyboardEvent"), 0u);
  EXPECT_EQ(lines(log), std::vector<std::string>{"Fixed Layout('a') timeout"});
}

TEST(InputServiceUnserved, NothingIsEverPostedWhenNobodyServesTheQueue) {
  VirtualClock clock;
  FakeApi fake(clock);
  macos_api::UnservedMainQueue queue;
  InputService service(fake, queue);
  service.update_key_down(LibraryKeyId{1}, true);
  service.update_key_down(LibraryKeyId{2}, true);
  service.fix_key_down_timeout_at_exit();
  // The queue accepts the releases but never runs them. The keys leave the table all the same,
  // because the pass removes them when it queues the work.
  EXPECT_EQ(queue.accepted(), 2u);
  EXPECT_TRUE(service.keys_down().empty());
  // The event source is made when a release first runs, not when the service is built or a pass is
  // made, so an unserved queue means none is created.
  EXPECT_EQ(fake.count("CGEventSourceCreate"), 0u);
  EXPECT_TRUE(fake.posted().empty());
}

TEST(InputServiceThreaded, ReleasesRunOnTheThreadThatServesTheQueue) {
  VirtualClock clock;
  FakeApi fake(clock);
  ThreadedMainQueue queue;
  {
    InputService service(fake, queue);
    // Presses from several threads while passes run: every press is either still down or released.
    std::vector<std::thread> pressers;
    for (std::uint64_t t = 0; t < 4; ++t)
      pressers.emplace_back([&, t] {
        // Thread t presses ids t * 10 + 1 to t * 10 + 10, so the four threads cover 1 to 40 with
        // no overlap. Each id is pressed once and has a key, which makes exactly 40 posts the only
        // right total however the passes interleave.
        for (std::uint64_t i = 1; i <= 10; ++i) service.update_key_down(LibraryKeyId{t * 10 + i}, true);
      });
    for (int i = 0; i < 20; ++i) service.fix_key_down_timeout(true);
    for (auto& p : pressers) p.join();
    // Presses made after the last racing pass are still in the table. This pass, run once all
    // pressing threads have ended, picks them up, and draining the queue comes before the counts
    // are read.
    service.fix_key_down_timeout(true);
    ASSERT_TRUE(queue.drain());
    EXPECT_TRUE(service.keys_down().empty());
    EXPECT_EQ(fake.posted().size(), 40u);
    ASSERT_TRUE(fake.last_post_thread());
    EXPECT_NE(*fake.last_post_thread(), std::this_thread::get_id());
    // The serving thread is stopped while the service is still alive, since the service is
    // destroyed at the end of this scope, before the queue.
    queue.stop();
  }
}

TEST(InputServiceNullBackend, TheFallbacksApply) {
  VirtualClock clock;
  ManualMainQueue queue(clock);
  InputService service(macos_api::null_api(), queue);
  CaptureLog log(Level::debug);
  service.update_key_down(LibraryKeyId{10096}, true);
  service.fix_key_down_timeout(true);
  EXPECT_EQ(queue.run_pending(), 1u);
  EXPECT_EQ(lines(log), std::vector<std::string>{"Fixed Layout('a') timeout"});
  // Taken only after the queue has been served, and held to the end of the test because every
  // check below uses the shared simulator.
  std::lock_guard lock(service.shared_simulator().lock);
  mi::InputSimulator& sim = service.init_input_simulator();
  EXPECT_EQ(sim.event_source(), nullptr);
  EXPECT_EQ(sim.double_click_interval(), 500u);
  // With no system layout to ask, characters come from a built-in table where 'q' is key 12, the
  // key that types 'a' in the fixture's layout. The capital has no entry of its own and gives no
  // key code.
  EXPECT_EQ(mi::key_to_keycode(sim, Key::layout(U'q')), 12);  // the US table
  EXPECT_EQ(mi::key_to_keycode(sim, Key::layout(U'Q')), mi::kNoKeyCode);
}

TEST(InputServiceProcess, TheProcessInstanceRunsTheAtExitPassOnce) {
  CaptureLog log(Level::debug);
  // The process's instance: the system backend and the unserved main queue.
  EXPECT_EQ(&input_service(), &input_service());
  input_service().update_key_down(LibraryKeyId{1}, true);
  // The once-only state belongs to the process-wide instance and cannot be reset here. If another
  // test in the same process ran this pass earlier, the expected line would be missing.
  fix_key_down_timeout_at_exit();
  fix_key_down_timeout_at_exit();
  EXPECT_EQ(lines(log), std::vector<std::string>{"fix_key_down_timeout_at_exit"});
  EXPECT_TRUE(input_service().keys_down().empty());
}

}  // namespace
