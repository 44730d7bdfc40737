#pragma once
// The smaller tagged unions and records carried by IPC messages: keyboard and mouse commands
// (with the key and button vocabulary of the input library), the screen-resolution command, the
// portable-service messages, the privacy-mode result, the mode of a switch-sides identifier check
// and whiteboard events with their cursor record.
//
// Each union is a std::variant of small structs in its own namespace, in the fixed variant order
// (the index is the variant number); the *_NAMES arrays hold the variant names in that order. A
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

#include "qor_common/config/config.hpp"
#include "vantrel/key.hpp"

namespace libvexaloom::ipc {

using qor_common::config::Bytes;

#define QOR_IPC_EQ(T) friend bool operator==(const T&, const T&) = default

namespace keyboard {
struct Sequence {
  std::string value;
  QOR_IPC_EQ(Sequence);
};
struct KeyDown {
  vantrel::Key value;
  QOR_IPC_EQ(KeyDown);
};
struct KeyUp {
  vantrel::Key value;
  QOR_IPC_EQ(KeyUp);
};
struct KeyClick {
  vantrel::Key value;
  QOR_IPC_EQ(KeyClick);
};
struct GetKeyState {
  vantrel::Key value;
  QOR_IPC_EQ(GetKeyState);
};
}  // namespace keyboard
using DataKeyboard =
    std::variant<keyboard::Sequence, keyboard::KeyDown, keyboard::KeyUp, keyboard::KeyClick, keyboard::GetKeyState>;
inline constexpr std::array<std::string_view, 5> kDataKeyboardNames{"Sequence", "KeyDown", "KeyUp", "KeyClick",
                                                                    "GetKeyState"};

namespace keyboard_response {
/// Whether the key asked about is down.
struct GetKeyState {
  bool value = false;
  QOR_IPC_EQ(GetKeyState);
};
}  // namespace keyboard_response
using DataKeyboardResponse = std::variant<keyboard_response::GetKeyState>;
inline constexpr std::array<std::string_view, 1> kDataKeyboardResponseNames{"GetKeyState"};

namespace mouse {
struct MoveTo {
  std::pair<std::int32_t, std::int32_t> value;
  QOR_IPC_EQ(MoveTo);
};
struct MoveRelative {
  std::pair<std::int32_t, std::int32_t> value;
  QOR_IPC_EQ(MoveRelative);
};
struct Down {
  vantrel::MouseButton value = vantrel::MouseButton::Left;
  QOR_IPC_EQ(Down);
};
struct Up {
  vantrel::MouseButton value = vantrel::MouseButton::Left;
  QOR_IPC_EQ(Up);
};
struct Click {
  vantrel::MouseButton value = vantrel::MouseButton::Left;
  QOR_IPC_EQ(Click);
};
struct ScrollX {
  std::int32_t value = 0;
  QOR_IPC_EQ(ScrollX);
};
struct ScrollY {
  std::int32_t value = 0;
  QOR_IPC_EQ(ScrollY);
};
struct Refresh {
  QOR_IPC_EQ(Refresh);
};
}  // namespace mouse
using DataMouse = std::variant<mouse::MoveTo, mouse::MoveRelative, mouse::Down, mouse::Up, mouse::Click, mouse::ScrollX,
                               mouse::ScrollY, mouse::Refresh>;
inline constexpr std::array<std::string_view, 8> kDataMouseNames{"MoveTo", "MoveRelative", "Down",    "Up",
                                                                 "Click",  "ScrollX",      "ScrollY", "Refresh"};

namespace control {
struct Resolution {
  std::int32_t minx = 0;
  std::int32_t maxx = 0;
  std::int32_t miny = 0;
  std::int32_t maxy = 0;
  QOR_IPC_EQ(Resolution);
};
}  // namespace control
using DataControl = std::variant<control::Resolution>;
inline constexpr std::array<std::string_view, 1> kDataControlNames{"Resolution"};

namespace portable {
struct Ping {
  QOR_IPC_EQ(Ping);
};
struct Pong {
  QOR_IPC_EQ(Pong);
};
struct AuthToken {
  std::string value;
  QOR_IPC_EQ(AuthToken);
};
struct AuthResult {
  bool value = false;
  QOR_IPC_EQ(AuthResult);
};
struct ConnCount {
  std::optional<std::uint64_t> value;
  QOR_IPC_EQ(ConnCount);
};
struct Mouse {
  std::tuple<Bytes, std::int32_t, std::string, std::uint32_t, bool, bool> value;
  QOR_IPC_EQ(Mouse);
};
struct Pointer {
  std::pair<Bytes, std::int32_t> value;
  QOR_IPC_EQ(Pointer);
};
struct Key {
  Bytes value;
  QOR_IPC_EQ(Key);
};
struct RequestStart {
  QOR_IPC_EQ(RequestStart);
};
struct WillClose {
  QOR_IPC_EQ(WillClose);
};
struct CmShowElevation {
  bool value = false;
  QOR_IPC_EQ(CmShowElevation);
};
}  // namespace portable
using DataPortableService = std::variant<portable::Ping, portable::Pong, portable::AuthToken, portable::AuthResult,
                                         portable::ConnCount, portable::Mouse, portable::Pointer, portable::Key,
                                         portable::RequestStart, portable::WillClose, portable::CmShowElevation>;
inline constexpr std::array<std::string_view, 11> kDataPortableServiceNames{
    "Ping",    "Pong", "AuthToken",    "AuthResult", "ConnCount",      "Mouse",
    "Pointer", "Key",  "RequestStart", "WillClose",  "CmShowElevation"};

namespace privacy {
struct OffSucceeded {
  QOR_IPC_EQ(OffSucceeded);
};
struct OffByPeer {
  QOR_IPC_EQ(OffByPeer);
};
struct OffUnknown {
  QOR_IPC_EQ(OffUnknown);
};
}  // namespace privacy
using PrivacyModeState = std::variant<privacy::OffSucceeded, privacy::OffByPeer, privacy::OffUnknown>;
inline constexpr std::array<std::string_view, 3> kPrivacyModeStateNames{"OffSucceeded", "OffByPeer", "OffUnknown"};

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
  QOR_IPC_EQ(Cursor);
};

namespace custom_event {
struct Cursor {
  ipc::Cursor value;
  QOR_IPC_EQ(Cursor);
};
struct Clear {
  QOR_IPC_EQ(Clear);
};
struct Exit {
  QOR_IPC_EQ(Exit);
};
}  // namespace custom_event
using CustomEvent = std::variant<custom_event::Cursor, custom_event::Clear, custom_event::Exit>;
inline constexpr std::array<std::string_view, 3> kCustomEventNames{"Cursor", "Clear", "Exit"};

#undef QOR_IPC_EQ

}  // namespace libvexaloom::ipc
