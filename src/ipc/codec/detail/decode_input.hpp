#pragma once
// Decoders of the keyboard, mouse and control commands (payloads of Data::Keyboard,
// Data::KeyboardResponse, Data::Mouse and Data::Control) with the key and the mouse button, over
// both readers.
#include "ipc/codec/detail/decode_detail.hpp"
#include "ipc/wire/input_types.hpp"

namespace libvexaloom::ipc::codec {

namespace decode {

/// "Name" for a key without payload, or {"Name": payload}; never an index.
QOR_DECLARE_DE(KeyDe, vantrel::Key);
QOR_DECLARE_DE(MouseButtonDe, vantrel::MouseButton);
QOR_DECLARE_DE(DataKeyboardDe, wire::DataKeyboard);
QOR_DECLARE_DE(DataKeyboardResponseDe, wire::DataKeyboardResponse);
QOR_DECLARE_DE(DataMouseDe, wire::DataMouse);
QOR_DECLARE_DE(DataControlDe, wire::DataControl);

}  // namespace decode
}  // namespace libvexaloom::ipc::codec
