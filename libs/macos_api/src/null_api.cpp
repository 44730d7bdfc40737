#include "macos_api/api.hpp"

#include <time.h>

namespace macos_api {
namespace {

class NullApi final : public Api {
 public:
  CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID) override { return nullptr; }
  CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef, CGKeyCode, bool) override { return nullptr; }
  // No event can exist, so there is nothing to set, post or release.
  void CGEventSetFlags(CGEventRef, CGEventFlags) override {}
  void CGEventSetIntegerValueField(CGEventRef, CGEventField, std::int64_t) override {}
  void CGEventPost(CGEventTapLocation, CGEventRef) override {}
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
    if (actual_string_length != nullptr) *actual_string_length = 0;
    return paramErr;
  }
  std::uint8_t LMGetKbdType() override { return 0; }
  std::optional<double> NSEvent_doubleClickInterval() override { return std::nullopt; }
  Timespec clock_gettime_uptime_raw() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return Timespec{ts.tv_sec, ts.tv_nsec};
  }
};

}  // namespace

Api& null_api() {
  static auto* api = new NullApi();
  return *api;
}

Api& system_api() { return null_api(); }

}  // namespace macos_api
