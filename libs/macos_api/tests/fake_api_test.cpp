/*
 * Tests two implementations of the macOS API: the null one, which answers every call without a
 * system behind it, and the scripted fake. The fake's tests set up input sources, layouts,
 * displays or an event tap, make the calls production code would make, and check both the answers
 * and the handle accounting. Handles obtained from Copy and Create calls must be released before
 * the fake is destroyed, because a leak is itself reported as a test failure.
 */
#include "macos_api/testing/fake_api.hpp"

#include "macos_api/api.hpp"
#include "macos_api/testing/virtual_clock.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using namespace macos_api;
using macos_api::testing::FakeApi;
using macos_api::testing::VirtualClock;
using Slot = FakeApi::Slot;

TEST(NullApi, AnswersNotAvailableEverywhere) {
  Api& api = null_api();
  EXPECT_EQ(&system_api(), &api);
  EXPECT_EQ(api.CGEventSourceCreate(kCGEventSourceStateCombinedSessionState), nullptr);
  EXPECT_EQ(api.CGEventCreateKeyboardEvent(nullptr, 0, false), nullptr);
  EXPECT_EQ(api.TISCopyCurrentKeyboardInputSource(), nullptr);
  EXPECT_EQ(api.TISCopyCurrentKeyboardLayoutInputSource(), nullptr);
  EXPECT_EQ(api.TISCopyCurrentASCIICapableKeyboardLayoutInputSource(), nullptr);
  EXPECT_EQ(api.NSEvent_doubleClickInterval(), std::nullopt);
  char buffer[4] = "xyz";
  EXPECT_FALSE(api.CFStringGetCString(nullptr, buffer, sizeof buffer, kCFStringEncodingUTF8));
  // Starts non-zero, so the later check for 0 proves that the failing call still wrote the length.
  UniCharCount n = 9;
  std::uint32_t dead = 0;
  UniChar out[4];
  EXPECT_NE(api.UCKeyTranslate(nullptr, 0, kUCKeyActionDisplay, 0, 0, 0, &dead, 4, &n, out), noErr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(api.CGEventTapCreate(
                kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, ~0ull,
                [](CGEventTapProxy, CGEventType, CGEventRef e, void*) { return e; }, nullptr),
            nullptr);
  // Starts at 7 for the same reason: success with an untouched count would otherwise go unnoticed.
  std::uint32_t count = 7;
  EXPECT_EQ(api.CGGetOnlineDisplayList(0, nullptr, &count), kCGErrorSuccess);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(api.CGDisplayCreateUUIDFromDisplayID(1), nullptr);
  // 2026 lies between 25 and 26 years after the reference date
  EXPECT_GT(api.CFAbsoluteTimeGetCurrent(), 25 * 365.25 * 86400);
  const Timespec a = api.clock_gettime_uptime_raw();
  const Timespec b = api.clock_gettime_uptime_raw();
  // Seconds and nanoseconds are joined before comparing, because tv_nsec alone drops when a second
  // rolls over: 1 s + 999,999,999 ns is earlier than 2 s + 0 ns. Equal readings are allowed.
  EXPECT_LE(a.tv_sec * 1'000'000'000 + a.tv_nsec, b.tv_sec * 1'000'000'000 + b.tv_nsec);
}

TEST(FakeApi, CountsHandlesSoEveryMisuseFailsTheTest) {
  VirtualClock clock;
  // Held by pointer so that the test can destroy the fake inside an expectation and catch what its
  // destructor reports.
  auto fake = std::make_unique<FakeApi>(clock);
  fake->set_input_source(Slot::keyboard, FakeApi::InputSource{"com.example.a", "blob"});

  // balanced use passes
  TISInputSourceRef s = fake->TISCopyCurrentKeyboardInputSource();
  auto data =
      static_cast<CFDataRef>(fake->TISGetInputSourceProperty(s, InputSourceProperty::kTISPropertyUnicodeKeyLayoutData));
  EXPECT_NE(fake->CFDataGetBytePtr(data), nullptr);
  // Still one handle after fetching the property: data is borrowed from s, isn't counted, and
  // becomes invalid when s is released.
  EXPECT_EQ(fake->live_handles(), 1u);
  fake->CFRelease(s);
  EXPECT_EQ(fake->live_handles(), 0u);

  // The macro needs exactly one non-fatal failure containing this text, so each misuse must be
  // reported once and by name.
  EXPECT_NONFATAL_FAILURE(fake->CFRelease(s), "second CFRelease of a input source");
  EXPECT_NONFATAL_FAILURE(fake->CFDataGetBytePtr(data), "used after its release");
  TISInputSourceRef t = fake->TISCopyCurrentKeyboardInputSource();
  // A property from a Get call belongs to its input source, so releasing it is a misuse even while
  // t is alive. The failed release leaves t itself to be released below.
  EXPECT_NONFATAL_FAILURE(
      fake->CFRelease(fake->TISGetInputSourceProperty(t, InputSourceProperty::kTISPropertyInputSourceID)),
      "the input source owns");
  CGEventSourceRef src = fake->CGEventSourceCreate(kCGEventSourceStateCombinedSessionState);
  ASSERT_NE(src, nullptr);
  // Leaves the event source as the one live handle, so the destructor has a single leak to report.
  fake->CFRelease(t);
  // The source is never released: destroying the fake reports it.
  EXPECT_NONFATAL_FAILURE(fake.reset(), "leaked event source handle from CGEventSourceCreate");
}

TEST(FakeApi, TranslatesKeysAsScriptedAndReportsTheFullLength) {
  VirtualClock clock;
  FakeApi fake(clock);
  // The source names layout "L", and set_layout() gives that name its keys. Only the
  // keyboard_layout slot is filled, which is why asking for the current keyboard source returns
  // null below.
  fake.set_input_source(Slot::keyboard_layout, FakeApi::InputSource{"id", "L"});
  fake.set_layout("L", {{0, FakeApi::KeyOutput::typed(u"abcdef")},
                        {1, FakeApi::KeyOutput::dead()},
                        {2, FakeApi::KeyOutput::failure(-25340)}});
  EXPECT_EQ(fake.TISCopyCurrentKeyboardInputSource(), nullptr);
  TISInputSourceRef s = fake.TISCopyCurrentKeyboardLayoutInputSource();
  const auto* layout = reinterpret_cast<const UCKeyboardLayout*>(fake.CFDataGetBytePtr(static_cast<CFDataRef>(
      fake.TISGetInputSourceProperty(s, InputSourceProperty::kTISPropertyUnicodeKeyLayoutData))));
  UniChar out[4] = {};
  UniCharCount n = 0;
  std::uint32_t dead = 0;
  EXPECT_EQ(fake.UCKeyTranslate(layout, 0, 3, 0, 40, 0x80000000, &dead, 4, &n, out), noErr);
  // The full length is reported although the buffer holds four units: six were typed, n is 6, and
  // out has just "abcd". A caller must compare n with its capacity before reading out.
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(std::u16string(out, out + 4), u"abcd");
  EXPECT_EQ(fake.UCKeyTranslate(layout, 1, 3, 0, 40, 0x80000000, &dead, 4, &n, out), noErr);
  EXPECT_EQ(n, 0u);
  // A dead key yields no text but leaves a non-zero state, which the caller would pass to the next
  // translation.
  EXPECT_NE(dead, 0u);
  // Cleared so that the next key is translated without the pending dead key.
  dead = 0;
  EXPECT_EQ(fake.UCKeyTranslate(layout, 2, 3, 0, 40, 0x80000000, &dead, 4, &n, out), -25340);
  // Key 3 has no script: that counts as success with no output, not as an error.
  EXPECT_EQ(fake.UCKeyTranslate(layout, 3, 3, 0, 40, 0x80000000, &dead, 4, &n, out), noErr);
  EXPECT_EQ(n, 0u);
  // Each of the four calls was recorded, including the one that returned an error.
  ASSERT_EQ(fake.translations().size(), 4u);
  EXPECT_EQ(fake.translations()[0].layout, "L");

  // a property handle of another kind is refused, as is a string longer than the buffer
  char buffer[3];
  auto id = static_cast<CFStringRef>(fake.TISGetInputSourceProperty(s, InputSourceProperty::kTISPropertyInputSourceID));
  // "id" takes three bytes with its terminator, so capacity 3 just fits and capacity 2 below is
  // refused.
  EXPECT_TRUE(fake.CFStringGetCString(id, buffer, 3, kCFStringEncodingUTF8));
  EXPECT_EQ(std::string(buffer), "id");
  EXPECT_FALSE(fake.CFStringGetCString(id, buffer, 2, kCFStringEncodingUTF8));
  fake.CFRelease(s);
  // The layout pointer comes from s's property data, so it can't outlive s.
  EXPECT_NONFATAL_FAILURE(fake.UCKeyTranslate(layout, 0, 3, 0, 40, 0, &dead, 4, &n, out),
                          "after its input source was released");
}

TEST(FakeApi, ReadsTheDisplayListTwiceAsScripted) {
  VirtualClock clock;
  FakeApi fake(clock);
  fake.add_display({1, "U1", 2, {0.5f, 1}, {0.5f, 1}, {0.5f, 1}});
  fake.add_display({2, std::nullopt, 0, {}, {}, {}});
  // Simulates a display vanishing between the two calls of the usual pattern: the count query
  // still says 2, then the fetch returns one ID, 2. Callers must trust the second count, not the
  // first.
  fake.change_online_list_after_next_count({2});
  std::uint32_t count = 0;
  ASSERT_EQ(fake.CGGetOnlineDisplayList(0, nullptr, &count), kCGErrorSuccess);
  EXPECT_EQ(count, 2u);
  CGDirectDisplayID ids[2] = {};
  ASSERT_EQ(fake.CGGetOnlineDisplayList(2, ids, &count), kCGErrorSuccess);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(ids[0], 2u);
  fake.set_display_list_errors(kCGErrorSuccess, kCGErrorFailure);
  EXPECT_EQ(fake.CGGetOnlineDisplayList(2, ids, &count), kCGErrorFailure);

  // a set changes the table and is recorded; the ColorSync restore brings the first table back
  const float zero[2] = {0, 0};
  // Two entries per channel, matching the capacity of 2 that display 1 was added with.
  EXPECT_EQ(fake.CGSetDisplayTransferByTable(1, 2, zero, zero, zero), kCGErrorSuccess);
  EXPECT_EQ(fake.display(1).red, (std::vector<float>{0, 0}));
  fake.CGDisplayRestoreColorSyncSettings();
  EXPECT_EQ(fake.display(1).red, (std::vector<float>{0.5f, 1}));
  // Still one entry: the restore changed the table but isn't recorded as a set.
  ASSERT_EQ(fake.gamma_sets().size(), 1u);

  CFUUIDRef uuid = fake.CGDisplayCreateUUIDFromDisplayID(1);
  CFStringRef text = fake.CFUUIDCreateString(kCFAllocatorDefault, uuid);
  char buffer[8];
  EXPECT_TRUE(fake.CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8));
  EXPECT_EQ(std::string(buffer), "U1");
  // Display 2 was added without a UUID, so null comes back and there is nothing to release.
  EXPECT_EQ(fake.CGDisplayCreateUUIDFromDisplayID(2), nullptr);
  fake.CFRelease(text);
  fake.CFRelease(uuid);
}

// Returning null from a tap callback drops the event. user_info points to the caller's int, which
// counts the calls.
CGEventRef drop_everything(CGEventTapProxy, CGEventType, CGEventRef, void* user_info) {
  ++*static_cast<int*>(user_info);
  return nullptr;
}

TEST(FakeApi, DeliversToTheInstalledTapThroughItsMask) {
  VirtualClock clock;
  FakeApi fake(clock);
  int calls = 0;
  EXPECT_TRUE(fake.deliver(kCGEventKeyDown, 0, 1).passed);  // no tap yet
  CFMachPortRef tap = fake.CGEventTapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                                            CGEventMaskBit(kCGEventKeyDown), drop_everything, &calls);
  ASSERT_NE(tap, nullptr);
  CFRunLoopSourceRef source = fake.CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
  // Creating the tap and its source isn't enough: events bypass the callback until the source is
  // added to the run loop.
  EXPECT_TRUE(fake.deliver(kCGEventKeyDown, 0, 1).passed);  // not yet in the run loop
  fake.CFRunLoopAddSource(fake.CFRunLoopGetMain(), source, CFRunLoopMode::kCFRunLoopCommonModes);
  EXPECT_TRUE(fake.tap_installed());
  const FakeApi::Delivery key = fake.deliver(kCGEventKeyDown, 0, 1);
  EXPECT_FALSE(key.passed);
  EXPECT_TRUE(key.reached_callback);
  // The mask holds only key-down, so this event passes without the callback seeing it.
  const FakeApi::Delivery flags = fake.deliver(kCGEventFlagsChanged, 0, 1);
  EXPECT_TRUE(flags.passed);
  EXPECT_FALSE(flags.reached_callback);
  // The disabled notice reaches the callback although its type isn't in the mask.
  EXPECT_TRUE(fake.deliver(kCGEventTapDisabledByTimeout, 0, 0).reached_callback);
  // The key-down and the timeout notice make two; the earlier deliveries and the masked-out one
  // never got there.
  EXPECT_EQ(calls, 2);
  fake.CGEventTapEnable(tap, false);
  EXPECT_TRUE(fake.deliver(kCGEventKeyDown, 0, 1).passed);
  // The source leaves the run loop before it and the tap are released; both were created here, so
  // both need a release.
  fake.CFRunLoopRemoveSource(fake.CFRunLoopGetMain(), source, CFRunLoopMode::kCFRunLoopCommonModes);
  fake.CFRelease(source);
  fake.CFRelease(tap);
  EXPECT_EQ(fake.live_handles(), 0u);
}

}  // namespace
