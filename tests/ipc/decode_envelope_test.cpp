/*
 * Checks how decode_data reads the envelope of a message, either an object with the variant name
 * under t and the payload under c, or an array of the two. The order of the members selects the
 * path: with t first the payload is read straight from the text, with c first it is buffered as a
 * tree until the name is known. Both paths must agree on the value, though a refusal may be worded
 * differently. Tables cover envelopes, plain payloads and one record payload, and the last test
 * encodes generated values and decodes them along both paths.
 */
#include "ipc/codec/decode.hpp"
#include "ipc/codec/codec.hpp"
#include "ipc/codec/encode.hpp"
#include "support/message_forms.hpp"
#include "value_gen.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace libvexaloom::ipc {

using namespace wire;
using namespace codec;

namespace {

// Folds both outcomes into one string, so a single comparison serves accepted and refused input,
// and an unexpected success shows as <accepted> without the error of a successful result being
// touched.
std::string error_of(const qor_common::Result<Data>& r) { return r ? std::string("<accepted>") : r.error().message; }

// The same folding for results that hold something other than a Data, such as what a record reader
// returns.
template <class T>
std::string error_of_any(const qor_common::Result<T>& r) {
  return r ? std::string("<accepted>") : r.error().message;
}

// Nests empty arrays: a depth of 2 gives [[]]. The depth is thus exactly the number of levels the
// value adds to whatever encloses it.
std::string deep_array(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

using testing::array_form;
using testing::c_first;
using testing::t_first;

// Walks the whole variant table, so a new variant is checked against its payload class without a
// new row here. A missing c is an error for the required class and otherwise means the same as
// null.
TEST(DecodeEnvelope, PayloadClassDecidesAMissingPayloadInEveryForm) {
  for (std::size_t i = 0; i < kDataVariantCount; ++i) {
    const auto [name, cls] = kDataVariants[i];
    SCOPED_TRACE(std::string(name));
    // The array form has no defaults.
    EXPECT_EQ(error_of(decode_data("[\"" + std::string(name) + "\"]")),
              "invalid length 1, expected adjacently tagged enum Data");
    auto bare = decode_data("{\"t\":\"" + std::string(name) + "\"}");
    if (cls == PayloadClass::required) {
      EXPECT_EQ(error_of(bare), "missing field `c`");
    } else {
      ASSERT_TRUE(bare) << bare.error().message;
      // Row i of kDataVariants has to describe alternative i of Data. The round trip at the end of
      // the file depends on the same match when it takes the name by index.
      EXPECT_EQ(bare->index(), i);
      // The writer leaves c out only for the class without a payload. For an optional payload it
      // writes the null, so a bare message comes back longer than it was read.
      EXPECT_EQ(encode_data(*bare),
                cls == PayloadClass::none ? "{\"t\":\"" + std::string(name) + "\"}" : t_first(name, "null"));
      // The absent payload is the value "c": null gives, on both paths.
      auto null_direct = decode_data(t_first(name, "null"));
      auto null_buffered = decode_data(c_first(name, "null"));
      ASSERT_TRUE(null_direct) << null_direct.error().message;
      ASSERT_TRUE(null_buffered) << null_buffered.error().message;
      EXPECT_EQ(*null_direct, *bare);
      EXPECT_EQ(*null_buffered, *bare);
    }
    // The two bare texts are read by their bytes; with whitespace around them by the reader, which
    // must come to the same value or the same refusal.
    for (const std::string& text : {"{\"t\":\"" + std::string(name) + "\"}", t_first(name, "null")}) {
      auto by_bytes = decode_data(text);
      auto by_reader = decode_data(" " + text + "\n");
      // Two acceptances give the same string, so this also catches one path accepting what the
      // other refuses. It must be an ASSERT, since by_reader is dereferenced next whenever
      // by_bytes holds a value.
      ASSERT_EQ(error_of(by_bytes), error_of(by_reader)) << text;
      if (by_bytes) {
        EXPECT_EQ(*by_bytes, *by_reader) << text;
      }
    }
  }
}

// The payload of a unit variant is null or absent; even an empty object is refused. Leaving it out
// works only in the object form, so ["Close"] fails on its length.
TEST(DecodeEnvelope, UnitVariantsAcceptOnlyNull) {
  for (const char* ok : {R"({"t":"Close","c":null})", R"({"c":null,"t":"Close"})", R"({"t":"Close"})",
                         R"(["Close",null])", R"({"t":{"Close":null}})", R"({"t":{ "Close" : null }, "c":null})",
                         R"({"t":"Clos\u0065"})", " \t\r\n{\"t\":\"Close\"} \n"}) {
    auto d = decode_data(ok);
    ASSERT_TRUE(d) << ok << ": " << d.error().message;
    EXPECT_EQ(*d, Data(data::Close{})) << ok;
  }
  struct Case {
    const char* text;
    const char* error;
  };
  const Case refused[] = {
      {R"({"t":"Close","c":{}})", "invalid type: map, expected unit variant Data::Close"},
      {R"({"c":{},"t":"Close"})", "invalid type: map, expected unit variant Data::Close"},
      {R"(["Close",0])", "invalid type: integer `0`, expected unit variant Data::Close"},
      {R"({"c":"x","t":"Test"})", "invalid type: string \"x\", expected unit variant Data::Test"},
      {R"({"t":"Close","c":nul})", "expected ident"},
      {R"(["Close"])", "invalid length 1, expected adjacently tagged enum Data"},
  };
  for (const auto& c : refused) EXPECT_EQ(error_of(decode_data(c.text)), c.error) << c.text;
}

// Each row pins the beginning of the message for one defect. Several have the same defect with t
// first, with c first and as an array, because different code may meet it in each form.
TEST(DecodeEnvelope, RefusesEveryMalformedEnvelope) {
  struct Case {
    // Owns its text, unlike the tables of plain literals, because the deep rows are put together
    // at run time.
    std::string text;
    std::string error;
  };
  // Only the start of the list of names is given, which is enough because the comparison below
  // looks at no more than the expected length.
  const std::string unknown_close = "unknown variant `close`, expected one of `Login`, `ChatMessage`";
  // The enclosing object counts as one nesting level. With deep_array(126) the total is 127, so
  // the payload is buffered and then refused for its type; with deep_array(127) it is 128 and the
  // limit strikes first. A byte order mark is not taken for whitespace. Members with other names
  // must still be valid JSON, so a trailing comma, a raw control character or the number 01 in x
  // refuses the message although its value is not wanted.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {" \n\t", "EOF while parsing a value"},
      {"\"Close\"", "invalid type: string \"Close\", expected adjacently tagged enum Data"},
      {"null", "invalid type: null, expected adjacently tagged enum Data"},
      {"5", "invalid type: integer `5`, expected adjacently tagged enum Data"},
      {"true", "invalid type: boolean `true`, expected adjacently tagged enum Data"},
      {"x", "expected value"},
      {"\xEF\xBB\xBF{\"t\":\"Close\"}", "expected value"},
      {"{}", "missing field `t`"},
      {R"({"c":null})", "missing field `t`"},
      {R"({"c":[1,2],"x":1})", "missing field `t`"},
      {R"({"t":"Close","t":"Close"})", "duplicate field `t`"},
      {R"({"c":null,"t":"Close","t":"Close"})", "duplicate field `t`"},
      {R"({"c":null,"c":null,"t":"Close"})", "duplicate field `c`"},
      {R"({"t":"Close","c":null,"c":null})", "duplicate field `c`"},
      {R"({"t":"close"})", unknown_close},
      {R"({"c":null,"t":"close"})", unknown_close},
      {R"(["close",null])", unknown_close},
      {R"({"t":{"Close":0}})", "invalid type: integer `0`, expected null"},
      {R"({"t":{"Close":null,"x":null}})", "expected value"},
      {R"({"t":{}})", "expected value"},
      {R"({"t":5})", "expected value"},
      {R"({"t":null})", "expected value"},
      {R"({"t":["Close"]})", "expected value"},
      {R"([{"Close":null},null])", "invalid type: map, expected variant identifier"},
      {R"([1,null])", "invalid type: integer `1`, expected variant identifier"},
      {"[]", "invalid length 0, expected adjacently tagged enum Data"},
      {"[", "EOF while parsing a list"},
      {R"(["Close",null,null])", "trailing characters"},
      {R"(["Close",null,])", "trailing comma"},
      {R"(["Close",])", "trailing comma"},
      {R"(["Close" null])", "expected `,` or `]`"},
      {R"({"t":"Close",})", "trailing comma"},
      {R"({"t":"Close" "c":null})", "expected `,` or `}`"},
      {R"({"t" "Close"})", "expected `:`"},
      {R"({1:2})", "key must be a string"},
      {R"({"t":"Close")", "EOF while parsing an object"},
      {R"({"t":"Clo)", "EOF while parsing a string"},
      {R"({"t":"Close"} x)", "trailing characters"},
      {R"({"t":"Close"}{})", "trailing characters"},
      {R"({"x":[1,],"t":"Close"})", "trailing comma"},
      {R"({"t":"Close","x":"a)"
       "\x01"
       R"("})",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"t":"Close","x":01})", "invalid number"},
      {R"({"c":)" + deep_array(1000) + R"(,"t":"Close"})", "recursion limit exceeded"},
      {R"({"c":)" + deep_array(126) + R"(,"t":"Close"})", "invalid type: sequence, expected unit variant Data::Close"},
      {R"({"c":)" + deep_array(127) + R"(,"t":"Close"})", "recursion limit exceeded"},
      {R"({"t":"Login"})", "missing field `c`"},
  };
  for (const auto& c : cases) {
    const std::string e = error_of(decode_data(c.text));
    // Cutting the message to the expected length makes this a prefix check. A message shorter than
    // expected stays whole and still fails.
    EXPECT_EQ(e.substr(0, c.error.size()), c.error) << c.text;
  }
  // The unknown-variant text lists all names.
  const std::string e = error_of(decode_data(R"({"t":"close"})"));
  EXPECT_NE(e.find("`ControlPermissionsRemoteModify`"), std::string::npos);
}

// Members other than t and c may stand before, between or after them, and are dropped on both
// paths.
TEST(DecodeEnvelope, SkipsOtherMembersAnywhere) {
  // The lone surrogate escape is tolerated here because the string is only passed over; the same
  // escape in a Theme payload, which has to become text, is refused in the table of simple
  // payloads.
  const std::string x = R"("x":[{"a":[1,-2.5e3,"\ud800"]},{"b":null}])";
  // A thousand levels are accepted in a skipped member, whereas a buffered payload of that depth
  // runs into the recursion limit.
  const std::string deep = R"("y":)" + deep_array(1000);
  const std::vector<std::string> texts = {
      "{" + x + R"(,"t":"Theme","c":"dark"})",       R"({"t":"Theme",)" + x + R"(,"c":"dark"})",
      R"({"t":"Theme","c":"dark",)" + x + "}",       "{" + x + R"(,"c":"dark",)" + x + R"(,"t":"Theme",)" + x + "}",
      R"({"t":"Theme",)" + deep + R"(,"c":"dark"})", R"({"\u0074":"Theme","\u0063":"dark","tt":1,"C":2})",
  };
  for (const auto& t : texts) {
    auto d = decode_data(t);
    ASSERT_TRUE(d) << t << ": " << d.error().message;
    EXPECT_EQ(*d, Data(data::Theme{"dark"})) << t;
  }
  // Skipping still checks the syntax, whether the bad member stands before the name or after the
  // payload.
  EXPECT_EQ(error_of(decode_data(R"({"x":[1 2],"t":"Theme","c":"dark"})")), "expected `,` or `]`");
  EXPECT_EQ(error_of(decode_data(R"({"t":"Theme","c":"dark","x":{"a"}})")), "expected `:`");
}

// Runs each payload through the three message forms and expects one value or one refusal, with a
// second wording where the tree reports the same defect differently.
TEST(DecodeEnvelope, SimplePayloadsOnEveryPath) {
  struct Case {
    const char* name;
    const char* payload;
    std::optional<Data> value;  // nullopt: refused with `error` on every path
    const char* error;
    const char* error_from_tree = nullptr;  // where the buffered path words it differently
  };
  // This is 18446744073709551615; one more fits no 64-bit integer and is therefore reported as a
  // floating point number, not as an integer out of range.
  const auto max_u64 = std::numeric_limits<std::uint64_t>::max();
  // The wording depends on how the number was read before its target type was looked at.
  // 9223372036854775808 is one too large for i64 but fits an unsigned 64-bit integer, so it is an
  // invalid integer value. -9223372036854775809 fits neither kind and becomes floating point. So
  // does -0, since an integer has no negative zero, and 5.0 and 1e3 count as floating point even
  // though their values are whole.
  const Case cases[] = {
      {"ClickTime", "-1", data::ClickTime{-1}, nullptr},
      {"ClickTime", "-9223372036854775808", data::ClickTime{std::numeric_limits<std::int64_t>::min()}, nullptr},
      {"ClickTime", "9223372036854775808", std::nullopt, "invalid value: integer `9223372036854775808`, expected i64"},
      {"ClickTime", "5.0", std::nullopt, "invalid type: floating point `5.0`, expected i64"},
      {"ClickTime", "1e3", std::nullopt, "invalid type: floating point `1000.0`, expected i64"},
      {"ClickTime", "-0", std::nullopt, "invalid type: floating point `-0.0`, expected i64"},
      {"ClickTime", "-9223372036854775809", std::nullopt, "invalid type: floating point"},
      {"ClickTime", "null", std::nullopt, "invalid type: null, expected i64"},
      {"ClickTime", "\"5\"", std::nullopt, "invalid type: string \"5\", expected i64"},
      {"UserSid", "4294967295", data::UserSid{4294967295u}, nullptr},
      {"UserSid", "-1", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {"UserSid", "4294967296", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {"NatType", "2147483648", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
      {"NatType", "-2147483648", data::NatType{std::numeric_limits<std::int32_t>::min()}, nullptr},
      {"ControllingSessionCount", "18446744073709551615", data::ControllingSessionCount{max_u64}, nullptr},
      {"ControllingSessionCount", "-1", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {"ControllingSessionCount", "18446744073709551616", std::nullopt, "invalid type: floating point"},
      {"VideoConnCount", "0", data::VideoConnCount{0}, nullptr},
      {"Config", "[\"k\",null]", data::Config{{"k", std::nullopt}}, nullptr},
      {"Config", "[\"k\",\"v\"]", data::Config{{"k", "v"}}, nullptr},
      {"Config", "[\"k\"]", std::nullopt, "invalid length 1, expected a tuple of size 2"},
      {"Config", "[]", std::nullopt, "invalid length 0, expected a tuple of size 2"},
      {"Config", "[\"k\",null,null]", std::nullopt, "trailing characters",
       "invalid length 3, expected a tuple of size 2"},
      {"Config", "{\"k\":null}", std::nullopt, "invalid type: map, expected a tuple of size 2"},
      {"OnlineStatus", "[-5,true]", data::OnlineStatus{std::pair<std::int64_t, bool>{-5, true}}, nullptr},
      {"OnlineStatus", "[-5,1]", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {"FileTransferLog", "[\"get\",\"key\"]", data::FileTransferLog{{"get", "key"}}, nullptr},
      {"FileTransferLog", "[\"get\"]", std::nullopt, "invalid length 1, expected a tuple of size 2"},
      {"FileTransferLog", "[\"get\",1]", std::nullopt, "invalid type: integer `1`, expected a string"},
      {"FileTransferLog", "[\"a\",\"b\",\"c\"]", std::nullopt, "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      {"InstallOption", "[\"a\",\"b\"]", data::InstallOption{std::pair<std::string, std::string>{"a", "b"}}, nullptr},
      {"Theme", "null", std::nullopt, "invalid type: null, expected a string"},
      {"Theme", "\"\\u00e9\\ud83d\\ude00\"", data::Theme{"\xC3\xA9\xF0\x9F\x98\x80"}, nullptr},
      {"Theme", "\"a\\ud800\"", std::nullopt, "unexpected end of hex escape"},
      {"HasNoActiveConns", "true", data::HasNoActiveConns{true}, nullptr},
      {"HasNoActiveConns", "nul", std::nullopt, "expected ident"},
      {"HasNoActiveConns", "1", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {"SystemInfo", "\"x\"", data::SystemInfo{"x"}, nullptr},
      {"ClipboardFileEnabled", "false", data::ClipboardFileEnabled{false}, nullptr},
      {"Login", "{}", std::nullopt, "missing field `id`"},
  };
  for (const auto& c : cases) {
    // The position matters: index 1 is the form with c first, the one that goes through the tree,
    // and the choice of error text below relies on it.
    const std::string forms[] = {t_first(c.name, c.payload), c_first(c.name, c.payload), array_form(c.name, c.payload)};
    for (int f = 0; f < 3; ++f) {
      auto d = decode_data(forms[f]);
      if (c.value) {
        ASSERT_TRUE(d) << forms[f] << ": " << d.error().message;
        EXPECT_EQ(*d, *c.value) << forms[f];
        continue;
      }
      // Falls back to the common wording when a row gives none for the tree.
      const std::string expected = (f == 1 && c.error_from_tree) ? c.error_from_tree : c.error;
      // Compares a prefix, so a row may stop at "floating point" and leave out how the number is
      // printed.
      EXPECT_EQ(error_of(d).substr(0, expected.size()), expected) << forms[f];
    }
  }
}

// --- the record reading every record payload shares (its field list), on both sources

struct SwitchPermissionDe {
  // Taking the reader type as a template parameter lets one call site serve TextReader and
  // TreeReader, so both run through the same decode_switch_permission.
  template <class R>
  qor_common::Result<data::SwitchPermission> operator()(R& r) const {
    return decode_switch_permission(r);
  }
};

// This record is strict: both fields must be present, a value of the wrong type is refused and the
// positional array form is not accepted. With {} it is name that is reported, the first missing
// field. Order is free, unknown members are skipped and escaped names are recognised.
TEST(PayloadDecoders, RecordsReadTheSameFromTextAndTree) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: decodes to {"n", true}
  };
  const Case cases[] = {
      {R"({"name":"n","enabled":true})", nullptr},
      {R"({"enabled":true,"x":{"a":[1,{}]},"name":"n"})", nullptr},
      {R"({"na\u006de":"n","enabled":true,"Name":5})", nullptr},
      {R"({"name":"n"})", "missing field `enabled`"},
      {R"({})", "missing field `name`"},
      {R"({"name":"n","name":"n","enabled":true})", "duplicate field `name`"},
      {R"({"name":"n","enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"name":null,"enabled":true})", "invalid type: null, expected a string"},
      {R"(["n",true])", "invalid type: sequence, expected struct variant Data::SwitchPermission"},
      {R"("n")", "invalid type: string \"n\", expected struct variant Data::SwitchPermission"},
  };
  for (const auto& c : cases) {
    qor_common::json::TextReader text(c.text);
    auto a = SwitchPermissionDe{}(text);
    auto tree = qor_common::json::parse(c.text);
    ASSERT_TRUE(tree) << c.text;
    // The reader takes the parsed value over by move, so tree must not be used after this line.
    qor_common::json::TreeReader t(std::move(*tree));
    auto b = SwitchPermissionDe{}(t);
    // Both sources are held to the same error text here, with no separate wording for the tree.
    for (const auto* r : {&a, &b}) {
      if (!c.error) {
        ASSERT_TRUE(*r) << c.text << ": " << r->error().message;
        EXPECT_EQ(**r, (data::SwitchPermission{"n", true}));
      } else {
        EXPECT_EQ(error_of_any(*r), c.error) << c.text;
      }
    }
    if (!c.error) {
      // Having the right record is not enough on the text: the reader must also have arrived at
      // the end of the input.
      EXPECT_TRUE(text.finish());
    }
  }
  // Entering the record counts one nesting level on the text: as level 127 it is read, as 128 refused.
  for (int outer : {126, 127}) {
    const std::string deep = std::string(outer, '[') + R"({"name":"n","enabled":true})" + std::string(outer, ']');
    qor_common::json::TextReader r(deep);
    // Steps down by hand, opening an array and then moving to its element, until the reader stands
    // before the record. The closing brackets are never read, because the check ends with the
    // record.
    for (int i = 0; i < outer; ++i) {
      ASSERT_TRUE(r.begin_array("x"));
      ASSERT_TRUE(*r.next_element());
    }
    EXPECT_EQ(error_of_any(SwitchPermissionDe{}(r)), outer == 126 ? "<accepted>" : "recursion limit exceeded");
  }
}

// --- round trip over generated values of every variant that can be decoded

using Gen = testing::ValueGen;

// The payload types this round trip covers: integers, texts, proxy settings, and options, pairs,
// lists and text-keyed maps of them.
template <class T>
constexpr bool generatable() {
  // Sorts a type by what it can do and recurses into its parts. An optional pair of a text and a
  // bool, for example, goes through the optional branch, then the pair branch, and ends in two
  // true leaves. The text type has to be settled first because it also has push_back. A struct
  // that matches no branch gives false, which keeps it out of the generated round trip.
  if constexpr (std::is_integral_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, Socks5Server>)
    return true;
  else if constexpr (requires(T v) {
                       // Asking for both members picks out optionals without naming the template;
                       // the recursion then looks at the type they hold.
                       v.has_value();
                       v.reset();
                     })
    return generatable<std::remove_cvref_t<decltype(*std::declval<T&>())>>();
  else if constexpr (requires(T v) {
                       v.first;
                       v.second;
                     })
    return generatable<decltype(T::first)>() && generatable<decltype(T::second)>();
  else if constexpr (requires(T v) { v.push_back(*v.begin()); })
    return generatable<typename T::value_type>();
  else if constexpr (requires { typename T::mapped_type; })
    return std::is_same_v<typename T::key_type, std::string> && generatable<typename T::mapped_type>();
  else
    return false;
}

// Returns whether the variant counts as verified. It is false only when the decoder reports that
// it has none for this payload; a real mismatch is recorded by the expectations and does not
// change the result.
template <std::size_t I>
bool round_trip(Gen& g) {
  using Alt = std::variant_alternative_t<I, Data>;
  for (int n = 0; n < 40; ++n) {
    Alt alt{};
    // An alternative without a value member has nothing to fill, so its forty rounds all repeat
    // one message.
    if constexpr (requires { alt.value; }) g.fill(alt.value);
    const Data value(std::in_place_index<I>, alt);
    const std::string text = encode_data(value);
    auto direct = decode_data(text);
    // Must come before the expectation, or a variant that has no decoder would fail the test
    // instead of going uncounted.
    if (!direct && direct.error().message.starts_with("no payload decoder")) return false;
    EXPECT_TRUE(direct) << text << ": " << direct.error().message;
    // The expectation above does not stop the function, and the lines below dereference direct.
    if (!direct) return true;
    EXPECT_EQ(*direct, value) << text;
    // The same message with the payload buffered before the name.
    const std::string name = "{\"t\":\"" + std::string(kDataVariants[I].name) + "\"";
    // A message without c is just name plus the closing brace, one character longer than name, and
    // has nothing to swap.
    if (text.size() > name.size() + 1) {
      // Drops the comma after the name and the final brace, then puts the name last. For
      // {"t":"Theme","c":"dark"} the name part has 12 characters and the text 24, so the cut takes
      // 10 characters from position 13, which is "c":"dark", and the result is
      // {"c":"dark","t":"Theme"}.
      const std::string swapped =
          "{" + text.substr(name.size() + 1, text.size() - name.size() - 2) + "," + name.substr(1) + "}";
      auto buffered = decode_data(swapped);
      EXPECT_TRUE(buffered && *buffered == value) << swapped;
    }
  }
  return true;
}

// Calls round_trip for the alternatives it can fill and counts those that report true.
template <std::size_t... I>
std::size_t round_trip_all(Gen& g, std::index_sequence<I...>) {
  std::size_t verified = 0;
  auto one = [&](auto index) {
    // The index arrives as a type, since the value of a function parameter could not serve as a
    // template argument below.
    constexpr std::size_t i = decltype(index)::value;
    using Alt = std::variant_alternative_t<i, Data>;
    // Empty alternatives need no generator. One that is not empty and has no value member matches
    // neither branch and is passed over, as is one whose value type is not generatable.
    if constexpr (std::is_empty_v<Alt>) {
      verified += round_trip<i>(g);
    } else if constexpr (requires { std::declval<Alt&>().value; }) {
      if constexpr (generatable<decltype(Alt::value)>()) verified += round_trip<i>(g);
    }
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  return verified;
}

TEST(DecodeData, DecodesWhatItsWriterWrote) {
  Gen g;
  // Variants that cannot be covered are skipped without a failure, so the count needs a lower
  // bound; otherwise the test could pass having verified next to nothing.
  const std::size_t verified = round_trip_all(g, std::make_index_sequence<kDataVariantCount>{});
  EXPECT_GE(verified, 35u);  // the unit variants and every plain payload decoded here
}

}  // namespace
}  // namespace libvexaloom::ipc
