#include "qor_common/config/config.hpp"

#include "qor_common/config/detail/seams.hpp"
#include "qor_common/testing/config2_env.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace qor_common::config {
namespace {

using qor_common::testing::Config2Env;
using Opt = std::optional<std::string>;

class Options : public Config2Env {
 protected:
  // Puts `stored` into the file (and CONFIG2) and the other two into their layers.
  void layers_for(std::string_view key, Opt override_value, Opt stored, Opt default_value) {
    OptionLayers l;
    if (override_value) l.override_settings.try_emplace(key, *override_value);
    if (default_value) l.default_settings.try_emplace(key, *default_value);
    use_layers(std::move(l));
    Config2 c;
    if (stored) c.options.try_emplace(key, *stored);
    Config2::store(c);
    detail::reload_config2_for_test();
  }
};

TEST_F(Options, FirstLayerHoldingTheKeyWinsEvenWithAnEmptyValue) {
  struct Case {
    Opt over, stored, def;
    std::string expected;
  } cases[] = {
      {"o", "s", "d", "o"},
      {"", "s", "d", ""},
      {std::nullopt, "s", "d", "s"},
      {std::nullopt, "", "d", ""},
      {std::nullopt, std::nullopt, "d", "d"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {"o", std::nullopt, std::nullopt, "o"},
  };
  for (const auto& c : cases) {
    layers_for("k", c.over, c.stored, c.def);
    EXPECT_EQ(Config::get_option("k"), c.expected)
        << c.over.value_or("-") << "/" << c.stored.value_or("-") << "/" << c.def.value_or("-");
    EXPECT_EQ(option_from_layers(override_settings(), Config2::get().options, default_settings(), "k"),
              c.over || c.stored || c.def ? Opt(c.expected) : std::nullopt);
  }
}

TEST_F(Options, GetOptionsMergesDefaultStoredOverride) {
  OptionLayers l;
  l.override_settings = {{"all", "o"}, {"ov", "o"}};
  l.default_settings = {{"all", "d"}, {"def", "d"}, {"st", "d"}};
  use_layers(l);
  Config2 c;
  c.options = {{"all", "s"}, {"st", "s"}};
  Config2::store(c);
  detail::reload_config2_for_test();
  EXPECT_EQ(Config::get_options(), (OptionMap{{"all", "o"}, {"ov", "o"}, {"def", "d"}, {"st", "s"}}));
}

TEST_F(Options, SetOptionToTheDefaultOrEmptyRemovesTheStoredCopy) {
  layers_for("api-server", std::nullopt, "B", "A");
  Config::set_option("api-server", "A");
  EXPECT_EQ(Config2::load().options.count("api-server"), 0u);
  EXPECT_EQ(Config::get_option("api-server"), "A");

  // Nothing stored any more: setting the default again writes nothing.
  forget_file();
  Config::set_option("api-server", "A");
  EXPECT_FALSE(file_exists());

  Config::set_option("api-server", "C");
  EXPECT_EQ(Config2::load().options.at("api-server"), "C");
  Config::set_option("api-server", "");
  EXPECT_EQ(Config::get_option("api-server"), "A");
  EXPECT_TRUE(Config2::load().options.empty());
}

TEST_F(Options, SetOptionsStoresAnEmptyValueThatHidesTheDefault) {
  layers_for("k", std::nullopt, std::nullopt, "X");
  Config::set_options({{"k", ""}, {"other", "1"}});
  EXPECT_EQ(Config::get_option("k"), "");
  EXPECT_EQ(Config2::load().options, (OptionMap{{"k", ""}, {"other", "1"}}));
  // The merged map handed back stores only what is not a default.
  Config::set_options(Config::get_options());
  EXPECT_EQ(Config2::load().options, (OptionMap{{"k", ""}, {"other", "1"}}));
}

TEST_F(Options, UnchangedValuesWriteNoFile) {
  layers_for("k", std::nullopt, "v", std::nullopt);
  forget_file();
  Config::set_option("k", "v");
  Config::set_options({{"k", "v"}});
  Config::set_option("absent", "");
  EXPECT_FALSE(file_exists());
  Config::set_options({});
  EXPECT_TRUE(file_exists());
  EXPECT_TRUE(Config2::load().options.empty());
}

TEST_F(Options, OverriddenKeysAreNeverStored) {
  layers_for("allow-websocket", "Y", "N", std::nullopt);
  EXPECT_FALSE(is_option_storable(override_settings(), "allow-websocket", default_settings(), "N"));
  Config::set_option("allow-websocket", "N");
  EXPECT_TRUE(Config2::load().options.empty());
  EXPECT_EQ(Config::get_option("allow-websocket"), "Y");
  Config::set_options({{"allow-websocket", "N"}, {"x", "1"}});
  EXPECT_EQ(Config2::load().options, (OptionMap{{"x", "1"}}));
}

TEST_F(Options, ProxySettingsFollowTheLayers) {
  OptionLayers l;
  l.override_settings = {{"proxy-url", ""}};
  l.default_settings = {{"proxy-url", "d:1"}, {"proxy-username", "du"}};
  use_layers(l);
  Config::set_socks(Socks5Server{"s:1", "u", "p"});  // ignored: the proxy is overridden
  EXPECT_FALSE(Config2::get().socks);
  EXPECT_EQ(Config::get_socks(), (Socks5Server{"", "", ""}));

  l.override_settings.clear();
  use_layers(l);
  EXPECT_EQ(Config::get_socks(), (Socks5Server{"d:1", "du", ""}));
  Config::set_socks(Socks5Server{"s:1", "u", "p"});
  EXPECT_EQ(Config::get_socks(), (Socks5Server{"s:1", "u", "p"}));
  EXPECT_EQ(Config2::get().socks, (Socks5Server{"s:1", "u", "p"}));

  forget_file();
  Config::set_socks(Socks5Server{"s:1", "u", "p"});
  EXPECT_FALSE(file_exists());
  Config::set_socks(std::nullopt);
  EXPECT_TRUE(file_exists());
  EXPECT_FALSE(Config2::load().socks);
  forget_file();
  Config::set_socks(std::nullopt);
  EXPECT_FALSE(file_exists());
}

TEST_F(Options, ProxyEqualToTheDefaultIsNotStored) {
  OptionLayers l;
  l.default_settings = {{"proxy-url", "d:1"}, {"proxy-username", "u"}, {"proxy-password", "p"}};
  use_layers(l);
  Config::set_socks(Socks5Server{"d:1", "u", "p"});
  EXPECT_FALSE(file_exists());
  // A missing default key never counts as equal.
  l.default_settings.erase("proxy-password");
  use_layers(l);
  Config::set_socks(Socks5Server{"d:1", "u", ""});
  EXPECT_EQ(Config2::get().socks, (Socks5Server{"d:1", "u", ""}));
}

TEST_F(Options, SocksFromOptionsNeedsProxyUrl) {
  EXPECT_FALSE(Config::socks_from_options({{"proxy-username", "u"}}));
  EXPECT_EQ(Config::socks_from_options({{"proxy-url", ""}, {"proxy-password", "p"}}), (Socks5Server{"", "", "p"}));
}

TEST_F(Options, FlagsAreOnOnlyWhenExactlyY) {
  OptionLayers l;
  l.default_settings = {{"a", "Y"}, {"b", "y"}, {"c", "Y "}, {"enable-hwcodec", "n"}};
  l.builtin_settings = {
      {"register-device", "N"}, {"disable-change-permanent-password", "Y"}, {"disable-unlock-pin", "y"}};
  use_layers(l);
  EXPECT_TRUE(Config::get_bool_option("a"));
  EXPECT_FALSE(Config::get_bool_option("b"));
  EXPECT_FALSE(Config::get_bool_option("c"));
  EXPECT_TRUE(flag_not_off(Config::get_option("enable-hwcodec")));
  EXPECT_FALSE(flag_not_off("N"));
  EXPECT_TRUE(Config::no_register_device());
  EXPECT_TRUE(Config::is_disable_change_permanent_password());
  EXPECT_FALSE(Config::is_disable_unlock_pin());
  use_layers({});
  EXPECT_FALSE(Config::no_register_device());
}

TEST_F(Options, LayersAreInstalledOnceAndFrozenByTheFirstRead) {
  detail::unfreeze_option_layers_for_test();
  OptionLayers l;
  l.default_settings = {{"k", "1"}};
  EXPECT_TRUE(install_option_layers(l));
  EXPECT_FALSE(install_option_layers({}));
  EXPECT_EQ(Config::get_option("k"), "1");

  detail::unfreeze_option_layers_for_test();
  EXPECT_EQ(Config::get_option("k"), "");  // the read froze empty layers
  EXPECT_FALSE(install_option_layers(l));
  EXPECT_TRUE(option_layers().default_settings.empty());
}

}  // namespace
}  // namespace qor_common::config
