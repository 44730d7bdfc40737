/*
 * Checks how session payloads in JSON become data:: records: first the records with named members,
 * then maps, byte vectors and pairs. A table row gives the payload's type name, its JSON text, the
 * result expected when reading straight from the text and, where the two differ, a second result
 * for reading from an already built tree. Rows go to check_payload one at a time and carry their
 * whole input, so none depends on another. The accepted Login rows compare the text built by
 * login_json() with the record from full_login(), so those two must describe the same values.
 */
#include "ipc/codec/decode.hpp"
#include "ipc/codec/codec.hpp"

#include <gtest/gtest.h>

#include "decode_forms.hpp"

namespace libvexaloom::ipc {

using namespace wire;
using namespace codec;

namespace {

using namespace testing;  // NOLINT

// Every member non-default, so a member read into the wrong field shows.
data::Login full_login() {
  // The same values stand as JSON text in login_json(); a change on one side needs the same change
  // on the other, or the accepted Login rows stop matching.
  data::Login l;
  l.id = -1;
  l.is_file_transfer = true;
  l.is_view_camera = false;
  l.is_terminal = true;
  l.peer_id = "123456789";
  // JSON can carry the inner quotes only as escapes, so an accepted row also shows that escapes in
  // a string member are undone.
  l.name = "Ann \"A\"";
  l.avatar = "data:x";
  l.authorized = true;
  l.port_forward = "";
  l.keyboard = true;
  l.clipboard = false;
  l.audio = true;
  l.file = false;
  l.file_transfer_enabled = true;
  l.restart = false;
  l.recording = true;
  l.block_input = false;
  l.privacy_mode = true;
  l.from_switch = true;
  return l;
}

// The members of full_login() in reverse declaration order, with one member replaced or left out.
std::string login_json(std::string_view replace = {}, std::string_view with = {}) {
  // Values are JSON source, quotes included, because they are pasted in unchanged. With id last
  // and from_switch first, a decoder that went by position instead of by name would fail.
  const std::pair<const char*, const char*> members[] = {{"from_switch", "true"},
                                                         {"privacy_mode", "true"},
                                                         {"block_input", "false"},
                                                         {"recording", "true"},
                                                         {"restart", "false"},
                                                         {"file_transfer_enabled", "true"},
                                                         {"file", "false"},
                                                         {"audio", "true"},
                                                         {"clipboard", "false"},
                                                         {"keyboard", "true"},
                                                         {"port_forward", "\"\""},
                                                         {"authorized", "true"},
                                                         {"avatar", "\"data:x\""},
                                                         {"name", R"("Ann \"A\"")"},
                                                         {"peer_id", "\"123456789\""},
                                                         {"is_terminal", "true"},
                                                         {"is_view_camera", "false"},
                                                         {"is_file_transfer", "true"},
                                                         {"id", "-1"}};
  std::string out = "{";
  for (const auto& [name, value] : members) {
    std::string v = value;
    // The default empty name equals nothing in the list, so the complete record comes out. A
    // misspelt name also changes nothing and gives no error.
    if (name == replace) {
      // Empty replacement text drops the member. To give a member an empty JSON string, pass the
      // two quote characters.
      if (with.empty()) continue;
      // The text may run on past the value and so add members: replacing keyboard with
      // true,"keyboard":true puts that name in the record twice.
      v = with;
    }
    // Looks at the text so far, not at the loop position: when from_switch, the first entry, is
    // dropped, no comma may follow the brace.
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(name) + "\":" + v;
  }
  return out + "}";
}

// Covers the strict rules for records: members come in any order, each is required, a repeat is
// refused, and unknown names are skipped whatever their value. The array form is refused even when
// it has a value for every member.
TEST(DecodeSessionPayloads, LoginChatAndPermissionRecords) {
  const Data login = full_login();
  // Numbers are not converted to fit. 2147483648 is one above the largest i32, 5.0 is refused
  // although it is whole, and 1 does not stand for true. Names match by exact case, so
  // File_transfer_enabled counts as an unknown member: its 5 is never checked against a boolean,
  // nor is it a duplicate.
  const PayloadCase cases[] = {
      {"Login", login_json(), ok(login)},
      {"Login", login_json("id", "-1,\"x\":[{\"y\":null}],\"z\":\"\\u0074\""), ok(login)},
      {"Login", login_json("from_switch"), refused("missing field `from_switch`")},
      {"Login", login_json("id"), refused("missing field `id`")},
      {"Login", login_json("keyboard", "true,\"keyboard\":true"), refused("duplicate field `keyboard`")},
      {"Login", login_json("id", "2147483648"), refused("invalid value: integer `2147483648`, expected i32")},
      {"Login", login_json("id", "5.0"), refused("invalid type: floating point `5.0`, expected i32")},
      {"Login", login_json("keyboard", "1"), refused("invalid type: integer `1`, expected a boolean")},
      {"Login", login_json("peer_id", "null"), refused("invalid type: null, expected a string")},
      {"Login", login_json("file_transfer_enabled", "true,\"File_transfer_enabled\":5"), ok(login)},
      {"Login",
       R"([-1,true,false,true,"123456789","Ann","x",true,"",true,false,true,false,true,false,true,false,true,true])",
       refused("invalid type: sequence, expected struct variant Data::Login")},
      {"Login", "\"x\"", refused("invalid type: string \"x\", expected struct variant Data::Login")},
      {"ChatMessage", "{}", refused("missing field `text`")},
      {"ChatMessage", R"({"text":""})", ok(data::ChatMessage{""})},
      {"ChatMessage", R"({"text":"hi","text":"hi"})", refused("duplicate field `text`")},
      {"ChatMessage", R"(["hi"])", refused("invalid type: sequence, expected struct variant Data::ChatMessage")},
      {"SwitchPermission", R"({"enabled":false,"name":"keyboard"})", ok(data::SwitchPermission{"keyboard", false})},
      {"SwitchPermission", R"({"name":"keyboard"})", refused("missing field `enabled`")},
      {"SwitchPermission", R"({"name":"keyboard","enabled":"Y"})",
       refused("invalid type: string \"Y\", expected a boolean")},
  };
  for (const auto& c : cases) check_payload(c);
  // Indexes count from 0 in declaration order, so the nineteen members end at 18. The name file,
  // at 12, is a prefix of this one, which makes 13 proof that whole names are compared.
  EXPECT_EQ(login_field_index("file_transfer_enabled"), 13u);
  EXPECT_EQ(login_field_index("from_switch"), 18u);
  EXPECT_EQ(login_field_index("File"), std::nullopt);
}

// Covers payloads that are not plain records. Unlike a record, a map accepts a repeated name and
// keeps the later value.
TEST(DecodeSessionPayloads, MapsBytesAndKeyPairs) {
  using KP = std::pair<Bytes, Bytes>;
  const PayloadCase cases[] = {
      {"Options", "{}", ok(data::Options{OptionMap{}})},
      {"Options", "null", ok(data::Options{})},
      {"Options", R"({"a":"1","b":"","a":"2"})", ok(data::Options{OptionMap{{"a", "2"}, {"b", ""}}})},
      // Names out of order, and a repeat across the one-pass reading and the member-by-member one
      // (which an escape starts): the later value, in key order.
      {"Options", R"({"c":"3","a":"1","b":"2"})", ok(data::Options{OptionMap{{"a", "1"}, {"b", "2"}, {"c", "3"}}})},
      {"Options", R"({"b":"1","a":"x","\u0062":"2","a":"y","b":"3"})",
       ok(data::Options{OptionMap{{"a", "y"}, {"b", "3"}}})},
      {"Options", R"({"a":"1","b":2})", refused("invalid type: integer `2`, expected a string")},
      {"Options", R"(["a","1"])", refused("invalid type: sequence, expected a map")},
      {"ConfirmedKey", "[[1,2],[]]", ok(data::ConfirmedKey{KP{{1, 2}, {}}})},
      {"ConfirmedKey", "null", ok(data::ConfirmedKey{})},
      {"ConfirmedKey", "[[1]]", refused("invalid length 1, expected a tuple of size 2")},
      {"ConfirmedKey", "[[1],[2],[3]]", refused("trailing characters"),
       refused("invalid length 3, expected a tuple of size 2")},
      {"ConfirmedKey", R"([[1],"ab"])", refused("invalid type: string \"ab\", expected a sequence")},
      {"ConfirmedKey", R"({"a":1})", refused("invalid type: map, expected a tuple of size 2")},
      {"RawMessage", "[0,255]", ok(data::RawMessage{Bytes{0, 255}})},
      {"RawMessage", "[]", ok(data::RawMessage{})},
      {"RawMessage", "\"hi\"", refused("invalid type: string \"hi\", expected a sequence")},
      {"RawMessage", "[256]", refused("invalid value: integer `256`, expected u8")},
      {"RawMessage", "[-1]", refused("invalid value: integer `-1`, expected u8")},
      {"RawMessage", "[1.0]", refused("invalid type: floating point `1.0`, expected u8")},
      {"RawMessage", "[null]", refused("invalid type: null, expected u8")},
      {"RawMessage", "null", refused("invalid type: null, expected a sequence")},
      {"RemoveTrustedDevices", R"(["hi",[104,105],[],"hi"])",
       ok(data::RemoveTrustedDevices{{Bytes{'h', 'i'}, Bytes{'h', 'i'}, Bytes{}, Bytes{'h', 'i'}}})},
      {"RemoveTrustedDevices", R"(["\u00e9\n"])", ok(data::RemoveTrustedDevices{{Bytes{0xC3, 0xA9, '\n'}}})},
      {"RemoveTrustedDevices", "[]", ok(data::RemoveTrustedDevices{})},
      {"RemoveTrustedDevices", "[5]", refused("invalid type: integer `5`, expected byte array")},
      {"RemoveTrustedDevices", "[[300]]", refused("invalid value: integer `300`, expected u8")},
      {"RemoveTrustedDevices", R"({"a":[1]})", refused("invalid type: map, expected a sequence")},
      // A byte string taken raw from the text keeps what a tree cannot hold.
      {"RemoveTrustedDevices", "[\"a\x01\"]", ok(data::RemoveTrustedDevices{{Bytes{'a', 1}}}),
       refused("control character")},
      {"RemoveTrustedDevices", R"(["\ud800"])", ok(data::RemoveTrustedDevices{{Bytes{0xED, 0xA0, 0x80}}}), refused("")},
      {"RemoveTrustedDevices", R"(["\ud800\u0041"])", refused("")},
      {"HasNoActiveConns", "null", ok(data::HasNoActiveConns{})},
      {"ControllingSessionCount", "18446744073709551615", ok(data::ControllingSessionCount{18446744073709551615u})},
  };
  for (const auto& c : cases) check_payload(c);
}

}  // namespace
}  // namespace libvexaloom::ipc
