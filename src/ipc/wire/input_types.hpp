#pragma once
// The smaller tagged unions and records carried by IPC messages: keyboard and mouse commands
// (with the key and button vocabulary of the input library), the screen-resolution command, the
// portable-service messages, the privacy-mode result, the mode of a switch-sides identifier check
// and whiteboard events with their cursor record.
//
// Each union is a std::variant of small structs in its own namespace, in the fixed variant order
// (the index is the variant number); the k*Names tables, generated from the
// alternatives, hold the variant names in that order. A
// variant with a payload holds it in `value` (Resolution and Cursor are records), a variant
// without payload is an empty struct.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "qor_common/fields.hpp"
#include "ipc/wire/union.hpp"
#include "qor_common/config/config.hpp"
#include "vantrel/key.hpp"

namespace libvexaloom::ipc::wire {

using qor_common::config::Bytes;

namespace keyboard {
struct Sequence {
  std::string value;
  friend bool operator==(const Sequence&, const Sequence&) = default;
};
struct KeyDown {
  vantrel::Key value;
  friend bool operator==(const KeyDown&, const KeyDown&) = default;
};
struct KeyUp {
  vantrel::Key value;
  friend bool operator==(const KeyUp&, const KeyUp&) = default;
};
struct KeyClick {
  vantrel::Key value;
  friend bool operator==(const KeyClick&, const KeyClick&) = default;
};
struct GetKeyState {
  vantrel::Key value;
  friend bool operator==(const GetKeyState&, const GetKeyState&) = default;
};
}  // namespace keyboard
using DataKeyboard =
    std::variant<keyboard::Sequence, keyboard::KeyDown, keyboard::KeyUp, keyboard::KeyClick, keyboard::GetKeyState>;
inline constexpr const auto& kDataKeyboardNames = wire::variant_names<DataKeyboard>;

namespace keyboard_response {
/// Whether the key asked about is down.
struct GetKeyState {
  bool value = false;
  friend bool operator==(const GetKeyState&, const GetKeyState&) = default;
};
}  // namespace keyboard_response
using DataKeyboardResponse = std::variant<keyboard_response::GetKeyState>;
inline constexpr const auto& kDataKeyboardResponseNames = wire::variant_names<DataKeyboardResponse>;

namespace mouse {
struct MoveTo {
  std::pair<std::int32_t, std::int32_t> value;
  friend bool operator==(const MoveTo&, const MoveTo&) = default;
};
struct MoveRelative {
  std::pair<std::int32_t, std::int32_t> value;
  friend bool operator==(const MoveRelative&, const MoveRelative&) = default;
};
struct Down {
  vantrel::MouseButton value = vantrel::MouseButton::Left;
  friend bool operator==(const Down&, const Down&) = default;
};
struct Up {
  vantrel::MouseButton value = vantrel::MouseButton::Left;
  friend bool operator==(const Up&, const Up&) = default;
};
struct Click {
  vantrel::MouseButton value = vantrel::MouseButton::Left;
  friend bool operator==(const Click&, const Click&) = default;
};
struct ScrollX {
  std::int32_t value = 0;
  friend bool operator==(const ScrollX&, const ScrollX&) = default;
};
struct ScrollY {
  std::int32_t value = 0;
  friend bool operator==(const ScrollY&, const ScrollY&) = default;
};
struct Refresh {
  friend bool operator==(const Refresh&, const Refresh&) = default;
};
}  // namespace mouse
using DataMouse = std::variant<mouse::MoveTo, mouse::MoveRelative, mouse::Down, mouse::Up, mouse::Click, mouse::ScrollX,
                               mouse::ScrollY, mouse::Refresh>;
inline constexpr const auto& kDataMouseNames = wire::variant_names<DataMouse>;

namespace control {
struct Resolution {
  std::int32_t minx = 0;
  std::int32_t maxx = 0;
  std::int32_t miny = 0;
  std::int32_t maxy = 0;
  friend bool operator==(const Resolution&, const Resolution&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("minx", &Resolution::minx), field("maxx", &Resolution::maxx),
                      field("miny", &Resolution::miny), field("maxy", &Resolution::maxy)};
  }
};
}  // namespace control
using DataControl = std::variant<control::Resolution>;
inline constexpr const auto& kDataControlNames = wire::variant_names<DataControl>;

namespace portable {
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct AuthToken {
  std::string value;
  friend bool operator==(const AuthToken&, const AuthToken&) = default;
};
struct AuthResult {
  bool value = false;
  friend bool operator==(const AuthResult&, const AuthResult&) = default;
};
struct ConnCount {
  std::optional<std::uint64_t> value;
  friend bool operator==(const ConnCount&, const ConnCount&) = default;
};
struct Mouse {
  std::tuple<Bytes, std::int32_t, std::string, std::uint32_t, bool, bool> value;
  friend bool operator==(const Mouse&, const Mouse&) = default;
};
struct Pointer {
  std::pair<Bytes, std::int32_t> value;
  friend bool operator==(const Pointer&, const Pointer&) = default;
};
struct Key {
  Bytes value;
  friend bool operator==(const Key&, const Key&) = default;
};
struct RequestStart {
  friend bool operator==(const RequestStart&, const RequestStart&) = default;
};
struct WillClose {
  friend bool operator==(const WillClose&, const WillClose&) = default;
};
struct CmShowElevation {
  bool value = false;
  friend bool operator==(const CmShowElevation&, const CmShowElevation&) = default;
};
}  // namespace portable
using DataPortableService = std::variant<portable::Ping, portable::Pong, portable::AuthToken, portable::AuthResult,
                                         portable::ConnCount, portable::Mouse, portable::Pointer, portable::Key,
                                         portable::RequestStart, portable::WillClose, portable::CmShowElevation>;
inline constexpr const auto& kDataPortableServiceNames = wire::variant_names<DataPortableService>;

namespace privacy {
struct OffSucceeded {
  friend bool operator==(const OffSucceeded&, const OffSucceeded&) = default;
};
struct OffByPeer {
  friend bool operator==(const OffByPeer&, const OffByPeer&) = default;
};
struct OffUnknown {
  friend bool operator==(const OffUnknown&, const OffUnknown&) = default;
};
}  // namespace privacy
using PrivacyModeState = std::variant<privacy::OffSucceeded, privacy::OffByPeer, privacy::OffUnknown>;
inline constexpr const auto& kPrivacyModeStateNames = wire::variant_names<PrivacyModeState>;

/// Whether a switch-sides identifier is only checked or also used up.
enum class SwitchSidesUuidMode : std::uint8_t { Check, Consume };
inline constexpr std::array<std::string_view, 2> kSwitchSidesUuidModeNames{"Check", "Consume"};

/// A whiteboard cursor. Coordinates are single precision; a non-finite one is written as null.
struct Cursor {
  float x = 0;
  float y = 0;
  std::uint32_t argb = 0;
  std::int32_t btns = 0;
  std::string text;
  friend bool operator==(const Cursor&, const Cursor&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("x", &Cursor::x), field("y", &Cursor::y), field("argb", &Cursor::argb),
                      field("btns", &Cursor::btns), field("text", &Cursor::text)};
  }
};

namespace custom_event {
struct Cursor {
  ipc::wire::Cursor value;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};
struct Clear {
  friend bool operator==(const Clear&, const Clear&) = default;
};
struct Exit {
  friend bool operator==(const Exit&, const Exit&) = default;
};
}  // namespace custom_event
using CustomEvent = std::variant<custom_event::Cursor, custom_event::Clear, custom_event::Exit>;
inline constexpr const auto& kCustomEventNames = wire::variant_names<CustomEvent>;

}  // namespace libvexaloom::ipc::wire
