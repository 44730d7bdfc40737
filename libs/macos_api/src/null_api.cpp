/*
 * Answers the whole Api interface without macOS behind it: creations and copies give nullptr,
 * display and gamma reads report zero entries, and only the two clocks and the log do real work,
 * through the C library. As no handle ever comes into being, the calls that take one ignore it.
 * Counts and text buffers are still written, so a caller that reads them after a failure finds
 * zero or an empty string. The object has no fields, so no call depends on an earlier one. Both
 * accessors at the end hand out the same instance.
 */
#include "macos_api/api.hpp"

#include <time.h>

#include <cstdio>
#include <string>

namespace macos_api {
namespace {

// 2001-01-01 00:00:00 UTC in seconds since the Unix epoch.
constexpr std::int64_t kUnixTimeOfReferenceDate = 978'307'200;

class NullApi final : public Api {
 public:
  CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID) override { return nullptr; }
  CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef, CGKeyCode, bool) override { return nullptr; }
  // No event can exist, so there is nothing to set, post or release.
  void CGEventSetFlags(CGEventRef, CGEventFlags) override {}
  void CGEventSetIntegerValueField(CGEventRef, CGEventField, std::int64_t) override {}
  void CGEventPost(CGEventTapLocation, CGEventRef) override {}
  std::int64_t CGEventGetIntegerValueField(CGEventRef, CGEventField) override { return 0; }
  // Input cannot be blocked here.
  CFMachPortRef CGEventTapCreate(CGEventTapLocation, CGEventTapPlacement, CGEventTapOptions, CGEventMask,
                                 CGEventTapCallBack, void*) override {
    return nullptr;
  }
  void CGEventTapEnable(CFMachPortRef, bool) override {}
  // No display ever changes, so a registered callback is simply never called.
  CGError CGDisplayRegisterReconfigurationCallback(CGDisplayReconfigurationCallBack, void*) override {
    return kCGErrorSuccess;
  }
  // Registrations are not recorded, so removing a pair that was never registered succeeds too.
  CGError CGDisplayRemoveReconfigurationCallback(CGDisplayReconfigurationCallBack, void*) override {
    return kCGErrorSuccess;
  }
  CGError CGGetOnlineDisplayList(std::uint32_t, CGDirectDisplayID*, std::uint32_t* display_count) override {
    // Having no displays is a success with a count of 0, for the count read and the array read
    // alike; the array is left untouched.
    if (display_count != nullptr) *display_count = 0;
    return kCGErrorSuccess;
  }
  std::uint32_t CGDisplayGammaTableCapacity(CGDirectDisplayID) override { return 0; }
  CGError CGGetDisplayTransferByTable(CGDirectDisplayID, std::uint32_t, CGGammaValue*, CGGammaValue*, CGGammaValue*,
                                      std::uint32_t* sample_count) override {
    // The channel arrays are not written, so only the zero count and the error tell the caller
    // that there are no samples.
    if (sample_count != nullptr) *sample_count = 0;
    return kCGErrorIllegalArgument;
  }
  CGError CGSetDisplayTransferByTable(CGDirectDisplayID, std::uint32_t, const CGGammaValue*, const CGGammaValue*,
                                      const CGGammaValue*) override {
    return kCGErrorIllegalArgument;
  }
  void CGDisplayRestoreColorSyncSettings() override {}
  CFUUIDRef CGDisplayCreateUUIDFromDisplayID(CGDirectDisplayID) override { return nullptr; }
  CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef) override { return nullptr; }
  CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef, CFIndex) override { return nullptr; }
  CFRunLoopRef CFRunLoopGetMain() override { return nullptr; }
  void CFRunLoopAddSource(CFRunLoopRef, CFRunLoopSourceRef, CFRunLoopMode) override {}
  void CFRunLoopRemoveSource(CFRunLoopRef, CFRunLoopSourceRef, CFRunLoopMode) override {}
  CFAbsoluteTime CFAbsoluteTimeGetCurrent() override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The epochs are subtracted as integers, before the conversion to double: 978307201 s and
    // 500000000 ns give 1 + 0.5 = 1.5. A time before 2001 comes out negative.
    return static_cast<double>(ts.tv_sec - kUnixTimeOfReferenceDate) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  // The line goes to the standard error, as NSLog does when no system log takes it.
  void NSLogv(const char* format, va_list args) override {
    va_list copy;
    // Formatting takes two passes and vsnprintf uses up the list it is given, so the measuring
    // pass works on a copy and args stays intact for the second.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative length means the formatting failed; the line is dropped, since the cast below
    // would turn it into a huge size.
    if (n < 0) return;
    std::string line(static_cast<std::size_t>(n), '\0');
    // n leaves out the terminating NUL, hence the + 1: for "abc", n is 3 and the size passed is 4,
    // with the NUL landing on the string's own terminator.
    std::vsnprintf(line.data(), line.size() + 1, format, args);
    line.push_back('\n');
    std::fputs(line.c_str(), stderr);
  }
  void CFRelease(CFTypeRef) override {}
  const std::uint8_t* CFDataGetBytePtr(CFDataRef) override { return nullptr; }
  bool CFStringGetCString(CFStringRef, char* buffer, CFIndex buffer_size, CFStringEncoding) override {
    if (buffer != nullptr && buffer_size > 0) buffer[0] = '\0';
    return false;
  }
  TISInputSourceRef TISCopyCurrentKeyboardInputSource() override { return nullptr; }
  TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource() override { return nullptr; }
  TISInputSourceRef TISCopyCurrentASCIICapableKeyboardLayoutInputSource() override { return nullptr; }
  CFTypeRef TISGetInputSourceProperty(TISInputSourceRef, InputSourceProperty) override { return nullptr; }
  OSStatus UCKeyTranslate(const UCKeyboardLayout*, std::uint16_t, std::uint16_t, std::uint32_t, std::uint32_t,
                          OptionBits, std::uint32_t*, UniCharCount, UniCharCount* actual_string_length,
                          UniChar*) override {
    // Only the length is reset; the dead-key state and the text buffer keep what the caller put
    // there.
    if (actual_string_length != nullptr) *actual_string_length = 0;
    return paramErr;
  }
  std::uint8_t LMGetKbdType() override { return 0; }
  std::optional<double> NSEvent_doubleClickInterval() override { return std::nullopt; }
  Timespec clock_gettime_uptime_raw() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // On Linux this clock stands still during suspend and never steps back, which keeps the rule
    // stated for Timespec.
    return Timespec{ts.tv_sec, ts.tv_nsec};
  }
};

}  // namespace

Api& null_api() {
  // Initialising a local static is thread-safe, and as the object is never deleted, destructors of
  // other statics can still call it at exit.
  static auto* api = new NullApi();
  return *api;
}

Api& system_api() { return null_api(); }

}  // namespace macos_api
