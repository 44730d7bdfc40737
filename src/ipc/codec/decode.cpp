#include "ipc/codec/decode.hpp"

#include <array>
#include <exception>
#include <new>

#include "ipc/codec/detail/decode_config.hpp"
#include "ipc/codec/detail/decode_detail.hpp"
#include "ipc/codec/detail/decode_fs.hpp"
#include "ipc/codec/detail/decode_input.hpp"
#include "ipc/codec/detail/decode_misc.hpp"
#include "ipc/codec/detail/decode_session.hpp"
#include "ipc/codec/detail/decode_transfer.hpp"
#include "ipc/codec/detail/decode_union.hpp"

namespace libvexaloom::ipc::codec {

using namespace decode;  // NOLINT: the decoder vocabulary

namespace {

constexpr std::string_view kEnvelope = "adjacently tagged enum Data";

// ---------------------------------------------------------------------------------------------
// The table of payload decoders, one entry per variant in variant order.

struct PayloadDecoder {
  Result<wire::Data> (*from_text)(TextReader&);
  Result<wire::Data> (*from_tree)(TreeReader&);
  std::size_t variant;  // the index the entry decodes to, checked against its place in the table
};

template <std::size_t I, class D, class R>
Result<wire::Data> run_decoder(R& r) {
  using Alt = std::variant_alternative_t<I, wire::Data>;
  static_assert(std::is_same_v<decoded_t<D>, wire::payload_t<Alt>>, "the decoder reads the alternative's payload");
  auto v = D{}(r);
  if (!v) return v.error();
  // Built where the result holds it: a message is moved as rarely as it can be.
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*v)>, Alt>)
    return Result<wire::Data>(boost::system::in_place_value, std::in_place_index<I>, std::move(*v));
  else
    return Result<wire::Data>(boost::system::in_place_value, std::in_place_index<I>, Alt{std::move(*v)});
}

/// A variant whose payload decoder D is known.
template <std::size_t I, class D>
constexpr PayloadDecoder payload() {
  return {&run_decoder<I, D, TextReader>, &run_decoder<I, D, TreeReader>, I};
}

template <std::size_t I, class R>
Result<wire::Data> run_unit(R& r) {
  if (auto s = de_unit_variant(r, "Data", wire::kDataVariants[I].name); !s) return s.error();
  return wire::Data(std::in_place_index<I>);
}

/// A variant without payload.
template <std::size_t I>
constexpr PayloadDecoder unit() {
  static_assert(wire::kDataVariants[I].payload == wire::PayloadClass::none);
  return {&run_unit<I, TextReader>, &run_unit<I, TreeReader>, I};
}

using Text = Str;
using I32 = Int<std::int32_t>;
using I64 = Int<std::int64_t>;
using U32 = Int<std::uint32_t>;
using U64 = Int<std::uint64_t>;

constexpr std::array<PayloadDecoder, wire::kDataVariantCount> kPayloadDecoders{{
    /*  0 Login                          */ payload<0, LoginDe>(),
    /*  1 ChatMessage                    */ payload<1, ChatMessageDe>(),
    /*  2 SwitchPermission               */ payload<2, SwitchPermissionDe>(),
    /*  3 SystemInfo                     */ payload<3, Opt<Text>>(),
    /*  4 ClickTime                      */ payload<4, I64>(),
    /*  5 MouseMoveTime                  */ payload<5, I64>(),
    /*  6 Authorize                      */ unit<6>(),
    /*  7 Close                          */ unit<7>(),
    /*  8 UserSid                        */ payload<8, Opt<U32>>(),
    /*  9 OnlineStatus                   */ payload<9, Opt<Pair<I64, Bool>>>(),
    /* 10 Config                         */ payload<10, Pair<Text, Opt<Text>>>(),
    /* 11 Options                        */ payload<11, Opt<StringMapDe>>(),
    /* 12 NatType                        */ payload<12, Opt<I32>>(),
    /* 13 ConfirmedKey                   */ payload<13, Opt<KeyPairDe>>(),
    /* 14 RawMessage                     */ payload<14, BytesDe>(),
    /* 15 Socks                          */ payload<15, Opt<Socks5ServerDe>>(),
    /* 16 FS                             */ payload<16, FsDe>(),
    /* 17 Test                           */ unit<17>(),
    /* 18 SyncConfig                     */ payload<18, SyncConfigDe>(),
    /* 19 ClipboardFileEnabled           */ payload<19, Bool>(),
    /* 20 PrivacyModeState               */ payload<20, PrivacyModeStatePayloadDe>(),
    /* 21 TestRendezvousServer           */ unit<21>(),
    /* 22 Deployed                       */ unit<22>(),
    /* 23 Keyboard                       */ payload<23, DataKeyboardDe>(),
    /* 24 KeyboardResponse               */ payload<24, DataKeyboardResponseDe>(),
    /* 25 Mouse                          */ payload<25, DataMouseDe>(),
    /* 26 Control                        */ payload<26, DataControlDe>(),
    /* 27 Theme                          */ payload<27, Text>(),
    /* 28 Language                       */ payload<28, Text>(),
    /* 29 Empty                          */ unit<29>(),
    /* 30 Disconnected                   */ unit<30>(),
    /* 31 DataPortableService            */ payload<31, DataPortableServiceDe>(),
    /* 32 SwitchSidesRequest             */ payload<32, Text>(),
    /* 33 SwitchSidesUuid                */ payload<33, SwitchSidesUuidPayloadDe>(),
    /* 34 SwitchSidesBack                */ unit<34>(),
    /* 35 UrlLink                        */ payload<35, Text>(),
    /* 36 VoiceCallIncoming              */ unit<36>(),
    /* 37 StartVoiceCall                 */ unit<37>(),
    /* 38 VoiceCallResponse              */ payload<38, Bool>(),
    /* 39 CloseVoiceCall                 */ payload<39, Text>(),
    /* 40 FileTransferLog                */ payload<40, Pair<Text, Text, ElementTexts<2>>>(),
    /* 41 CmErr                          */ payload<41, Text>(),
    /* 42 ReadJobInitResult              */ payload<42, ReadJobInitResultDe>(),
    /* 43 FileBlockFromCM                */ payload<43, FileBlockFromCMDe>(),
    /* 44 FileReadDone                   */ payload<44, FileReadDoneDe>(),
    /* 45 FileReadError                  */ payload<45, FileReadErrorDe>(),
    /* 46 FileDigestFromCM               */ payload<46, FileDigestFromCMDe>(),
    /* 47 AllFilesResult                 */ payload<47, AllFilesResultDe>(),
    /* 48 CheckHwcodec                   */ unit<48>(),
    /* 49 VideoConnCount                 */ payload<49, Opt<U64>>(),
    /* 50 WaylandScreencastRestoreToken  */ payload<50, Pair<Text, Text, ElementTexts<2>>>(),
    /* 51 HwCodecConfig                  */ payload<51, Opt<Text>>(),
    /* 52 RemoveTrustedDevices           */ payload<52, Seq<ByteStringDe>>(),
    /* 53 ClearTrustedDevices            */ unit<53>(),
    /* 54 InstallOption                  */ payload<54, Opt<Pair<Text, Text>>>(),
    /* 55 ControllingSessionCount        */ payload<55, U64>(),
    /* 56 SocksWs                        */ payload<56, SocksWsDe>(),
    /* 57 HasNoActiveConns               */ payload<57, Opt<Bool>>(),
    /* 58 Whiteboard                     */ payload<58, WhiteboardPayloadDe>(),
    /* 59 ControlPermissionsRemoteModify */ payload<59, Opt<Bool>>(),
}};

constexpr bool decoders_in_variant_order() {
  for (std::size_t i = 0; i < wire::kDataVariantCount; ++i)
    if (kPayloadDecoders[i].variant != i) return false;
  return true;
}
// Two entries swapped would hand a payload to another variant's decoder.
static_assert(decoders_in_variant_order(), "kPayloadDecoders holds the decoder of variant i at place i");

/// The value of a variant whose "c" was left out: its default is the absent payload.
template <std::size_t... I>
constexpr std::array<wire::Data (*)(), wire::kDataVariantCount> make_absent(std::index_sequence<I...>) {
  return {{+[]() -> wire::Data { return wire::Data(std::in_place_index<I>); }...}};
}
constexpr auto kAbsent = make_absent(std::make_index_sequence<wire::kDataVariantCount>{});

// ---------------------------------------------------------------------------------------------
// The envelope

const std::string& variant_list() {
  // Built once; never destroyed.
  static const std::string* list = [] {
    auto* s = new std::string("one of ");
    for (std::size_t i = 0; i < wire::kDataVariantCount; ++i) {
      if (i) s->append(", ");
      s->append("`").append(wire::kDataVariants[i].name).append("`");
    }
    return s;
  }();
  return *list;
}

Result<std::size_t> variant_index_of(std::string_view name) {
  if (auto i = data_variant_index(name)) return *i;
  return qor_common::json::unknown_variant(name, variant_list());
}

/// A JSON string naming one of the variants.
Result<std::size_t> read_variant_index(TextReader& r) {
  auto name = r.string_view("variant identifier");
  if (!name) return name.error();
  return variant_index_of(*name);
}

/// The rules of `Data` for the envelope reading shared with the nested unions: the message is
/// only ever text, its tag refuses with its own texts, and a third element of the array form is
/// refused as the envelope.
struct DataEnvelope {
  using type = wire::Data;
  static constexpr std::string_view kExpected = kEnvelope;
  static constexpr std::string_view kArraySurplus = kEnvelope;
  static Result<std::size_t> tag(TextReader& r) { return read_tag(r, variant_index_of, TagTexts{{}, "null"}); }
  static Result<std::size_t> variant(TextReader& r) { return read_variant_index(r); }
  static Result<wire::Data> payload(std::size_t index, TextReader& r) { return kPayloadDecoders[index].from_text(r); }
  static Result<wire::Data> payload(std::size_t index, TreeReader& r) { return kPayloadDecoders[index].from_tree(r); }
  static Result<wire::Data> absent(std::size_t index) {
    if (!wire::absent_ok<wire::Data>(index)) return qor_common::json::missing_field("c");
    return kAbsent[index]();
  }
};

// The text our writers give a message without payload, {"t":"Name"} or {"t":"Name","c":null}
// with nothing around it: the envelope of every question. Read by its bytes, for a variant whose
// payload is absent or optional, it is that variant's absent value, as the reading below makes
// of it; nullopt for every other text, which the reading below then takes.
std::optional<wire::Data> decode_bare_envelope(std::string_view text) {
  constexpr std::string_view kHead = R"({"t":")";
  constexpr std::string_view kBare = R"("})";
  constexpr std::string_view kNull = R"(","c":null})";
  if (text.size() < kHead.size() + kBare.size() || text.substr(0, kHead.size()) != kHead) return std::nullopt;
  std::size_t end = kHead.size();
  // Variant names are plain ASCII letters; anything else (an escape, a quote) is left to the reader.
  while (end < text.size() && ((text[end] >= 'A' && text[end] <= 'Z') || (text[end] >= 'a' && text[end] <= 'z'))) ++end;
  const std::string_view rest = text.substr(end);
  if (rest != kBare && rest != kNull) return std::nullopt;
  const auto index = data_variant_index(text.substr(kHead.size(), end - kHead.size()));
  if (!index || wire::kDataVariants[*index].payload == wire::PayloadClass::required) return std::nullopt;
  return kAbsent[*index]();
}

Result<wire::Data> decode_text(std::string_view text) {
  if (auto bare = decode_bare_envelope(text)) return Result<wire::Data>(std::move(*bare));
  TextReader r(text);
  const auto first = r.peek_char();
  if (!first) return Error("EOF while parsing a value");
  if (*first != '{' && *first != '[') return r.invalid_type(kEnvelope);
  Result<wire::Data> d = *first == '{' ? de_adjacent_object<DataEnvelope>(r) : de_adjacent_array<DataEnvelope>(r);
  if (!d) return d;
  if (auto s = r.finish(); !s) return s.error();
  return d;
}

}  // namespace

namespace {

// The variant indices grouped by the length of their names (each group in variant order): the
// names of length n are at indices[start[n]] up to indices[start[n + 1]].
struct NamesByLength {
  static constexpr std::size_t kLongest = 31;
  std::array<std::uint8_t, wire::kDataVariantCount> indices{};
  std::array<std::uint8_t, kLongest + 2> start{};
};

constexpr NamesByLength names_by_length() {
  NamesByLength t;
  std::size_t at = 0;
  for (std::size_t n = 0; n <= NamesByLength::kLongest; ++n) {
    t.start[n] = static_cast<std::uint8_t>(at);
    for (std::size_t i = 0; i < wire::kDataVariantCount; ++i)
      if (wire::kDataVariants[i].name.size() == n) t.indices[at++] = static_cast<std::uint8_t>(i);
  }
  t.start[NamesByLength::kLongest + 1] = static_cast<std::uint8_t>(at);
  return t;
}

constexpr NamesByLength kNamesByLength = names_by_length();
static_assert(kNamesByLength.start[NamesByLength::kLongest + 1] == wire::kDataVariantCount,
              "every variant name is at most NamesByLength::kLongest bytes long");

}  // namespace

std::optional<std::size_t> data_variant_index(std::string_view name) {
  // Only the names of the same length are compared, first letter first.
  if (name.empty() || name.size() > NamesByLength::kLongest) return std::nullopt;
  for (std::size_t k = kNamesByLength.start[name.size()]; k < kNamesByLength.start[name.size() + 1]; ++k) {
    const std::string_view n = wire::kDataVariants[kNamesByLength.indices[k]].name;
    if (n[0] == name[0] && n == name) return kNamesByLength.indices[k];
  }
  return std::nullopt;
}

Result<wire::Data> decode_data(std::string_view text) {
  try {
    return decode_text(text);
  } catch (const std::bad_alloc&) {
    return Error("out of memory while decoding");
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace libvexaloom::ipc::codec
