/*
 * Checks how the configured server, the stored server list, the serial and the latency reports
 * together decide which rendezvous server is used. Each test but the last seeds its state through
 * `configure` and then drives the static Config functions. Winners and serials are read back
 * through Config2 as well, so the tests cover what is stored and not just what the getters return.
 * The latency table is also reached through static functions, so tests that report latencies reset
 * it first.
 */
#include "qor_common/config/config.hpp"

#include "qor_common/log.hpp"
#include "qor_common/config/detail/seams.hpp"
#include "qor_common/testing/config2_env.hpp"

#include <gtest/gtest.h>

namespace qor_common::config {
namespace {

using qor_common::testing::Config2Env;
using List = std::vector<std::string>;

class Servers : public Config2Env {
 protected:
  // The configured server resolving to `custom` (empty: none), the stored serial and server list.
  void configure(std::string custom, std::int32_t serial, std::string list) {
    OptionLayers l;
    l.default_settings = {{"custom-rendezvous-server", std::move(custom)}};
    use_layers(std::move(l));
    Config2 c;
    c.serial = serial;
    c.options = {{"rendezvous-servers", std::move(list)}};
    // The store has to come before the reload, which is what makes the Config getters see this
    // case's serial and list rather than the previous ones.
    Config2::store(c);
    detail::reload_config2_for_test();
  }
};

TEST_F(Servers, ConfiguredServerComesFirstAndGetsTheDefaultPort) {
  // A host without a port gets 21116 appended, an explicit port such as 4000 stays, and bare IPv6
  // text comes back with no port added.
  struct Case {
    std::string custom;
    std::string server;
  } cases[] = {
      {std::string(DEFAULT_SERVER_HOST), std::string(DEFAULT_SERVER_HOST) + ":21116"},
      {"a.example:4000", "a.example:4000"},
      {"a.example", "a.example:21116"},
      {"fd00::1", "fd00::1"},
  };
  for (const auto& c : cases) {
    // Serial 9 would let the list count, so these rows also show that a configured server replaces
    // the list instead of being put in front of it.
    configure(c.custom, 9, "x.one,y.two");
    EXPECT_EQ(Config::get_rendezvous_server(), c.server) << c.custom;
    EXPECT_EQ(Config::get_rendezvous_servers(), List{c.custom}) << c.custom;
  }
}

TEST_F(Servers, ServerListIsHonouredOnlyAboveSerialThree) {
  // Entries are split at commas and not trimmed, hence the leading space in " c.three"; an entry
  // without a dot is dropped.
  const std::string list = "a.one,b.two, c.three,nodot";
  struct Case {
    std::int32_t serial;
    List expected;
  } cases[] = {
      {4, {"a.one", "b.two", " c.three"}},
      {3, {std::string(DEFAULT_SERVER_HOST)}},
      {-5, {std::string(DEFAULT_SERVER_HOST)}},
  };
  for (const auto& c : cases) {
    configure("", c.serial, list);
    EXPECT_EQ(Config::get_rendezvous_servers(), c.expected) << c.serial;
  }
  configure("", 4, "nodot,,");
  EXPECT_EQ(Config::get_rendezvous_servers(), List{std::string(DEFAULT_SERVER_HOST)});
  // Duplicates are kept, in list order.
  configure("", 4, "a.one,a.one");
  EXPECT_EQ(Config::get_rendezvous_servers(), (List{"a.one", "a.one"}));
}

TEST_F(Servers, CurrentServerFallsBackToTheFastestThenTheList) {
  configure("", 5, "a.one,b.two");
  EXPECT_EQ(Config::get_rendezvous_server(), "a.one:21116");
  Config::reset_server_latencies();
  Config::update_server_latency("b.two", 10);
  EXPECT_EQ(Config::get_rendezvous_server(), "b.two:21116");
}

TEST_F(Servers, LatencyReportsKeepTheFastestPositiveReading) {
  configure(std::string(DEFAULT_SERVER_HOST), 0, "");
  Config::reset_server_latencies();
  Config::update_server_latency("A", 5000);
  EXPECT_EQ(Config2::get().rendezvous_server, "A");
  Config::update_server_latency("B", -1);
  Config::update_server_latency("C", 3000);
  EXPECT_EQ(Config2::load().rendezvous_server, "C");
  // C's failure overwrites its 3000, which leaves A's 5000 as the only positive reading, so the
  // stored winner moves back to A.
  Config::update_server_latency("C", -1);
  EXPECT_EQ(Config2::load().rendezvous_server, "A");
  Config::update_server_latency("D", 0);
  EXPECT_EQ(Config2::get().rendezvous_server, "A");
  EXPECT_EQ(Config::get_server_latencies(),
            (std::map<std::string, std::int64_t>{{"A", 5000}, {"B", -1}, {"C", -1}, {"D", 0}}));

  // A new test run starts from an empty table; failures alone change nothing.
  Config::reset_server_latencies();
  Config::update_server_latency("C", -1);
  EXPECT_EQ(Config2::get().rendezvous_server, "A");
  EXPECT_EQ(Config::get_server_latencies().size(), 1u);
}

TEST_F(Servers, UnchangedWinnerWritesNothingAndAChangeIsLogged) {
  configure(std::string(DEFAULT_SERVER_HOST), 0, "");
  Config::reset_server_latencies();
  {
    log::CaptureLog cap;
    Config::update_server_latency("A", 20);
    Config::update_server_latency("B", 10);
    EXPECT_TRUE(cap.contains("Update rendezvous_server in config to B"));
    EXPECT_TRUE(cap.contains(R"({"A": 20, "B": 10})"));
  }
  // With the file gone, any later store would bring it back; A at 30 is still slower than B at 10,
  // so the winner stays and nothing is written.
  forget_file();
  Config::update_server_latency("A", 30);
  EXPECT_FALSE(file_exists());
}

TEST_F(Servers, SerialAndNatTypeStoreOnlyChanges) {
  EXPECT_EQ(Config::get_serial(), 3);
  Config::set_serial(7);
  EXPECT_EQ(Config::get_serial(), 7);
  // The -1 is stored as given; the 3 is substituted when the serial is read.
  Config::set_serial(-1);
  EXPECT_EQ(Config::get_serial(), 3);
  EXPECT_EQ(Config2::load().serial, -1);
  Config::set_nat_type(2);
  EXPECT_EQ(Config::get_nat_type(), 2);
  EXPECT_EQ(Config2::load().nat_type, 2);

  forget_file();
  Config::set_serial(-1);
  Config::set_nat_type(2);
  EXPECT_FALSE(file_exists());
}

}  // namespace
}  // namespace qor_common::config
