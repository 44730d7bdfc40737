#pragma once
// The recording backend: every call lands in a call log; input sources, key layouts, the keyboard
// type and the double-click interval are scripted; the uptime clock is a VirtualClock. Each handle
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
};

}  // namespace macos_api::testing
