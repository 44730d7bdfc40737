// Writers of the input, control, portable-service, privacy-mode, switch-sides and whiteboard
// types. Object-tagged unions are {"t": name} or {"t": name, "c": payload}; the key, the mouse
// button and the switch-sides mode are name-tagged: the bare name, or {"Name": payload}.
#include "ipc/input_types.hpp"

#include <type_traits>

#include "ipc/encode.hpp"

namespace libvexaloom::ipc::json_out {
namespace {

void write_key(std::string& out, const vantrel::Key& k) {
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

void write_payload(std::string& out, const vantrel::Key& k) { write_key(out, k); }
void write_payload(std::string& out, vantrel::MouseButton b) { write(out, vantrel::mouse_button_name(b)); }
void write_payload(std::string& out, const Cursor& c) {
  // The record's members after a leading "t" naming it (readers skip it as an unknown member).
  ObjectWriter o(out);
  o.field("t", std::string_view("Cursor"));
  o.fields(c);
  o.close();
}
template <class T>
void write_payload(std::string& out, const T& v) {
  write(out, v);
}

/// {"t": name} for a variant without payload, {"t": name, "c": payload} otherwise.
template <class Variant, std::size_t N>
void write_tagged(std::string& out, const Variant& v, const std::array<std::string_view, N>& names) {
  static_assert(std::variant_size_v<Variant> == N);
  ObjectWriter o(out);
  o.field("t", names[v.index()]);
  std::visit(
      [&](const auto& alt) {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        if constexpr (std::is_empty_v<Alt>)
          return;
        else if constexpr (std::is_same_v<Alt, control::Resolution>)
          write_payload(o.member("c"), alt);
        else
          write_payload(o.member("c"), alt.value);
      },
      v);
  o.close();
}

}  // namespace

void write(std::string& out, const DataKeyboard& v) { write_tagged(out, v, kDataKeyboardNames); }
void write(std::string& out, const DataKeyboardResponse& v) { write_tagged(out, v, kDataKeyboardResponseNames); }
void write(std::string& out, const DataMouse& v) { write_tagged(out, v, kDataMouseNames); }
void write(std::string& out, const DataControl& v) { write_tagged(out, v, kDataControlNames); }
void write(std::string& out, const DataPortableService& v) { write_tagged(out, v, kDataPortableServiceNames); }
void write(std::string& out, const PrivacyModeState& v) { write_tagged(out, v, kPrivacyModeStateNames); }
void write(std::string& out, const CustomEvent& v) { write_tagged(out, v, kCustomEventNames); }
void write(std::string& out, const SwitchSidesUuidMode& v) {
  write(out, kSwitchSidesUuidModeNames[static_cast<std::size_t>(v)]);
}

}  // namespace libvexaloom::ipc::json_out
