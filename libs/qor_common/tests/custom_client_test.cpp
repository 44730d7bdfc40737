/*
 * Tests how a signed, base64-encoded JSON text is verified and merged into the option layers,
 * first in memory and then from a custom.txt on disk. The helpers at the top make key pairs, sign
 * payloads and derive the expected layers by editing a copy of the built-in ones. The in-memory
 * tests pass the text and the public key straight to read_custom_client. The file tests use
 * load_custom_client, which takes no key, so they run only when the compiled-in key matches the
 * test key. The last test also changes process-wide state: the installed layers and the
 * application name.
 */
#include "qor_common/config/custom_client.hpp"

#include "qor_common/log.hpp"
#include "qor_common/config/detail/seams.hpp"
#include "qor_common/testing/config2_env.hpp"
#include "qor_common/testing/source_dir.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace qor_common::config {
namespace {

namespace fs = std::filesystem;
using qor_common::testing::Config2Env;

// The length libsodium reports includes a terminating NUL, which the resize drops. For 67 bytes it
// reports 93, leaving 92 characters with padding.
std::string b64(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

struct SigningKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::string public_b64() const { return b64(pk.data(), pk.size()); }
  // Uses libsodium's combined form, where the 64-byte signature comes first and the message
  // follows it, so one base64 text carries both.
  std::string sign(std::string_view message) const {
    std::string signed_message(message.size() + crypto_sign_BYTES, '\0');
    unsigned long long len = 0;
    crypto_sign(reinterpret_cast<unsigned char*>(signed_message.data()), &len,
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
    return b64(reinterpret_cast<const unsigned char*>(signed_message.data()), len);
  }
};

// The test key: its seed lives only in the test tree.
const SigningKey& test_key() {
  // Built once per process, on first use. Deriving the pair from a stored seed gives the same
  // public key in each run, which is what lets it be compared with the compiled-in one.
  static const SigningKey key = [] {
    std::ifstream in(fs::path(qor_common::testing::source_dir()) /
                     "libs/qor_common/tests/data/custom/test_signing_seed.b64");
    std::string text;
    std::getline(in, text);
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    std::size_t len = 0;
    SigningKey k;
    // A null ignore list makes the decoder reject blanks and line breaks. The length is checked as
    // well, because a shorter text can decode without error and would leave part of the seed at
    // zero.
    if (sodium_base642bin(seed.data(), seed.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) == 0 &&
        len == seed.size())
      crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
    return k;
  }();
  return key;
}

SigningKey random_key() {
  SigningKey k;
  crypto_sign_keypair(k.pk.data(), k.sk.data());
  return k;
}

using Edit = std::function<void(OptionLayers&)>;

// An empty edit, which a nullptr in the case tables becomes, means the input must leave the
// built-in layers as they are.
OptionLayers builtin_with(const Edit& edit) {
  OptionLayers l = builtin_option_layers();
  if (edit) edit(l);
  return l;
}

TEST(CustomClient, BuiltInEntries) {
  const auto l = builtin_option_layers();
  const std::string host(DEFAULT_SERVER_HOST);
  EXPECT_EQ(l.default_settings, (OptionMap{{"custom-rendezvous-server", host},
                                           {"relay-server", host + ":21117"},
                                           {"api-server", "https://" + host},
                                           {"key", std::string(DEFAULT_SERVER_KEY)}}));
  EXPECT_EQ(l.hard_settings.size(), 4u);
  EXPECT_EQ(l.hard_settings.at("conn-type"), "incoming");
  EXPECT_EQ(l.builtin_settings.size(), 5u);
  EXPECT_EQ(l.builtin_settings.at("hide-proxy-settings"), "Y");
  EXPECT_TRUE(l.override_settings.empty());
  // A 32-byte key in padded base64 takes 44 characters: eleven groups of four.
  EXPECT_EQ(DEFAULT_SERVER_KEY.size(), 44u);
}

TEST(CustomClient, RoutesVerifiedMembersIntoTheLayers) {
  // libsodium has to be initialised before its other functions are used. It returns 1 when that
  // was already done, so only a negative result is a failure.
  ASSERT_EQ(sodium_init() < 0, false);
  // Cases that leave out app_name expect no name at all. That differs from the "empty app name"
  // case, which expects a name that is present but empty.
  struct Case {
    const char* name;
    std::string json;
    Edit edit;
    std::optional<std::string> app_name;
  } cases[] = {
      {"default server replaced", R"({"default-settings":{"custom-rendezvous-server":"c.example"}})",
       [](OptionLayers& l) { l.default_settings["custom-rendezvous-server"] = "c.example"; }},
      {"display key written with dashes", R"({"default-settings":{"privacy-mode":"Y"}})",
       [](OptionLayers& l) { l.default_display_settings["privacy_mode"] = "Y"; }},
      {"unknown underscored key in every default layer", R"({"default-settings":{"privacy_mode":"Y"}})",
       [](OptionLayers& l) {
         // A key that matches no known option is copied to all four maps, under both the
         // underscored and the dashed spelling.
         for (auto* m :
              {&l.default_display_settings, &l.default_local_settings, &l.default_settings, &l.builtin_settings})
           (*m)["privacy_mode"] = "Y", (*m)["privacy-mode"] = "Y";
       }},
      {"unknown key in every override layer", R"({"override-settings":{"foo":"1"}})",
       [](OptionLayers& l) {
         // The override group has its own display, local and general maps but shares
         // builtin_settings with the default group. That sharing is why the "override wins" case
         // is needed.
         for (auto* m :
              {&l.override_display_settings, &l.override_local_settings, &l.override_settings, &l.builtin_settings})
           (*m)["foo"] = "1";
       }},
      {"built-in key", R"({"override-settings":{"hide-tray":"Y"}})",
       [](OptionLayers& l) { l.builtin_settings["hide-tray"] = "Y"; }},
      {"override wins in the built-in layer",
       R"({"override-settings":{"hide-tray":"Y"},"default-settings":{"hide-tray":"N"}})",
       [](OptionLayers& l) { l.builtin_settings["hide-tray"] = "Y"; }},
      {"touch-mode is a display key, theme a local one",
       R"({"override-settings":{"touch-mode":"Y","theme":"dark","allow-websocket":"Y"}})",
       [](OptionLayers& l) {
         // One JSON object is split by key: each of its three members lands in a single, different
         // map.
         l.override_display_settings["touch-mode"] = "Y";
         l.override_local_settings["theme"] = "dark";
         l.override_settings["allow-websocket"] = "Y";
       }},
      {"values that are not strings",
       R"({"override-settings":{"a":true,"b":1,"c":null,"d":{}},"default-settings":["x"],"n":5,"t":false})", nullptr},
      {"top-level strings are hard settings", R"({"password":"pw","salt":"s","conn-type":"outgoing","num":1})",
       [](OptionLayers& l) {
         l.hard_settings["password"] = "pw", l.hard_settings["salt"] = "s";
         // Replaces the built-in "incoming", so hard settings from the text win over built-in
         // ones. The numeric "num" member leaves no entry.
         l.hard_settings["conn-type"] = "outgoing";
       }},
      {"later member of a name counts",
       R"({"app-name":"A","default-settings":{"x":"1","x":"2"},"app-name":"B","override-settings":{"y":"1"},"override-settings":3})",
       [](OptionLayers& l) {
         // Repeated names resolve to the last one at both levels: x ends as "2" and the name as
         // "B". The second override-settings is the number 3, which displaces the earlier object,
         // so y reaches no layer.
         for (auto* m :
              {&l.default_display_settings, &l.default_local_settings, &l.default_settings, &l.builtin_settings})
           (*m)["x"] = "2";
       },
       "B"},
      {"empty app name", R"({"app-name":""})", nullptr, ""},
      {"app name of another type", R"({"app-name":7})", nullptr},
  };
  // The layers are filled with the built-ins before the call because read_custom_client edits what
  // it is given. The empty log shows that members of the wrong type are skipped silently.
  for (const auto& c : cases) {
    CustomClient got;
    got.layers = builtin_option_layers();
    log::CaptureLog cap;
    EXPECT_TRUE(read_custom_client(test_key().sign(c.json), test_key().public_b64(), got)) << c.name;
    EXPECT_EQ(got.layers, builtin_with(c.edit)) << c.name;
    EXPECT_EQ(got.app_name, c.app_name) << c.name;
    EXPECT_TRUE(cap.records().empty()) << c.name << ": " << cap.all_text();
  }
}

TEST(CustomClient, AppliesNothingWhenACheckFails) {
  const std::string payload = R"({"app-name":"X","override-settings":{"foo":"1"},"password":"p"})";
  std::string tampered = test_key().sign(payload);
  // Swaps one letter for another from the base64 alphabet, so the text still decodes and the
  // rejection has to come from the signature check. The 63-byte payload gives 127 signed bytes and
  // 172 characters; character 86 lies just past the signature, in the message.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  std::string unpadded = test_key().sign("{ }");  // 67 bytes: two "=" of padding
  ASSERT_EQ(unpadded.substr(unpadded.size() - 2), "==");
  unpadded.resize(unpadded.size() - 2);
  // The expected log text tells which stage rejected the input: decoding, signature, public key or
  // JSON. "AB==" fails to decode because B leaves a bit set beyond the single byte it encodes. The
  // short key keeps 40 characters, or 30 bytes, and "AA==" adds one, making 31.
  struct Case {
    const char* name;
    std::string text;
    std::string key;
    const char* log;
  } cases[] = {
      {"another signer", random_key().sign(payload), test_key().public_b64(), "Failed to dec custom client config"},
      {"tampered byte", tampered, test_key().public_b64(), "Failed to dec custom client config"},
      {"shorter than a signature", "AAAA", test_key().public_b64(), "Failed to dec custom client config"},
      {"padding missing", unpadded, test_key().public_b64(), "Failed to decode custom client config"},
      {"trailing bits set", "AB==", test_key().public_b64(), "Failed to decode custom client config"},
      {"blank inside", test_key().sign(payload).insert(8, " "), test_key().public_b64(),
       "Failed to decode custom client config"},
      {"key not 32 bytes", test_key().sign(payload),
       test_key().public_b64().substr(0, 40) + "AA==", "Failed to parse public key of custom client"},
      {"not an object", test_key().sign(R"(["app-name","X"])"), test_key().public_b64(),
       "Failed to parse custom client config"},
      {"not JSON", test_key().sign(R"({"app-name":"X"} x)"), test_key().public_b64(),
       "Failed to parse custom client config"},
  };
  for (const auto& c : cases) {
    CustomClient got;
    got.layers = builtin_option_layers();
    log::CaptureLog cap;
    // A false result has to leave the caller's object untouched, even where the signature was
    // valid and only the JSON was bad.
    EXPECT_FALSE(read_custom_client(c.text, c.key, got)) << c.name;
    EXPECT_EQ(got.layers, builtin_option_layers()) << c.name;
    EXPECT_FALSE(got.app_name) << c.name;
    // Asserted rather than expected, since the checks below index the first record.
    ASSERT_EQ(cap.records().size(), 1u) << c.name << ": " << cap.all_text();
    EXPECT_EQ(cap.records()[0].message, c.log) << c.name;
    EXPECT_EQ(cap.records()[0].level, log::Level::error);
    EXPECT_EQ(cap.records()[0].target, "libvexaloom::common");
  }
}

// custom.txt in a bundle: <root>/MacOS is the executable's directory, <root>/Resources the file's.
class CustomClientFile : public Config2Env {
 protected:
  // The base SetUp runs first because home_ is used right after it. MacOS must exist on disk
  // before a path through its ".." can be resolved to reach Resources.
  void SetUp() override {
    Config2Env::SetUp();
    exe_dir_ = fs::path(home_) / "Bundle" / "MacOS";
    fs::create_directories(exe_dir_);
    fs::create_directories(exe_dir_ / ".." / "Resources");
    // The loader verifies against the compiled-in key, so texts signed with the test key can only
    // be accepted when the two match. Otherwise the test is skipped, not failed.
    if (std::string_view(QOR_CUSTOM_CLIENT_PUBLIC_KEY) != test_key().public_b64())
      GTEST_SKIP() << "built with another custom.txt key";
  }
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // loader opens it. An existing file is truncated, which lets one test write several times.
  void write(const std::string& text) {
    std::ofstream(exe_dir_ / ".." / "Resources" / "custom.txt", std::ios::binary) << text;
  }
  fs::path exe_dir_;
};

TEST_F(CustomClientFile, TrimsSurroundingWhiteSpaceOnly) {
  const std::string payload = R"({"app-name":"Renamed","default-settings":{"api-server":"https://a.example"}})";
  const auto expected = builtin_with([](OptionLayers& l) { l.default_settings["api-server"] = "https://a.example"; });
  struct Case {
    const char* name;
    std::string text;
    bool verifies;
  } cases[] = {
      {"plain", test_key().sign(payload), true},
      {"blank lines around", "\n\r\n \t" + test_key().sign(payload) + "\n\n", true},
      {"unicode blanks around", "\u3000\u00a0" + test_key().sign(payload) + "\u2029", true},
      {"line break inside", test_key().sign(payload).insert(20, "\n"), false},
  };
  // Blanks around the text, including Unicode ones, are trimmed, while a line break inside it is
  // left for the decoder to reject. On rejection the result equals the built-ins with no name.
  for (const auto& c : cases) {
    write(c.text);
    log::CaptureLog cap;
    const auto got = load_custom_client(exe_dir_);
    EXPECT_EQ(got.layers, c.verifies ? expected : builtin_option_layers()) << c.name;
    EXPECT_EQ(got.app_name, c.verifies ? std::optional<std::string>("Renamed") : std::nullopt) << c.name;
    EXPECT_EQ(cap.contains("Failed to decode custom client config"), !c.verifies) << c.name;
    // The name-only reader must agree with the full loader, for rejected files too.
    EXPECT_EQ(custom_client_app_name(exe_dir_), got.app_name) << c.name;
  }
}

TEST_F(CustomClientFile, MissingOrUnreadableFileLeavesTheBuiltIns) {
  log::CaptureLog cap;
  EXPECT_EQ(load_custom_client(exe_dir_).layers, builtin_option_layers());
  // An empty directory path is treated like a missing file: built-in layers and no log record.
  EXPECT_EQ(load_custom_client({}).layers, builtin_option_layers());
  fs::create_symlink(home_ + "/nowhere", exe_dir_ / ".." / "Resources" / "custom.txt");
  EXPECT_EQ(load_custom_client(exe_dir_).layers, builtin_option_layers());
  EXPECT_TRUE(cap.records().empty());
  // Removes the link itself. Left in place, the next write would follow it and create its target
  // instead of a regular custom.txt.
  fs::remove(exe_dir_ / ".." / "Resources" / "custom.txt");
  // A 0xff byte cannot occur in UTF-8, so this fails as a read error and not as a decode error.
  // The earlier cases had to be checked for an empty log before this one adds a record.
  write("\xff" + test_key().sign("{}"));
  EXPECT_EQ(load_custom_client(exe_dir_).layers, builtin_option_layers());
  EXPECT_TRUE(cap.contains("Failed to read custom client config"));
}

TEST_F(CustomClientFile, StartUpInstallsTheLayersAndRenamesTheApplication) {
  // The application name is global to the process, so it is saved here and put back further down
  // for the tests that follow.
  const std::string old_name = app_name();
  write(test_key().sign(R"({"app-name":"Renamed","override-settings":{"allow-websocket":"Y"}})"));
  // Must come before apply_custom_client, so that the layers can be installed again in a process
  // where they may already be frozen.
  detail::unfreeze_option_layers_for_test();
  apply_custom_client(exe_dir_);
  EXPECT_EQ(app_name(), "Renamed");
  EXPECT_EQ(Config::get_option("allow-websocket"), "Y");
  // The signed text does not mention this option, so its built-in default has to survive the
  // merge.
  EXPECT_EQ(Config::get_option("relay-server"), std::string(DEFAULT_SERVER_HOST) + ":21117");
  // An option fixed by the override layer must not be storable by the user, whatever the value.
  EXPECT_FALSE(is_option_storable(override_settings(), "allow-websocket", default_settings(), "N"));
  set_app_name(old_name);

  // The property-list role reads the name only.
  const auto before = option_layers();
  write(test_key().sign(R"({"app-name":"Other","override-settings":{"x":"1"}})"));
  // Reading the name must neither install the new layers nor rename the application, so both are
  // compared with their earlier state.
  EXPECT_EQ(custom_client_app_name(exe_dir_), "Other");
  EXPECT_EQ(option_layers(), before);
  EXPECT_EQ(app_name(), old_name);
}

}  // namespace
}  // namespace qor_common::config
