/*
 * Checks how a LocalConfig moves between its fields, TOML text and the stored file, and how option
 * lookups combine that file with the override and default layers. The first two tests work on text
 * alone: a table of inputs with expected results, then a round trip. The LocalOptions fixture adds
 * a file on disk and the state LocalConfig holds in memory, so writing the file by hand must be
 * followed by a reset. Its tests also delete the file before a set_option call and look whether it
 * returns, which tells a real store from a skipped one.
 */
#include "qor_common/config/config.hpp"

#include "qor_common/log.hpp"
#include "qor_common/toml.hpp"
#include "qor_common/testing/config2_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace qor_common::config {
namespace {

// Starts from the defaults and edits the fields a case names, so each field left alone is expected
// to keep its default. The plain function pointer limits callers to lambdas without captures.
LocalConfig local_with(void (*edit)(LocalConfig&)) {
  LocalConfig c;
  edit(c);
  return c;
}

// Separates two grades of fault. A value of the wrong type, length or range costs the field it
// belongs to, which falls back to its default while the others are still read. A repeated field or
// table, or text that is not TOML, makes from_toml_text fail as a whole.
TEST(LocalConfigToml, ReadsLeniently) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<LocalConfig> expected;  // none: the text is refused
  } cases[] = {
      {"all fields",
       "remote_id = 'r'\nkb_layout_type = 'k'\nsize = [1, -2, 3, 4]\nfav = ['a', 'b']\n"
       "[options]\nx = '1'\ny = ''\n[ui_flutter]\nu = 'v'\n",
       local_with([](LocalConfig& c) {
         c.remote_id = "r", c.kb_layout_type = "k", c.size = {1, -2, 3, 4}, c.fav = {"a", "b"};
         c.options = {{"x", "1"}, {"y", ""}}, c.ui_flutter = {{"u", "v"}};
       })},
      {"size of three", "remote_id = 'r'\nsize = [1, 2, 3]\nfav = ['a']\n",
       local_with([](LocalConfig& c) { c.remote_id = "r", c.fav = {"a"}; })},
      {"size beyond 32 bits", "size = [1, 2, 3, 2147483648]\nkb_layout_type = 'k'\n",
       local_with([](LocalConfig& c) { c.kb_layout_type = "k"; })},
      {"size with a string", "size = [1, 2, 3, '4']\n", LocalConfig{}},
      {"size at the 32-bit limits", "size = [-2147483648, 2147483647, 0, 0]\n", local_with([](LocalConfig& c) {
         // Both ends of the signed 32-bit range are accepted, while 2147483648, one past the top,
         // drops the whole array in an earlier case.
         c.size = {-2147483648, 2147483647, 0, 0};
       })},
      {"fav with a number", "fav = ['a', 1]\nremote_id = 'r'\n", local_with([](LocalConfig& c) { c.remote_id = "r"; })},
      {"one option not a string", "[options]\na = '1'\nb = 2\n[ui_flutter]\nu = 'v'\n", local_with([](LocalConfig& c) {
         // One value that is not a string discards the whole options map, including the valid a =
         // '1', but leaves ui_flutter readable.
         c.ui_flutter = {{"u", "v"}};
       })},
      {"repeated option key", "[options]\na = '1'\na = '2'\n", local_with([](LocalConfig& c) {
         // Inside the two string maps a repeated key is no error: the later value replaces the
         // earlier one.
         c.options = {{"a", "2"}};
       })},
      {"wrong types", "remote_id = 1\nkb_layout_type = true\nfav = 'x'\noptions = 'o'\nui_flutter = []\n",
       LocalConfig{}},
      {"unknown key", "colour = 'red'\nremote_id = 'r'\n", local_with([](LocalConfig& c) { c.remote_id = "r"; })},
      {"field twice", "remote_id = 'a'\nremote_id = 'b'\n", std::nullopt},
      {"table twice", "[options]\na = '1'\n[options]\nb = '2'\n", std::nullopt},
      {"unknown key twice", "foo = 1\nfoo = 2\n", std::nullopt},
      {"unknown table twice", "[foo]\n[foo]\n", std::nullopt},
      {"key twice in an unknown table", "[foo]\na = 1\na = 2\n", std::nullopt},
      {"table inside ui_flutter twice", "[ui_flutter.x]\n[ui_flutter.x]\n", std::nullopt},
      {"repeated ui_flutter key", "[ui_flutter]\nu = '1'\nu = '2'\n", local_with([](LocalConfig& c) {
         c.ui_flutter = {{"u", "2"}};
       })},
      {"not TOML", "remote_id = \n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = LocalConfig::from_toml_text(c.text);
    // No expected value means refusal is the right result; the continue keeps such a case away
    // from the dereference of r below.
    if (!c.expected) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, *c.expected) << c.name;
  }
}

TEST(LocalConfigToml, WritesEveryFieldInOrderAndReadsBackHostileText) {
  LocalConfig c;
  // Written without escaping, the line break would end the string and [options] would read as a
  // table header.
  c.remote_id = "a'b\"c\n[options]";
  c.size = {-1, 0, 2147483647, -2147483648};
  c.fav = {"x\\y", ""};
  c.options = {{"key with = and ]", "v\"al"}, {"empty", ""}};
  c.ui_flutter = {{"\xC3\xA9", "\t"}};
  auto text = c.to_toml_text();
  ASSERT_TRUE(text);
  auto back = LocalConfig::from_toml_text(*text);
  ASSERT_TRUE(back) << *text;
  EXPECT_EQ(*back, c);

  // A default config has empty lists and maps, yet all six keys must still be written. Comparing
  // vectors also fixes their order.
  auto tree = toml::parse(LocalConfig{}.to_toml_text().value());
  ASSERT_TRUE(tree);
  std::vector<std::string> keys;
  for (const auto& [k, v] : tree->entries) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"remote_id", "kb_layout_type", "size", "fav", "options", "ui_flutter"}));
}

class LocalOptions : public qor_common::testing::Config2Env {
 protected:
  // The reset on both sides keeps state held in memory from passing between tests. TearDown
  // mirrors this order, so its reset runs before the base takes its environment down.
  void SetUp() override {
    Config2Env::SetUp();
    LocalConfig::reset_for_testing();
  }
  void TearDown() override {
    LocalConfig::reset_for_testing();
    Config2Env::TearDown();
  }
  static std::filesystem::path local_file() { return Config::file_path("_local"); }
  // Creates the directory because nothing may have been stored yet. The temporary stream closes at
  // the end of its statement, so the text is on disk before the reset makes the next access read
  // it.
  static void write_local(const std::string& text) {
    std::filesystem::create_directories(local_file().parent_path());
    std::ofstream(local_file(), std::ios::binary) << text;
    LocalConfig::reset_for_testing();
  }
  // Leaves the state in memory alone, unlike write_local, so a later stored() shows whether
  // set_option wrote the file again.
  static void forget_local() { std::filesystem::remove(local_file()); }
  static bool stored() { return std::filesystem::exists(local_file()); }
  // Sets just the two local layers and leaves the rest of OptionLayers at its defaults.
  static void use_local_layers(OptionMap override_layer, OptionMap default_layer) {
    OptionLayers l;
    l.override_local_settings = std::move(override_layer);
    l.default_local_settings = std::move(default_layer);
    use_layers(std::move(l));
  }
};

TEST_F(LocalOptions, LayersAndStoring) {
  use_local_layers({{"forced", "F"}}, {{"theme", "dark"}, {"lang", "de"}});
  // Nothing is stored yet, so the default layer answers, and a key found nowhere gives empty text.
  EXPECT_EQ(LocalConfig::get_option("theme"), "dark");
  EXPECT_EQ(LocalConfig::get_option("missing"), "");

  LocalConfig::set_option("theme", "light");
  EXPECT_EQ(LocalConfig::get_option("theme"), "light");
  EXPECT_EQ(LocalConfig::load().options.at("theme"), "light");

  // The default's own value removes the stored copy; stored only while there was one.
  LocalConfig::set_option("theme", "dark");
  EXPECT_EQ(LocalConfig::get_option("theme"), "dark");
  EXPECT_EQ(LocalConfig::load().options.count("theme"), 0u);
  forget_local();
  LocalConfig::set_option("theme", "dark");
  EXPECT_FALSE(stored());

  // An overridden key is never stored; the override keeps answering.
  LocalConfig::set_option("forced", "mine");
  EXPECT_FALSE(stored());
  EXPECT_EQ(LocalConfig::get_option("forced"), "F");

  // "lang" = "default" is kept as a present empty value that hides the default layer.
  LocalConfig::set_option("lang", "default");
  EXPECT_EQ(LocalConfig::get_option("lang"), "");
  EXPECT_EQ(LocalConfig::load().options.at("lang"), "");
  forget_local();
  LocalConfig::set_option("lang", "default");  // stored again although nothing changed
  EXPECT_TRUE(stored());

  // The empty text removes; an unchanged value is not stored again.
  LocalConfig::set_option("other", "1");
  forget_local();
  LocalConfig::set_option("other", "1");
  EXPECT_FALSE(stored());
  LocalConfig::set_option("other", "");
  EXPECT_EQ(LocalConfig::load().options.count("other"), 0u);
  EXPECT_EQ(LocalConfig::get_option("other"), "");
  forget_local();
  // Removing a key that is already gone changes nothing, so the file stays away.
  LocalConfig::set_option("other", "");
  EXPECT_FALSE(stored());
}

TEST_F(LocalOptions, FileFaultsGiveTheDefaultsAndStoringRepairsThem) {
  write_local("remote_id = 'r'\nsize = [1, 2, 3]\nfav = ['f']\n[options]\nkeep = 'k'\n[ui_flutter]\nu = 'v'\n");
  EXPECT_EQ(LocalConfig::get_option("keep"), "k");
  // Storing one option writes the whole config back: the other fields must survive the rewrite,
  // and the three-element size returns as four zeros.
  LocalConfig::set_option("new", "n");
  auto back = LocalConfig::load();
  EXPECT_EQ(back.size, (std::array<std::int32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(back.remote_id, "r");
  EXPECT_EQ(back.fav, std::vector<std::string>{"f"});
  EXPECT_EQ(back.ui_flutter.at("u"), "v");
  EXPECT_EQ(back.options, (OptionMap{{"keep", "k"}, {"new", "n"}}));

  write_local("[options]\nkeep = 'k'\nnumber = 5\n");
  // The number empties the whole options map, so the valid keep is lost with it.
  EXPECT_EQ(LocalConfig::get_option("keep"), "");

  write_local("remote_id = 'a'\nremote_id = 'b'\n[options]\nkeep = 'k'\n");
  // Must exist before get_option, because the first lookup after the reset reads the file and logs
  // the failure.
  log::CaptureLog cap;
  EXPECT_EQ(LocalConfig::get_option("keep"), "");
  EXPECT_TRUE(cap.contains("Failed to load config '" + local_file().string() + "': Bad TOML data")) << cap.all_text();
}

}  // namespace
}  // namespace qor_common::config
