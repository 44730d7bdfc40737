/*
 * Checks how a SyncConfig message is decoded, its payload being null or a pair of a Config and a
 * Config2. Tables of payload texts go through check_payload, which decodes each one with t first,
 * as an array and with c first. The first Expect of a row covers the two forms read from the text,
 * and the optional second one covers the buffered tree where its outcome differs. Further tests
 * encode fully filled records and expect the same value back, and call the two field readers
 * directly, without an envelope.
 */
#include "ipc/codec/decode.hpp"
#include "ipc/codec/codec.hpp"
#include "ipc/codec/encode.hpp"

#include <gtest/gtest.h>

#include "decode_forms.hpp"
#include "qor_common/machine_uid.hpp"
#include "qor_common/config/permanent_password.hpp"
#include "qor_common/password_security.hpp"

namespace libvexaloom::ipc {

using namespace wire;
using namespace codec;

namespace {

using namespace testing;  // NOLINT
using qor_common::config::Config;
using qor_common::config::Config2;

// With no arguments this is a pair of default records, the value expected for [{},{}]; a null
// payload is expected as data::SyncConfig{} instead.
Data sync(Config c = {}, Config2 c2 = {}) { return data::SyncConfig{std::pair(std::move(c), std::move(c2))}; }

// Starts from a default Config2, so an expected value names only the fields that the payload sets,
// and the comparison still holds the remaining fields to their defaults.
Config2 with(auto&& edit) {
  Config2 c;
  edit(c);
  return c;
}
// Needs a name of its own: the parameter accepts whatever callable comes, so the record type a
// lambda edits could not choose between two overloads.
Config config_with(auto&& edit) {
  Config c;
  edit(c);
  return c;
}

// The SyncConfig payload with a default Config and this Config2 text.
PayloadCase c2(std::string config2, Expect text, std::optional<Expect> tree = std::nullopt) {
  // The Config half is a valid {}, so a refusal in these rows comes from the Config2 text or from
  // what follows it.
  return {"SyncConfig", "[{}," + config2 + "]", std::move(text), std::move(tree)};
}
// Here the tested record comes first and the valid {} second, so the decoder also has to go on
// correctly after the Config: {"salt":"s"} becomes [{"salt":"s"},{}].
PayloadCase c1(std::string config, Expect text, std::optional<Expect> tree = std::nullopt) {
  return {"SyncConfig", "[" + config + ",{}]", std::move(text), std::move(tree)};
}

TEST(DecodeSyncConfig, PayloadIsNullOrAPairOfRecords) {
  // The text reader meets elements one by one, so a third element is just unexpected text after
  // the second and gives "trailing characters". The tree already knows its size and names it,
  // "invalid length 3". A pair that is too short is worded alike on both sources.
  const PayloadCase cases[] = {
      {"SyncConfig", "null", ok(data::SyncConfig{})},
      {"SyncConfig", "[{},{}]", ok(sync())},
      {"SyncConfig", "[[],[]]", ok(sync())},
      {"SyncConfig", "[]", refused("invalid length 0, expected a tuple of size 2")},
      {"SyncConfig", "[{}]", refused("invalid length 1, expected a tuple of size 2")},
      {"SyncConfig", "[{},{},{}]", refused("trailing characters"),
       refused("invalid length 3, expected a tuple of size 2")},
      {"SyncConfig", R"({"a":{}})", refused("invalid type: map, expected a tuple of size 2")},
      {"SyncConfig", "[5,{}]", refused("invalid type: integer `5`, expected struct Config")},
      {"SyncConfig", "[{},\"x\"]", refused("invalid type: string \"x\", expected struct Config2")},
      {"SyncConfig", "[{},null]", refused("invalid type: null, expected struct Config2")},
  };
  for (const auto& c : cases) check_payload(c);
  // The absent payload is the request form, also with "c" left out.
  auto bare = decode_data(R"({"t":"SyncConfig"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, Data(data::SyncConfig{}));
}

// A field whose value does not fit takes its default and reading goes on, but a wrong type for
// socks refuses the message. Inside socks the fields are lenient again: {"proxy":5,"password":"w"}
// keeps the password and leaves proxy empty. A known field given twice is refused even if its
// first value was a bad one, while unknown names, "Serial" among them, are passed over.
TEST(DecodeSyncConfig, Config2FieldsAreLenientExceptSocks) {
  // The marker for recovery: serial stands after the bad value in most rows, so reading 7 shows
  // that the decoder picked up again at the right place and that the bad field kept its default.
  const auto serial7 = sync({}, with([](Config2& c) { c.serial = 7; }));
  // Capturing m by reference is enough, because with runs the edit before this lambda returns.
  const auto opts = [](OptionMap m) { return sync({}, with([&](Config2& c) { c.options = m; })); };
  const auto proxy = [](std::optional<Socks5Server> s) { return sync({}, with([&](Config2& c) { c.socks = s; })); };
  // For {"nat_type":[2],"serial":7} the text reader takes the default without consuming the
  // bracket, then wants a comma or brace and finds [. The tree holds [2] as one finished value and
  // simply drops it. In {"options":{"b":1,"serial":7}} the tree drops the whole options object,
  // and the serial inside goes with it, hence sync() and not serial7. 1e400 is beyond the range of
  // a double, yet its digits can be read to their end, so the text form recovers where building a
  // tree fails.
  const PayloadCase cases[] = {
      c2(R"({"serial":7})", ok(serial7)),
      c2(R"({"serial":-5})", ok(sync({}, with([](Config2& c) { c.serial = -5; })))),
      c2(R"({"nat_type":"2","serial":7})", ok(serial7)),
      c2(R"({"nat_type":2147483648,"serial":7})", ok(serial7)),
      c2(R"({"nat_type":1.5,"serial":7,"unlock_pin":null,"rendezvous_server":5,"trusted_devices":true})", ok(serial7)),
      c2(R"({"x":5,"serial":7,"Serial":8,"y":{"z":[1]}})", ok(serial7)),
      c2(R"({"serial":7,"serial":7})", refused("duplicate field `serial`")),
      c2(R"({"options":"x","serial":7,"options":{}})", refused("duplicate field `options`")),
      // A bracket where a scalar belongs: the default from a tree; from the text it is left unread.
      c2(R"({"nat_type":[2],"serial":7})", refused("expected `,` or `}`"), ok(serial7)),
      c2(R"({"unlock_pin":{"a":"b"},"serial":7})", refused("expected `,` or `}`"), ok(serial7)),
      c2(R"(["",[2],7])", refused("expected `,` or `]`"), ok(serial7)),
      // A value refused part-way: the default from a tree, refused from the text (never resumed inside).
      c2(R"({"options":{"a":"x","b":1},"serial":7})", refused("invalid type: integer `1`, expected a string"),
         ok(serial7)),
      c2(R"({"options":{"b":1,"serial":7}})", refused("invalid type: integer `1`, expected a string"), ok(sync())),
      c2(R"({"unlock_pin":"\x,"serial":7})", refused("invalid escape")),
      c2(R"({"unlock_pin":"\ud800x,"serial":7})", refused("")),
      // Read exactly to its end though refused: the default from the text; the tree cannot be built.
      c2(R"({"unlock_pin":"a\ud800","serial":7})", ok(serial7), refused("")),
      c2(R"({"nat_type":1e400,"serial":7})", ok(serial7), refused("")),
      c2(R"({"options":{},"serial":7})", ok(serial7)),
      c2(R"({"options":{"a":"1","a":"2"}})", ok(opts({{"a", "2"}}))),
      c2(R"({"options":[],"serial":7})", refused("expected `,` or `}`"), ok(serial7)),
      c2(R"({"options":5,"serial":7})", ok(serial7)),
      c2(R"({"socks":null})", ok(proxy(std::nullopt))),
      c2(R"({"socks":{}})", ok(proxy(Socks5Server{}))),
      c2(R"({"socks":["p","u"]})", ok(proxy(Socks5Server{"p", "u", ""}))),
      c2(R"({"socks":{"proxy":5,"password":"w"}})", ok(proxy(Socks5Server{"", "", "w"}))),
      c2(R"({"socks":"x"})", refused("invalid type: string \"x\", expected struct Socks5Server")),
      c2(R"({"socks":true})", refused("invalid type: boolean `true`, expected struct Socks5Server")),
      c2(R"({"socks":{"proxy":"a","proxy":"a"}})", refused("duplicate field `proxy`")),
      c2(R"({"socks":["a","b","c","d"]})", refused("trailing characters"),
         refused("invalid length 4, expected 3 elements in sequence")),
      c2(R"({"socks":{"proxy":"\x,"password":"p"}})", refused("invalid escape")),
      c2(R"(["rs",1])", ok(sync({}, with([](Config2& c) {
                                  // A positional record may stop early: two values fill the first
                                  // two fields and the other five keep their defaults.
                                  c.rendezvous_server = "rs";
                                  c.nat_type = 1;
                                })))),
      c2(R"(["rs",1,2,"pin","td",["p"],{"k":"v"}])", ok(sync({}, with([](Config2& c) {
                                                               // The assignments follow the order of the array,
                                                               // which is the positional order of the record;
                                                               // changing that order would change what such a
                                                               // payload means. The nested ["p"] is positional too
                                                               // and leaves the last two fields of socks empty.
                                                               c.rendezvous_server = "rs";
                                                               c.nat_type = 1;
                                                               c.serial = 2;
                                                               c.unlock_pin = "pin";
                                                               c.trusted_devices = "td";
                                                               c.socks = Socks5Server{"p", "", ""};
                                                               c.options = {{"k", "v"}};
                                                             })))),
      c2(R"(["rs",1,2,"pin","td","x"])", refused("invalid type: string \"x\", expected struct Socks5Server")),
      c2(R"(["rs",1,2,"pin","td",null,{},8])", refused("trailing characters"),
         refused("invalid length 8, expected struct Config2 with 7 elements")),
  };
  for (const auto& c : cases) check_payload(c);
}

// On the tree a misfit value in these rows costs only its own field. From the text the same value
// refuses the message when the reader stops inside it or before it, because the rest no longer
// lines up.
TEST(DecodeSyncConfig, ConfigFieldsAreLenient) {
  // Plays the part serial7 has for Config2: salt follows the bad field, so finding "s" proves that
  // reading went on.
  const auto salted = sync(config_with([](Config& c) { c.salt = "s"; }));
  const PayloadCase cases[] = {
      c1(R"({"salt":"s"})", ok(salted)),
      c1(R"({"id":5,"enc_id":null,"password":false,"salt":"s"})", ok(salted)),
      c1(R"({"key_pair":[[1,2],[3]],"salt":"s"})", ok(sync(config_with([](Config& c) {
           // The two byte lists need not be equally long. With [[1]] the lack of a second list
           // shows only at the closing bracket, so the text form still recovers; with
           // [[1],[2],[3]] the third list is left over and the text is refused.
           c.key_pair = {{1, 2}, {3}};
           c.salt = "s";
         })))),
      c1(R"({"key_pair":"ab","salt":"s"})", ok(salted)),
      c1(R"({"key_pair":[[1]],"salt":"s"})", ok(salted)),
      c1(R"({"key_pair":[[1],[2],[3]],"salt":"s"})", refused("trailing characters"), ok(salted)),
      c1(R"({"key_pair":[[1,256],[2]],"salt":"s"})", refused("invalid value: integer `256`, expected u8"), ok(salted)),
      c1(R"({"key_pair":[[1],"ab"],"salt":"s"})", refused("invalid type: string \"ab\""), ok(salted)),
      c1(R"({"key_pair":{},"salt":"s"})", refused("expected `,` or `}`"), ok(salted)),
      c1(R"({"key_pair":[],"key_pair":[],"salt":"s"})", refused("duplicate field `key_pair`")),
      c1(R"({"key_confirmed":1,"salt":"s"})", ok(salted)),
      c1(R"({"key_confirmed":true,"keys_confirmed":{"a":true,"a":false}})", ok(sync(config_with([](Config& c) {
           // A key repeated inside the map is no duplicate field: the last value wins, so "a" ends
           // as false.
           c.key_confirmed = true;
           c.keys_confirmed = {{"a", false}};
         })))),
      c1(R"({"keys_confirmed":{"a":true,"b":"Y"},"salt":"s"})",
         refused("invalid type: string \"Y\", expected a boolean"), ok(salted)),
      c1(R"({"keys_confirmed":null,"salt":"s"})", ok(salted)),
      c1(R"(["i","e","p","s",[[1],[2]],true,{"k":true}])", ok(sync(config_with([](Config& c) {
           // The positional order puts salt before key_pair, so the short array ["",null,"","s"]
           // in the next row can reach salt and leave the rest at their defaults.
           c.id = "i";
           c.enc_id = "e";
           c.password = "p";
           c.salt = "s";
           c.key_pair = {{1}, {2}};
           c.key_confirmed = true;
           c.keys_confirmed = {{"k", true}};
         })))),
      c1(R"(["",null,"","s"])", ok(salted)),
      c1(R"(["","","","",null,false,{},1])", refused("trailing characters"),
         refused("invalid length 8, expected struct Config with 7 elements")),
  };
  for (const auto& c : cases) check_payload(c);
}

// Puts a fixed machine uid query in place for one test. The query is set outside the fixture
// object and would outlive it, so TearDown has to take it out again or later tests in the process
// would run with it. Both hooks set the query first and call reset afterwards.
class DecodeSyncConfigRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    qor_common::machine_uid::testing::set_query(qor_common::machine_uid::testing::fixed("decode-test-machine"));
    qor_common::machine_uid::testing::reset();
  }
  void TearDown() override {
    qor_common::machine_uid::testing::set_query(nullptr);
    qor_common::machine_uid::testing::reset();
  }
};

// Fills the records, encodes them, then cuts the payload out of the message and sends it through
// all three forms. What is compared is the whole value, so a field lost by either the writer or
// the reader shows up.
TEST_F(DecodeSyncConfigRoundTrip, FullRecordsComeBackUnchangedOnEveryPath) {
  namespace ps = qor_common::password_security;
  Config c;
  c.id = "123456789";
  c.enc_id = ps::encrypt_str("123456789", 128);
  c.password = qor_common::config::permanent_password::seal_digest_storage(
      Config::hash_password_with_salt("pw", "saltsaltsalt"));
  c.salt = "saltsaltsalt";
  // Gives 64 different bytes in steps of 4, from 3 for i = 0 to 255 for i = 63, so the top of the
  // byte range is covered.
  for (std::uint8_t i = 0; i < 64; ++i) c.key_pair.first.push_back(static_cast<std::uint8_t>(i * 4 + 3));
  // The second list is the last 32 bytes of the first and starts at 32 * 4 + 3 = 131; the
  // differing lengths would expose swapped lists.
  c.key_pair.second.assign(c.key_pair.first.begin() + 32, c.key_pair.first.end());
  c.key_confirmed = true;
  c.keys_confirmed = {{"rs.example:21116", true}, {"other", false}};
  Config2 c2;
  c2.rendezvous_server = "rs.example:21116";
  c2.nat_type = 2;
  c2.serial = -3;
  c2.unlock_pin = "1234";  // plain in memory, and so on the wire
  c2.trusted_devices = ps::encrypt_str(R"([{"hwid":[1,2],"time":1,"id":"a","name":"n","platform":"p"}])", 65536);
  // The quotes, the backslash and the accented letter, like the tab and newline in options, test
  // that the writer's escaping and the reader's unescaping agree.
  c2.socks = Socks5Server{"socks5://h:1080", "user \"u\"", "p\u00e9ss\\word"};
  c2.options = {{"allow-websocket", "Y"}, {"proxy-url", ""}, {"\t", "\n"}};
  // Both texts must really be sealed here, or the comparison below would not show that sealed text
  // crosses the codec exactly as it stands.
  ASSERT_TRUE(ps::looks_sealed(c.enc_id) && ps::looks_sealed(c2.trusted_devices));

  const Data value = sync(c, c2);
  const std::string text = encode_data(value);
  const std::string prefix = R"({"t":"SyncConfig","c":)";
  // The cut below counts on this exact beginning, so a mismatch has to stop the test here.
  ASSERT_EQ(text.substr(0, prefix.size()), prefix);
  // The extra 1 is the closing brace of the envelope, which belongs to neither the prefix nor the
  // payload.
  const std::string payload = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  check_payload({"SyncConfig", payload, ok(value)});
  // Encoding the decoded value must give the same bytes, which also pins the written form and not
  // just equality of the values.
  EXPECT_EQ(text, encode_data(decode_data(text).value()));
  // A Config without id leaves the member out; it still decodes to the empty id.
  c.id.clear();
  const Data no_id = sync(c, c2);
  EXPECT_EQ(decode_data(encode_data(no_id)).value(), no_id);
}

// The text reader function works inside an array its caller has opened and leaves the closing
// bracket to end_tuple. The tree function is handed the complete array value and so has to check
// the length itself, as the refused [{}] shows.
TEST(DecodeSyncConfig, FieldReadersServeBothSources) {
  qor_common::json::TextReader r(R"([{"serial":1},{"serial":2}])");
  ASSERT_TRUE(r.begin_array("x"));
  auto fields = de_json_sync_config_fields(r);
  ASSERT_TRUE(fields) << fields.error().message;
  EXPECT_EQ(fields->first, Config{});  // "serial" is no member of Config
  EXPECT_EQ(fields->second.serial, 2);
  EXPECT_TRUE(r.end_tuple("x"));

  auto tree = de_content_sync_config_fields(qor_common::json::parse(R"([{"salt":"s"},{"serial":2}])").value());
  ASSERT_TRUE(tree) << tree.error().message;
  EXPECT_EQ(tree->first.salt, "s");
  EXPECT_EQ(tree->second.serial, 2);
  EXPECT_FALSE(de_content_sync_config_fields(qor_common::json::parse("[{}]").value()));
}

}  // namespace
}  // namespace libvexaloom::ipc
