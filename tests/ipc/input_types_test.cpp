/*
 * Pins down the JSON text of keyboard, mouse and control messages, in both directions, down to the
 * wording of the errors. Two name lists serve as the reference: their order is compared with the
 * numeric value of the keys and buttons, and the lists also build the expected "unknown variant"
 * messages. Encoding is compared as exact text. Decoding goes through rows handed to check_paths:
 * an input, then the text it is written back as or, after a leading "!", the error. A row has a
 * third string where the two decoding paths answer differently.
 */
#include "ipc/codec/codec.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "payload_forms.hpp"
#include "vantrel/key.hpp"

namespace libvexaloom::ipc {

using namespace wire;
using namespace codec;

namespace {

using testing::check_paths;
using testing::expect_round_trip;
using testing::PathCase;
using vantrel::Key;
using vantrel::MouseButton;

// Cuts at the commas and drops the blanks in front of a name, so "Left, Middle" gives "Left" and
// "Middle". Blanks after a name would stay in it. An entry of nothing but blanks makes
// find_first_not_of return npos, and substr then throws std::out_of_range, so the lists must not
// hold an empty entry.
std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string name; std::getline(in, name, ',');) out.push_back(name.substr(name.find_first_not_of(' ')));
  return out;
}

// The vocabularies as published, in variant order.
const std::vector<std::string> kKeys = split(
    "Alt, Backspace, CapsLock, Command, Control, Delete, DownArrow, End, Escape, F1, F10, F11, F12, F2, F3, F4, F5, "
    "F6, F7, F8, F9, Home, LeftArrow, Meta, Option, PageDown, PageUp, Return, RightArrow, Shift, Space, Super, Tab, "
    "UpArrow, Windows, Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9, "
    "Cancel, Clear, Pause, Kana, Hangul, Junja, Final, Hanja, Kanji, Convert, Select, Print, Execute, Snapshot, "
    "Insert, Help, Sleep, Separator, VolumeUp, VolumeDown, Mute, Scroll, NumLock, RWin, Apps, Multiply, Add, "
    "Subtract, Decimal, Divide, Equals, NumpadEnter, RightShift, RightControl, RightAlt, Layout, Raw");
// The position in the list is the number the button must have, so Left is 0 and ScrollRight is 8.
// The error texts list the names in the same order, so a name put in the wrong place breaks both
// kinds of check.
const std::vector<std::string> kButtons =
    split("Left, Middle, Right, Back, Forward, ScrollUp, ScrollDown, ScrollLeft, ScrollRight");

// Builds the end of an "unknown variant" message: "Left" and "Middle" become "one of `Left`,
// `Middle`". It suits lists of several names; a type with a single variant is reported without
// "one of", as the KeyboardResponse rows below show.
std::string listing(const std::vector<std::string>& names) {
  std::string s = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) s += (i ? ", `" : "`") + names[i] + "`";
  return s;
}

// Turns "Alt" into "aLT" and "F10" into "f10"; digits pass through unchanged. Since the names used
// here all contain a letter, the result differs from the name and must be refused. The cast to
// unsigned char is there because std::isupper is undefined for negative values.
std::string flip_case(std::string s) {
  for (char& c : s) c = std::isupper(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : char(std::toupper(c));
  return s;
}

// Ties three things together for a key: its place in the list, its entry in vantrel's name table
// and its number, then checks the JSON forms of that key. A key inserted in the middle shifts the
// numbers after it and shows up here.
TEST(KeyVocabulary, EveryKeyByNameInVariantOrderOnBothPaths) {
  // Stops the test on a different count, because the loop uses positions of this list as indexes
  // into vantrel's table.
  ASSERT_EQ(kKeys.size(), vantrel::kKeyCount);
  const std::string unknown = ", expected " + listing(kKeys);
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    SCOPED_TRACE(kKeys[i]);
    EXPECT_EQ(vantrel::kKeyNames[i], kKeys[i]);
    auto id = vantrel_key_by_name(kKeys[i]);
    ASSERT_TRUE(id);
    EXPECT_EQ(static_cast<std::size_t>(*id), i);
    const std::string name = "\"" + kKeys[i] + "\"";
    const std::string down = R"({"t":"KeyDown","c":)";
    // Layout and Raw are the last two keys, so a position below Layout means a key without
    // payload.
    if (i < vantrel::Key::Layout) {
      // Key and message are both tagged with "t" and "c", so the key's own object sits inside the
      // "c" of the outer one.
      EXPECT_EQ(encode_data(data::Keyboard{keyboard::KeyDown{Key(*id)}}),
                R"({"t":"Keyboard","c":)" + down + name + "}}");
      // A key without payload may also come as a map with a null value, such as {"Alt":null}. Both
      // spellings are read as the same key, and it is written back as the bare name.
      check_paths("Keyboard",
                  {{down + name + "}", down + name + "}"}, {down + "{" + name + ":null}}", down + name + "}"}});
    } else {
      // The two keys with payload are never a bare name.
      check_paths("Keyboard", {{down + name + "}", "!invalid type: unit variant, expected newtype variant"}});
    }
    // Names are matched with their exact case, so "aLT" is unknown, and the message repeats the
    // text as it was received.
    const std::string flipped = flip_case(kKeys[i]);
    check_paths("Keyboard", {{down + "\"" + flipped + "\"}", "!unknown variant `" + flipped + "`" + unknown}});
  }
  // "Enter" is not in the list, where the keys are Return and NumpadEnter, and it is refused both
  // as a bare name and as a map. The number 35 is the position of Numpad0, yet a position does not
  // stand in for a key name on either path; the two merely word the refusal differently.
  check_paths("Keyboard", {{R"({"t":"KeyDown","c":"Enter"})", "!unknown variant `Enter`" + unknown},
                           {R"({"t":"KeyDown","c":{"Enter":null}})", "!unknown variant `Enter`" + unknown},
                           {R"({"t":"KeyDown","c":35})", "!expected value",
                            "!invalid type: integer `35`, expected string or map"}});
}

// The same checks as for the keys, without the split by payload: the nine buttons are all plain
// names.
TEST(KeyVocabulary, EveryButtonByNameInVariantOrderOnBothPaths) {
  // The loop indexes vantrel's button table by position, so the counts have to agree before it
  // runs.
  ASSERT_EQ(kButtons.size(), vantrel::kMouseButtonCount);
  const std::string unknown = ", expected " + listing(kButtons);
  for (std::size_t i = 0; i < kButtons.size(); ++i) {
    SCOPED_TRACE(kButtons[i]);
    EXPECT_EQ(vantrel::kMouseButtonNames[i], kButtons[i]);
    auto b = mouse_button_by_name(kButtons[i]);
    ASSERT_TRUE(b);
    EXPECT_EQ(static_cast<std::size_t>(*b), i);
    const std::string name = "\"" + kButtons[i] + "\"";
    EXPECT_EQ(encode_data(data::Mouse{mouse::Up{*b}}), R"({"t":"Mouse","c":{"t":"Up","c":)" + name + "}}");
    const std::string up = R"({"t":"Up","c":)";
    const std::string flipped = flip_case(kButtons[i]);
    // The third row is where the paths part: with {} in place of null, one refuses the map because
    // it wants a unit, while the other takes the empty map as a unit and yields the button.
    check_paths("Mouse", {{up + name + "}", up + name + "}"},
                          {up + "{" + name + ":null}}", up + name + "}"},
                          {up + "{" + name + ":{}}}", "!invalid type: map, expected unit", up + name + "}"},
                          {up + "\"" + flipped + "\"}", "!unknown variant `" + flipped + "`" + unknown}});
  }
  // 2 is the position of Right in the list, but a button has to come as a name or as a map.
  check_paths("Mouse",
              {{R"({"t":"Up","c":2})", "!expected value", "!invalid type: integer `2`, expected string or map"}});
}

// The debug form shows a character in single quotes as UTF-8, so U+00E9 appears as the two bytes
// C3 A9, while a raw code is shown as a decimal number.
TEST(KeyVocabulary, DebugForm) {
  EXPECT_EQ(Key(Key::F10).fmt_debug(), "F10");
  EXPECT_EQ(Key::layout(U'a').fmt_debug(), "Layout('a')");
  EXPECT_EQ(Key::layout(U'\u00e9').fmt_debug(), "Layout('\xC3\xA9')");
  EXPECT_EQ(Key::raw(65).fmt_debug(), "Raw(65)");
}

// Compares the encoder with fixed texts and then sends the same value through a round trip. The
// round trip alone would not notice a change that encoder and decoder made together; the fixed
// text does.
TEST(InputCommands, GoldenTextsReadBackOnEveryPath) {
  struct Golden {
    Data value;
    std::string text;
  };
  // The rows are picked for their edges: quotes that need escaping in a string and in a single
  // character, a character of four UTF-8 bytes, the largest raw code 65535, both ends of the
  // 32-bit range, and Refresh, which has no payload and so is written without "c".
  const Golden goldens[] = {
      {data::Keyboard{keyboard::Sequence{"a\"b"}}, R"({"t":"Keyboard","c":{"t":"Sequence","c":"a\"b"}})"},
      {data::Keyboard{keyboard::KeyDown{Key::Alt}}, R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Alt"}})"},
      {data::Keyboard{keyboard::KeyUp{Key::layout(U'a')}}, R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Layout":"a"}}})"},
      {data::Keyboard{keyboard::KeyClick{Key::layout(U'"')}},
       R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"\""}}})"},
      {data::Keyboard{keyboard::KeyDown{Key::layout(U'\U0001F600')}},
       "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xF0\x9F\x98\x80\"}}}"},
      {data::Keyboard{keyboard::GetKeyState{Key::raw(65)}},
       R"({"t":"Keyboard","c":{"t":"GetKeyState","c":{"Raw":65}}})"},
      {data::Keyboard{keyboard::KeyDown{Key::raw(65535)}}, R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":65535}}})"},
      {data::KeyboardResponse{keyboard_response::GetKeyState{true}},
       R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})"},
      {data::Mouse{mouse::MoveTo{{10, -20}}}, R"({"t":"Mouse","c":{"t":"MoveTo","c":[10,-20]}})"},
      {data::Mouse{mouse::MoveRelative{{-2147483648, 2147483647}}},
       R"({"t":"Mouse","c":{"t":"MoveRelative","c":[-2147483648,2147483647]}})"},
      {data::Mouse{mouse::Down{MouseButton::Middle}}, R"({"t":"Mouse","c":{"t":"Down","c":"Middle"}})"},
      {data::Mouse{mouse::Click{MouseButton::ScrollRight}}, R"({"t":"Mouse","c":{"t":"Click","c":"ScrollRight"}})"},
      {data::Mouse{mouse::ScrollX{-3}}, R"({"t":"Mouse","c":{"t":"ScrollX","c":-3}})"},
      {data::Mouse{mouse::ScrollY{4}}, R"({"t":"Mouse","c":{"t":"ScrollY","c":4}})"},
      {data::Mouse{mouse::Refresh{}}, R"({"t":"Mouse","c":{"t":"Refresh"}})"},
      {data::Control{control::Resolution{0, 1919, -1, 1079}},
       R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":1919,"miny":-1,"maxy":1079}}})"},
  };
  for (const auto& g : goldens) {
    EXPECT_EQ(encode_data(g.value), g.text);
    expect_round_trip(g.value);
  }
  // A character that is no Unicode scalar value is written as U+FFFD: the text stays UTF-8.
  EXPECT_EQ(encode_data(data::Keyboard{keyboard::KeyDown{Key::layout(char32_t{0xD800})}}),
            "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xEF\xBF\xBD\"}}}");
}

// Layout takes exactly one character and Raw an integer from 0 to 65535. The rows step just over
// these limits, with two characters, none, 65536 and -1, and try the wrong JSON types.
TEST(InputCommands, KeysWithPayload) {
  // Wraps the JSON of a key in a KeyClick message, so that a row shows nothing but the key.
  const auto click = [](std::string_view key) { return R"({"t":"KeyClick","c":)" + std::string(key) + "}"; };
  check_paths(
      "Keyboard",
      {
          {click(R"({"Layout":"a"})"), click(R"({"Layout":"a"})")},
          {click(R"({"Layout":"\u00e9"})"), click("{\"Layout\":\"\xC3\xA9\"}")},
          {click(R"({"Layout":"\ud83d\ude00"})"), click("{\"Layout\":\"\xF0\x9F\x98\x80\"}")},
          {click(R"({"Layout":"ab"})"), "!invalid value: string \"ab\", expected a character"},
          {click(R"({"Layout":""})"), "!invalid value: string \"\", expected a character"},
          {click(R"({"Layout":5})"), "!invalid type: integer `5`, expected a character"},
          {click(R"({"Layout":null})"), "!invalid type: null, expected a character"},
          {click(R"({"Raw":65535})"), click(R"({"Raw":65535})")},
          {click(R"({"Raw":65536})"), "!invalid value: integer `65536`, expected u16"},
          {click(R"({"Raw":-1})"), "!invalid value: integer `-1`, expected u16"},
          {click(R"({"Raw":1.0})"), "!invalid type: floating point `1.0`, expected u16"},
          {click(R"({"Raw":-0})"), "!invalid type: floating point `-0.0`, expected u16"},
          {click(R"({"Alt":{}})"), "!invalid type: map, expected unit", click(R"("Alt")")},
          {click(R"({"Alt":0})"), "!invalid type: integer `0`, expected unit"},
          {click(R"({"Alt":null,"Tab":null})"), "!expected value",
           "!invalid value: map, expected map with a single key"},
          {click(R"({"Raw":1,"Tab":null})"), "!expected value", "!invalid value: map, expected map with a single key"},
          {click("{}"), "!expected value", "!invalid value: map, expected map with a single key"},
          {click("null"), "!expected value", "!invalid type: null, expected string or map"},
          {click("[\"Alt\"]"), "!expected value", "!invalid type: sequence, expected string or map"},
      });
}

// Covers the ways a tagged message may be written: an object with "t" and "c" in either order, or
// an array of tag and content. What is accepted is written back as an object with "t" first.
TEST(InputCommands, UnionFormsOnBothPaths) {
  const std::string down_alt = R"({"t":"KeyDown","c":"Alt"})";
  // The variants count as Sequence 0, KeyDown 1, KeyUp 2, KeyClick 3 and GetKeyState 4. A number
  // as the tag is refused on one path; on the other 1 selects KeyDown and 5 is out of range. An
  // unknown field is skipped, but on the second path its value must still be a number that fits,
  // so 1e400 fails there and not on the first.
  check_paths(
      "Keyboard",
      {
          {R"({"c":"Alt","t":"KeyDown"})", down_alt},
          {R"(["KeyDown","Alt"])", down_alt},
          {R"([1,"Alt"])", "!invalid type: integer `1`, expected variant identifier", down_alt},
          {R"([5,"Alt"])", "!invalid type: integer `5`, expected variant identifier",
           "!invalid value: integer `5`, expected variant index 0 <= i < 5"},
          {R"({"t":"KeyUp","c":"Alt","t":"KeyDown"})", "!duplicate field `t`"},
          {R"({"t":"KeyUp","c":"Alt","c":"Tab"})", "!duplicate field `c`"},
          {R"({"t":"KeyDown"})", "!missing field `c`"},
          {R"({"t":"GetKeyState","c":"CapsLock"})", R"({"t":"GetKeyState","c":"CapsLock"})"},
          {R"({"t":"Sequence","c":"abc"})", R"({"t":"Sequence","c":"abc"})"},
          {R"({"t":"Sequence","c":["a"]})", "!invalid type: sequence, expected a string"},
          {R"({"t":"KeyDown","c":"Alt","u":1e400})", down_alt, "!number out of range"},
          {R"({"t":"keydown","c":"Alt"})",
           "!unknown variant `keydown`, expected one of `Sequence`, `KeyDown`, `KeyUp`, `KeyClick`, `GetKeyState`"},
          {R"("KeyDown")", "!invalid type: string \"KeyDown\", expected adjacently tagged enum DataKeyboard"},
      });
  // With a single variant, 0 is the one valid index, so 1 already fails on the path that takes
  // numbers.
  check_paths("KeyboardResponse",
              {
                  {R"({"t":"GetKeyState","c":true})", R"({"t":"GetKeyState","c":true})"},
                  {R"({"t":"GetKeyState","c":1})", "!invalid type: integer `1`, expected a boolean"},
                  {R"({"t":"GetKeyState"})", "!missing field `c`"},
                  {R"({"t":"KeyDown","c":true})", "!unknown variant `KeyDown`, expected `GetKeyState`"},
                  {R"([1,true])", "!invalid type: integer `1`, expected variant identifier",
                   "!invalid value: integer `1`, expected variant index 0 <= i < 1"},
              });
  const std::string refresh = R"({"t":"Refresh"})";
  const std::string move = R"({"t":"MoveTo","c":[1,2]})";
  // Refresh may come without content or with null, but the array form must have both elements even
  // so. MoveTo wants two integers: one element is too short, and a third is reported by one path
  // as trailing characters and by the other as a wrong length. ScrollY accepts -2147483648 and
  // refuses 2147483648, the first value above the 32-bit range.
  check_paths(
      "Mouse",
      {
          {refresh, refresh},
          {R"({"t":"Refresh","c":null})", refresh},
          {R"({"c":null,"t":"Refresh"})", refresh},
          {R"(["Refresh",null])", refresh},
          {R"([7,null])", "!invalid type: integer `7`, expected variant identifier", refresh},
          {R"(["Refresh"])", "!invalid length 1, expected adjacently tagged enum DataMouse"},
          {R"({"t":"Refresh","c":{}})", "!invalid type: map, expected unit variant DataMouse::Refresh"},
          {R"({"t":"ScrollX"})", "!missing field `c`"},
          {R"({"c":3})", "!missing field `t`"},
          {"{}", "!missing field `t`"},
          {"[]", "!invalid length 0, expected adjacently tagged enum DataMouse"},
          {R"({"t":"MoveTo","c":[10]})", "!invalid length 1, expected tuple variant DataMouse::MoveTo with 2 elements"},
          {R"({"t":"MoveRelative","c":[]})",
           "!invalid length 0, expected tuple variant DataMouse::MoveRelative with 2 elements"},
          {R"({"t":"MoveTo","c":[1,2,3]})", "!trailing characters",
           "!invalid length 3, expected 2 elements in sequence"},
          {R"({"t":"MoveTo","c":{"x":1,"y":2}})", "!invalid type: map, expected tuple variant DataMouse::MoveTo"},
          {R"({"t":"MoveTo","c":[1,2.5]})", "!invalid type: floating point `2.5`, expected i32"},
          {R"({"t":{"MoveTo":null},"c":[1,2]})", move},
          {R"({"t":{"MoveTo":{}},"c":[1,2]})", "!invalid type: map, expected unit", move},
          {R"({"t":"ScrollY","c":2147483648})", "!invalid value: integer `2147483648`, expected i32"},
          {R"({"t":"ScrollY","c":-2147483648})", R"({"t":"ScrollY","c":-2147483648})"},
          {R"({"t":"ScrollY","c":1.5})", "!invalid type: floating point `1.5`, expected i32"},
          {R"({"t":"ScrollY","c":-0})", "!invalid type: floating point `-0.0`, expected i32"},
          {R"({"t":"Down","c":{"Left":null}})", R"({"t":"Down","c":"Left"})"},
          {R"({"t":"Down","c":"Layout"})", "!unknown variant `Layout`, expected " + listing(kButtons)},
          {R"({"t":"Down","c":{"t":"Left"}})", "!unknown variant `t`, expected " + listing(kButtons)},
      });
  const std::string res = R"({"t":"Resolution","c":{"minx":0,"maxx":1919,"miny":0,"maxy":1079}})";
  const std::string rec = R"({"minx":0,"maxx":1919,"miny":0,"maxy":1079})";
  // The record's fields may come in any order and unknown ones are skipped. With both maxx and
  // maxy absent, the error names maxx, the earlier in declaration order. An array of the four
  // numbers is not taken in place of the record, although the outer message itself may be an
  // array.
  check_paths("Control", {
                             {R"({"t":"Resolution","c":{"maxy":1079,"minx":0,"extra":[1],"maxx":1919,"miny":0}})", res},
                             {R"({"t":"Resolution","c":{"minx":0,"miny":0}})", "!missing field `maxx`"},
                             {R"({"t":"Resolution","c":{"minx":0,"minx":0}})", "!duplicate field `minx`"},
                             {R"({"t":"Resolution","c":[0,1919,0,1079]})",
                              "!invalid type: sequence, expected struct variant DataControl::Resolution"},
                             {R"(["Resolution",)" + rec + "]", res},
                             {"[0," + rec + "]", "!invalid type: integer `0`, expected variant identifier", res},
                             {"[1," + rec + "]", "!invalid type: integer `1`, expected variant identifier",
                              "!invalid value: integer `1`, expected variant index 0 <= i < 1"},
                             {R"({"t":"Resolution","c":{"minx":0,"maxx":1919,"miny":0,"maxy":1079,"x":1e400}})", res,
                              "!number out of range"},
                         });
}

}  // namespace
}  // namespace libvexaloom::ipc
