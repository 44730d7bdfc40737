#include "vantrel/macos/macos_impl.hpp"

#include "qor_common/log.hpp"
#include "qor_common/utf8.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace vantrel::macos::macos_impl {

using macos_api::Api;
using macos_api::InputSourceProperty;
using macos_api::TISInputSourceRef;

// ---- creation

std::uint32_t double_click_interval_ms(std::optional<double> seconds) {
  // "Not above 0" also holds for NaN. The clamp comes before the conversion: a double beyond the
  // 32-bit range (+inf included) has no defined uint32_t value.
  if (!seconds || !(*seconds > 0)) return kDefaultDoubleClickIntervalMs;
  const double ms = *seconds * 1000.0;
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  if (!(ms < kMax)) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

InputSimulator::InputSimulator(Api& api) : api_(&api) {
  if (auto seconds = api.NSEvent_doubleClickInterval(); seconds && *seconds > 0) {
    double_click_interval_ = double_click_interval_ms(seconds);
    QLOG_INFO(kLogTarget, "double click interval: {}ms", double_click_interval_);
  }
  event_source_ = api.CGEventSourceCreate(macos_api::kCGEventSourceStateCombinedSessionState);
}

InputSimulator::~InputSimulator() {
  if (event_source_ != nullptr) api_->CFRelease(event_source_);
}

// ---- key codes

CGKeyCode key_to_keycode(InputSimulator& sim, const Key& key) {
  switch (key.id()) {
    case Key::Alt:
    case Key::Option:
      return 58;
    case Key::RightAlt:
      return 61;
    case Key::Command:
    case Key::Meta:
    case Key::Super:
    case Key::Windows:
      return 55;
    case Key::RWin:
      return 54;
    case Key::Control:
      return 59;
    case Key::RightControl:
      return 62;
    case Key::Shift:
      return 56;
    case Key::RightShift:
      return 60;
    case Key::CapsLock:
      return 57;
    case Key::Backspace:
      return 51;
    case Key::Delete:
      return 117;
    case Key::Return:
      return 36;
    case Key::Tab:
      return 48;
    case Key::Space:
      return 49;
    case Key::Escape:
      return 53;
    case Key::LeftArrow:
      return 123;
    case Key::RightArrow:
      return 124;
    case Key::DownArrow:
      return 125;
    case Key::UpArrow:
      return 126;
    case Key::Home:
      return 115;
    case Key::End:
      return 119;
    case Key::PageUp:
      return 116;
    case Key::PageDown:
      return 121;
    case Key::Help:
      return 114;
    case Key::F1:
      return 122;
    case Key::F2:
      return 120;
    case Key::F3:
      return 99;
    case Key::F4:
      return 118;
    case Key::F5:
      return 96;
    case Key::F6:
      return 97;
    case Key::F7:
      return 98;
    case Key::F8:
      return 100;
    case Key::F9:
      return 101;
    case Key::F10:
      return 109;
    case Key::F11:
      return kF11KeyCode;
    case Key::F12:
      return 111;
    case Key::Snapshot:
      return 105;
    case Key::Numpad0:
      return 82;
    case Key::Numpad1:
      return 83;
    case Key::Numpad2:
      return 84;
    case Key::Numpad3:
      return 85;
    case Key::Numpad4:
      return 86;
    case Key::Numpad5:
      return 87;
    case Key::Numpad6:
      return 88;
    case Key::Numpad7:
      return 89;
    case Key::Numpad8:
      return 91;
    case Key::Numpad9:
      return 92;
    case Key::Clear:
    case Key::NumLock:
      return 71;
    case Key::Multiply:
      return 67;
    case Key::Add:
      return 69;
    case Key::Subtract:
      return 78;
    case Key::Decimal:
      return 65;
    case Key::Divide:
      return 75;
    case Key::Equals:
      return 81;
    case Key::NumpadEnter:
      return 76;
    case Key::VolumeUp:
      return 72;
    case Key::VolumeDown:
      return 73;
    case Key::Mute:
      return 74;
    case Key::Layout:
      return layout_keycode_for_char(sim, key.character());
    case Key::Raw:
      return key.raw_code();
    case Key::Cancel:
    case Key::Pause:
    case Key::Kana:
    case Key::Hangul:
    case Key::Junja:
    case Key::Final:
    case Key::Hanja:
    case Key::Kanji:
    case Key::Convert:
    case Key::Select:
    case Key::Print:
    case Key::Execute:
    case Key::Insert:
    case Key::Sleep:
    case Key::Separator:
    case Key::Scroll:
    case Key::Apps:
      return kNoKeyCode;
  }
  return kNoKeyCode;
}

std::optional<CGKeyCode> us_keycode_for_char(char32_t c) {
  switch (c) {
    case U'a':
      return 0;
    case U's':
      return 1;
    case U'd':
      return 2;
    case U'f':
      return 3;
    case U'h':
      return 4;
    case U'g':
      return 5;
    case U'z':
      return 6;
    case U'x':
      return 7;
    case U'c':
      return 8;
    case U'v':
      return 9;
    case U'b':
      return 11;
    case U'q':
      return 12;
    case U'w':
      return 13;
    case U'e':
      return 14;
    case U'r':
      return 15;
    case U'y':
      return 16;
    case U't':
      return 17;
    case U'1':
      return 18;
    case U'2':
      return 19;
    case U'3':
      return 20;
    case U'4':
      return 21;
    case U'6':
      return 22;
    case U'5':
      return 23;
    case U'=':
      return 24;
    case U'9':
      return 25;
    case U'7':
      return 26;
    case U'-':
      return 27;
    case U'8':
      return 28;
    case U'0':
      return 29;
    case U']':
      return 30;
    case U'o':
      return 31;
    case U'u':
      return 32;
    case U'[':
      return 33;
    case U'i':
      return 34;
    case U'p':
      return 35;
    case U'l':
      return 37;
    case U'j':
      return 38;
    case U'\'':
      return 39;
    case U'k':
      return 40;
    case U';':
      return 41;
    case U'\\':
      return 42;
    case U',':
      return 43;
    case U'/':
      return 44;
    case U'n':
      return 45;
    case U'm':
      return 46;
    case U'.':
      return 47;
    case U'`':
      return 50;
    default:
      return std::nullopt;
  }
}

// ---- keyboard maps

namespace {

/// The first character of UTF-16 text, when the whole text is valid UTF-16.
std::optional<char32_t> first_char_of_utf16(const macos_api::UniChar* units, std::size_t n) {
  std::optional<char32_t> first;
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t u = units[i];
    char32_t c = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= n || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((u - 0xD800) << 10) + (static_cast<char32_t>(units[i + 1]) - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    if (!first) first = c;
  }
  return first;
}

/// The ID of an input source as UTF-8 text; none when it is missing, does not fit the buffer or is
/// not UTF-8.
std::optional<std::string> input_source_id(Api& api, TISInputSourceRef source) {
  auto id = static_cast<macos_api::CFStringRef>(
      api.TISGetInputSourceProperty(source, InputSourceProperty::kTISPropertyInputSourceID));
  if (id == nullptr) return std::nullopt;
  char buffer[kInputSourceIdBufferSize] = {};
  if (!api.CFStringGetCString(id, buffer, static_cast<macos_api::CFIndex>(sizeof buffer),
                              macos_api::kCFStringEncodingUTF8))
    return std::nullopt;
  std::string text(buffer, ::strnlen(buffer, sizeof buffer));
  if (!qor_common::utf8::valid(text)) return std::nullopt;
  return text;
}

/// The layout data of an input source, when it has some.
const macos_api::UCKeyboardLayout* layout_data_of(Api& api, TISInputSourceRef source) {
  auto data = static_cast<macos_api::CFDataRef>(
      api.TISGetInputSourceProperty(source, InputSourceProperty::kTISPropertyUnicodeKeyLayoutData));
  if (data == nullptr) return nullptr;
  return reinterpret_cast<const macos_api::UCKeyboardLayout*>(api.CFDataGetBytePtr(data));
}

bool is_us_only(char32_t c) { return (c >= U'0' && c <= U'9') || c == U'-' || c == U'.' || c == U'/' || c == U'='; }

}  // namespace

KeyboardMap create_keyboard_map(Api& api, const macos_api::UCKeyboardLayout* layout_data,
                                std::string_view input_source_id) {
  QLOG_INFO(kLogTarget, "Create keyboard map for {}", input_source_id);
  KeyboardMap map;
  const std::uint32_t keyboard_type = api.LMGetKbdType();
  for (std::uint16_t code = 0; code < 128; ++code) {
    std::uint32_t dead_key_state = 0;
    macos_api::UniChar text[4] = {};
    macos_api::UniCharCount length = 0;
    const macos_api::OSStatus status =
        api.UCKeyTranslate(layout_data, code, macos_api::kUCKeyActionDisplay, 0, keyboard_type, kKeyTranslateOptions,
                           &dead_key_state, 4, &length, text);
    // A length beyond the buffer means text that was not all written: it adds nothing.
    if (status != macos_api::noErr || length == 0 || length > 4) continue;
    if (auto c = first_char_of_utf16(text, length)) map[*c] = code;
  }
  return map;
}

const KeyboardMap* keyboard_map_cache_get(const InputSimulator& sim, std::string_view input_source_id) {
  auto it = sim.keyboard_map_cache.find(input_source_id);
  return it == sim.keyboard_map_cache.end() ? nullptr : &it->second;
}

void keyboard_map_cache_insert(InputSimulator& sim, std::string input_source_id, KeyboardMap map) {
  sim.keyboard_map_cache.insert_or_assign(std::move(input_source_id), std::move(map));
}

std::optional<CGKeyCode> keyboard_map_lookup(const KeyboardMap& map, char32_t c) {
  auto it = map.find(c);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

CGKeyCode layout_keycode_for_char(InputSimulator& sim, char32_t c) {
  if (is_us_only(c)) return us_keycode_for_char(c).value_or(kNoKeyCode);

  Api& api = sim.api();
  // The first of the three current sources that has layout data; every other copy is released.
  TISInputSourceRef (Api::*const copies[])() = {&Api::TISCopyCurrentKeyboardInputSource,
                                                &Api::TISCopyCurrentKeyboardLayoutInputSource,
                                                &Api::TISCopyCurrentASCIICapableKeyboardLayoutInputSource};
  TISInputSourceRef source = nullptr;
  const macos_api::UCKeyboardLayout* layout = nullptr;
  for (auto copy : copies) {
    source = (api.*copy)();
    if (source == nullptr) continue;
    layout = layout_data_of(api, source);
    if (layout != nullptr) break;
    api.CFRelease(source);
    source = nullptr;
  }

  std::optional<CGKeyCode> found;
  if (source != nullptr) {
    if (auto id = input_source_id(api, source)) {
      if (const KeyboardMap* cached = keyboard_map_cache_get(sim, *id)) {
        found = keyboard_map_lookup(*cached, c);
      } else {
        KeyboardMap map = create_keyboard_map(api, layout, *id);
        found = keyboard_map_lookup(map, c);
        keyboard_map_cache_insert(sim, std::move(*id), std::move(map));
      }
    }
    api.CFRelease(source);
  }
  if (found) return *found;
  return us_keycode_for_char(c).value_or(kNoKeyCode);
}

// ---- posting

void post_event_with_flags(Api& api, CGEventFlags flags, bool ignore_flags, macos_api::CGEventRef event,
                           CGKeyCode keycode) {
  if (!ignore_flags && (keycode != kF11KeyCode || flags != 0)) api.CGEventSetFlags(event, flags);
  api.CGEventSetIntegerValueField(event, macos_api::kCGEventSourceUserData,
                                  static_cast<std::int64_t>(kInjectedEventMarker));
  api.CGEventPost(macos_api::kCGHIDEventTap, event);
  api.CFRelease(event);
}

}  // namespace vantrel::macos::macos_impl
