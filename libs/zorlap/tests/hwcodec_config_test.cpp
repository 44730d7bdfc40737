/*
 * Tests the codec configuration on its way from JSON text to record, back to text, and into the
 * process's store and its file. The reading tests run a table of accepted and refused texts and
 * then extreme nesting; the writing tests compare exact bytes and read them back. The store tests
 * give each case a temporary home and its own ConfigStore, then compare the record in memory, the
 * JSON inside the TOML file and the captured log. The last test goes through the free functions,
 * whose store is shared by the whole test binary.
 */
#include "zorlap/common/hwcodec.hpp"

#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "qor_common/toml.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zorlap::common::hwcodec;
using qor_common::log::CaptureLog;
using qor_common::log::Level;

// mc_name is left empty because the JSON reader does not fill it, so records built here can be
// compared directly with what was read.
CodecInfo codec(std::string name, CodecFormat format, std::int32_t priority, HwDeviceType device) {
  return CodecInfo{std::move(name), std::nullopt, format, priority, device};
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
// which then fails in the caller's checks.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- reading

TEST(HwcodecJson, ReadsTheObjectAndArrayFormsAndRefusesEverythingElse) {
  const HwCodecConfig def;
  const CodecInfo enc = codec("enc", CodecFormat::H265, -3, HwDeviceType::AV_HWDEVICE_TYPE_VAAPI);
  // The codec goes into ram_encode only, and the same enc_obj text appears in the inputs, so the
  // object and array forms are held to one expected record.
  const auto with_enc = [&](std::uint64_t sig) { return HwCodecConfig{sig, {enc}, {}}; };
  const std::string enc_obj = R"({"name":"enc","format":"H265","priority":-3,"hwdevice":"AV_HWDEVICE_TYPE_VAAPI"})";
  struct Case {
    std::string text;
    std::optional<HwCodecConfig> want;  // none: refused
  };
  // Neighbouring rows differ in one detail, so a failure points at a rule: [5] is accepted because
  // the outer array may be short, while a codec array with three values is refused because that
  // one may not. The limits come in pairs, such as 2147483647 accepted and 2147483648 refused for
  // priority.
  const std::vector<Case> cases = {
      // absent members take their defaults
      {"{}", def},
      {"[]", def},
      {"[5]", HwCodecConfig{5, {}, {}}},
      {R"([1, [)" + enc_obj + "]]", with_enc(1)},
      {R"([1, [], [], 4])", std::nullopt},
      {R"({"ram_encode":[)" + enc_obj + R"(],"signature":9})", with_enc(9)},
      // the signature is an unsigned 64-bit integer
      {R"({"signature":18446744073709551615})", HwCodecConfig{18446744073709551615u, {}, {}}},
      {R"({"signature":18446744073709551616})", std::nullopt},
      {R"({"signature":-1})", std::nullopt},
      {R"({"signature":-0})", std::nullopt},
      {R"({"signature":1.0})", std::nullopt},
      {R"({"signature":1e2})", std::nullopt},
      {R"({"signature":"1"})", std::nullopt},
      // null is no value here
      {"null", std::nullopt},
      {R"({"signature":null})", std::nullopt},
      {R"({"ram_encode":null})", std::nullopt},
      {R"({"ram_decode":[null]})", std::nullopt},
      // repeats: a known member twice is refused, an unknown one is skipped each time
      {R"({"signature":1,"signature":1})", std::nullopt},
      {R"({"x":1,"x":{"y":[1,2]},"signature":2})", HwCodecConfig{2, {}, {}}},
      // a codec needs all four members, in either form
      {R"({"ram_encode":[{"name":"enc","format":"H265","priority":-3}]})", std::nullopt},
      {R"({"ram_encode":[{"name":"enc","format":"H265","priority":-3,"hwdevice":"AV_HWDEVICE_TYPE_VAAPI",)"
       R"("mc_name":"m","extra":[{}]}]})",
       with_enc(0)},
      {R"({"ram_encode":[{"name":"enc","name":"enc","format":"H265","priority":-3,"hwdevice":"AV_HWDEVICE_TYPE_VAAPI"}]})",
       std::nullopt},
      {R"({"ram_encode":[["enc","H265",-3,"AV_HWDEVICE_TYPE_VAAPI"]]})", with_enc(0)},
      {R"({"ram_encode":[["enc","H265",-3]]})", std::nullopt},
      {R"({"ram_encode":[["enc","H265",-3,"AV_HWDEVICE_TYPE_VAAPI",1]]})", std::nullopt},
      {R"({"ram_encode":[{"name":null,"format":"H265","priority":-3,"hwdevice":"AV_HWDEVICE_TYPE_VAAPI"}]})",
       std::nullopt},
      // priority is signed 32-bit
      {R"({"ram_decode":[["d","AV1",2147483647,"AV_HWDEVICE_TYPE_VULKAN"]]})",
       HwCodecConfig{0, {}, {codec("d", CodecFormat::AV1, 2147483647, HwDeviceType::AV_HWDEVICE_TYPE_VULKAN)}}},
      {R"({"ram_decode":[["d","AV1",-2147483648,"AV_HWDEVICE_TYPE_NONE"]]})",
       HwCodecConfig{0, {}, {codec("d", CodecFormat::AV1, -2147483648, HwDeviceType::AV_HWDEVICE_TYPE_NONE)}}},
      {R"({"ram_decode":[["d","AV1",2147483648,"AV_HWDEVICE_TYPE_NONE"]]})", std::nullopt},
      {R"({"ram_decode":[["d","AV1",-2147483649,"AV_HWDEVICE_TYPE_NONE"]]})", std::nullopt},
      {R"({"ram_decode":[["d","AV1",1.5,"AV_HWDEVICE_TYPE_NONE"]]})", std::nullopt},
      // enum values are their exact names, as strings
      {R"({"ram_decode":[["d","h264",0,"AV_HWDEVICE_TYPE_NONE"]]})", std::nullopt},
      {R"({"ram_decode":[["d",0,0,"AV_HWDEVICE_TYPE_NONE"]]})", std::nullopt},
      {R"({"ram_decode":[["d","VP8",0,"AV_HWDEVICE_TYPE_METAL"]]})", std::nullopt},
      // whitespace and what follows the value
      {" \t\r\n{ \"signature\" :\n 3 , \"ram_decode\" : [ ] }\r\n", HwCodecConfig{3, {}, {}}},
      {R"({"signature":3} x)", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"{\f}", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"signature":3)", std::nullopt},
      {R"({"signature":3,})", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    // The messages use got.error() on one branch and *got on the other; this works because
    // GoogleTest evaluates the streamed text only when the check fails, which is when that side of
    // the result exists.
    auto got = hwcodec_config_json_read(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text << " was read as " << debug_string(*got);
    }
  }
}

TEST(HwcodecJson, NestingCostsNoStackInSkippedMembersAndIsBoundedElsewhere) {
  // Deep enough that a skip using one stack frame per bracket would be likely to overflow the
  // stack; deep is 200000 opening brackets followed by as many closing ones.
  const std::size_t depth = 200000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  auto skipped = hwcodec_config_json_read(R"({"unknown":)" + deep + R"(,"signature":4})");
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ(skipped->signature, 4u);
  // The same nesting one level further in: read_codec has its own branch for unknown members, and
  // the three fields after the skipped one show that reading resumes at the right place.
  const std::string deep_codec = R"({"ram_encode":[{"name":"n","x":)" + deep +
                                 R"(,"format":"VP9","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_DRM"}]})";
  auto in_codec = hwcodec_config_json_read(deep_codec);
  ASSERT_TRUE(in_codec) << in_codec.error().message;
  EXPECT_EQ(in_codec->ram_encode.size(), 1u);
  // Where a value is read, not skipped, the reader's depth limit refuses it.
  EXPECT_FALSE(hwcodec_config_json_read(R"({"ram_encode":)" + deep + "}"));
  // An unclosed skipped value is still refused.
  EXPECT_FALSE(hwcodec_config_json_read(R"({"unknown":)" + std::string(depth, '[') + "}"));
}

// ---- writing

TEST(HwcodecJson, PrettyAndCompactFormsByteForByte) {
  // Pins three details: an empty list stays on one line as [], the members keep this order, and no
  // newline follows the closing brace.
  EXPECT_EQ(*hwcodec_config_json_write(HwCodecConfig{}),
            "{\n"
            "  \"signature\": 0,\n"
            "  \"ram_encode\": [],\n"
            "  \"ram_decode\": []\n"
            "}");
  HwCodecConfig seven{7, {codec("enc", CodecFormat::H264, 0, HwDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX)}, {}};
  // Set so that the expected text below proves mc_name is dropped by the writer rather than merely
  // empty.
  seven.ram_encode[0].mc_name = "never written";
  EXPECT_EQ(*hwcodec_config_json_write(seven),
            "{\n"
            "  \"signature\": 7,\n"
            "  \"ram_encode\": [\n"
            "    {\n"
            "      \"name\": \"enc\",\n"
            "      \"format\": \"H264\",\n"
            "      \"priority\": 0,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"\n"
            "    }\n"
            "  ],\n"
            "  \"ram_decode\": []\n"
            "}");

  // Holds the largest signature, both limits of priority, and a name with a quote, a backslash, a
  // newline, a control character and a two-byte UTF-8 letter.
  const HwCodecConfig two{
      18446744073709551615u,
      {codec("a\"b\\c\n\x01 \xC3\xA9", CodecFormat::VP8, -2147483648, HwDeviceType::AV_HWDEVICE_TYPE_MEDIACODEC)},
      {codec("x", CodecFormat::AV1, 5, HwDeviceType::AV_HWDEVICE_TYPE_NONE),
       codec("y", CodecFormat::VP9, 2147483647, HwDeviceType::AV_HWDEVICE_TYPE_VULKAN)}};
  auto tree = hwcodec_config_json_value(two);
  ASSERT_TRUE(tree);
  const std::string compact = qor_common::json::write(*tree);
  EXPECT_EQ(compact, R"({"signature":18446744073709551615,"ram_encode":[{"name":"a\"b\\c\n\u0001 )"
                     "\xC3\xA9"
                     R"(","format":"VP8","priority":-2147483648,"hwdevice":"AV_HWDEVICE_TYPE_MEDIACODEC"}],)"
                     R"("ram_decode":[{"name":"x","format":"AV1","priority":5,"hwdevice":"AV_HWDEVICE_TYPE_NONE"},)"
                     R"({"name":"y","format":"VP9","priority":2147483647,"hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}]})");

  // Both forms read back as the same record; mc_name is part of neither.
  for (const std::string& text : {compact, *hwcodec_config_json_write(two)}) {
    auto back = hwcodec_config_json_read(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, two) << text;
  }
  auto seven_back = hwcodec_config_json_read(*hwcodec_config_json_write(seven));
  ASSERT_TRUE(seven_back);
  // The text carried no mc_name, so the original has to lose its own before the two records can be
  // equal.
  seven.ram_encode[0].mc_name.reset();
  EXPECT_EQ(*seven_back, seven);
}

TEST(HwcodecJson, CodesWithoutANameFailTheWriters) {
  // The format names end before position 5, so this code has no text. It sits in ram_decode,
  // behind an empty encode list that converts without error, which shows that the failure of the
  // second list is passed on as well.
  HwCodecConfig bad{1, {}, {codec("d", static_cast<CodecFormat>(5), 0, HwDeviceType::AV_HWDEVICE_TYPE_NONE)}};
  EXPECT_FALSE(hwcodec_config_json_write(bad));
  EXPECT_FALSE(hwcodec_config_json_value(bad));
  // The format is valid again, so the failure now comes from the device code alone.
  bad.ram_decode[0] = codec("d", CodecFormat::AV1, 0, static_cast<HwDeviceType>(12));
  EXPECT_FALSE(hwcodec_config_json_write(bad));
  EXPECT_FALSE(codec_info_json_value(bad.ram_decode));
}

TEST(HwcodecJson, DebugDumpShowsEveryField) {
  // The quote in the name must appear escaped. Two codecs, one with mc_name and one without, cover
  // the separator and both the Some and None forms; unlike the JSON, the dump does show mc_name.
  HwCodecConfig c{3, {codec("e\"1", CodecFormat::H265, -1, HwDeviceType::AV_HWDEVICE_TYPE_QSV)}, {}};
  c.ram_encode[0].mc_name = "mc";
  c.ram_encode.push_back(codec("e2", CodecFormat::VP8, 2, HwDeviceType::AV_HWDEVICE_TYPE_CUDA));
  EXPECT_EQ(debug_string(c),
            R"(HwCodecConfig { signature: 3, ram_encode: [CodecInfo { name: "e\"1", mc_name: Some("mc"), )"
            R"(format: H265, priority: -1, hwdevice: AV_HWDEVICE_TYPE_QSV }, CodecInfo { name: "e2", )"
            R"(mc_name: None, format: VP8, priority: 2, hwdevice: AV_HWDEVICE_TYPE_CUDA }], ram_decode: [] })");
}

// ---- the kept configuration and its file

class HwcodecStore : public ::testing::Test {
 protected:
  // The path is asked for at each call, when the fixture's temporary home is already in place.
  static fs::path file() { return qor_common::config::Config::file_path("_hwcodec"); }
  // The pretty JSON the file holds under its one key, as the project's reader and as an
  // independent one see it.
  static std::string stored_json() {
    const std::string text = read_file(file());
    auto ours = qor_common::toml::parse(text);
    // EXPECT with a manual return, here and below, because the ASSERT macros return without a
    // value and do not compile in a function that returns a string.
    EXPECT_TRUE(ours) << text;
    if (!ours) return {};
    EXPECT_EQ(ours->entries.size(), 1u) << text;
    const auto* value = ours->find("config");
    EXPECT_TRUE(value && value->as_string()) << text;
    if (!value || !value->as_string()) return {};
    try {
      // toml++ reports bad syntax by throwing; the catch below turns that into a test failure that
      // shows the file's text.
      const ::toml::table oracle = ::toml::parse(text);
      EXPECT_EQ(oracle.size(), 1u);
      EXPECT_EQ(oracle["config"].value<std::string>(), *value->as_string()) << text;
    } catch (const ::toml::parse_error& e) {
      ADD_FAILURE() << "oracle refuses the file: " << e.what() << "\n" << text;
    }
    return *value->as_string();
  }

  // Declared before store_, so the temporary home exists before the store is built and is removed
  // after the store is gone. GoogleTest makes a new fixture for each test, so no file or flag
  // carries over.
  qor_common::testing::TempHome home_{"zorlap_home_"};
  ConfigStore store_;
};

TEST_F(HwcodecStore, AbsentBeforeAnySetAndTheDefaultAfterAMalformedOne) {
  EXPECT_FALSE(store_.set_by_ipc());
  // An absent configuration is distinct from a default one; the loop below shows the default
  // appearing only after a set.
  EXPECT_EQ(store_.get(), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));

  // The object {} reads successfully as the default record, so its outcome must match that of the
  // two refused texts. The last text fails inside a codec, and nothing of that half-read entry may
  // reach the store or the file.
  for (const char* malformed : {"not json", "{}", R"({"ram_encode":[{"name":"e"}]})"}) {
    SCOPED_TRACE(malformed);
    CaptureLog cap;
    store_.set(malformed);
    EXPECT_TRUE(store_.set_by_ipc());
    EXPECT_EQ(store_.get(), std::optional<HwCodecConfig>(HwCodecConfig{}));
    EXPECT_EQ(stored_json(), *hwcodec_config_json_write(HwCodecConfig{}));
    // The refusal itself is not logged.
    const auto recs = cap.records();
    // Exactly two records also proves that the file was stored without an error, since a failed
    // store logs one of its own.
    ASSERT_EQ(recs.size(), 2u) << cap.all_text();
    EXPECT_EQ(recs[0].level, Level::info);
    EXPECT_EQ(recs[0].target, "zorlap::common::hwcodec");
    EXPECT_EQ(recs[0].message, "set hwcodec config");
    EXPECT_EQ(recs[1].level, Level::debug);
    EXPECT_EQ(recs[1].message, "HwCodecConfig { signature: 0, ram_encode: [], ram_decode: [] }");
  }
}

TEST_F(HwcodecStore, FileHoldsThePrettyJsonEscapedAndReadsBackExactly) {
  // Chosen to strain two layers of escaping, JSON inside a TOML string: a quote in the name
  // becomes \" in the JSON, and both of those characters are escaped again in the file. The name
  // also holds both triple-quote delimiters of TOML, and characters of three and four UTF-8 bytes.
  const std::string name = "q\"uote back\\slash new\nline tab\t \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x8E\xA5 ''' \"\"\"";
  HwCodecConfig c{42, {codec(name, CodecFormat::H264, 7, HwDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX)}, {}};
  auto tree = hwcodec_config_json_value(c);
  ASSERT_TRUE(tree);
  // The input is the compact form while the file must hold the pretty one, so the text is rebuilt
  // from the record and not copied through.
  store_.set(qor_common::json::write(*tree));
  EXPECT_EQ(store_.get(), std::optional<HwCodecConfig>(c));

  const std::string json = stored_json();
  EXPECT_EQ(json, *hwcodec_config_json_write(c));
  auto back = hwcodec_config_json_read(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ram_encode.at(0).name, name);

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits: only the owner may
  // read and write the file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file stays beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename().string());
  // The directory must hold this one file and nothing else, which works because the temporary home
  // starts out empty.
  EXPECT_EQ(names, std::vector<std::string>{file().filename().string()});
  EXPECT_EQ(file().filename(), qor_common::config::app_name() + "_hwcodec.toml");

  // A later set replaces both.
  store_.set("[9]");
  // The new record has no codecs, so a merge with the earlier one would show up as a leftover
  // encoder here or in the file.
  EXPECT_EQ(store_.get(), std::optional<HwCodecConfig>(HwCodecConfig{9, {}, {}}));
  EXPECT_EQ(stored_json(), *hwcodec_config_json_write(HwCodecConfig{9, {}, {}}));
}

TEST_F(HwcodecStore, FailedWriteIsLoggedAndTheConfigurationIsStillKept) {
  // A regular file where the configuration directory belongs (root may write anywhere else).
  fs::create_directories(file().parent_path().parent_path());
  // The temporary stream closes at the end of this statement, so the obstacle is on disk before
  // set tries to create the directory.
  std::ofstream(file().parent_path()) << "in the way";
  CaptureLog cap;
  store_.set("[3]");
  // Storing fails before the record is moved into memory, and set goes on regardless: the file is
  // a copy, not a condition for the configuration to take effect.
  EXPECT_EQ(store_.get(), std::optional<HwCodecConfig>(HwCodecConfig{3, {}, {}}));
  bool logged = false;
  // Searches all records instead of counting them, because set also logs its usual info and debug
  // lines.
  for (const auto& r : cap.records())
    logged |= r.level == Level::error && r.target == "qor_common::config" &&
              r.message == "Failed to store _hwcodec config: Failed to create directory";
  EXPECT_TRUE(logged) << cap.all_text();
}

TEST(HwcodecProcessConfig, FunctionsShareTheProcessValues) {
  // set_hwcodec_config writes the file as well, so this test needs a temporary home of its own,
  // having no fixture to provide one.
  qor_common::testing::TempHome home("zorlap_home_");
  // Other tests of this binary may have set it already; what one set does is seen by all three.
  set_hwcodec_config("[11]");
  EXPECT_TRUE(hwcodec_config_set_by_ipc());
  EXPECT_EQ(get_hwcodec_config(), std::optional<HwCodecConfig>(HwCodecConfig{11, {}, {}}));
  // Compares the store's own answer with the free function's, which shows that both reach the same
  // object.
  EXPECT_EQ(process_config().get(), get_hwcodec_config());
}

}  // namespace
