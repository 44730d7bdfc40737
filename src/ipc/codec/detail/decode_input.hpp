#pragma once
// Decoders of the keyboard, mouse and control commands (payloads of Data::Keyboard,
// Data::KeyboardResponse, Data::Mouse and Data::Control) with the key and the mouse button, over
// both readers.
#include "ipc/codec/detail/decode_detail.hpp"
#include "ipc/wire/input_types.hpp"

namespace libvexaloom::ipc::codec {

namespace decode {

#define QOR_DECLARE_DE(Name, T)                                  \
  struct Name {                                                  \
    template <class R>                                           \
    Result<T> operator()(R& r) const;                            \
  };                                                             \
  extern template Result<T> Name::operator()(TextReader&) const; \
  extern template Result<T> Name::operator()(TreeReader&) const

/// "Name" for a key without payload, or {"Name": payload}; never an index.
QOR_DECLARE_DE(KeyDe, vantrel::Key);
QOR_DECLARE_DE(MouseButtonDe, vantrel::MouseButton);
QOR_DECLARE_DE(DataKeyboardDe, wire::DataKeyboard);
QOR_DECLARE_DE(DataKeyboardResponseDe, wire::DataKeyboardResponse);
QOR_DECLARE_DE(DataMouseDe, wire::DataMouse);
QOR_DECLARE_DE(DataControlDe, wire::DataControl);

#undef QOR_DECLARE_DE

}  // namespace decode
}  // namespace libvexaloom::ipc::codec
