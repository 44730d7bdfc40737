/*
 * Checks the decoding of proxy settings and of file transfer replies, both straight from JSON text
 * and from a tree built beforehand. Proxy settings are lenient, so a missing or wrongly typed
 * member becomes an empty string, whereas the transfer replies refuse both. Where a row has two
 * results, the first belongs to the text and the second to the tree. They differ mostly because
 * the text reader meets a fault at its current position, while the tree has already been parsed to
 * the end and knows its lengths. Two further tests call the array element reader directly and send
 * a file block through the encoder and back.
 */
#include "ipc/codec/decode.hpp"
#include "ipc/codec/codec.hpp"
#include "ipc/codec/encode.hpp"

#include <gtest/gtest.h>

#include "decode_forms.hpp"

namespace libvexaloom::ipc {

using namespace wire;
using namespace codec;

namespace {

using namespace testing;  // NOLINT
using qor_common::json::TextReader;

// Arguments follow the array form of the record: proxy, username, password. The defaults let a row
// name only the members it expects to be filled.
Data socks(std::string p, std::string u = {}, std::string w = {}) { return data::Socks{Socks5Server{p, u, w}}; }

// Leniency covers the type of a member and its absence, but not the shape of the record: repeats,
// surplus elements and broken JSON are still refused, and so is a string or number in place of the
// whole record.
TEST(DecodeProxySettings, LenientMembersOnBothPaths) {
  // In {"proxy":[1],"username":"u"} the text reader leaves the "[" unread and then fails where it
  // wants a comma; the tree holds [1] as a finished value, so proxy becomes empty and username is
  // still "u". A repeat is judged by the name having been seen, not by its value, so null followed
  // by "b" is a duplicate. The array form may stop early but may not pass three elements. SocksWs
  // needs exactly two elements, and its second is strict: 5 is refused there, though it would be
  // emptied as a proxy.
  const PayloadCase cases[] = {
      {"Socks", R"({"proxy":"a"})", ok(socks("a"))},
      {"Socks", "{}", ok(socks(""))},
      {"Socks", "[]", ok(socks(""))},
      {"Socks", R"(["p","u","w"])", ok(socks("p", "u", "w"))},
      {"Socks", R"(["p","u"])", ok(socks("p", "u"))},
      {"Socks", R"({"password":"w","proxy":"p","x":[{"y":1}]})", ok(socks("p", "", "w"))},
      {"Socks", R"(["p","u","w","x"])", refused("trailing characters"),
       refused("invalid length 4, expected 3 elements in sequence")},
      {"Socks", R"(["p","u","w",])", refused("trailing comma"), refused("trailing comma")},
      {"Socks", R"({"proxy":5,"username":null,"password":true})", ok(socks(""))},
      {"Socks", R"([5,null,false])", ok(socks(""))},
      {"Socks", R"({"proxy":-1.5e3,"username":"u"})", ok(socks("", "u"))},
      // An array or object in a text place: empty from a tree, left unread (and refused) from the text.
      {"Socks", R"({"proxy":[1],"username":"u"})", refused("expected `,` or `}`"), ok(socks("", "u"))},
      {"Socks", R"({"proxy":{"a":"b"}})", refused("expected `,` or `}`"), ok(socks(""))},
      {"Socks", R"(["a",[1],"w"])", refused("expected `,` or `]`"), ok(socks("a", "", "w"))},
      // A value the reader refuses but reads exactly to its end: empty from the text; the tree
      // cannot be built.
      {"Socks", R"({"proxy":1e400,"username":"u"})", ok(socks("", "u")), refused("number out of range")},
      {"Socks", R"({"proxy":"a\ud800","username":"u"})", ok(socks("", "u")), refused("")},
      {"Socks", R"(["a\ud800","u"])", ok(socks("", "u")), refused("")},
      {"Socks", R"({"proxy":"a","proxy":"b"})", refused("duplicate field `proxy`")},
      {"Socks", R"({"proxy":null,"proxy":"b"})", refused("duplicate field `proxy`")},
      {"Socks", R"({"Proxy":"a"})", ok(socks(""))},
      {"Socks", "null", ok(data::Socks{})},
      {"Socks", "\"x\"", refused("invalid type: string \"x\", expected struct Socks5Server")},
      {"Socks", "5", refused("invalid type: integer `5`, expected struct Socks5Server")},
      {"Socks", "nul", refused("expected ident")},
      {"Socks", R"({"proxy":"a\q"})", refused("invalid escape")},
      // A value refused part-way is never resumed inside: what follows the fault would otherwise
      // read as the rest of the record and give a shifted reading.
      {"Socks", R"({"proxy":"\x,"password":"p"})", refused("invalid escape")},
      {"Socks", R"(["\x,"u"])", refused("invalid escape")},
      {"Socks", R"({"proxy":"\ud800x,"password":"p"})", refused("")},
      {"Socks", R"({"proxy":"\u00zz,"password":"p"})", refused("")},
      {"Socks", "{\"proxy\":\"a\x01,\"password\":\"p\"}", refused("control character")},
      {"Socks", R"({"proxy":"a\ud800\u0041","password":"p"})", refused("")},
      {"Socks", R"({"proxy":12.,"password":"p"})", refused("")},
      {"Socks", R"({"proxy":tru,"password":"p"})", refused("expected ident")},
      {"SocksWs", R"([null,"Y"])", ok(data::SocksWs{std::pair(std::optional<Socks5Server>(), std::string("Y"))})},
      {"SocksWs", R"([{"proxy":"p"},"N"])",
       ok(data::SocksWs{std::pair(std::optional<Socks5Server>(Socks5Server{"p", "", ""}), std::string("N"))})},
      {"SocksWs", R"([["p","u"],""])",
       ok(data::SocksWs{std::pair(std::optional<Socks5Server>(Socks5Server{"p", "u", ""}), std::string())})},
      {"SocksWs", "null", ok(data::SocksWs{})},
      {"SocksWs", "[null]", refused("invalid length 1, expected a tuple of size 2")},
      {"SocksWs", "[]", refused("invalid length 0, expected a tuple of size 2")},
      {"SocksWs", R"(["N"])", refused("invalid type: string \"N\", expected struct Socks5Server")},
      {"SocksWs", R"({"a":1})", refused("invalid type: map, expected a tuple of size 2")},
      {"SocksWs", R"([null,"Y",1])", refused("trailing characters"),
       refused("invalid length 3, expected 2 elements in sequence")},
      {"SocksWs", R"([null,5])", refused("invalid type: integer `5`, expected a string")},
      {"SocksWs", R"([{"proxy":"\x,"password":"p"},"Y"])", refused("invalid escape")},
  };
  for (const auto& c : cases) check_payload(c);
}

// Calls the two Socks5Server readers without a surrounding message: one takes a finished tree, the
// other takes the next element from a text reader that stays inside an open array between calls.
TEST(DecodeProxySettings, EntryPointsForTheConfigurationReaders) {
  using qor_common::json::Value;
  // The array given for proxy is dropped to an empty string and the username after it survives, as
  // in the tree results of the table above.
  auto tree = de_content_socks5_server(qor_common::json::parse(R"({"proxy":[1],"username":"u"})").value());
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, (Socks5Server{"", "u", ""}));
  // A boolean is emptied when it stands for a member, but refused when it stands for the whole
  // record.
  EXPECT_FALSE(de_content_socks5_server(Value(true)));

  // Elements of an array after its "[": none left is reported, not refused.
  TextReader r(R"([null,{"proxy":"p"}] )");
  // The "[" has to be consumed first, because the element reader starts behind it and keeps its
  // place in r from one call to the next.
  ASSERT_TRUE(r.begin_array("x"));
  auto first = de_json_next_opt_socks5_server(r);
  // The result has three layers: whether reading succeeded, whether an element was present, and
  // whether that element was a record or null. Here the first two hold and the third is empty,
  // which means a null element.
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE(**first);
  auto second = de_json_next_opt_socks5_server(r);
  ASSERT_TRUE(second && *second && **second);
  EXPECT_EQ(***second, (Socks5Server{"p", "", ""}));
  auto end = de_json_next_opt_socks5_server(r);
  // Success with an empty middle layer marks the end of the array. A caller looping over elements
  // must test this separately from an error.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // The text ends in a space after the "]", so trailing whitespace does not stop the reader from
  // finishing.
  EXPECT_TRUE(r.finish());

  TextReader bad(R"([null "x"])");
  ASSERT_TRUE(bad.begin_array("x"));
  // The null is returned without complaint although no comma follows it; a separator is checked
  // only by the call that wants the next element.
  ASSERT_TRUE(de_json_next_opt_socks5_server(bad));
  auto e = de_json_next_opt_socks5_server(bad);
  ASSERT_FALSE(e);
  // The fault is found at the separator, before "x" is considered, so the message names the
  // punctuation and not a wrong type.
  EXPECT_EQ(e.error().message, "expected `,` or `]`");
}

// Covers strict records of replies and the result member, which is an object with a single key, Ok
// holding bytes or Err holding a string.
TEST(DecodeFileTransferReplies, RecordsAndResultMembers) {
  // Builds the expected record around a given result; its other values must equal those written in
  // head.
  const auto init = [](BytesOrError r) { return data::ReadJobInitResult{7, -2, true, 3, std::move(r)}; };
  // Left open after "result":, so that rj() can append any text there and close the object.
  const std::string head = R"({"id":7,"file_num":-2,"include_hidden":true,"conn_id":3,"result":)";
  // The argument is pasted as it is and may add members behind the result: {"Err":"a"},"id":8
  // repeats the id already in head.
  const auto rj = [&](std::string result) { return head + result + "}"; };
  // The variant name is judged before its content, so "Maybe" is unknown while a bare "Ok" is
  // known but lacks a value. A duplicate is reported as soon as it is met, ahead of missing
  // members: the is_resume row also lacks file_num. Skipped members must still be well formed, as
  // the unclosed array in note shows. For FileBlockFromCM the data member is ignored when given
  // and not missed when absent. The limits are 2147483647 for conn_id and 18446744073709551615 for
  // last_modified.
  const PayloadCase cases[] = {
      {"ReadJobInitResult", rj(R"({"Ok":[1,2,3]})"), ok(init(Bytes{1, 2, 3}))},
      {"ReadJobInitResult", rj(R"({ "Ok" : [] })"), ok(init(Bytes{}))},
      {"ReadJobInitResult", rj(R"({"Err":"denied"})"), ok(init(std::string("denied")))},
      {"ReadJobInitResult", R"({"result":{"Err":""},"conn_id":3,"include_hidden":true,"file_num":-2,"id":7})",
       ok(init(std::string()))},
      {"ReadJobInitResult", rj(R"({"Ok":"abc"})"), refused("invalid type: string \"abc\", expected a sequence")},
      {"ReadJobInitResult", rj(R"({"Ok":[256]})"), refused("invalid value: integer `256`, expected u8")},
      {"ReadJobInitResult", rj(R"({"Err":[1]})"), refused("invalid type: sequence, expected a string")},
      {"ReadJobInitResult", rj(R"("Ok")"), refused("invalid type: unit variant, expected newtype variant")},
      {"ReadJobInitResult", rj(R"("Err")"), refused("invalid type: unit variant, expected newtype variant")},
      {"ReadJobInitResult", rj(R"("Maybe")"), refused("unknown variant `Maybe`, expected `Ok` or `Err`")},
      {"ReadJobInitResult", rj(R"({"ok":[1]})"), refused("unknown variant `ok`, expected `Ok` or `Err`")},
      {"ReadJobInitResult", rj(R"({"Ok":[1],"Err":"x"})"), refused("expected value"),
       refused("invalid value: map, expected map with a single key")},
      {"ReadJobInitResult", rj("{}"), refused("expected value"),
       refused("invalid value: map, expected map with a single key")},
      {"ReadJobInitResult", rj("5"), refused("expected value"),
       refused("invalid type: integer `5`, expected string or map")},
      {"ReadJobInitResult", rj("[1]"), refused("expected value"),
       refused("invalid type: sequence, expected string or map")},
      {"ReadJobInitResult", rj("{5:1}"), refused("invalid type: integer `5`, expected `Ok` or `Err`"),
       refused("key must be a string")},
      {"ReadJobInitResult", R"({"id":7,"file_num":-2,"include_hidden":true,"conn_id":3})",
       refused("missing field `result`")},
      {"ReadJobInitResult", rj(R"({"Err":"a"},"id":8)"), refused("duplicate field `id`")},
      {"AllFilesResult", R"({"id":1,"conn_id":2,"path":"/tmp/a","result":{"Ok":[255]}})",
       ok(data::AllFilesResult{1, 2, "/tmp/a", Bytes{255}})},
      {"AllFilesResult", R"({"id":1,"conn_id":2,"path":"/tmp/a","result":{"Err":"gone"}})",
       ok(data::AllFilesResult{1, 2, "/tmp/a", std::string("gone")})},
      {"AllFilesResult", R"({"id":1,"conn_id":2,"result":{"Err":"gone"}})", refused("missing field `path`")},
      {"FileReadDone", "[1,2,3]", refused("invalid type: sequence, expected struct variant Data::FileReadDone")},
      {"FileReadDone", "null", refused("invalid type: null, expected struct variant Data::FileReadDone")},
      {"FileReadDone", "{}", refused("missing field `id`")},
      {"FileReadDone", R"({"id":1,"file_num":2})", refused("missing field `conn_id`")},
      {"FileReadDone", R"({"note":{"x":[1,2]},"conn_id":3,"file_num":2,"id":1})", ok(data::FileReadDone{1, 2, 3})},
      {"FileReadDone", R"({"note":{"x":[1,2},"conn_id":3,"file_num":2,"id":1})", refused("expected `,` or `]`"),
       refused("expected `,` or `]`")},
      {"FileReadError", R"({"id":1,"file_num":2,"err":"no such file","conn_id":-3})",
       ok(data::FileReadError{1, 2, "no such file", -3})},
      {"FileReadError", R"({"id":1,"file_num":2,"err":null,"conn_id":-3})",
       refused("invalid type: null, expected a string")},
      {"FileBlockFromCM", R"({"id":1,"file_num":2,"data":[1,2],"compressed":true,"conn_id":4})",
       ok(data::FileBlockFromCM{1, 2, {}, true, 4})},
      {"FileBlockFromCM", R"({"id":1,"file_num":2,"compressed":true})", refused("missing field `conn_id`")},
      {"FileDigestFromCM",
       R"({"id":1,"file_num":2,"last_modified":18446744073709551615,"file_size":0,"is_resume":false,"conn_id":2147483647})",
       ok(data::FileDigestFromCM{1, 2, 18446744073709551615u, 0, false, 2147483647})},
      {"FileDigestFromCM", R"({"id":1,"file_num":2,"last_modified":-1,"file_size":0,"is_resume":false,"conn_id":0})",
       refused("invalid value: integer `-1`, expected u64")},
      {"FileDigestFromCM", R"({"id":1,"file_num":2,"last_modified":0,"file_size":1.5,"is_resume":false,"conn_id":0})",
       refused("invalid type: floating point `1.5`, expected u64")},
      {"FileDigestFromCM", R"({"id":1,"file_num":2,"last_modified":0,"file_size":0,"is_resume":1,"conn_id":0})",
       refused("invalid type: integer `1`, expected a boolean")},
      {"FileDigestFromCM",
       R"({"id":1,"file_num":2,"last_modified":0,"file_size":0,"is_resume":true,"conn_id":2147483648})",
       refused("invalid value: integer `2147483648`, expected i32")},
      {"FileDigestFromCM", R"({"id":1,"is_resume":true,"is_resume":true})", refused("duplicate field `is_resume`")},
  };
  for (const auto& c : cases) check_payload(c);
}

// Sends one block through encode_data and decode_data, which shows that the reader accepts a
// record written without its bytes instead of reporting a missing member.
TEST(DecodeFileTransferReplies, BlockDataNeverTravels) {
  // The writer leaves the block's bytes out, so what comes back has none.
  const Data sent = data::FileBlockFromCM{1, 2, Bytes{9, 9, 9}, false, 3};
  // The result must be tested before it is dereferenced below; on failure the decoder's own
  // message is printed.
  auto back = decode_data(encode_data(sent));
  ASSERT_TRUE(back) << back.error().message;
  // The three 9s are gone, while id, file_num, compressed and conn_id return unchanged.
  EXPECT_EQ(*back, Data(data::FileBlockFromCM{1, 2, {}, false, 3}));
}

}  // namespace
}  // namespace libvexaloom::ipc
