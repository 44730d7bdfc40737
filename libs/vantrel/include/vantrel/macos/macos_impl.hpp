#pragma once
// The macOS half of the input library: a key's virtual key code (characters looked up on the current
// keyboard layout, the US layout as the fallback), and keyboard events posted with the modifier
// flags and the injected-event marker. Module vantrel::macos::macos_impl.
#include "macos_api/api.hpp"
#include "vantrel/key.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel::macos::macos_impl {

inline constexpr std::string_view kLogTarget = "vantrel::macos::macos_impl";

using macos_api::CGEventFlags;
using macos_api::CGKeyCode;

/// "No key".
inline constexpr CGKeyCode kNoKeyCode = 0xFFFF;
/// The virtual key code of F11, whose flags are only set when they are not 0.
inline constexpr CGKeyCode kF11KeyCode = 103;
/// Every event posted here carries this value in its event-source user-data field; the privacy
/// unit's input-blocking tap lets exactly these events through.
inline constexpr std::uint64_t kInjectedEventMarker = 0x56584C4D'4B455931;  // "VXLMKEY1"
inline constexpr std::uint32_t kDefaultDoubleClickIntervalMs = 500;
/// UCKeyTranslate options of a keyboard-map build.
inline constexpr macos_api::OptionBits kKeyTranslateOptions = 0x80000000;
/// Room for the input-source ID, its terminating NUL included.
inline constexpr std::size_t kInputSourceIdBufferSize = 255;

/// What the keys of one layout type without modifiers: character -> virtual key code.
using KeyboardMap = std::unordered_map<char32_t, CGKeyCode>;

/// The input simulator: its event source, the modifier state and the keyboard maps built so far.
/// Not thread-safe: whoever shares one guards it with a lock.
class InputSimulator {
 public:
  /// Asks the system for the double-click interval (500 ms when it has none or answers 0 or less)
  /// and creates the event source for the combined session state (absent when that fails).
  explicit InputSimulator(macos_api::Api& api);
  /// Releases the event source.
  ~InputSimulator();
  InputSimulator(const InputSimulator&) = delete;
  InputSimulator& operator=(const InputSimulator&) = delete;

  macos_api::Api& api() const { return *api_; }
  /// Absent when its creation failed.
  macos_api::CGEventSourceRef event_source() const { return event_source_; }
  std::uint32_t double_click_interval() const { return double_click_interval_; }

  /// Applied to every posted event unless ignore_flags is set.
  CGEventFlags modifier_flags = 0;
  bool ignore_flags = false;
  /// Mouse state, only initialised in this program.
  std::optional<macos_api::Timespec> last_click;
  std::uint32_t click_count = 1;
  /// Keyboard maps by input-source ID; a map once built is kept for the simulator's life.
  std::map<std::string, KeyboardMap, std::less<>> keyboard_map_cache;

 private:
  macos_api::Api* api_;
  macos_api::CGEventSourceRef event_source_ = nullptr;
  std::uint32_t double_click_interval_ = kDefaultDoubleClickIntervalMs;
};

/// The double-click interval in milliseconds for the system's answer in seconds: 500 without an
/// answer or for one that is not above 0 (NaN included), else answer x 1000 clamped to the 32-bit
/// range and truncated.
std::uint32_t double_click_interval_ms(std::optional<double> seconds);

/// The virtual key code of `key`, or kNoKeyCode.
CGKeyCode key_to_keycode(InputSimulator& sim, const Key& key);
/// The key that types `c` on the current layout, else on the US layout, else kNoKeyCode. Digits,
/// '-', '.', '/' and '=' always take the US layout, so they never resolve to a keypad key.
CGKeyCode layout_keycode_for_char(InputSimulator& sim, char32_t c);
/// The code of `c` in the US fallback table (the unshifted keys of the US ANSI layout).
std::optional<CGKeyCode> us_keycode_for_char(char32_t c);

/// Builds the keyboard map of a layout: codes 0 to 127 in order, each key that types text without
/// modifiers maps its first character to the code (a later code replaces an earlier one).
KeyboardMap create_keyboard_map(macos_api::Api& api, const macos_api::UCKeyboardLayout* layout_data,
                                std::string_view input_source_id);
const KeyboardMap* keyboard_map_cache_get(const InputSimulator& sim, std::string_view input_source_id);
void keyboard_map_cache_insert(InputSimulator& sim, std::string input_source_id, KeyboardMap map);
std::optional<CGKeyCode> keyboard_map_lookup(const KeyboardMap& map, char32_t c);

/// Sets the flags (unless `ignore_flags`; for F11 only when they are not 0), writes the marker,
/// posts `event` at the HID event tap and releases it.
void post_event_with_flags(macos_api::Api& api, CGEventFlags flags, bool ignore_flags, macos_api::CGEventRef event,
                           CGKeyCode keycode);

}  // namespace vantrel::macos::macos_impl
