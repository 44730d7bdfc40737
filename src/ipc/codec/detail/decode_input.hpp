#pragma once
// Decoders of the keyboard, mouse and control commands (payloads of Data::Keyboard,
// Data::KeyboardResponse, Data::Mouse and Data::Control) with the key and the mouse button, over
// both readers.
#include "ipc/codec/detail/decode_detail.hpp"
#include "ipc/wire/input_types.hpp"

namespace libvexaloom::ipc {

namespace de {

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
QOR_DECLARE_DE(DataKeyboardDe, DataKeyboard);
QOR_DECLARE_DE(DataKeyboardResponseDe, DataKeyboardResponse);
QOR_DECLARE_DE(DataMouseDe, DataMouse);
QOR_DECLARE_DE(DataControlDe, DataControl);

#undef QOR_DECLARE_DE

}  // namespace de
}  // namespace libvexaloom::ipc
