/*
 * Decodes four unrelated payloads: privacy state, portable service messages, the switch-sides
 * request and whiteboard events. Three of them are fixed-length arrays whose elements are decoded
 * by position, and the portable service message is a tagged union. The traits and texts in the
 * unnamed namespace feed the aliases below them, which the closing definitions bind to the decoder
 * types declared in the header.
 */
#include "ipc/codec/detail/decode_misc.hpp"

#include "ipc/codec/detail/decode_union.hpp"

namespace libvexaloom::ipc::codec::decode {
namespace {

using I32 = Int<std::int32_t>;
using U32 = Int<std::uint32_t>;

struct PrivacyModeStateTraits {
  using type = wire::PrivacyModeState;
  static constexpr std::string_view kName = "PrivacyModeState";
  using Decoders = std::tuple<Unit, Unit, Unit>;
};

// Entry 5 is an array of six: bytes, signed integer, text, unsigned integer and two flags. Entry 6
// is an array of bytes and a signed integer. The entry order must follow the variants of
// wire::DataPortableService.
struct DataPortableServiceTraits {
  using type = wire::DataPortableService;
  static constexpr std::string_view kName = "DataPortableService";
  using Decoders =
      std::tuple<Unit, Unit, Str, Bool, Opt<Usize>, Fixed<ElementTexts<6>, ByteVec<>, I32, Str, U32, Bool, Bool>,
                 Pair<ByteVec<>, I32, ElementTexts<2>>, ByteVec<>, Unit, Unit, Bool>;
};

// The count of five is written into the texts by hand and has to change together with the fields
// of wire::Cursor.
struct CursorTexts {
  static constexpr std::string_view kind = "struct Cursor";
  static constexpr std::string_view shortage = "struct Cursor with 5 elements";
  static constexpr std::string_view surplus = "5 elements in sequence";
};

/// A cursor record: an object of its five members (the writer's leading "t" is an unknown member
/// like any other), or an array of them in declaration order.
struct CursorDe {
  template <class R>
  Result<wire::Cursor> operator()(R& r) const {
    // Peeking leaves the value unread, so the branch chosen below still sees it from its first
    // character or node.
    auto k = r.peek();
    if (!k) return k.error();
    if (*k == Kind::array) return FieldsAsArray<CursorTexts, wire::Cursor>{}(r);
    if (*k != Kind::object) return r.invalid_type("struct Cursor");
    return de_fields<wire::Cursor>(r, "struct Cursor");
  }
};

struct CustomEventTraits {
  using type = wire::CustomEvent;
  static constexpr std::string_view kName = "CustomEvent";
  using Decoders = std::tuple<CursorDe, Unit, Unit>;
};

// Modes travel by name only, and the index is cast directly to the enumeration, so
// kSwitchSidesUuidModeNames must keep enumerator order.
struct SwitchSidesUuidModeTraits {
  using type = wire::SwitchSidesUuidMode;
  static constexpr const auto& kNames = wire::kSwitchSidesUuidModeNames;
  static constexpr bool has_payload(std::size_t) { return false; }
  static type unit(std::size_t i) { return static_cast<wire::SwitchSidesUuidMode>(i); }
  template <class R>
  static Result<type> payload(std::size_t, R&) {
    return Error("switch-sides modes carry no payload");
  }
};

// The four elements are two texts, the mode and an optional flag. The flag may be null, but the
// texts still count it as an element.
struct SwitchSidesUuidTexts {
  static constexpr std::string_view kind = "tuple variant Data::SwitchSidesUuid";
  static constexpr std::string_view shortage = "tuple variant Data::SwitchSidesUuid with 4 elements";
  static constexpr std::string_view surplus = "4 elements in sequence";
};

}  // namespace

using PrivacyImpl = Fixed<ElementTexts<3>, I32, Tagged<PrivacyModeStateTraits>, Str>;
using PortableImpl = Tagged<DataPortableServiceTraits>;
using SwitchSidesImpl = Fixed<SwitchSidesUuidTexts, Str, Str, NameTagged<SwitchSidesUuidModeTraits>, Opt<Bool>>;
using WhiteboardImpl = Pair<Str, Tagged<CustomEventTraits>, ElementTexts<2>>;

// The tuple's element types must match the decoders in PrivacyImpl one for one: integer, state,
// text.
QOR_DEFINE_DE(PrivacyModeStatePayloadDe, PrivacyImpl, std::tuple<std::int32_t, wire::PrivacyModeState, std::string>);
QOR_DEFINE_DE(DataPortableServiceDe, PortableImpl, wire::DataPortableService);
QOR_DEFINE_DE(SwitchSidesUuidPayloadDe, SwitchSidesImpl,
              std::tuple<std::string, std::string, wire::SwitchSidesUuidMode, std::optional<bool>>);
QOR_DEFINE_DE(WhiteboardPayloadDe, WhiteboardImpl, std::pair<std::string, wire::CustomEvent>);

}  // namespace libvexaloom::ipc::codec::decode
