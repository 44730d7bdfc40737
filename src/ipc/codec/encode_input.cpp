// Writers of the input vocabulary inside the unions (which ipc/codec/encode.hpp's write_tagged writes):
// the key and the mouse button are name-tagged, the bare name or {"Name": payload}; the
// switch-sides mode is its name; a whiteboard cursor is its record after a "t" naming it.
#include "ipc/wire/input_types.hpp"

#include "ipc/codec/encode.hpp"

namespace libvexaloom::ipc::codec::encode {
void write(std::string& out, const vantrel::Key& k) {
  if (!k.has_payload()) {
    write(out, vantrel::key_name(k.id()));
    return;
  }
  ObjectWriter o(out);
  if (k.id() == vantrel::Key::Layout) {
    std::string ch;
    vantrel::append_utf8(ch, k.character());
    o.field("Layout", ch);
  } else {
    o.field("Raw", k.raw_code());
  }
  o.close();
}

void write(std::string& out, vantrel::MouseButton b) { write(out, vantrel::mouse_button_name(b)); }
void write(std::string& out, const wire::Cursor& c) {
  // The record's members after a leading "t" naming it (readers skip it as an unknown member).
  ObjectWriter o(out);
  o.field("t", std::string_view("Cursor"));
  o.fields(c);
  o.close();
}
void write(std::string& out, const wire::SwitchSidesUuidMode& v) {
  write(out, wire::kSwitchSidesUuidModeNames[static_cast<std::size_t>(v)]);
}

}  // namespace libvexaloom::ipc::codec::encode
