/*
 * Pins the exact JSON text that encode_data produces for the IPC messages. One table pairs message
 * values with their expected texts; it drives the check of the general encoder and, through its
 * SyncConfig entries, the check of the service's two-step writer. Index bookkeeping makes the
 * table test fail when a variant has neither an entry nor a place in the list of exceptions.
 * Separate tests cover string escaping, the option map output against the general JSON writer, and
 * the copying and comparing of boxed payloads.
 */
#include "ipc/wire/data.hpp"
#include "ipc/codec/encode.hpp"
#include "service/sync_config_answer.hpp"
#include "qor_common/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace libvexaloom::ipc {

using namespace wire;
using namespace codec;

namespace {

using qor_common::config::Config;
using qor_common::config::Config2;

// The fixed positions 18 and 59 act as anchors: inserting, removing or moving a variant ahead of
// them shifts the index and fails here.
TEST(DataNames, TableIsTheVariantOrderAndNamesAreUnique) {
  EXPECT_EQ(data_name(Data(data::Login{})), "Login");
  EXPECT_EQ(data_name(Data(data::SyncConfig{})), "SyncConfig");
  EXPECT_EQ(Data(data::SyncConfig{}).index(), 18u);
  EXPECT_EQ(Data(data::ControlPermissionsRemoteModify{}).index(), 59u);
  std::set<std::string_view> names;
  // Equal names collapse in the set, so its size reaches the variant count only when no name
  // occurs twice.
  for (const auto& v : kDataVariants) names.insert(v.name);
  EXPECT_EQ(names.size(), kDataVariantCount);
}

// A message and the one text it must encode to, byte for byte, including member order and the
// absence of spaces.
struct Golden {
  Data value;
  std::string text;
};

// Builds the table anew on each call, so the tests that walk it share no state.
std::vector<Golden> golden_texts() {
  // Only some fields are set; the others show in the expected text that false flags are written
  // out and not left out.
  data::Login login;
  login.id = -7;
  login.is_file_transfer = true;
  login.peer_id = "123 456";
  login.name = "n";
  login.avatar = "a";
  login.port_forward = "p";
  login.keyboard = true;
  login.from_switch = true;

  // The id and the key pair stay empty here. The expected text then has no "id" member at all,
  // whereas the empty key pair still appears as [[],[]].
  Config config;
  config.enc_id = "E";
  config.password = "00pw";
  config.salt = "s";
  config.key_confirmed = true;
  config.keys_confirmed = {{"rs1", true}, {"rs2", false}};
  // Without a proxy or options this record still writes both members, as "socks":null and
  // "options":{}.
  Config2 config2;
  config2.rendezvous_server = "rs:21116";
  config2.nat_type = 1;
  config2.serial = 3;
  config2.unlock_pin = "00pin";
  config2.trusted_devices = "00td";
  // Copied from the base record so that the two SyncConfig entries differ only in the members
  // being tested: with an id, the "id" member appears first in the object.
  Config with_id = config;
  with_id.id = "123";
  // Key bytes are written as arrays of numbers, so this pair becomes [[1,2],[255]].
  with_id.key_pair = {{1, 2}, {255}};
  Config2 with_socks = config2;
  // The quotation mark in the password and the line break in the option value below check that
  // escaping also reaches strings nested inside the records.
  with_socks.socks = Socks5Server{"socks5://h:1", "u", "p\"w"};
  with_socks.options = {{"a", "Y"}, {"b", "x\ny"}};

  // The largest value must come out as all twenty digits, 18446744073709551615; going through a
  // signed integer or a double would change it.
  const auto max_u64 = std::numeric_limits<std::uint64_t>::max();
  // Three shapes recur: a variant without payload has no "c" member, an empty optional payload
  // gives "c":null, and an empty container gives [] or {}. Results are wrapped as {"Ok":...} or
  // {"Err":...}. The FileBlockFromCM entry carries 1000 data bytes that must not appear in its
  // text. Integer entries use the limits of their types, such as -2147483648 and 2147483647 for
  // NatType.
  return {
      {data::Login{login},
       R"({"t":"Login","c":{"id":-7,"is_file_transfer":true,"is_view_camera":false,"is_terminal":false,)"
       R"("peer_id":"123 456","name":"n","avatar":"a","authorized":false,"port_forward":"p","keyboard":true,)"
       R"("clipboard":false,"audio":false,"file":false,"file_transfer_enabled":false,"restart":false,)"
       R"("recording":false,"block_input":false,"privacy_mode":false,"from_switch":true}})"},
      {data::ChatMessage{"hi"}, R"({"t":"ChatMessage","c":{"text":"hi"}})"},
      {data::SwitchPermission{"file", true}, R"({"t":"SwitchPermission","c":{"name":"file","enabled":true}})"},
      {data::SystemInfo{}, R"({"t":"SystemInfo","c":null})"},
      {data::SystemInfo{"info"}, R"({"t":"SystemInfo","c":"info"})"},
      {data::ClickTime{std::numeric_limits<std::int64_t>::min()}, R"({"t":"ClickTime","c":-9223372036854775808})"},
      {data::MouseMoveTime{5}, R"({"t":"MouseMoveTime","c":5})"},
      {data::Authorize{}, R"({"t":"Authorize"})"},
      {data::Close{}, R"({"t":"Close"})"},
      {data::UserSid{}, R"({"t":"UserSid","c":null})"},
      {data::UserSid{4294967295u}, R"({"t":"UserSid","c":4294967295})"},
      {data::OnlineStatus{std::pair<std::int64_t, bool>{-1, true}}, R"({"t":"OnlineStatus","c":[-1,true]})"},
      {data::OnlineStatus{}, R"({"t":"OnlineStatus","c":null})"},
      {data::Config{{"name", std::nullopt}}, R"({"t":"Config","c":["name",null]})"},
      {data::Config{{"name", "v"}}, R"({"t":"Config","c":["name","v"]})"},
      {data::Options{OptionMap{}}, R"({"t":"Options","c":{}})"},
      {data::Options{OptionMap{{"k", "v"}}}, R"({"t":"Options","c":{"k":"v"}})"},
      {data::Options{}, R"({"t":"Options","c":null})"},
      {data::NatType{std::numeric_limits<std::int32_t>::min()}, R"({"t":"NatType","c":-2147483648})"},
      {data::NatType{std::numeric_limits<std::int32_t>::max()}, R"({"t":"NatType","c":2147483647})"},
      {data::ConfirmedKey{std::pair<Bytes, Bytes>{{}, {0, 9}}}, R"({"t":"ConfirmedKey","c":[[],[0,9]]})"},
      {data::ConfirmedKey{}, R"({"t":"ConfirmedKey","c":null})"},
      {data::RawMessage{{}}, R"({"t":"RawMessage","c":[]})"},
      {data::RawMessage{{0, 128, 255}}, R"({"t":"RawMessage","c":[0,128,255]})"},
      {data::Socks{}, R"({"t":"Socks","c":null})"},
      {data::Socks{Socks5Server{"p", "", ""}}, R"({"t":"Socks","c":{"proxy":"p","username":"","password":""}})"},
      {data::Test{}, R"({"t":"Test"})"},
      {data::SyncConfig{}, R"({"t":"SyncConfig","c":null})"},
      {data::SyncConfig{std::pair{config, config2}},
       R"({"t":"SyncConfig","c":[{"enc_id":"E","password":"00pw","salt":"s","key_pair":[[],[]],)"
       R"("key_confirmed":true,"keys_confirmed":{"rs1":true,"rs2":false}},{"rendezvous_server":"rs:21116",)"
       R"("nat_type":1,"serial":3,"unlock_pin":"00pin","trusted_devices":"00td","socks":null,"options":{}}]})"},
      {data::SyncConfig{std::pair{with_id, with_socks}},
       R"({"t":"SyncConfig","c":[{"id":"123","enc_id":"E","password":"00pw","salt":"s","key_pair":[[1,2],[255]],)"
       R"("key_confirmed":true,"keys_confirmed":{"rs1":true,"rs2":false}},{"rendezvous_server":"rs:21116",)"
       R"("nat_type":1,"serial":3,"unlock_pin":"00pin","trusted_devices":"00td",)"
       R"("socks":{"proxy":"socks5://h:1","username":"u","password":"p\"w"},"options":{"a":"Y","b":"x\ny"}}]})"},
      {data::ClipboardFileEnabled{true}, R"({"t":"ClipboardFileEnabled","c":true})"},
      {data::TestRendezvousServer{}, R"({"t":"TestRendezvousServer"})"},
      {data::Deployed{}, R"({"t":"Deployed"})"},
      {data::Theme{"dark"}, R"({"t":"Theme","c":"dark"})"},
      {data::Language{""}, R"({"t":"Language","c":""})"},
      {data::Empty{}, R"({"t":"Empty"})"},
      {data::Disconnected{}, R"({"t":"Disconnected"})"},
      {data::SwitchSidesRequest{"id"}, R"({"t":"SwitchSidesRequest","c":"id"})"},
      {data::SwitchSidesBack{}, R"({"t":"SwitchSidesBack"})"},
      {data::UrlLink{"a/b"}, R"({"t":"UrlLink","c":"a/b"})"},
      {data::VoiceCallIncoming{}, R"({"t":"VoiceCallIncoming"})"},
      {data::StartVoiceCall{}, R"({"t":"StartVoiceCall"})"},
      {data::VoiceCallResponse{false}, R"({"t":"VoiceCallResponse","c":false})"},
      {data::CloseVoiceCall{"why"}, R"({"t":"CloseVoiceCall","c":"why"})"},
      {data::FileTransferLog{{"a", "b"}}, R"({"t":"FileTransferLog","c":["a","b"]})"},
      {data::CmErr{"e"}, R"({"t":"CmErr","c":"e"})"},
      {data::ReadJobInitResult{1, 2, true, -3, Bytes{1, 2, 3}},
       R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":-3,"result":{"Ok":[1,2,3]}}})"},
      {data::FileBlockFromCM{1, 2, Bytes(1000, 7), true, 4},
       R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":4}})"},
      {data::FileReadDone{1, 2, 3}, R"({"t":"FileReadDone","c":{"id":1,"file_num":2,"conn_id":3}})"},
      {data::FileReadError{1, 2, "denied", 3},
       R"({"t":"FileReadError","c":{"id":1,"file_num":2,"err":"denied","conn_id":3}})"},
      {data::FileDigestFromCM{1, 2, max_u64, 0, true, 3},
       R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":18446744073709551615,"file_size":0,)"
       R"("is_resume":true,"conn_id":3}})"},
      {data::AllFilesResult{1, 2, "/p", std::string("no")},
       R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"/p","result":{"Err":"no"}}})"},
      {data::CheckHwcodec{}, R"({"t":"CheckHwcodec"})"},
      {data::VideoConnCount{max_u64}, R"({"t":"VideoConnCount","c":18446744073709551615})"},
      {data::VideoConnCount{}, R"({"t":"VideoConnCount","c":null})"},
      {data::WaylandScreencastRestoreToken{{"k", "v"}}, R"({"t":"WaylandScreencastRestoreToken","c":["k","v"]})"},
      {data::HwCodecConfig{"{\"signature\":1}"}, R"({"t":"HwCodecConfig","c":"{\"signature\":1}"})"},
      {data::HwCodecConfig{}, R"({"t":"HwCodecConfig","c":null})"},
      {data::RemoveTrustedDevices{{{1, 2}, {}}}, R"({"t":"RemoveTrustedDevices","c":[[1,2],[]]})"},
      {data::ClearTrustedDevices{}, R"({"t":"ClearTrustedDevices"})"},
      {data::InstallOption{std::pair<std::string, std::string>{"k", "v"}}, R"({"t":"InstallOption","c":["k","v"]})"},
      {data::InstallOption{}, R"({"t":"InstallOption","c":null})"},
      {data::ControllingSessionCount{max_u64}, R"({"t":"ControllingSessionCount","c":18446744073709551615})"},
      {data::SocksWs{}, R"({"t":"SocksWs","c":null})"},
      {data::SocksWs{std::pair<std::optional<Socks5Server>, std::string>{std::nullopt, "Y"}},
       R"({"t":"SocksWs","c":[null,"Y"]})"},
      {data::SocksWs{std::pair<std::optional<Socks5Server>, std::string>{Socks5Server{"p", "u", "w"}, "N"}},
       R"({"t":"SocksWs","c":[{"proxy":"p","username":"u","password":"w"},"N"]})"},
      {data::HasNoActiveConns{true}, R"({"t":"HasNoActiveConns","c":true})"},
      {data::HasNoActiveConns{}, R"({"t":"HasNoActiveConns","c":null})"},
      {data::ControlPermissionsRemoteModify{false}, R"({"t":"ControlPermissionsRemoteModify","c":false})"},
  };
}

TEST(EncodeData, GoldenTexts) {
  // Every variant except those whose payload holds a type completed in its own header.
  std::set<std::size_t> covered = {16, 20, 23, 24, 25, 26, 31, 33, 58};
  for (const auto& g : golden_texts()) {
    // The variant name is printed on failure, since the texts alone can be long and hard to tell
    // apart.
    EXPECT_EQ(encode_data(g.value), g.text) << data_name(g.value);
    // Parsing the expected text guards the table itself: a slip in a hand-written literal is
    // reported as invalid JSON.
    EXPECT_TRUE(qor_common::json::parse(g.text)) << g.text;
    covered.insert(g.value.index());
  }
  // A variant added without a table entry or an exception leaves the set one short and fails here.
  EXPECT_EQ(covered.size(), kDataVariantCount);
}

TEST(EncodeData, SyncConfigWrittenInTwoStepsIsTheMessageText) {
  // The configuration answer is written from the held records, one after the other, over
  // whatever the text held before; it must be the message's own text byte for byte.
  for (const auto& g : golden_texts()) {
    const auto* sync = std::get_if<data::SyncConfig>(&g.value);
    // Passes over other variants and the SyncConfig entry with no value, whose text is just null;
    // the two entries with records remain, one plain and one with id, proxy and options.
    if (!sync || !sync->value) continue;
    // Leftover content shows whether the head replaces the text; if it appended, the result would
    // begin with "stale".
    std::string text = "stale";
    // The order is fixed: the head starts the message afresh with the first record, and the tail
    // appends the second record and the closing brackets. Called the other way round, the head
    // would discard the tail's output.
    service::write_sync_config_head(sync->value->first, text);
    service::write_sync_config_tail(sync->value->second, text);
    EXPECT_EQ(text, g.text);
  }
}

TEST(EncodeData, TextsAreEscapedOnlyWhereNeeded) {
  // tab, quotation mark, 0x01, é, solidus, DEL
  EXPECT_EQ(encode_data(data::Theme{"\t\"\x01\xC3\xA9/\x7f\\"}),
            "{\"t\":\"Theme\",\"c\":\"\\t\\\"\\u0001\xC3\xA9/\x7f\\\\\"}");
  EXPECT_EQ(encode_data(data::Options{OptionMap{{"k\"\n", "\x1f"}}}), R"({"t":"Options","c":{"k\"\n":"\u001f"}})");
}

// Option maps are written a member in one piece where nothing needs an escape: the text must be
// that of the general writer of the same members, whatever mix of plain, escaped, empty and long
// names and values the map holds.
TEST(EncodeData, OptionMapsAsTheGeneralWriterHasThem) {
  // Escapes occur once in a name and once in a value, because either alone must rule out the plain
  // path. The long members put their length in the value (300), in the name (251) or in both (120
  // and 130), so a limit on either part or on their sum is exercised.
  const OptionMap m = {{"", ""},
                       {"a", "Y"},
                       {"k\"", "v"},
                       {"k", "line\nbreak"},
                       {"long", std::string(300, 'x')},
                       {std::string(251, 'n'), "v"},
                       {std::string(120, 'n'), std::string(130, 'v')},
                       {"z\xC3\xA9", "\x7f"}};
  qor_common::json::Object o;
  // Members are added in the map's own iteration order, so a difference in the texts comes from
  // the writing and not from the ordering.
  for (const auto& [k, v] : m) o.emplace_back(k, qor_common::json::Value(v));
  const std::string expected = qor_common::json::write(qor_common::json::Value(std::move(o)));
  // Only the payload comes from the general writer; the envelope around it is spelled out here.
  EXPECT_EQ(encode_data(data::Options{m}), "{\"t\":\"Options\",\"c\":" + expected + "}");
  EXPECT_EQ(encode_data(data::Options{OptionMap{}}), R"({"t":"Options","c":{}})");
}

// The payload is held through a box, so a copy that merely shared the box would let a change in
// one message alter the other.
TEST(EncodeData, CopiesOfBoxedPayloadsAreDeep) {
  data::SocksWs a{std::pair<std::optional<Socks5Server>, std::string>{std::nullopt, "Y"}};
  data::SocksWs b = a;
  // Changes the copy only; with a shared box the original would now read "N" as well.
  b.value->second = "N";
  EXPECT_EQ(a.value->second, "Y");
  EXPECT_NE(a, b);
  // Assignment is checked apart from construction, since here the target already holds a payload
  // that has to be replaced.
  b = a;
  // Equality must look at the contents: after a deep copy the two boxes are different objects with
  // equal values.
  EXPECT_EQ(a, b);
  // Covers comparison with an empty payload on one side and then on both, where there are no
  // contents to compare.
  EXPECT_NE(a, data::SocksWs{});
  EXPECT_EQ(data::SocksWs{}, data::SocksWs{});
}

}  // namespace
}  // namespace libvexaloom::ipc
