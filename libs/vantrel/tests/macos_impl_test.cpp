/*
 * Checks the translation of keys to macOS key codes, the posting of keyboard events and the set-up
 * of the input simulator against a fake of the system API. A character key goes through the
 * current keyboard layout, whose map is built once per layout ID and cached in the simulator, and
 * falls back to a fixed US table. The fake holds the input sources and layouts a test sets and
 * records calls, translations, posted events and live handles, so tests judge both the result and
 * how it was reached. Where a test counts handles, a living simulator accounts for one, its event
 * source.
 */
#include "vantrel/macos/macos_impl.hpp"

#include "macos_api/testing/fake_api.hpp"
#include "macos_api/testing/virtual_clock.hpp"
#include "qor_common/log.hpp"
#include "vantrel/key.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vantrel::macos::macos_impl;
using macos_api::testing::FakeApi;
using macos_api::testing::VirtualClock;
using qor_common::log::CaptureLog;
using qor_common::log::Level;
using vantrel::Key;
using Slot = FakeApi::Slot;
using KeyOutput = FakeApi::KeyOutput;

// Matches by prefix and only on this module's log target, so a short prefix such as "Create
// keyboard map for " counts the lines of any layout ID, while lines of other modules stay out of
// the count.
std::size_t count_lines(const CaptureLog& log, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : log.records())
    if (r.target == kLogTarget && r.message.starts_with(prefix)) ++n;
  return n;
}

// The clock must stay declared before the fake, because members are initialized in declaration
// order and the fake is built from it. The suites use this type through aliases, which share the
// set-up but report under their own names. GoogleTest makes a new object per test, so layouts and
// records don't carry over from one test to the next.
struct Fixture : ::testing::Test {
  VirtualClock clock;
  FakeApi fake{clock};
};

// ---- the key-code table

using KeyCodes = Fixture;

// The position in the list is the numeric value of the key's enum variant. Inserting or moving a
// variant shifts the expectations after it, so list and enum must change together.
TEST_F(KeyCodes, EveryPlainKeyHasItsVirtualKeyCode) {
  constexpr CGKeyCode none = kNoKeyCode;
  // In variant order: Alt .. RightAlt.
  const std::vector<CGKeyCode> want = {
      58,  51,   57,   55, 59, 117,  125,  119,  53,   122,  109,  103,  111,  120,  99,   118,  96,   97,   98,  100,
      101, 115,  123,  55, 58, 121,  116,  36,   124,  56,   49,   55,   48,   126,  55,   82,   83,   84,   85,  86,
      87,  88,   89,   91, 92, none, 71,   none, none, none, none, none, none, none, none, none, none, none, 105, none,
      114, none, none, 72, 73, 74,   none, 71,   54,   none, 67,   69,   78,   65,   75,   81,   76,   60,   62,  61};
  // Guards against an entry lost or added while editing the list, which would otherwise compare
  // later keys with their neighbour's code.
  ASSERT_EQ(want.size(), 80u);
  InputSimulator sim(fake);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto id = static_cast<Key::Id>(i);
    EXPECT_EQ(key_to_keycode(sim, Key(id)), want[i]) << vantrel::key_name(id);
  }
  // No plain key consults the keyboard layout.
  EXPECT_EQ(fake.count("TISCopyCurrentKeyboardInputSource"), 0u);
}

// Raw codes pass through over the whole 16-bit range, including 0, which is a real key code and
// not a sign of absence. For the layout key, 12 can only come from the layout set here, since the
// US table gives 0 for 'a'.
TEST_F(KeyCodes, RawIsUsedUnchangedAndLayoutGoesThroughTheLayout) {
  InputSimulator sim(fake);
  EXPECT_EQ(key_to_keycode(sim, Key::raw(0)), 0);
  EXPECT_EQ(key_to_keycode(sim, Key::raw(65)), 65);
  EXPECT_EQ(key_to_keycode(sim, Key::raw(65535)), 0xFFFF);
  fake.set_input_source(Slot::keyboard, FakeApi::InputSource{"fr", "L"});
  fake.set_layout("L", {{12, KeyOutput::typed(u"a")}});
  EXPECT_EQ(key_to_keycode(sim, Key::layout(U'a')), 12);
}

TEST_F(KeyCodes, TheUsTableHoldsTheUnshiftedUsKeysOnly) {
  const std::vector<std::pair<char32_t, CGKeyCode>> want = {
      {U'a', 0},   {U's', 1},  {U'd', 2},  {U'f', 3},  {U'h', 4},  {U'g', 5},   {U'z', 6},  {U'x', 7},
      {U'c', 8},   {U'v', 9},  {U'b', 11}, {U'q', 12}, {U'w', 13}, {U'e', 14},  {U'r', 15}, {U'y', 16},
      {U't', 17},  {U'1', 18}, {U'2', 19}, {U'3', 20}, {U'4', 21}, {U'6', 22},  {U'5', 23}, {U'=', 24},
      {U'9', 25},  {U'7', 26}, {U'-', 27}, {U'8', 28}, {U'0', 29}, {U']', 30},  {U'o', 31}, {U'u', 32},
      {U'[', 33},  {U'i', 34}, {U'p', 35}, {U'l', 37}, {U'j', 38}, {U'\'', 39}, {U'k', 40}, {U';', 41},
      {U'\\', 42}, {U',', 43}, {U'/', 44}, {U'n', 45}, {U'm', 46}, {U'.', 47},  {U'`', 50}};
  ASSERT_EQ(want.size(), 47u);
  // With no input source set, the layout lookup has no map to consult, so the loop can compare its
  // answer directly with the US table.
  InputSimulator sim(fake);  // no input source at all: every character takes the fallback
  std::size_t entries = 0;
  // Walks far past ASCII so that a stray entry shows up too, not only a missing or wrong one.
  for (char32_t c = 0; c < 0x3000; ++c) {
    std::optional<CGKeyCode> expected;
    for (const auto& [ch, code] : want) {
      if (ch == c) expected = code;
    }
    // The character is cast for the message because C++20 deletes stream output of char32_t to a
    // narrow stream.
    EXPECT_EQ(us_keycode_for_char(c), expected) << static_cast<std::uint32_t>(c);
    if (c < 0x80) {
      EXPECT_EQ(layout_keycode_for_char(sim, c), expected.value_or(kNoKeyCode)) << static_cast<int>(c);
    }
    if (expected) ++entries;
  }
  // Counts distinct characters found. Together with the size check above, this shows that no
  // character is listed twice: a duplicate would leave 47 rows but only 46 hits.
  EXPECT_EQ(entries, 47u);
  // Both characters lie within the range of the loop; they are spelled out to show that a shifted
  // character isn't reduced to its base key.
  EXPECT_EQ(us_keycode_for_char(U'A'), std::nullopt);
  EXPECT_EQ(us_keycode_for_char(U'!'), std::nullopt);
}

// ---- layout translation

using LayoutLookup = Fixture;

// The three layouts put 'q' on different codes, so the result names the source that won: 1, 2 or
// 3, or 12 for the US table. A source that is absent and one without layout data are both passed
// over.
TEST_F(LayoutLookup, TakesTheFirstOfTheThreeSourcesWithLayoutDataAndReleasesEveryCopy) {
  struct Case {
    const char* name;
    std::optional<FakeApi::InputSource> keyboard, layout, ascii;
    CGKeyCode want;      // code of 'q'
    // The search stops at the first source with layout data. An absent source still costs a call,
    // so "no current keyboard source" gives 2.
    std::size_t copies;  // sources asked for
  };
  const FakeApi::InputSource no_data{"ime", std::nullopt};
  const std::vector<Case> cases = {
      {"keyboard source", FakeApi::InputSource{"k", "K"}, FakeApi::InputSource{"l", "L"},
       FakeApi::InputSource{"a", "A"}, 1, 1},
      {"layout source", no_data, FakeApi::InputSource{"l", "L"}, FakeApi::InputSource{"a", "A"}, 2, 2},
      {"no current keyboard source", std::nullopt, FakeApi::InputSource{"l", "L"}, std::nullopt, 2, 2},
      {"ASCII-capable source", no_data, no_data, FakeApi::InputSource{"a", "A"}, 3, 3},
      {"none with data: US table", no_data, no_data, no_data, 12, 3},
      {"no source at all: US table", std::nullopt, std::nullopt, std::nullopt, 12, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApi api(clock);
    api.set_input_source(Slot::keyboard, c.keyboard);
    api.set_input_source(Slot::keyboard_layout, c.layout);
    api.set_input_source(Slot::ascii_capable_keyboard_layout, c.ascii);
    api.set_layout("K", {{1, KeyOutput::typed(u"q")}});
    api.set_layout("L", {{2, KeyOutput::typed(u"q")}});
    api.set_layout("A", {{3, KeyOutput::typed(u"q")}});
    {
      // The inner block ends the simulator before handles are counted; its event source would
      // otherwise still be live and the expected 0 would be 1.
      InputSimulator sim(api);
      EXPECT_EQ(layout_keycode_for_char(sim, U'q'), c.want);
    }
    EXPECT_EQ(api.count("TISCopyCurrentKeyboardInputSource") + api.count("TISCopyCurrentKeyboardLayoutInputSource") +
                  api.count("TISCopyCurrentASCIICapableKeyboardLayoutInputSource"),
              c.copies);
    EXPECT_EQ(api.live_handles(), 0u);  // the fake also fails the test on a second release
  }
}

// The first lookup translates codes 0 to 127 in ascending order, whichever character is wanted. No
// modifiers and no pending dead key go in, so one key's result can't influence the next.
TEST_F(LayoutLookup, BuildsTheMapOncePerIdWithTheFixedTranslateArguments) {
  CaptureLog log;
  fake.set_kbd_type(44);
  fake.set_input_source(Slot::keyboard, FakeApi::InputSource{"com.example.layout.French", "AZERTY"});
  fake.set_layout("AZERTY", {{12, KeyOutput::typed(u"a")}, {0, KeyOutput::typed(u"q")}});
  InputSimulator sim(fake);

  EXPECT_EQ(layout_keycode_for_char(sim, U'a'), 12);
  const auto translations = fake.translations();
  // Stops the test on a wrong count, as the loop below indexes the list up to 127.
  ASSERT_EQ(translations.size(), 128u);
  for (std::uint16_t code = 0; code < 128; ++code) {
    const auto& t = translations[code];
    EXPECT_EQ(t.layout, "AZERTY");
    EXPECT_EQ(t.virtual_key_code, code);
    EXPECT_EQ(t.key_action, 3);
    EXPECT_EQ(t.modifier_key_state, 0u);
    EXPECT_EQ(t.keyboard_type, 44u);
    EXPECT_EQ(t.options, 0x80000000u);
    EXPECT_EQ(t.dead_key_state_in, 0u);
    EXPECT_EQ(t.max_string_length, 4u);
  }
  EXPECT_EQ(count_lines(log, "Create keyboard map for com.example.layout.French"), 1u);

  // Cached by ID: a second lookup builds nothing, even after the source's layout data changed.
  fake.set_input_source(Slot::keyboard, FakeApi::InputSource{"com.example.layout.French", "QWERTY"});
  // The layouts differ so that a rebuild would show: from this one 'a' would give 0 instead of 12,
  // and 'q', which it lacks, would fall back to the US code 12 instead of 0.
  fake.set_layout("QWERTY", {{0, KeyOutput::typed(u"a")}});
  EXPECT_EQ(layout_keycode_for_char(sim, U'q'), 0);
  EXPECT_EQ(layout_keycode_for_char(sim, U'a'), 12);
  EXPECT_EQ(fake.translations().size(), 128u);
  EXPECT_EQ(count_lines(log, "Create keyboard map for "), 1u);
  EXPECT_NE(keyboard_map_cache_get(sim, "com.example.layout.French"), nullptr);

  // Another ID builds its own map.
  fake.set_input_source(Slot::keyboard, FakeApi::InputSource{"other", "QWERTY"});
  // The US table also gives 0 for 'a', so this value alone doesn't prove a new map; the log line
  // and the cache size below do.
  EXPECT_EQ(layout_keycode_for_char(sim, U'a'), 0);
  EXPECT_EQ(count_lines(log, "Create keyboard map for other"), 1u);
  EXPECT_EQ(sim.keyboard_map_cache.size(), 2u);
  EXPECT_EQ(fake.live_handles(), 1u);  // the event source
}

// Covers the map by itself, before the lookup rules apply. Codes are translated in ascending order
// and a later one replaces an earlier one, hence 40 and not 5 for 'x'.
TEST_F(LayoutLookup, TheMapHoldsWhatTheKeysTypeWithoutModifiers) {
  fake.set_input_source(Slot::keyboard, FakeApi::InputSource{"id", "L"});
  fake.set_layout("L", {
                           {5, KeyOutput::typed(u"x")},
                           {40, KeyOutput::typed(u"x")},            // the higher code wins
                           {7, KeyOutput::dead()},                  // dead key: nothing
                           {8, KeyOutput::typed(u"\xD800")},        // lone surrogate: nothing
                           {9, KeyOutput::typed(u"\xD83D\xDE00")},  // a pair: U+1F600
                           {10, KeyOutput::typed(u"\xE9z")},        // several units: the first character
                           {11, KeyOutput::typed(u"w\xDC00")},      // invalid text as a whole: nothing
                           {13, KeyOutput::typed(u"kkkkk")},        // longer than the buffer: nothing
                           {14, KeyOutput::failure()},              // error status: nothing
                           {20, KeyOutput::typed(u"1")},            // a digit elsewhere than on the US layout
                           {21, KeyOutput::typed(u".")},
                           {22, KeyOutput::typed(u"b")},
                       });
  // A Copy function hands over a reference that the caller must release, whereas the layout data
  // read from it below is only borrowed.
  macos_api::TISInputSourceRef source = fake.TISCopyCurrentKeyboardInputSource();
  const auto* layout =
      reinterpret_cast<const macos_api::UCKeyboardLayout*>(fake.CFDataGetBytePtr(static_cast<macos_api::CFDataRef>(
          fake.TISGetInputSourceProperty(source, macos_api::InputSourceProperty::kTISPropertyUnicodeKeyLayoutData))));
  const KeyboardMap map = create_keyboard_map(fake, layout, "id");
  // Released only after the map is built, because the layout pointer refers to data held by the
  // source. The finished map holds plain characters and codes and doesn't need it.
  fake.CFRelease(source);
  // The pair D83D DE00 becomes 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. The digit and the full
  // stop are in the map as well; it is the lookup, not the map, that passes over them.
  const KeyboardMap want = {{U'x', 40}, {U'\U0001F600', 9}, {U'\u00e9', 10}, {U'1', 20}, {U'.', 21}, {U'b', 22}};
  EXPECT_EQ(map, want);
  EXPECT_EQ(keyboard_map_lookup(map, U'x'), 40);
  EXPECT_EQ(keyboard_map_lookup(map, U'w'), std::nullopt);
}

// Digits and certain punctuation go straight to the US table. Other characters try the layout's
// map first, then the US table, and end at kNoKeyCode.
TEST_F(LayoutLookup, LookupRules) {
  fake.set_input_source(Slot::keyboard, FakeApi::InputSource{"id", "L"});
  fake.set_layout("L", {{5, KeyOutput::typed(u"x")},
                        {20, KeyOutput::typed(u"1")},
                        {21, KeyOutput::typed(u".")},
                        {82, KeyOutput::typed(u"0")},  // the keypad zero
                        {7, KeyOutput::dead()},
                        {30, KeyOutput::typed(u"z")}});
  InputSimulator sim(fake);
  struct Case {
    char32_t c;
    CGKeyCode want;
  };
  // The layout has '1' on 20, '.' on 21 and '0' on 82, yet 18, 47 and 29 are expected. Taking '0'
  // from the map would press the keypad key.
  const std::vector<Case> cases = {
      {U'x', 5},   // the layout's key
      {U'z', 30},  // the layout wins over the US table (6)
      {U'1', 18},
      {U'.', 47},
      {U'0', 29},  // digits and the like: US table whatever the layout
      {U'-', 27},
      {U'/', 44},
      {U'=', 24},
      {U'a', 0},           // not on the layout: US table
      {U'A', kNoKeyCode},  // upper case: in neither
      {U'\u00e9', kNoKeyCode},
  };
  for (const auto& c : cases) EXPECT_EQ(layout_keycode_for_char(sim, c.c), c.want) << static_cast<std::uint32_t>(c.c);
}

// The ID is the cache key, so without a readable one no map is built. The layout has 'a' on 12 and
// the US table on 0, which tells the two paths apart.
TEST_F(LayoutLookup, AnUnreadableIdTakesTheUsTableAndCachesNothing) {
  CaptureLog log;
  struct Case {
    const char* name;
    std::optional<std::string> id;
    bool builds;
  };
  const std::vector<Case> cases = {
      {"254 bytes fit", std::string(254, 'i'), true},
      {"255 bytes do not", std::string(255, 'i'), false},
      {"1000 bytes do not", std::string(1000, 'i'), false},
      {"not UTF-8", std::string("com.\xff\xfe"), false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApi api(clock);
    api.set_input_source(Slot::keyboard, FakeApi::InputSource{c.id, "L"});
    api.set_layout("L", {{12, KeyOutput::typed(u"a")}});
    InputSimulator sim(api);
    EXPECT_EQ(layout_keycode_for_char(sim, U'a'), c.builds ? 12 : 0);
    EXPECT_EQ(sim.keyboard_map_cache.size(), c.builds ? 1u : 0u);
    // Zero translations show that the ID is read before any key is translated, so a bad ID costs
    // no wasted build.
    EXPECT_EQ(api.translations().size(), c.builds ? 128u : 0u);
    // The source is chosen by its layout data alone; a bad ID leads to the US table and not on to
    // the next source.
    EXPECT_EQ(api.count("TISCopyCurrentKeyboardLayoutInputSource"), 0u);  // the source had layout data
  }
}

// ---- posting

using Posting = Fixture;

// Posting takes over the event reference and releases it, so a caller must not use or release the
// event afterwards.
TEST_F(Posting, SetsTheFlagsByTheRulesWritesTheMarkerPostsAndReleases) {
  struct Case {
    CGKeyCode code;
    CGEventFlags flags;
    bool ignore;
    std::optional<CGEventFlags> want;  // none: CGEventSetFlags not called
  };
  // The ignore switch outranks the rest. Without it, only F11 with flags 0 is left alone; other
  // keys get the given flags even when these are 0. kNoKeyCode is posted like an ordinary code, so
  // filtering it is up to the caller.
  const std::vector<Case> cases = {
      {51, 0, false, 0},  // flags 0 clear the event's own flags
      {51, 0x20000, false, 0x20000},
      {kF11KeyCode, 0, false, std::nullopt},  // F11 keeps its own flags at 0
      {kF11KeyCode, 0x100000, false, 0x100000},
      {51, 0x20000, true, std::nullopt},  // ignore flags: never set
      {kF11KeyCode, 0x100000, true, std::nullopt},
      {kNoKeyCode, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The cases share one fake, so earlier records must go or the counts of one post and one
    // release would grow with each case.
    fake.clear_records();
    macos_api::CGEventRef e = fake.CGEventCreateKeyboardEvent(nullptr, c.code, false);
    post_event_with_flags(fake, c.flags, c.ignore, e, c.code);
    const auto posted = fake.posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].location, macos_api::kCGHIDEventTap);
    // An empty optional means the flags were never set, which differs from flags set to 0.
    EXPECT_EQ(posted[0].flags, c.want);
    EXPECT_EQ(posted[0].fields,
              (std::map<macos_api::CGEventField, std::int64_t>{
                  {macos_api::kCGEventSourceUserData, static_cast<std::int64_t>(kInjectedEventMarker)}}));
    EXPECT_EQ(fake.count("CFRelease"), 1u);
    EXPECT_EQ(fake.live_handles(), 0u);
  }
}

// ---- creation

using Creation = Fixture;

// Seconds are multiplied by 1000 and truncated, so 0.4999 gives 499. Converting a double outside
// the range of the integer type is undefined in C++, so 5e9 seconds and infinity must be cut to
// the maximum before the conversion.
TEST_F(Creation, DoubleClickIntervalIsClampedBeforeItsConversion) {
  struct Case {
    std::optional<double> seconds;
    std::uint32_t want;
    bool logged;
  };
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // An absent, zero, negative or NaN value gives the default 500 without a log line. NaN fails
  // every ordered comparison, so a test for "not above 0" catches it where "0 or below" would not.
  // A tiny positive value is kept and may become 0.
  const std::vector<Case> cases = {
      {std::nullopt, 500, false},  // no NSEvent class
      {0.0, 500, false},
      {-0.5, 500, false},
      {std::nan(""), 500, false},
      {-std::numeric_limits<double>::infinity(), 500, false},
      {std::numeric_limits<double>::infinity(), kMax, true},
      {5e9, kMax, true},
      {4294967.295, 4294967295u, true},
      {0.25, 250, true},
      {0.0005, 0, true},    // above 0, under a millisecond
      {0.4999, 499, true},  // truncated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds ? std::to_string(*c.seconds) : "absent");
    CaptureLog log;
    FakeApi api(clock);
    api.set_double_click_interval(c.seconds);
    InputSimulator sim(api);
    EXPECT_EQ(sim.double_click_interval(), c.want);
    EXPECT_EQ(double_click_interval_ms(c.seconds), c.want);
    const std::string line = "double click interval: " + std::to_string(c.want) + "ms";
    EXPECT_EQ(log.contains(line), c.logged);
    // Counted after both calls above, so the simulator and the plain conversion together may log
    // at most one line.
    EXPECT_EQ(count_lines(log, "double click interval"), c.logged ? 1u : 0u);
  }
}

TEST_F(Creation, TheEventSourceIsForTheCombinedSessionStateAndReleasedWithTheSimulator) {
  {
    InputSimulator sim(fake);
    EXPECT_NE(sim.event_source(), nullptr);
    EXPECT_EQ(sim.modifier_flags, 0u);
    EXPECT_FALSE(sim.ignore_flags);
    EXPECT_EQ(sim.click_count, 1u);
    EXPECT_FALSE(sim.last_click);
    EXPECT_TRUE(sim.keyboard_map_cache.empty());
    // Depends on the order of calls during construction: the event source is the second one, and
    // an API call added before it moves the index. The argument 0 is the combined session state.
    EXPECT_EQ(fake.calls()[1], "CGEventSourceCreate(0)");
    EXPECT_EQ(fake.live_handles(), 1u);
  }
  EXPECT_EQ(fake.live_handles(), 0u);
  // A failed creation doesn't stop the construction; the simulator exists with a null event
  // source, which code using it has to expect.
  fake.set_event_source_creation_fails(true);
  InputSimulator without(fake);
  EXPECT_EQ(without.event_source(), nullptr);
}

// Quote, backslash, NUL and line feed get short escapes, other control characters their code in
// lower-case hex without padding, and printable characters beyond ASCII appear as UTF-8. The
// doubled backslashes belong to the C++ literals: the log form of NUL holds one backslash and a 0.
TEST(KeyText, LayoutCharactersAreEscapedInTheLogForm) {
  EXPECT_EQ(Key::layout(U'a').fmt_debug(), "Layout('a')");
  EXPECT_EQ(Key::layout(U'\0').fmt_debug(), "Layout('\\0')");
  EXPECT_EQ(Key::layout(U'\'').fmt_debug(), "Layout('\\'')");
  EXPECT_EQ(Key::layout(U'\\').fmt_debug(), "Layout('\\\\')");
  EXPECT_EQ(Key::layout(U'\n').fmt_debug(), "Layout('\\n')");
  EXPECT_EQ(Key::layout(U'\x1b').fmt_debug(), "Layout('\\u{1b}')");
  EXPECT_EQ(Key::layout(U'\x7f').fmt_debug(), "Layout('\\u{7f}')");
  EXPECT_EQ(Key::layout(U'\U0001F600').fmt_debug(), "Layout('\xF0\x9F\x98\x80')");
}

}  // namespace
