#pragma once
// The macOS calls the device-control code makes (CoreGraphics events, event taps and displays with
// their gamma tables, Text Input Sources, the Carbon key layout, AppKit's double-click interval, the
// run loop, the uptime and absolute clocks, the system log), one method per call with the
// call's own name, arguments and absence results, so the code above reads as it would on macOS and
// a macOS backend is a thin shim. Handles are opaque; whoever creates or copies one releases it
// with CFRelease, exactly once. Values of the constants are the SDK's.
//
// Linux has none of these facilities: the executables run on null_api(), which answers "not
// available" everywhere (no event source, no input source, no NSEvent class), so the callers'
// documented fallbacks apply and nothing reports a success that did not happen (no online display,
// and an event tap can never be created).
#include <cstdarg>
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
using CGEventType = std::uint32_t;
using CGEventMask = std::uint64_t;
using CGEventTapPlacement = std::uint32_t;
using CGEventTapOptions = std::uint32_t;
using CGDirectDisplayID = std::uint32_t;
using CGError = std::int32_t;
using CGGammaValue = float;
using CGDisplayChangeSummaryFlags = std::uint32_t;
/// Seconds since 1 January 2001 00:00:00 UTC.
using CFAbsoluteTime = double;

inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus paramErr = -50;

inline constexpr CGEventSourceStateID kCGEventSourceStateCombinedSessionState = 0;
inline constexpr CGEventSourceStateID kCGEventSourceStateHIDSystemState = 1;

inline constexpr CGEventField kCGEventSourceUserData = 42;
inline constexpr CGEventField kCGEventSourceStateID = 45;

inline constexpr CGEventTapLocation kCGHIDEventTap = 0;
inline constexpr CGEventTapPlacement kCGHeadInsertEventTap = 0;
inline constexpr CGEventTapOptions kCGEventTapOptionDefault = 0;

inline constexpr CGEventType kCGEventLeftMouseDown = 1;
inline constexpr CGEventType kCGEventLeftMouseUp = 2;
inline constexpr CGEventType kCGEventRightMouseDown = 3;
inline constexpr CGEventType kCGEventRightMouseUp = 4;
inline constexpr CGEventType kCGEventMouseMoved = 5;
inline constexpr CGEventType kCGEventLeftMouseDragged = 6;
inline constexpr CGEventType kCGEventRightMouseDragged = 7;
inline constexpr CGEventType kCGEventKeyDown = 10;
inline constexpr CGEventType kCGEventKeyUp = 11;
inline constexpr CGEventType kCGEventFlagsChanged = 12;
inline constexpr CGEventType kCGEventScrollWheel = 22;
inline constexpr CGEventType kCGEventOtherMouseDown = 25;
inline constexpr CGEventType kCGEventOtherMouseUp = 26;
inline constexpr CGEventType kCGEventOtherMouseDragged = 27;
/// Delivered to a tap's callback whatever its mask, when the system has switched the tap off.
inline constexpr CGEventType kCGEventTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr CGEventType kCGEventTapDisabledByUserInput = 0xFFFFFFFF;

/// The mask bit of an event type.
constexpr CGEventMask CGEventMaskBit(CGEventType type) { return type < 64 ? CGEventMask{1} << type : 0; }

inline constexpr CGError kCGErrorSuccess = 0;
inline constexpr CGError kCGErrorFailure = 1000;
inline constexpr CGError kCGErrorIllegalArgument = 1001;

inline constexpr CGDisplayChangeSummaryFlags kCGDisplayBeginConfigurationFlag = 1u << 0;
inline constexpr CGDisplayChangeSummaryFlags kCGDisplayMovedFlag = 1u << 1;
inline constexpr CGDisplayChangeSummaryFlags kCGDisplaySetMainFlag = 1u << 2;
inline constexpr CGDisplayChangeSummaryFlags kCGDisplaySetModeFlag = 1u << 3;
inline constexpr CGDisplayChangeSummaryFlags kCGDisplayAddFlag = 1u << 4;
inline constexpr CGDisplayChangeSummaryFlags kCGDisplayRemoveFlag = 1u << 5;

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
struct MachPortObject;
struct RunLoopSourceObject;
struct RunLoopObject;
struct UUIDObject;
struct EventTapProxyObject;
struct AllocatorObject;

using CFTypeRef = const void*;
using CGEventSourceRef = EventSourceObject*;
using CGEventRef = EventObject*;
using TISInputSourceRef = InputSourceObject*;
using CFDataRef = const DataObject*;
using CFStringRef = const StringObject*;
using CFMachPortRef = MachPortObject*;
using CFRunLoopSourceRef = RunLoopSourceObject*;
/// Not owned: CFRunLoopGetMain follows the "get" rule.
using CFRunLoopRef = RunLoopObject*;
using CFUUIDRef = const UUIDObject*;
using CGEventTapProxy = EventTapProxyObject*;
/// Always the default allocator (nullptr) here.
using CFAllocatorRef = const AllocatorObject*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

/// The run-loop modes used here.
enum class CFRunLoopMode : std::uint8_t { kCFRunLoopCommonModes, kCFRunLoopDefaultMode };

/// A tap's callback: the event passes when it is returned, and is dropped when nullptr is.
using CGEventTapCallBack = CGEventRef (*)(CGEventTapProxy proxy, CGEventType type, CGEventRef event, void* user_info);
/// Called before (with kCGDisplayBeginConfigurationFlag) and after each change of a display.
using CGDisplayReconfigurationCallBack = void (*)(CGDirectDisplayID display, CGDisplayChangeSummaryFlags flags,
                                                  void* user_info);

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
  virtual std::int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field) = 0;

  // CoreGraphics event taps. Creation answers a new port (released by the caller) or nullptr.
  virtual CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place, CGEventTapOptions options,
                                         CGEventMask events_of_interest, CGEventTapCallBack callback,
                                         void* user_info) = 0;
  virtual void CGEventTapEnable(CFMachPortRef tap, bool enable) = 0;

  // CoreGraphics displays. A display list is read with max_displays 0 and no array for the count,
  // then into an array of that many entries; display_count answers how many were written.
  virtual CGError CGDisplayRegisterReconfigurationCallback(CGDisplayReconfigurationCallBack callback,
                                                           void* user_info) = 0;
  virtual CGError CGDisplayRemoveReconfigurationCallback(CGDisplayReconfigurationCallBack callback,
                                                         void* user_info) = 0;
  virtual CGError CGGetOnlineDisplayList(std::uint32_t max_displays, CGDirectDisplayID* online_displays,
                                         std::uint32_t* display_count) = 0;
  /// Samples per channel a display's gamma table can hold; 0 when it has none.
  virtual std::uint32_t CGDisplayGammaTableCapacity(CGDirectDisplayID display) = 0;
  /// Fills up to `capacity` samples of each channel; sample_count answers how many the table has.
  virtual CGError CGGetDisplayTransferByTable(CGDirectDisplayID display, std::uint32_t capacity, CGGammaValue* red,
                                              CGGammaValue* green, CGGammaValue* blue, std::uint32_t* sample_count) = 0;
  virtual CGError CGSetDisplayTransferByTable(CGDirectDisplayID display, std::uint32_t table_size,
                                              const CGGammaValue* red, const CGGammaValue* green,
                                              const CGGammaValue* blue) = 0;
  /// Puts every display's colour settings back to those of the user's ColorSync profiles.
  virtual void CGDisplayRestoreColorSyncSettings() = 0;
  /// A new UUID (released by the caller), or nullptr for an unknown display.
  virtual CFUUIDRef CGDisplayCreateUUIDFromDisplayID(CGDirectDisplayID display) = 0;

  // CoreFoundation.
  virtual void CFRelease(CFTypeRef cf) = 0;
  /// Start of the bytes; nullptr for an empty or absent blob.
  virtual const std::uint8_t* CFDataGetBytePtr(CFDataRef data) = 0;
  /// Copies the text and a terminating NUL into `buffer` of `buffer_size` bytes; false when it does
  /// not fit or cannot be represented in the encoding.
  virtual bool CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size, CFStringEncoding encoding) = 0;
  /// The canonical text of a UUID, a new string (released by the caller), or nullptr.
  virtual CFStringRef CFUUIDCreateString(CFAllocatorRef allocator, CFUUIDRef uuid) = 0;
  /// A new run-loop source for the port (released by the caller), or nullptr.
  virtual CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                           CFIndex order) = 0;
  virtual CFRunLoopRef CFRunLoopGetMain() = 0;
  virtual void CFRunLoopAddSource(CFRunLoopRef run_loop, CFRunLoopSourceRef source, CFRunLoopMode mode) = 0;
  virtual void CFRunLoopRemoveSource(CFRunLoopRef run_loop, CFRunLoopSourceRef source, CFRunLoopMode mode) = 0;
  virtual CFAbsoluteTime CFAbsoluteTimeGetCurrent() = 0;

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

  // Foundation's system log: NSLog formats printf-style and hands the line on to NSLogv.
  void NSLog(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    NSLogv(format, args);
    va_end(args);
  }
  virtual void NSLogv(const char* format, va_list args) __attribute__((format(printf, 2, 0))) = 0;
};

/// The backend of this build: nothing of macOS is available. Its clock is CLOCK_MONOTONIC.
/// Process-wide, never destroyed.
Api& null_api();
/// The backend the executables use (null_api() on Linux).
Api& system_api();

}  // namespace macos_api
