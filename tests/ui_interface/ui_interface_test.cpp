/*
 * Covers two behaviours: which written addresses count as hosts of the public server, and how
 * get_option answers from a merged copy of the configuration layers. That copy outlives a single
 * call, so the fixture drops it around each test. In the cache test the order of steps matters:
 * layers and stored options go in before the first read, and later writes are then expected to
 * stay unseen.
 */
#include "ui_interface/ui_interface.hpp"

#include "qor_common/config/config.hpp"
#include "qor_common/testing/config2_env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace libvexaloom::ui_interface {
namespace {

TEST(PublicServerHost, TheDomainAndNamesUnderItInAnyWrittenForm) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"vexaloom.net", true},
      {"rs-ny.vexaloom.net", true},
      {"rs-ny.vexaloom.net.", true},
      {"rs-ny.vexaloom.net:21116", true},
      {"https://rs-ny.vexaloom.net:21114/api", true},
      {"http://vexaloom.net./", true},
      {"RS.Vexaloom.NET", true},
      {"evilvexaloom.net", false},  // ends with the text, not under the domain
      {"vexaloom.net.example.org", false},
      {"rs.example.org", false},
      {"198.51.100.7:21116", false},
      {"", false},
      {"http://", false},
  };
  for (const auto& [address, want] : rows) EXPECT_EQ(is_public_server_host(address), want) << address;
}

// The base fixture sets up the configuration before the cache is dropped, so a copy merged from
// another test's options cannot answer here.
class OptionsCache : public qor_common::testing::Config2Env {
 protected:
  void SetUp() override {
    Config2Env::SetUp();
    reset_options_cache_for_testing();
  }
  void TearDown() override { reset_options_cache_for_testing(); }
};

TEST_F(OptionsCache, AMergedCopyTakenOnFirstUseAndNeverRefreshed) {
  namespace config = qor_common::config;
  config::OptionLayers layers;
  layers.default_settings = {{"from-default", "d"}, {"stored-over-default", "d"}};
  layers.override_settings = {{"overridden", "o"}};
  layers.builtin_settings = {{"builtin-only", "b"}};
  use_layers(std::move(layers));
  config::Config::set_option("stored-over-default", "s");
  config::Config::set_option("privacy-mode-impl-key", "x");

  // This first read builds the copy; the reads below are answered from it.
  EXPECT_EQ(get_option("privacy-mode-impl-key"), "x");
  EXPECT_EQ(get_option("from-default"), "d");
  EXPECT_EQ(get_option("stored-over-default"), "s");
  EXPECT_EQ(get_option("overridden"), "o");
  EXPECT_EQ(get_option("builtin-only"), "");  // not part of the merge
  EXPECT_EQ(get_option("absent"), "");

  // Changes after the first read, a key added included, are not seen.
  config::Config::set_option("privacy-mode-impl-key", "y");
  config::Config::set_option("added-later", "1");
  // The configuration itself already holds y, so the x below comes from the copy and not from a
  // write that failed.
  EXPECT_EQ(config::Config::get_option("privacy-mode-impl-key"), "y");
  EXPECT_EQ(get_option("privacy-mode-impl-key"), "x");
  EXPECT_EQ(get_option("added-later"), "");
}

}  // namespace
}  // namespace libvexaloom::ui_interface
