#pragma once
// The recording backend: every call lands in a call log; input sources, key layouts, the keyboard
// type, the double-click interval and the displays with their gamma tables are scripted; the uptime
// and absolute clocks follow a VirtualClock; NSLog lines are captured; an event tap and the
// reconfiguration callbacks can be driven by the test. Each handle
// the code creates or copies is counted: a release of a handle it does not own, a second release,
// a use after the release and (at destruction) a handle never released each fail the running test.
#include "macos_api/api.hpp"
#include "macos_api/testing/virtual_clock.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace macos_api::testing {

class FakeApi final : public Api {
 public:
  explicit FakeApi(VirtualClock& clock);
  ~FakeApi() override;
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  // ---- scripting

  /// An input source: its ID (any bytes) and its layout-data blob, each possibly missing.
  struct InputSource {
    std::optional<std::string> id;
    std::optional<std::string> layout;
  };
  /// The three "current" input sources the copies answer (none: the copy answers nullptr).
  enum class Slot : std::uint8_t { keyboard, keyboard_layout, ascii_capable_keyboard_layout };
  void set_input_source(Slot slot, std::optional<InputSource> source);

  /// What UCKeyTranslate gives for one key of a layout. A code a layout does not list gives no text.
  struct KeyOutput {
    enum class Kind : std::uint8_t { text, dead_key, error };
    Kind kind = Kind::text;
    std::u16string text;  // any units: a lone surrogate is allowed, and more than fits the buffer
    OSStatus status = noErr;

    static KeyOutput typed(std::u16string units) { return {Kind::text, std::move(units), noErr}; }
    static KeyOutput dead() { return {Kind::dead_key, {}, noErr}; }
    static KeyOutput failure(OSStatus status = paramErr) { return {Kind::error, {}, status}; }
  };
  using Layout = std::map<CGKeyCode, KeyOutput>;
  /// The layout that a layout-data blob holds (by the blob's bytes).
  void set_layout(const std::string& blob, Layout layout);
  void set_kbd_type(std::uint8_t type);
  /// The NSEvent answer; none: the class is absent.
  void set_double_click_interval(std::optional<double> seconds);
  void set_event_source_creation_fails(bool fails);
  void set_keyboard_event_creation_fails(bool fails);

  /// A display: its UUID text (none: the system has no UUID for it), its gamma capacity, its current
  /// table (one run per channel), the sample count a read reports (none: the run's length, written
  /// up to the capacity asked for) and the errors a read or a set of its table answers.
  struct Display {
    CGDirectDisplayID id = 0;
    std::optional<std::string> uuid;
    std::uint32_t capacity = 256;
    std::vector<float> red, green, blue;
    std::optional<std::uint32_t> reported_samples;
    CGError get_error = kCGErrorSuccess;
    CGError set_error = kCGErrorSuccess;
  };
  /// Adds or replaces a display (by id) and puts it online at the end of the list when it is not.
  /// Its table as given is also what the ColorSync restore brings back.
  void add_display(Display display);
  /// Takes a display off the online list (it stays known).
  void set_offline(CGDirectDisplayID id);
  /// The online list in order; every id must be a known display.
  void set_online(std::vector<CGDirectDisplayID> ids);
  /// After the next count read, the online list becomes `ids`, so the following read differs.
  void change_online_list_after_next_count(std::vector<CGDirectDisplayID> ids);
  /// Errors of the display-list reads: the count read and the read into an array.
  void set_display_list_errors(CGError count_read, CGError list_read);
  void set_gamma_errors(CGDirectDisplayID id, CGError get_error, CGError set_error);
  /// The display as it is now.
  Display display(CGDirectDisplayID id) const;
  void set_event_tap_creation_fails(bool fails);
  /// CFAbsoluteTimeGetCurrent is the virtual clock's reading in seconds plus this offset.
  void set_absolute_time_offset(double seconds);

  // ---- driving

  /// Calls every registered reconfiguration callback with (display, flags).
  void fire_reconfiguration(CGDirectDisplayID display, CGDisplayChangeSummaryFlags flags);
  /// What became of an event at the tap.
  struct Delivery {
    bool passed = true;
    bool reached_callback = false;
  };
  /// Delivers an event to the enabled tap whose source is in the main run loop: a type outside its
  /// mask passes without the callback (the tap-disabled types always reach it), then the callback
  /// decides. With no such tap the event passes.
  Delivery deliver(CGEventType type, std::int64_t user_data, std::int64_t source_state_id);

  // ---- records

  /// One event as it was when posted.
  struct PostedEvent {
    CGEventTapLocation location = 0;
    CGKeyCode keycode = 0;
    bool key_down = false;
    bool has_source = false;
    std::optional<CGEventFlags> flags;  // none: CGEventSetFlags was never called
    std::map<CGEventField, std::int64_t> fields;
  };
  std::vector<PostedEvent> posted() const;

  /// The arguments of one UCKeyTranslate call.
  struct Translation {
    std::string layout;  // the blob
    std::uint16_t virtual_key_code;
    std::uint16_t key_action;
    std::uint32_t modifier_key_state;
    std::uint32_t keyboard_type;
    OptionBits options;
    std::uint32_t dead_key_state_in;
    UniCharCount max_string_length;
  };
  std::vector<Translation> translations() const;

  /// One CGSetDisplayTransferByTable call.
  struct GammaSet {
    CGDirectDisplayID id = 0;
    std::uint32_t table_size = 0;
    std::vector<float> red, green, blue;
    CGError result = kCGErrorSuccess;
  };
  std::vector<GammaSet> gamma_sets() const;
  /// The arguments of one CGEventTapCreate call.
  struct TapCreation {
    CGEventTapLocation location = 0;
    CGEventTapPlacement place = 0;
    CGEventTapOptions options = 0;
    CGEventMask mask = 0;
    bool has_callback = false;
    void* user_info = nullptr;
    std::thread::id thread;  // the caller's
  };
  std::vector<TapCreation> tap_creations() const;
  /// Live taps (created, not released), and whether one is enabled with its source in the main run
  /// loop's common modes.
  std::size_t live_taps() const;
  bool tap_installed() const;
  /// Reconfiguration callbacks registered and not removed.
  std::size_t reconfiguration_callbacks() const;
  /// NSLog lines, in order.
  std::vector<std::string> logs() const;
  /// Every call as "Name(arguments)", in order.
  std::vector<std::string> calls() const;
  /// How many calls of this name were made.
  std::size_t count(std::string_view name) const;
  void clear_records();
  /// Handles created or copied and not yet released.
  std::size_t live_handles() const;
  /// The thread that made the last CGEventPost.
  std::optional<std::thread::id> last_post_thread() const;

  // ---- Api

  CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID state) override;
  CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtual_key, bool key_down) override;
  void CGEventSetFlags(CGEventRef event, CGEventFlags flags) override;
  void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, std::int64_t value) override;
  void CGEventPost(CGEventTapLocation tap, CGEventRef event) override;
  void CFRelease(CFTypeRef cf) override;
  const std::uint8_t* CFDataGetBytePtr(CFDataRef data) override;
  bool CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size, CFStringEncoding encoding) override;
  TISInputSourceRef TISCopyCurrentKeyboardInputSource() override;
  TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource() override;
  TISInputSourceRef TISCopyCurrentASCIICapableKeyboardLayoutInputSource() override;
  CFTypeRef TISGetInputSourceProperty(TISInputSourceRef source, InputSourceProperty property) override;
  OSStatus UCKeyTranslate(const UCKeyboardLayout* layout, std::uint16_t virtual_key_code, std::uint16_t key_action,
                          std::uint32_t modifier_key_state, std::uint32_t keyboard_type,
                          OptionBits key_translate_options, std::uint32_t* dead_key_state,
                          UniCharCount max_string_length, UniCharCount* actual_string_length,
                          UniChar unicode_string[]) override;
  std::uint8_t LMGetKbdType() override;
  std::optional<double> NSEvent_doubleClickInterval() override;
  Timespec clock_gettime_uptime_raw() override;
  std::int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field) override;
  CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place, CGEventTapOptions options,
                                 CGEventMask events_of_interest, CGEventTapCallBack callback, void* user_info) override;
  void CGEventTapEnable(CFMachPortRef tap, bool enable) override;
  CGError CGDisplayRegisterReconfigurationCallback(CGDisplayReconfigurationCallBack callback, void* user_info) override;
  CGError CGDisplayRemoveReconfigurationCallback(CGDisplayReconfigurationCallBack callback, void* user_info) override;
  CGError CGGetOnlineDisplayList(std::uint32_t max_displays, CGDirectDisplayID* online_displays,
                                 std::uint32_t* display_count) override;
  std::uint32_t CGDisplayGammaTableCapacity(CGDirectDisplayID display) override;
  CGError CGGetDisplayTransferByTable(CGDirectDisplayID display, std::uint32_t capacity, CGGammaValue* red,
                                      CGGammaValue* green, CGGammaValue* blue, std::uint32_t* sample_count) override;
  CGError CGSetDisplayTransferByTable(CGDirectDisplayID display, std::uint32_t table_size, const CGGammaValue* red,
                                      const CGGammaValue* green, const CGGammaValue* blue) override;
  void CGDisplayRestoreColorSyncSettings() override;
  CFUUIDRef CGDisplayCreateUUIDFromDisplayID(CGDirectDisplayID display) override;
  CFStringRef CFUUIDCreateString(CFAllocatorRef allocator, CFUUIDRef uuid) override;
  CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                   CFIndex order) override;
  CFRunLoopRef CFRunLoopGetMain() override;
  void CFRunLoopAddSource(CFRunLoopRef run_loop, CFRunLoopSourceRef source, CFRunLoopMode mode) override;
  void CFRunLoopRemoveSource(CFRunLoopRef run_loop, CFRunLoopSourceRef source, CFRunLoopMode mode) override;
  CFAbsoluteTime CFAbsoluteTimeGetCurrent() override;
  void NSLogv(const char* format, va_list args) override;

 private:
  struct Object;
  enum class Kind : std::uint8_t;

  Object& make(Kind kind, std::string origin, Object* parent);
  Object* use(const void* handle, Kind kind, std::string_view call);
  TISInputSourceRef copy_source(Slot slot, std::string_view call);
  void note(std::string line);

  VirtualClock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Object>> objects_;  // kept to the end, so no address is reused
  std::unordered_map<const void*, Object*> by_handle_;
  std::unordered_map<const void*, Object*> by_bytes_;
  std::optional<InputSource> sources_[3];
  std::map<std::string, Layout> layouts_;
  std::uint8_t kbd_type_ = 40;
  std::optional<double> double_click_interval_;
  bool source_creation_fails_ = false;
  bool event_creation_fails_ = false;
  std::vector<std::string> calls_;
  std::vector<PostedEvent> posted_;
  std::vector<Translation> translations_;
  std::optional<std::thread::id> last_post_thread_;

  struct KnownDisplay {
    Display now;
    Display colorsync;  // what the ColorSync restore brings back
  };
  KnownDisplay* known(CGDirectDisplayID id);
  Object* installed_tap();

  std::map<CGDirectDisplayID, KnownDisplay> displays_;
  std::vector<CGDirectDisplayID> online_;
  std::optional<std::vector<CGDirectDisplayID>> online_after_count_;
  CGError count_read_error_ = kCGErrorSuccess;
  CGError list_read_error_ = kCGErrorSuccess;
  bool tap_creation_fails_ = false;
  double absolute_offset_ = 0;
  std::vector<std::pair<CGDisplayReconfigurationCallBack, void*>> reconfiguration_;
  std::vector<GammaSet> gamma_sets_;
  std::vector<TapCreation> tap_creations_;
  std::vector<std::string> logs_;
  std::map<const Object*, CGEventTapCallBack> tap_callbacks_;
  int main_run_loop_ = 0;  // its address is the main run loop
};

}  // namespace macos_api::testing
