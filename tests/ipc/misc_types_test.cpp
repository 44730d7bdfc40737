/*
 * Tests for how several message payloads are turned into JSON text and read back, including the
 * exact error wording for malformed input. Fixed tables cover four payload kinds: each gives an
 * input payload and either the normalised text it must become or, after a leading "!", the error
 * it must produce. Some rows give two outcomes, because a message can be read directly from its
 * text or by way of a parsed tree, and the two differ on odd input. Further tests cover rounding
 * of coordinates to single precision and generated values for the variants of Data, re-read from
 * rearranged envelopes.
 */
#include "ipc/codec/codec.hpp"

#include <gtest/gtest.h>

#include <boost/pfr.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "payload_forms.hpp"
#include "value_gen.hpp"

namespace libvexaloom::ipc {

using namespace wire;
using namespace codec;

namespace {

using testing::check_paths;
using testing::expect_round_trip;
using testing::PathCase;

// NaN compares unequal even to itself, so a value holding it could not pass an equality check
// after reading back. It is therefore used in a separate check and not as a row of the golden
// table.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Pins the complete envelope text for chosen values, then reads each value back. The rows cover
// edge values such as an empty ConnCount, written as null and distinct from a count of 0, an empty
// list in Pointer, and text that needs escaping.
TEST(MiscPayloads, GoldenTextsReadBackOnEveryPath) {
  struct Golden {
    Data value;
    std::string text;
  };
  using Mode = SwitchSidesUuidMode;
  // The float rows fix the number format: -2 is written as -2.0, so a whole coordinate keeps its
  // fraction, and 0.1f as 0.1, not the longer digits it would show when widened to double. A
  // Cursor carries the tag twice, once as the event's "t" and again inside its own object. Events
  // and services without a payload are written with no "c" at all.
  const Golden goldens[] = {
      {data::PrivacyModeState{{7, privacy::OffSucceeded{}, "k"}},
       R"({"t":"PrivacyModeState","c":[7,{"t":"OffSucceeded"},"k"]})"},
      {data::PrivacyModeState{{-1, privacy::OffByPeer{}, ""}},
       R"({"t":"PrivacyModeState","c":[-1,{"t":"OffByPeer"},""]})"},
      {data::PrivacyModeState{{0, privacy::OffUnknown{}, "x"}},
       R"({"t":"PrivacyModeState","c":[0,{"t":"OffUnknown"},"x"]})"},
      {data::DataPortableService{portable::Ping{}}, R"({"t":"DataPortableService","c":{"t":"Ping"}})"},
      {data::DataPortableService{portable::Pong{}}, R"({"t":"DataPortableService","c":{"t":"Pong"}})"},
      {data::DataPortableService{portable::AuthToken{"tok\\"}},
       R"({"t":"DataPortableService","c":{"t":"AuthToken","c":"tok\\"}})"},
      {data::DataPortableService{portable::AuthResult{true}},
       R"({"t":"DataPortableService","c":{"t":"AuthResult","c":true}})"},
      {data::DataPortableService{portable::ConnCount{}},
       R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"},
      {data::DataPortableService{portable::ConnCount{0}}, R"({"t":"DataPortableService","c":{"t":"ConnCount","c":0}})"},
      {data::DataPortableService{portable::Mouse{{{1, 2}, 5, "m", 4294967295u, true, false}}},
       R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1,2],5,"m",4294967295,true,false]}})"},
      {data::DataPortableService{portable::Pointer{{{}, -3}}},
       R"({"t":"DataPortableService","c":{"t":"Pointer","c":[[],-3]}})"},
      {data::DataPortableService{portable::Key{{255}}}, R"({"t":"DataPortableService","c":{"t":"Key","c":[255]}})"},
      {data::DataPortableService{portable::RequestStart{}}, R"({"t":"DataPortableService","c":{"t":"RequestStart"}})"},
      {data::DataPortableService{portable::WillClose{}}, R"({"t":"DataPortableService","c":{"t":"WillClose"}})"},
      {data::DataPortableService{portable::CmShowElevation{false}},
       R"({"t":"DataPortableService","c":{"t":"CmShowElevation","c":false}})"},
      {data::SwitchSidesUuid{{"a", "b", Mode::Check, true}}, R"({"t":"SwitchSidesUuid","c":["a","b","Check",true]})"},
      {data::SwitchSidesUuid{{"a", "b", Mode::Consume, std::nullopt}},
       R"({"t":"SwitchSidesUuid","c":["a","b","Consume",null]})"},
      {data::Whiteboard{{"w", custom_event::Cursor{{1.5f, -2, 4294967295u, -1, "hi"}}}},
       R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":1.5,"y":-2.0,"argb":4294967295,"btns":-1,"text":"hi"}}]})"},
      {data::Whiteboard{{"w", custom_event::Cursor{{0.1f, 1e-7f, 0, 0, "\""}}}},
       R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":0.1,"y":1e-7,"argb":0,"btns":0,"text":"\""}}]})"},
      {data::Whiteboard{{"", custom_event::Clear{}}}, R"({"t":"Whiteboard","c":["",{"t":"Clear"}]})"},
      {data::Whiteboard{{"w", custom_event::Exit{}}}, R"({"t":"Whiteboard","c":["w",{"t":"Exit"}]})"},
  };
  for (const auto& g : goldens) {
    // Comparing the text catches what a round trip cannot: if writer and reader shared the same
    // wrong key or order, the value would still read back correctly.
    EXPECT_EQ(encode_data(g.value), g.text);
    expect_round_trip(g.value);
  }
  // A coordinate that is not finite is written as null (and such a text is not read back).
  const Data nan_cursor = data::Whiteboard{{"w", custom_event::Cursor{{1.5f, kNaN, 4294967295u, -1, ""}}}};
  EXPECT_EQ(
      encode_data(nan_cursor),
      R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":1.5,"y":null,"argb":4294967295,"btns":-1,"text":""}}]})");
  // Writing NaN succeeds but loses the value: y becomes null, and the reader wants a number there,
  // so decoding gives an error. The Whiteboard table below has the matching message, "invalid
  // type: null, expected f32".
  EXPECT_FALSE(decode_data(encode_data(nan_cursor)));
}

// Covers a tuple payload of three elements whose middle one is a tagged enum. The tag and its
// content may come as an object in either key order, or as a two-element array. The content may be
// left out of the object for a unit variant, but the array form must have both elements:
// ["OffByPeer"] fails with length 1.
TEST(MiscPayloads, PrivacyModeStateOnBothPaths) {
  // The normal form that accepted spellings of this value must be rewritten to. Extra keys, an
  // explicit null content and the array form all vanish from it.
  const std::string peer = R"([7,{"t":"OffByPeer"},"k"])";
  const std::string names = "one of `OffSucceeded`, `OffByPeer`, `OffUnknown`";
  // With two strings, one outcome serves both readers. With three, the second is for the direct
  // reader and the third for the tree. For example, [1,null] names the variant by index: the
  // direct reader refuses a number as a tag, while the tree takes index 1 as OffByPeer and rejects
  // 3, since only 0 to 2 exist. A surplus element is "trailing characters" when read directly, but
  // a length error in the tree, which has already counted the elements.
  check_paths("PrivacyModeState",
              {
                  {peer, peer},
                  {R"([7,{"c":null,"t":"OffByPeer"},"k"])", peer},
                  {R"([7,{"t":"OffByPeer","c":null,"x":[1]},"k"])", peer},
                  {R"([7,["OffByPeer",null],"k"])", peer},
                  {R"([7,{"t":{"OffByPeer":null}},"k"])", peer},
                  {R"([7,{"t":{"OffByPeer":{}}},"k"])", "!invalid type: map, expected unit", peer},
                  {R"([7,[1,null],"k"])", "!invalid type: integer `1`, expected variant identifier", peer},
                  {R"([7,[3,null],"k"])", "!invalid type: integer `3`, expected variant identifier",
                   "!invalid value: integer `3`, expected variant index 0 <= i < 3"},
                  {R"([7,"OffByPeer","k"])",
                   "!invalid type: string \"OffByPeer\", expected adjacently tagged enum PrivacyModeState"},
                  {R"([7,{},"k"])", "!missing field `t`"},
                  {R"([7,["OffByPeer"],"k"])", "!invalid length 1, expected adjacently tagged enum PrivacyModeState"},
                  {R"([7,{"t":"OffByPeer","c":{}},"k"])",
                   "!invalid type: map, expected unit variant PrivacyModeState::OffByPeer"},
                  {R"([7,{"t":"Off"},"k"])", "!unknown variant `Off`, expected " + names},
                  {R"([7,{"t":"OffUnknown"}])", "!invalid length 2, expected a tuple of size 3"},
                  {R"([7,{"t":"OffUnknown"},"k",0])", "!trailing characters",
                   "!invalid length 4, expected 3 elements in sequence"},
                  {R"({"id":7})", "!invalid type: map, expected a tuple of size 3"},
                  {R"([2147483648,{"t":"OffSucceeded"},"k"])", "!invalid value: integer `2147483648`, expected i32"},
              });
}

// Covers an enum whose variants differ in payload: none, optional, a single value or a tuple.
// Leaving out "c" is accepted for Ping and for ConnCount, which then reads as empty and is written
// back as null. AuthToken, AuthResult and Mouse need it and report a missing field.
TEST(MiscPayloads, PortableServiceOnBothPaths) {
  const std::string ping = R"({"t":"Ping"})";
  // Number limits are tried at the edges: 18446744073709551615 is the largest 64-bit count and
  // passes, while 256 is one too many for a Key byte. Indexes in the tree count from 0 in the
  // order of the listed names, so 8 is RequestStart and 11 is just past the last. Names are
  // case-sensitive, and a repeated "t" or "c" is an error and not a silent override. The unquoted
  // key in the last row fails at the tag for the direct reader, but as a bad key when the tree is
  // built.
  check_paths(
      "DataPortableService",
      {
          {ping, ping},
          {R"({"t":"Ping","c":null})", ping},
          {R"({"c":null,"t":"Ping"})", ping},
          {R"(["Ping",null])", ping},
          {R"(["Ping"])", "!invalid length 1, expected adjacently tagged enum DataPortableService"},
          {R"({"t":"Ping","c":0})", "!invalid type: integer `0`, expected unit variant DataPortableService::Ping"},
          {R"({"t":"ConnCount"})", R"({"t":"ConnCount","c":null})"},
          {R"({"t":"ConnCount","c":null})", R"({"t":"ConnCount","c":null})"},
          {R"({"t":"ConnCount","c":18446744073709551615})", R"({"t":"ConnCount","c":18446744073709551615})"},
          {R"({"t":"ConnCount","c":-1})", "!invalid value: integer `-1`, expected usize"},
          {R"({"t":"AuthToken"})", "!missing field `c`"},
          {R"({"t":"AuthResult"})", "!missing field `c`"},
          {R"({"t":"Mouse"})", "!missing field `c`"},
          {R"({"t":"AuthToken","c":"\u00e9\n"})", "{\"t\":\"AuthToken\",\"c\":\"\xC3\xA9\\n\"}"},
          {R"({"t":"AuthResult","c":1})", "!invalid type: integer `1`, expected a boolean"},
          {R"({"t":"Mouse","c":[[1,2],5,"m",7,true,false]})", R"({"t":"Mouse","c":[[1,2],5,"m",7,true,false]})"},
          {R"({"t":"Mouse","c":[[1,2],5,"m",7,true]})", "!invalid length 5, expected a tuple of size 6"},
          {R"({"t":"Mouse","c":[[1,2],5,"m",7,true,false,0]})", "!trailing characters",
           "!invalid length 7, expected 6 elements in sequence"},
          {R"({"t":"Mouse","c":[[1,2],5,5,7,true,false]})", "!invalid type: integer `5`, expected a string"},
          {R"({"t":"Mouse","c":[[1,2],5,"m",-7,true,false]})", "!invalid value: integer `-7`, expected u32"},
          {R"({"t":"Pointer","c":[[],-3]})", R"({"t":"Pointer","c":[[],-3]})"},
          {R"({"t":"Pointer","c":[[]]})", "!invalid length 1, expected a tuple of size 2"},
          {R"({"t":"Key","c":"abc"})", "!invalid type: string \"abc\", expected a sequence"},
          {R"({"t":"Key","c":[256]})", "!invalid value: integer `256`, expected u8"},
          {"[8,null]", "!invalid type: integer `8`, expected variant identifier", R"({"t":"RequestStart"})"},
          {"[11,null]", "!invalid type: integer `11`, expected variant identifier",
           "!invalid value: integer `11`, expected variant index 0 <= i < 11"},
          {R"({"t":"ping"})",
           "!unknown variant `ping`, expected one of `Ping`, `Pong`, `AuthToken`, `AuthResult`, `ConnCount`, `Mouse`, "
           "`Pointer`, `Key`, `RequestStart`, `WillClose`, `CmShowElevation`"},
          {R"({"t":"Ping","t":"Pong"})", "!duplicate field `t`"},
          {R"({"c":null,"c":null,"t":"Ping"})", "!duplicate field `c`"},
          {R"({"t":"ConnCount","c":1,"c":2})", "!duplicate field `c`"},
          {R"({"c":1})", "!missing field `t`"},
          {R"({"t":{1:null}})", "!invalid type: integer `1`, expected variant identifier", "!key must be a string"},
      });
}

// The mode here is a bare name, not a "t"/"c" object, so {"t":"Check"} is read as a variant called
// t and refused. The other accepted spelling is an object with exactly one key, the name, such as
// {"Check":null}.
TEST(MiscPayloads, SwitchSidesUuidOnBothPaths) {
  const std::string check_false = R"(["a","b","Check",false])";
  // Unlike the tagged enums above, a number is refused as the mode on both paths, with different
  // messages. An empty object and one with two keys both break the single-key rule. The last
  // element may be null but not absent: three elements give a length error.
  check_paths(
      "SwitchSidesUuid",
      {
          {R"(["a","b","Check",null])", R"(["a","b","Check",null])"},
          {R"(["a","b","Consume",true])", R"(["a","b","Consume",true])"},
          {R"(["a","b",{"Check":null},false])", check_false},
          {R"(["a","b",{"Check":{}},false])", "!invalid type: map, expected unit", check_false},
          {R"(["a","b","check",null])", "!unknown variant `check`, expected `Check` or `Consume`"},
          {R"(["a","b",{"t":"Check"},null])", "!unknown variant `t`, expected `Check` or `Consume`"},
          {R"(["a","b",0,null])", "!expected value", "!invalid type: integer `0`, expected string or map"},
          {R"(["a","b",{"Check":null,"Consume":null},null])", "!expected value",
           "!invalid value: map, expected map with a single key"},
          {R"(["a","b",{},null])", "!expected value", "!invalid value: map, expected map with a single key"},
          {R"(["a","b","Check"])", "!invalid length 3, expected tuple variant Data::SwitchSidesUuid with 4 elements"},
          {R"(["a","b","Check",null,1])", "!trailing characters", "!invalid length 5, expected 4 elements in sequence"},
          {R"({"a":1})", "!invalid type: map, expected tuple variant Data::SwitchSidesUuid"},
          {R"(["a","b","Check",1])", "!invalid type: integer `1`, expected a boolean"},
      });
}

TEST(MiscPayloads, WhiteboardAndCursorOnBothPaths) {
  // The normal form for the accepted Cursor spellings below, whether the input was an object with
  // its keys in any order or a plain array.
  const std::string cursor =
      R"(["w",{"t":"Cursor","c":{"t":"Cursor","x":1.5,"y":-2.0,"argb":4294967295,"btns":-1,"text":"hi"}}])";
  // Wraps a cursor payload in a Whiteboard event with the tag first, so a row shows only the part
  // that varies. The view is copied into a string because a literal and a string_view cannot be
  // joined with +.
  const auto with = [](std::string_view c) { return R"(["w",{"t":"Cursor","c":)" + std::string(c) + "}]"; };
  // Wraps a whole event instead of just the cursor, for rows that vary the event's own tag or
  // content: ev("[1,null]") gives ["w",[1,null]].
  const auto ev = [](std::string_view e) { return R"(["w",)" + std::string(e) + "]"; };
  // The Cursor's inner "t" is ignored on reading: it may be absent or even the number 5, yet it is
  // always written back. Unknown keys are skipped, which separates the two paths for "z":1e400:
  // the direct reader passes over the number unconverted, while the tree must convert it and finds
  // it out of range. Integer fields refuse 1.0 even though its value is whole, and 4294967296 and
  // 2147483648 are each one above their field's maximum.
  check_paths(
      "Whiteboard",
      {
          {with(R"({"t":"Cursor","x":1.5,"y":-2,"argb":4294967295,"btns":-1,"text":"hi"})"), cursor},
          {with(R"({"x":1.5,"y":-2,"argb":4294967295,"btns":-1,"text":"hi"})"), cursor},
          {with(R"({"t":5,"text":"hi","btns":-1,"argb":4294967295,"y":-2.0,"x":1.5,"z":[]})"), cursor},
          {with(R"([1.5,-2,4294967295,-1,"hi"])"), cursor},
          {with(R"([1.5,-2,4294967295,-1])"), "!invalid length 4, expected struct Cursor with 5 elements"},
          {with(R"([1.5,-2,4294967295,-1,"hi",0])"), "!trailing characters",
           "!invalid length 6, expected 5 elements in sequence"},
          {with(R"("x")"), "!invalid type: string \"x\", expected struct Cursor"},
          {with("null"), "!invalid type: null, expected struct Cursor"},
          {with(R"({"x":1,"y":2,"argb":3,"btns":4})"), "!missing field `text`"},
          {with(R"({"argb":3,"btns":4,"text":""})"), "!missing field `x`"},
          {with(R"({"argb":3,"argb":3})"), "!duplicate field `argb`"},
          {with(R"({"x":null,"y":2,"argb":3,"btns":4,"text":""})"), "!invalid type: null, expected f32"},
          {with(R"({"x":"1","y":2,"argb":3,"btns":4,"text":""})"), "!invalid type: string \"1\", expected f32"},
          {with(R"({"x":1e400,"y":2,"argb":3,"btns":4,"text":""})"), "!number out of range"},
          {with(R"({"x":1,"y":2,"argb":-1,"btns":4,"text":""})"), "!invalid value: integer `-1`, expected u32"},
          {with(R"({"x":1,"y":2,"argb":4294967296,"btns":4,"text":""})"),
           "!invalid value: integer `4294967296`, expected u32"},
          {with(R"({"x":1,"y":2,"argb":1.0,"btns":4,"text":""})"), "!invalid type: floating point `1.0`, expected u32"},
          {with(R"({"x":1,"y":2,"argb":3,"btns":2147483648,"text":""})"),
           "!invalid value: integer `2147483648`, expected i32"},
          {with(R"({"x":1,"y":2,"argb":3,"btns":4,"text":"","z":1e400})"),
           R"(["w",{"t":"Cursor","c":{"t":"Cursor","x":1.0,"y":2.0,"argb":3,"btns":4,"text":""}}])",
           "!number out of range"},
          {ev(R"({"t":"Clear"})"), ev(R"({"t":"Clear"})")},
          {ev(R"({"t":"Exit","c":null})"), ev(R"({"t":"Exit"})")},
          {ev(R"(["Clear",null])"), ev(R"({"t":"Clear"})")},
          {ev("[1,null]"), "!invalid type: integer `1`, expected variant identifier", ev(R"({"t":"Clear"})")},
          {ev(R"({"t":"Cursor"})"), "!missing field `c`"},
          {ev(R"({"t":"Clear","c":{}})"), "!invalid type: map, expected unit variant CustomEvent::Clear"},
          {ev(R"("Clear")"), "!invalid type: string \"Clear\", expected adjacently tagged enum CustomEvent"},
          {R"(["w"])", "!invalid length 1, expected a tuple of size 2"},
          {R"(["w",{"t":"Exit"},0])", "!trailing characters", "!invalid length 3, expected 2 elements in sequence"},
          // The event's own "c" first: its cursor is read from a tree even inside a direct message.
          {R"(["w",{"c":[1,2,3,4,"t",5],"t":"Cursor"}])", "!invalid length 6, expected 5 elements in sequence"},
      });
}

// Values that fit a double but not a float become infinity, unlike 1e400 in the table above, which
// is out of range even for a double and is an error.
TEST(MiscPayloads, CoordinatesAreTheNearestSinglePrecisionValue) {
  // Puts the number first in an otherwise zero cursor array and gives back the decoded x. An empty
  // result means decoding failed; it compares unequal to any float, so the expectations below fail
  // instead of crashing.
  const auto x_of = [](std::string_view number) -> std::optional<float> {
    for (const auto& text :
         {testing::t_first("Whiteboard", R"(["w",{"t":"Cursor","c":[)" + std::string(number) + R"(,0,0,0,""]}])"),
          testing::c_first("Whiteboard", R"(["w",{"t":"Cursor","c":[)" + std::string(number) + R"(,0,0,0,""]}])")}) {
      auto d = decode_data(text);
      if (!d) return std::nullopt;
      // ev refers into the decoded message, so x is copied out before that message goes out of
      // scope.
      const auto& ev = std::get<data::Whiteboard>(*d).value.second;
      const float x = std::get<custom_event::Cursor>(ev).value.x;
      return x;
    }
    return std::nullopt;
  };
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(x_of("1e39"), kInf);
  EXPECT_EQ(x_of("-1e39"), -kInf);
  EXPECT_EQ(x_of("3.4028235e38"), kMax);
  EXPECT_EQ(x_of("3.40282356e38"), kMax);  // beyond the largest float, nearer to it than to infinity
  // This integer is 2^64 - 1, which a float cannot hold; the nearest one is 2^64. The next value,
  // -2^63, is exact. Both check that large integers without a fraction are still accepted as
  // coordinates.
  EXPECT_EQ(x_of("18446744073709551615"), 18446744073709551615.0f);
  EXPECT_EQ(x_of("-9223372036854775808"), -9223372036854775808.0f);
  EXPECT_EQ(x_of("0.1"), 0.1f);
  auto neg_zero = x_of("-0");
  // Stops the test here if decoding failed, since the next line dereferences the optional.
  ASSERT_TRUE(neg_zero);
  // An equality check would not do, because -0.0 equals 0.0. Reading "-0" as the integer zero
  // would lose the sign, and only the sign bit shows it.
  EXPECT_TRUE(std::signbit(*neg_zero));
}

// --- every variant of the message: generated values written and read back on every path

using Gen = testing::ValueGen;

// Every variant, generated, written and read back through each envelope form.
template <std::size_t I>
void round_trip(Gen& g) {
  using Alt = std::variant_alternative_t<I, Data>;
  // The name is looked up by the same index as the alternative, so kDataVariants must be in the
  // order of Data's alternatives; a mismatch fails the prefix check below.
  const std::string name(kDataVariants[I].name);
  for (int n = 0; n < 30; ++n) {
    Alt alt{};
    g.fill(alt);
    // Left filled, this field would be missing from the text, and the value read back would not
    // equal the one written.
    if constexpr (std::is_same_v<Alt, data::FileBlockFromCM>) alt.data.clear();  // never travels
    // Choosing the alternative by index ties the value to position I, with no overload resolution
    // on its type.
    const Data value(std::in_place_index<I>, alt);
    const std::string text = encode_data(value);
    const std::string head = "{\"t\":\"" + name + "\"";
    // A failed ASSERT returns only from this function, so the remaining values of this variant are
    // skipped but the next variants still run.
    ASSERT_TRUE(text.starts_with(head)) << text;
    // Cuts the payload out of the text. For {"t":"X","c":5} the head is the first 8 characters; 5
    // more skip the comma, the "c" key and its colon, and the length 15 - 8 - 6 = 1 drops the
    // closing brace, leaving 5. A text just one character longer than the head has no payload, and
    // null stands in so that the other two forms have something to carry.
    const std::string payload =
        text.size() == head.size() + 1 ? "null" : text.substr(head.size() + 5, text.size() - head.size() - 6);
    const std::string forms[] = {text, testing::c_first(name, payload), testing::array_form(name, payload)};
    for (const auto& form : forms) {
      auto back = decode_data(form);
      ASSERT_TRUE(back) << form << ": " << back.error().message;
      ASSERT_TRUE(*back == value) << form;
      // Whichever form was read, writing the value again must give the original tag-first text.
      EXPECT_EQ(encode_data(*back), text);
    }
  }
}

// The comma fold runs the variants from left to right in index order. They share one generator, so
// any state it carries passes from one variant to the next.
template <std::size_t... I>
void round_trip_all(Gen& g, std::index_sequence<I...>) {
  (round_trip<I>(g), ...);
}

// The index sequence comes from kDataVariantCount, so a new variant is tested as soon as that
// count includes it, with no change here.
TEST(AllVariants, GeneratedValuesReadBackOnEveryPath) {
  Gen g;
  // A variant without a decoder fails here with "no payload decoder for Data::<name>".
  round_trip_all(g, std::make_index_sequence<kDataVariantCount>{});
}

}  // namespace
}  // namespace libvexaloom::ipc
