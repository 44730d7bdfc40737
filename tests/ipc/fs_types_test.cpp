/*
 * Checks the FS job message in both directions: the exact text written for each variant, and the
 * forms accepted or refused when reading. A job is an object with its variant name in "t" and its
 * content in "c", and it sits inside a message of the same shape whose "t" is "FS". Rows for
 * check_paths hold the inner text, then the expected outcome and, where it differs, a second
 * outcome for a payload buffered as a tree before decoding. An outcome starting with "!" is an
 * error message; otherwise it is the job in the encoder's own spelling, so different inputs can be
 * compared with one text.
 */
#include "ipc/codec/codec.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "payload_forms.hpp"

namespace libvexaloom::ipc {

using namespace wire;
using namespace codec;

namespace {

using testing::check_paths;
using testing::expect_round_trip;
using testing::PathCase;

// Written as 18446744073709551615 in the goldens. A double cannot hold this value exactly, so a
// number that passed through floating point on the way would come back changed.
constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr auto kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// The lowest i32, -2147483648, tests the sign and the full width of the signed members together.
constexpr auto kMinI32 = std::numeric_limits<std::int32_t>::min();

// Ties a job to the exact text the encoder must write, including member order and the absence of
// spaces.
struct Golden {
  FS job;
  std::string text;  // the value of the message's "c"
};

// Encodes each sample, compares the text byte for byte, and decodes it again. A deliberate change
// to the wire text has to be made in these strings too.
TEST(FsJobs, GoldenTextsOfEveryVariantReadBackOnEveryPath) {
  // Byte data is written as an array of numbers, never as a string, and files as two-element
  // arrays. Quotes, backslashes and newlines are escaped, while non-ASCII UTF-8 goes out
  // unchanged. SendConfirm has a bare array as its content instead of an object with members.
  // Lists appear both empty and filled, because an empty one must still be written as [].
  const Golden goldens[] = {
      {fs::ReadEmptyDirs{"/a", true}, R"({"t":"ReadEmptyDirs","c":{"dir":"/a","include_hidden":true}})"},
      {fs::ReadDir{"C:\\x", false}, R"({"t":"ReadDir","c":{"dir":"C:\\x","include_hidden":false}})"},
      {fs::RemoveDir{"/d", -1, true}, R"({"t":"RemoveDir","c":{"path":"/d","id":-1,"recursive":true}})"},
      {fs::RemoveFile{"/f", 1, 2}, R"({"t":"RemoveFile","c":{"path":"/f","id":1,"file_num":2}})"},
      {fs::CreateDir{"/\xC3\xA9t\xC3\xA9", 3},
       "{\"t\":\"CreateDir\",\"c\":{\"path\":\"/\xC3\xA9t\xC3\xA9\",\"id\":3}}"},
      {fs::NewWrite{"/w", 4, 5, {}, true, kMaxU64, kMinI32},
       R"({"t":"NewWrite","c":{"path":"/w","id":4,"file_num":5,"files":[],"overwrite_detection":true,)"
       R"("total_size":18446744073709551615,"conn_id":-2147483648}})"},
      {fs::NewWrite{"/w", 4, 5, {{"a", 1}, {"b\"", 0}}, false, 1, 0},
       R"({"t":"NewWrite","c":{"path":"/w","id":4,"file_num":5,"files":[["a",1],["b\"",0]],)"
       R"("overwrite_detection":false,"total_size":1,"conn_id":0}})"},
      {fs::CancelWrite{7}, R"({"t":"CancelWrite","c":{"id":7}})"},
      {fs::WriteBlock{1, 2, {}, false}, R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[],"compressed":false}})"},
      {fs::WriteBlock{1, 2, {0, 255}, true},
       R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[0,255],"compressed":true}})"},
      {fs::WriteDone{1, 2}, R"({"t":"WriteDone","c":{"id":1,"file_num":2}})"},
      {fs::WriteError{1, 2, "no\nspace"}, R"({"t":"WriteError","c":{"id":1,"file_num":2,"err":"no\nspace"}})"},
      {fs::WriteOffset{1, 2, kMaxU32}, R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967295}})"},
      {fs::CheckDigest{1, 2, kMaxU64, 9, true, false},
       R"({"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":18446744073709551615,"last_modified":9,)"
       R"("is_upload":true,"is_resume":false}})"},
      {fs::SendConfirm{{8, 1}}, R"({"t":"SendConfirm","c":[8,1]})"},
      {fs::SendConfirm{}, R"({"t":"SendConfirm","c":[]})"},
      {fs::Rename{1, "/p", "n"}, R"({"t":"Rename","c":{"id":1,"path":"/p","new_name":"n"}})"},
      {fs::ReadFile{"/r", 1, 2, true, 3, false},
       R"({"t":"ReadFile","c":{"path":"/r","id":1,"file_num":2,"include_hidden":true,"conn_id":3,)"
       R"("overwrite_detection":false}})"},
      {fs::CancelRead{1, 2}, R"({"t":"CancelRead","c":{"id":1,"conn_id":2}})"},
      {fs::SendConfirmForRead{1, 2, true, kMaxU32, 3},
       R"({"t":"SendConfirmForRead","c":{"id":1,"file_num":2,"skip":true,"offset_blk":4294967295,"conn_id":3}})"},
      {fs::ReadAllFiles{"/all", 1, false, 2},
       R"({"t":"ReadAllFiles","c":{"path":"/all","id":1,"include_hidden":false,"conn_id":2}})"},
  };
  // Collects variant indexes in a set so that repeats count once: NewWrite, WriteBlock and
  // SendConfirm have two samples each, giving 18 distinct indexes from 21 rows.
  std::set<std::size_t> variants;
  for (const auto& g : goldens) {
    const Data d = data::FS{g.job};
    // The sample text is only the inner job, so the outer message is added here before comparing.
    EXPECT_EQ(encode_data(d), R"({"t":"FS","c":)" + g.text + "}");
    expect_round_trip(d);
    variants.insert(g.job.index());
  }
  // Fails when a variant counted in kFsVariantCount has no sample, so a new variant needs a golden
  // text as well.
  EXPECT_EQ(variants.size(), kFsVariantCount);
}

// Covers the ways of writing the tag and content pair: as an object in either order with unknown
// members skipped, or as an array of exactly two elements.
TEST(FsJobs, ObjectAndArrayFormsOnBothPaths) {
  // Serves as an input and as the expected spelling for the other accepted forms of the same job.
  const std::string cancel7 = R"({"t":"CancelWrite","c":{"id":7}})";
  // A number as the tag works only from a tree: 6 selects CancelWrite, counted from 0, while 18 is
  // just past the last index, 17. Read from the text, both are refused as the wrong type. The tag
  // may also be an object with one key whose value is null; an empty object in place of null
  // passes only from a tree. When both members are absent, "t" is the one reported. A skipped
  // number such as 1e400 does no harm in the text but prevents the tree from being built.
  check_paths(
      "FS", {
                {cancel7, cancel7},
                {R"({"c":{"id":7},"t":"CancelWrite"})", cancel7},
                {R"(["CancelWrite",{"id":7}])", cancel7},
                {R"([6,{"id":7}])", "!invalid type: integer `6`, expected variant identifier", cancel7},
                {R"([18,{"id":7}])", "!invalid type: integer `18`, expected variant identifier",
                 "!invalid value: integer `18`, expected variant index 0 <= i < 18"},
                {R"([-1,{"id":7}])", "!invalid type: integer `-1`, expected variant identifier"},
                {R"({"t":{"CancelWrite":null},"c":{"id":7}})", cancel7},
                {R"({"t":{"CancelWrite":{}},"c":{"id":7}})", "!invalid type: map, expected unit", cancel7},
                {R"({"t":{"CancelWrite":0},"c":{"id":7}})", "!invalid type: integer `0`, expected unit"},
                {R"({"t":{},"c":{"id":7}})", "!expected value", "!invalid value: map, expected map with a single key"},
                {R"({"t":{"CancelWrite":null,"ReadDir":null},"c":{"id":7}})", "!expected value",
                 "!invalid value: map, expected map with a single key"},
                {R"({"t":5,"c":{"id":7}})", "!expected value", "!invalid type: integer `5`, expected string or map"},
                {R"({"x":1,"t":"CancelWrite","y":[],"c":{"id":7,"z":{"a":null}},"w":"v"})", cancel7},
                {R"({"t":"CancelWrite"})", "!missing field `c`"},
                {R"({"c":{"id":7}})", "!missing field `t`"},
                {"{}", "!missing field `t`"},
                {R"({"T":"CancelWrite","c":{"id":7}})", "!missing field `t`"},
                {R"({"t":"CancelWrite","c":{"id":7},"c":{"id":8}})", "!duplicate field `c`"},
                {R"({"t":"CancelWrite","c":{"id":7},"t":"CancelWrite"})", "!duplicate field `t`"},
                {R"({"c":{"id":7},"c":{"id":8},"t":"CancelWrite"})", "!duplicate field `c`"},
                {R"("CancelWrite")", "!invalid type: string \"CancelWrite\", expected adjacently tagged enum FS"},
                {"[]", "!invalid length 0, expected adjacently tagged enum FS"},
                {R"(["CancelWrite"])", "!invalid length 1, expected adjacently tagged enum FS"},
                {R"(["CancelWrite",{"id":7},1])", "!trailing characters",
                 "!invalid length 3, expected 2 elements in sequence"},
                {R"(["CancelWrite",{"id":7},])", "!trailing comma", "!trailing comma"},
                {R"({"t":"CancelWrite","c":{"id":7,"u":1e400}})", cancel7, "!number out of range"},
            });
}

// Variant names are matched whole and by exact case, so neither cancelWrite nor the shortened
// Cancel is accepted.
TEST(FsJobs, UnknownVariantNamesListAllEighteen) {
  // The message lists the names in index order, so adding, renaming or moving a variant changes
  // this text.
  const std::string all =
      "one of `ReadEmptyDirs`, `ReadDir`, `RemoveDir`, `RemoveFile`, `CreateDir`, `NewWrite`, `CancelWrite`, "
      "`WriteBlock`, `WriteDone`, `WriteError`, `WriteOffset`, `CheckDigest`, `SendConfirm`, `Rename`, "
      "`ReadFile`, `CancelRead`, `SendConfirmForRead`, `ReadAllFiles`";
  check_paths("FS", {
                        {R"({"t":"cancelWrite","c":{"id":7}})", "!unknown variant `cancelWrite`, expected " + all},
                        {R"({"t":"CANCELWRITE","c":{"id":7}})", "!unknown variant `CANCELWRITE`, expected " + all},
                        {R"(["Cancel",{"id":7}])", "!unknown variant `Cancel`, expected " + all},
                    });
  // Looks up each name in the table and expects its own position back. This keeps the name table
  // and the lookup in step, since a swapped pair or a repeated name would give a wrong index.
  for (std::size_t i = 0; i < kFsVariantCount; ++i) {
    auto index = fs_variant_by_name(kFsVariantNames[i]);
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, i);
  }
  EXPECT_EQ(fs_variant_by_name("").error().message, "unknown variant ``, expected " + all);
}

// Checks the value rules member by member: integer ranges, booleans and strings, then record
// rules, then byte and pair lists. A fault in a member is reported before absent members are
// looked for, which is why the NewWrite rows can consist of files alone.
TEST(FsJobs, MemberKindsAndRecordRules) {
  // Joins the pieces without escaping, so the content must already be a complete JSON value. Its
  // spelling matches the encoder's, which lets the result serve as an expected outcome too.
  const auto job = [](std::string_view variant, std::string_view content) {
    return "{\"t\":\"" + std::string(variant) + "\",\"c\":" + std::string(content) + "}";
  };
  // The numbers 104 and 105 are the letters h and i, so a row giving the data as "hi" must come
  // back in this array spelling.
  const std::string wb = job("WriteBlock", R"({"id":1,"file_num":2,"data":[104,105],"compressed":false})");
  // An integer that fits 64 bits but not the member is an invalid value, as 4294967296 is for u32.
  // One past the u64 limit, 18446744073709551616, is already read as floating point, so it is
  // reported as a wrong type and printed as 1.8446744073709552e19. In the same way -0 becomes -0.0
  // and is refused for an i32. WriteBlock takes its data as a string or as an array, while
  // SendConfirm takes only the array.
  check_paths(
      "FS",
      {
          // integers by kind
          {job("CancelWrite", R"({"id":2147483648})"), "!invalid value: integer `2147483648`, expected i32"},
          {job("CancelWrite", R"({"id":-2147483648})"), job("CancelWrite", R"({"id":-2147483648})")},
          {job("CancelWrite", R"({"id":7.0})"), "!invalid type: floating point `7.0`, expected i32"},
          {job("CancelWrite", R"({"id":-0})"), "!invalid type: floating point `-0.0`, expected i32"},
          {job("CancelWrite", R"({"id":null})"), "!invalid type: null, expected i32"},
          {job("CancelWrite", R"({"id":"7"})"), "!invalid type: string \"7\", expected i32"},
          {job("WriteOffset", R"({"id":1,"file_num":2,"offset_blk":-1})"),
           "!invalid value: integer `-1`, expected u32"},
          {job("WriteOffset", R"({"id":1,"file_num":2,"offset_blk":4294967296})"),
           "!invalid value: integer `4294967296`, expected u32"},
          {job("CheckDigest", R"({"id":1,"file_num":2,"file_size":18446744073709551616,"last_modified":0,)"
                              R"("is_upload":true,"is_resume":true})"),
           "!invalid type: floating point `1.8446744073709552e19`, expected u64"},
          {job("ReadDir", R"({"dir":"/","include_hidden":1})"), "!invalid type: integer `1`, expected a boolean"},
          {job("ReadDir", R"({"dir":1,"include_hidden":true})"), "!invalid type: integer `1`, expected a string"},
          // members: any order, each once, all required, others skipped
          {job("CancelWrite", R"({"id":7,"id":8})"), "!duplicate field `id`"},
          {job("RemoveFile", "{}"), "!missing field `path`"},
          {job("RemoveFile", R"({"file_num":1,"path":"/"})"), "!missing field `id`"},
          {job("Rename", R"({"new_name":"n","x":[1,{"y":2}],"path":"/p","id":1})"),
           job("Rename", R"({"id":1,"path":"/p","new_name":"n"})")},
          {job("ReadDir", R"(["/tmp",true])"), "!invalid type: sequence, expected struct variant FS::ReadDir"},
          {job("ReadDir", "null"), "!invalid type: null, expected struct variant FS::ReadDir"},
          // byte string, byte vector, pair list
          {wb, wb},
          {job("WriteBlock", R"({"id":1,"file_num":2,"data":"hi","compressed":false})"), wb},
          {job("WriteBlock", R"({"id":1,"file_num":2,"data":[256],"compressed":false})"),
           "!invalid value: integer `256`, expected u8"},
          {job("WriteBlock", R"({"id":1,"file_num":2,"data":{},"compressed":false})"),
           "!invalid type: map, expected byte array"},
          {job("SendConfirm", R"("hi")"), "!invalid type: string \"hi\", expected a sequence"},
          {job("SendConfirm", "[-1]"), "!invalid value: integer `-1`, expected u8"},
          {job("NewWrite", R"({"path":"/","id":1,"file_num":2,"files":[["a",1],["b",2]],"overwrite_detection":true,)"
                           R"("total_size":3,"conn_id":4})"),
           job("NewWrite", R"({"path":"/","id":1,"file_num":2,"files":[["a",1],["b",2]],"overwrite_detection":true,)"
                           R"("total_size":3,"conn_id":4})")},
          {job("NewWrite", R"({"files":[["a"]]})"), "!invalid length 1, expected a tuple of size 2"},
          {job("NewWrite", R"({"files":[[]]})"), "!invalid length 0, expected a tuple of size 2"},
          {job("NewWrite", R"({"files":[["a",1,2]]})"), "!trailing characters",
           "!invalid length 3, expected 2 elements in sequence"},
          {job("NewWrite", R"({"files":["a"]})"), "!invalid type: string \"a\", expected a tuple of size 2"},
          {job("NewWrite", R"({"files":{}})"), "!invalid type: map, expected a sequence"},
          {job("NewWrite", R"({"files":[[1,1]]})"), "!invalid type: integer `1`, expected a string"},
      });
}

// Shows that the order of tag and payload in the outer message can decide whether the same job is
// accepted, because a payload that comes first has to be buffered until its type is known.
TEST(FsJobs, ByteStringsAsTextAreTakenRawOnlyFromTheText) {
  // A raw control character and a lone surrogate escape in a string given for "data": read raw
  // from the text, refused by the reader when the payload was buffered.
  const std::string lone = R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":"\ud800","compressed":true}})";
  // With the tag first the type is known when the payload is reached, so its bytes can be taken
  // directly from the text.
  auto direct = decode_data(testing::t_first("FS", lone));
  ASSERT_TRUE(direct) << direct.error().message;
  // Refers to the job inside direct, which must therefore stay alive and unchanged while job is in
  // use.
  const FS& job = std::get<data::FS>(*direct).value;
  // WriteBlock has index 7. Stopping here on any other variant keeps the std::get below from
  // throwing.
  ASSERT_EQ(job.index(), 7u);
  // The code point D800 is encoded with the ordinary three-byte UTF-8 pattern, giving ED A0 80,
  // although strict UTF-8 does not allow surrogates.
  EXPECT_EQ(std::get<fs::WriteBlock>(job).data, (Bytes{0xED, 0xA0, 0x80}));
  // The same job with the payload ahead of the tag goes through the tree, which cannot hold a lone
  // surrogate, so decoding fails as a whole.
  EXPECT_FALSE(decode_data(testing::c_first("FS", lone)));
  // An ordinary literal is needed here: \x01 must become the control byte itself, where a raw
  // literal would leave a backslash sequence in the JSON.
  const std::string ctl =
      "{\"t\":\"WriteBlock\",\"c\":{\"id\":1,\"file_num\":2,\"data\":\"a\x01\",\"compressed\":true}}";
  auto raw = decode_data(testing::t_first("FS", ctl));
  ASSERT_TRUE(raw) << raw.error().message;
  // The control byte arrives unchanged as the second of two bytes, neither dropped nor replaced.
  EXPECT_EQ(std::get<fs::WriteBlock>(std::get<data::FS>(*raw).value).data, (Bytes{'a', 0x01}));
}

}  // namespace
}  // namespace libvexaloom::ipc
