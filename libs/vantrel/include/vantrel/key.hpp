#pragma once
// The key and mouse-button vocabulary of the input library. The same definition travels inside
// IPC keyboard and mouse messages, so the order of the names is binding: a key's or a button's
// variant number is its position in kKeyNames / kMouseButtonNames.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qor_common/utf8.hpp"

namespace vantrel {

/// A key: one of 80 named keys without payload, or `Layout` (the key that types a character on
/// the current keyboard layout) or `Raw` (a macOS virtual key code, used unchanged).
class Key {
 public:
  /// The variant number (0 to 81). Not alphabetical: F10 to F12 stand between F1 and F2.
  enum Id : std::uint8_t {
    Alt,
    Backspace,
    CapsLock,
    Command,
    Control,
    Delete,
    DownArrow,
    End,
    Escape,
    F1,
    F10,
    F11,
    F12,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    Home,
    LeftArrow,
    Meta,
    Option,
    PageDown,
    PageUp,
    Return,
    RightArrow,
    Shift,
    Space,
    Super,
    Tab,
    UpArrow,
    Windows,
    Numpad0,
    Numpad1,
    Numpad2,
    Numpad3,
    Numpad4,
    Numpad5,
    Numpad6,
    Numpad7,
    Numpad8,
    Numpad9,
    Cancel,
    Clear,
    Pause,
    Kana,
    Hangul,
    Junja,
    Final,
    Hanja,
    Kanji,
    Convert,
    Select,
    Print,
    Execute,
    Snapshot,
    Insert,
    Help,
    Sleep,
    Separator,
    VolumeUp,
    VolumeDown,
    Mute,
    Scroll,
    NumLock,
    RWin,
    Apps,
    Multiply,
    Add,
    Subtract,
    Decimal,
    Divide,
    Equals,
    NumpadEnter,
    RightShift,
    RightControl,
    RightAlt,
    Layout,
    Raw,
  };

  /// A key without payload (for Layout and Raw: the character U+0000 and the code 0).
  constexpr Key(Id id = Alt) : id_(id) {}
  static constexpr Key layout(char32_t c) { return Key(Layout, static_cast<std::uint32_t>(c)); }
  static constexpr Key raw(std::uint16_t code) { return Key(Raw, code); }

  constexpr Id id() const { return id_; }
  constexpr bool has_payload() const { return id_ == Layout || id_ == Raw; }
  /// The character of a Layout key (meaningless for other keys).
  constexpr char32_t character() const { return static_cast<char32_t>(payload_); }
  /// The virtual key code of a Raw key (meaningless for other keys).
  constexpr std::uint16_t raw_code() const { return static_cast<std::uint16_t>(payload_); }

  /// Log form: the name; Layout('a'); Raw(65).
  std::string fmt_debug() const;

  friend constexpr bool operator==(const Key&, const Key&) = default;

 private:
  constexpr Key(Id id, std::uint32_t payload) : id_(id), payload_(payload) {}
  Id id_;
  std::uint32_t payload_ = 0;
};

inline constexpr std::size_t kKeyCount = 82;

inline constexpr std::array<std::string_view, kKeyCount> kKeyNames{
    "Alt",        "Backspace", "CapsLock", "Command", "Control",     "Delete",     "DownArrow",    "End",
    "Escape",     "F1",        "F10",      "F11",     "F12",         "F2",         "F3",           "F4",
    "F5",         "F6",        "F7",       "F8",      "F9",          "Home",       "LeftArrow",    "Meta",
    "Option",     "PageDown",  "PageUp",   "Return",  "RightArrow",  "Shift",      "Space",        "Super",
    "Tab",        "UpArrow",   "Windows",  "Numpad0", "Numpad1",     "Numpad2",    "Numpad3",      "Numpad4",
    "Numpad5",    "Numpad6",   "Numpad7",  "Numpad8", "Numpad9",     "Cancel",     "Clear",        "Pause",
    "Kana",       "Hangul",    "Junja",    "Final",   "Hanja",       "Kanji",      "Convert",      "Select",
    "Print",      "Execute",   "Snapshot", "Insert",  "Help",        "Sleep",      "Separator",    "VolumeUp",
    "VolumeDown", "Mute",      "Scroll",   "NumLock", "RWin",        "Apps",       "Multiply",     "Add",
    "Subtract",   "Decimal",   "Divide",   "Equals",  "NumpadEnter", "RightShift", "RightControl", "RightAlt",
    "Layout",     "Raw",
};
static_assert(Key::Raw + 1 == kKeyCount && Key::Layout == 80);

constexpr std::string_view key_name(Key::Id id) { return kKeyNames[id]; }

/// The key variant with exactly this name (case-sensitive, no alias).
constexpr std::optional<Key::Id> key_id_by_name(std::string_view name) {
  for (std::size_t i = 0; i < kKeyCount; ++i)
    if (kKeyNames[i] == name) return static_cast<Key::Id>(i);
  return std::nullopt;
}

/// A mouse button; the variant number is the position in kMouseButtonNames.
enum class MouseButton : std::uint8_t {
  Left,
  Middle,
  Right,
  Back,
  Forward,
  ScrollUp,
  ScrollDown,
  ScrollLeft,
  ScrollRight,
};

inline constexpr std::size_t kMouseButtonCount = 9;

inline constexpr std::array<std::string_view, kMouseButtonCount> kMouseButtonNames{
    "Left", "Middle", "Right", "Back", "Forward", "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight",
};
static_assert(static_cast<std::size_t>(MouseButton::ScrollRight) + 1 == kMouseButtonCount);

constexpr std::string_view mouse_button_name(MouseButton b) { return kMouseButtonNames[static_cast<std::size_t>(b)]; }

constexpr std::optional<MouseButton> mouse_button_by_name(std::string_view name) {
  for (std::size_t i = 0; i < kMouseButtonCount; ++i)
    if (kMouseButtonNames[i] == name) return static_cast<MouseButton>(i);
  return std::nullopt;
}

/// UTF-8 form of a character; a value that is no Unicode scalar value (a surrogate, beyond
/// U+10FFFF) gives U+FFFD, so the result is always valid UTF-8.
inline void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  qor_common::utf8::append(out, c);
}

/// A character as it stands between the quotes of the log form: the quote, the backslash and the
/// control characters are escaped ('\0', '\t', '\n', '\r', '\'', '\\', other controls as \u{hex}),
/// so a log line never carries a raw control character.
inline void append_quoted_char(std::string& out, char32_t c) {
  switch (c) {
    case U'\0':
      out.append("\\0");
      return;
    case U'\t':
      out.append("\\t");
      return;
    case U'\n':
      out.append("\\n");
      return;
    case U'\r':
      out.append("\\r");
      return;
    case U'\'':
      out.append("\\'");
      return;
    case U'\\':
      out.append("\\\\");
      return;
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    for (char32_t v = c; v != 0; v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
    out.append("\\u{").append(digits).append("}");
    return;
  }
  append_utf8(out, c);
}

inline std::string Key::fmt_debug() const {
  std::string out(key_name(id_));
  if (id_ == Layout) {
    out.append("('");
    append_quoted_char(out, character());
    out.append("')");
  } else if (id_ == Raw) {
    out.append("(").append(std::to_string(raw_code())).append(")");
  }
  return out;
}

}  // namespace vantrel
