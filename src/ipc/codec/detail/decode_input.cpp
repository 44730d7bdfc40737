/*
 * Decodes keyboard, mouse and control commands, along with the keys and buttons inside them. Two
 * schemes are at work: keys and buttons go through NameTagged, whose traits turn a name's index
 * into a value, while the command unions go through Tagged, whose traits list one decoder per
 * variant. The key and button decoders are themselves entries in those lists. The lookups at the
 * end use the name tables directly and read no JSON.
 */
#include "ipc/codec/detail/decode_input.hpp"

#include "ipc/codec/detail/decode_union.hpp"

namespace libvexaloom::ipc::codec {
namespace decode {
namespace {

using I32 = Int<std::int32_t>;

// Only Layout and Raw carry a value; the other keys are built from their index alone. The index
// comes from kKeyNames and is cast straight to Key::Id, so the table and the enumeration must keep
// the same order.
struct KeyTraits {
  using type = vantrel::Key;
  static constexpr const auto& kNames = vantrel::kKeyNames;
  static constexpr bool has_payload(std::size_t i) { return i == vantrel::Key::Layout || i == vantrel::Key::Raw; }
  static type unit(std::size_t i) { return vantrel::Key(static_cast<vantrel::Key::Id>(i)); }
  template <class R>
  static Result<type> payload(std::size_t i, R& r) {
    // Layout carries one character. Any other index falls through to the numeric read below, which
    // is right only while has_payload admits nothing but Layout and Raw.
    if (i == vantrel::Key::Layout) {
      auto c = Char{}(r);
      if (!c) return c.error();
      return vantrel::Key::layout(*c);
    }
    // The code is read as a 16-bit unsigned integer, so its range is 0 to 65535.
    auto code = Int<std::uint16_t>{}(r);
    if (!code) return code.error();
    return vantrel::Key::raw(*code);
  }
};

// A button is its name alone. The cast in unit relies on kMouseButtonNames listing the buttons in
// enumerator order.
struct MouseButtonTraits {
  using type = vantrel::MouseButton;
  static constexpr const auto& kNames = vantrel::kMouseButtonNames;
  static constexpr bool has_payload(std::size_t) { return false; }
  static type unit(std::size_t i) { return static_cast<vantrel::MouseButton>(i); }
  template <class R>
  static Result<type> payload(std::size_t, R&) {
    // has_payload is false for every index, so this only completes the set of functions the traits
    // offer and answers with an error if it is ever called.
    return Error("mouse buttons carry no payload");
  }
};

// Refusal texts for the two coordinate pairs. Both moves have the same shape, two 32-bit integers,
// so the flag changes only the variant named in the message.
template <bool kRelative>
struct MoveTexts {
  static constexpr std::string_view kind =
      kRelative ? "tuple variant DataMouse::MoveRelative" : "tuple variant DataMouse::MoveTo";
  static constexpr std::string_view shortage = kRelative ? "tuple variant DataMouse::MoveRelative with 2 elements"
                                                         : "tuple variant DataMouse::MoveTo with 2 elements";
  static constexpr std::string_view surplus = "2 elements in sequence";
};

using ResolutionDe = RecordDe<wire::control::Resolution, "struct variant DataControl::Resolution">;

// Variant 0 takes text and variants 1 to 4 take one key each, in the order of wire::DataKeyboard.
struct DataKeyboardTraits {
  using type = wire::DataKeyboard;
  static constexpr std::string_view kName = "DataKeyboard";
  using Decoders = std::tuple<Str, KeyDe, KeyDe, KeyDe, KeyDe>;
};

struct DataKeyboardResponseTraits {
  using type = wire::DataKeyboardResponse;
  static constexpr std::string_view kName = "DataKeyboardResponse";
  using Decoders = std::tuple<Bool>;
};

// By index: 0 and 1 are coordinate pairs, absolute then relative; 2 to 4 take a button; 5 and 6
// take a signed integer; 7 has no content.
struct DataMouseTraits {
  using type = wire::DataMouse;
  static constexpr std::string_view kName = "DataMouse";
  using Decoders = std::tuple<Pair<I32, I32, MoveTexts<false>>, Pair<I32, I32, MoveTexts<true>>, MouseButtonDe,
                              MouseButtonDe, MouseButtonDe, I32, I32, Unit>;
};

struct DataControlTraits {
  using type = wire::DataControl;
  static constexpr std::string_view kName = "DataControl";
  using Decoders = std::tuple<ResolutionDe>;
};

}  // namespace

QOR_DEFINE_DE(KeyDe, NameTagged<KeyTraits>, vantrel::Key);
QOR_DEFINE_DE(MouseButtonDe, NameTagged<MouseButtonTraits>, vantrel::MouseButton);
QOR_DEFINE_DE(DataKeyboardDe, Tagged<DataKeyboardTraits>, wire::DataKeyboard);
QOR_DEFINE_DE(DataKeyboardResponseDe, Tagged<DataKeyboardResponseTraits>, wire::DataKeyboardResponse);
QOR_DEFINE_DE(DataMouseDe, Tagged<DataMouseTraits>, wire::DataMouse);
QOR_DEFINE_DE(DataControlDe, Tagged<DataControlTraits>, wire::DataControl);

}  // namespace decode

// Returns the identifier rather than a Key, so "Layout" and "Raw" resolve here too, without the
// value a complete key would need.
qor_common::Result<vantrel::Key::Id> vantrel_key_by_name(std::string_view name) {
  auto i = decode::variant_by_name(vantrel::kKeyNames, name);
  if (!i) return i.error();
  return static_cast<vantrel::Key::Id>(*i);
}

qor_common::Result<vantrel::MouseButton> mouse_button_by_name(std::string_view name) {
  auto i = decode::variant_by_name(vantrel::kMouseButtonNames, name);
  if (!i) return i.error();
  return static_cast<vantrel::MouseButton>(*i);
}

qor_common::Result<std::size_t> data_keyboard_variant_by_name(std::string_view name) {
  return decode::variant_by_name(wire::kDataKeyboardNames, name);
}

qor_common::Result<std::size_t> data_mouse_variant_by_name(std::string_view name) {
  return decode::variant_by_name(wire::kDataMouseNames, name);
}

}  // namespace libvexaloom::ipc::codec
