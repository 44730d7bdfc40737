#pragma once
// The macOS calls the device-control code makes (CoreGraphics events, Text Input Sources, the Carbon
// key layout, AppKit's double-click interval, the uptime clock), one method per call with the
// call's own name, arguments and absence results, so the code above reads as it would on macOS and
// a macOS backend is a thin shim. Handles are opaque; whoever creates or copies one releases it
// with CFRelease, exactly once. Values of the constants are the SDK's.
//
// Linux has none of these facilities: the executables run on null_api(), which answers "not
// available" everywhere (no event source, no input source, no NSEvent class), so the callers'
// documented fallbacks apply and nothing reports a success that did not happen.
#include <cstdint>
#include <optional>

namespace macos_api {

// ---- scalar types

using CFIndex = long;
using OSStatus = std::int32_t;
using OptionBits = std::uint32_t;
using UniChar = std::uint16_t;
using UniCharCount = unsigned long;
using CFStringEncoding = std::uint32_t;
using CGKeyCode = std::uint16_t;
using CGEventFlags = std::uint64_t;
using CGEventField = std::uint32_t;
using CGEventTapLocation = std::uint32_t;
using CGEventSourceStateID = std::int32_t;

inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus paramErr = -50;

inline constexpr CGEventSourceStateID kCGEventSourceStateCombinedSessionState = 0;
inline constexpr CGEventSourceStateID kCGEventSourceStateHIDSystemState = 1;

inline constexpr CGEventField kCGEventSourceUserData = 42;
inline constexpr CGEventField kCGEventSourceStateID = 45;

inline constexpr CGEventTapLocation kCGHIDEventTap = 0;

inline constexpr std::uint16_t kUCKeyActionDisplay = 3;

inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

// ---- handles

struct EventSourceObject;
struct EventObject;
struct InputSourceObject;
struct DataObject;
struct StringObject;
/// The key layout inside a layout-data blob (what CFDataGetBytePtr of the layout property points at).
struct UCKeyboardLayout;

using CFTypeRef = const void*;
using CGEventSourceRef = EventSourceObject*;
using CGEventRef = EventObject*;
using TISInputSourceRef = InputSourceObject*;
using CFDataRef = const DataObject*;
using CFStringRef = const StringObject*;

/// The input-source properties read here; TISGetInputSourceProperty answers a CFDataRef for the
/// layout data and a CFStringRef for the ID, owned by the source (not to be released).
enum class InputSourceProperty : std::uint8_t { kTISPropertyUnicodeKeyLayoutData, kTISPropertyInputSourceID };

/// A reading of the uptime clock (it does not run while the machine sleeps; it never goes back).
struct Timespec {
  std::int64_t tv_sec = 0;
  std::int64_t tv_nsec = 0;
};

// ---- the calls

class Api {
 public:
  virtual ~Api() = default;

  // CoreGraphics events. Creation answers nullptr on failure.
  virtual CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID state) = 0;
  virtual CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtual_key, bool key_down) = 0;
  virtual void CGEventSetFlags(CGEventRef event, CGEventFlags flags) = 0;
  virtual void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, std::int64_t value) = 0;
  virtual void CGEventPost(CGEventTapLocation tap, CGEventRef event) = 0;

  // CoreFoundation.
  virtual void CFRelease(CFTypeRef cf) = 0;
  /// Start of the bytes; nullptr for an empty or absent blob.
  virtual const std::uint8_t* CFDataGetBytePtr(CFDataRef data) = 0;
  /// Copies the text and a terminating NUL into `buffer` of `buffer_size` bytes; false when it does
  /// not fit or cannot be represented in the encoding.
  virtual bool CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size, CFStringEncoding encoding) = 0;

  // Text Input Sources. The copies answer a new reference (released by the caller) or nullptr.
  virtual TISInputSourceRef TISCopyCurrentKeyboardInputSource() = 0;
  virtual TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource() = 0;
  virtual TISInputSourceRef TISCopyCurrentASCIICapableKeyboardLayoutInputSource() = 0;
  /// The property, owned by the source, or nullptr when the source has none.
  virtual CFTypeRef TISGetInputSourceProperty(TISInputSourceRef source, InputSourceProperty property) = 0;

  // Carbon key layout.
  virtual OSStatus UCKeyTranslate(const UCKeyboardLayout* layout, std::uint16_t virtual_key_code,
                                  std::uint16_t key_action, std::uint32_t modifier_key_state,
                                  std::uint32_t keyboard_type, OptionBits key_translate_options,
                                  std::uint32_t* dead_key_state, UniCharCount max_string_length,
                                  UniCharCount* actual_string_length, UniChar unicode_string[]) = 0;
  virtual std::uint8_t LMGetKbdType() = 0;

  // AppKit: +[NSEvent doubleClickInterval] in seconds; none when the class NSEvent is absent.
  virtual std::optional<double> NSEvent_doubleClickInterval() = 0;

  // clock_gettime(CLOCK_UPTIME_RAW).
  virtual Timespec clock_gettime_uptime_raw() = 0;
};

/// The backend of this build: nothing of macOS is available. Its clock is CLOCK_MONOTONIC.
/// Process-wide, never destroyed.
Api& null_api();
/// The backend the executables use (null_api() on Linux).
Api& system_api();

}  // namespace macos_api
