/*
 * Tests how the machine's hardware address and processor facts are obtained. The address is found
 * by running route to learn the default interface, then networksetup for that interface, and falls
 * back to the list of link addresses. FakeMachine feeds those steps with scripted program output
 * and a given list, and records the calls so that their order and arguments can be checked.
 * Processor facts are tested as plain text parsing first, and then through SystemMachineFacts
 * reading files under a temporary root.
 */
#include "platform/machine_facts.hpp"

#include "qor_common/testing/temp_dir.hpp"
#include "support/scripted_command_runner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace libvexaloom::platform {
namespace {

using qor_common::testing::TempDir;

// Builds the result of a finished program from its standard output and exit status; nothing else
// is set.
CommandOutput printed(std::string text, int status = 0) {
  CommandOutput out;
  out.exit_code = status;
  out.stdout_bytes = std::move(text);
  return out;
}

// A machine whose tools answer from a script and whose interface list is given.
class FakeMachine : public MachineFactsSource {
 public:
  // The root is a made-up directory, so the program paths differ from those of the real system.
  FakeMachine() : layout_(Layout::rooted_at("/nonexistent/fake_machine")) {}
  ProcessorFacts processor_facts() override { return processors; }
  std::vector<LinkAddress> link_addresses() override { return links; }
  CommandRunner& runner() override { return scripted; }
  const Layout& layout() override { return layout_; }

  // Scripts are looked up by full program path, so tests register them through these helpers,
  // which join the path with the same layout that the tested code receives.
  std::string route() const { return layout_.path("/sbin/route").string(); }
  std::string networksetup() const { return layout_.path("/usr/sbin/networksetup").string(); }

  ProcessorFacts processors;
  std::vector<LinkAddress> links;
  ScriptedCommandRunner scripted;

 private:
  Layout layout_;
};

// The name to be found here is the last word of the interface line, en0.
constexpr const char* kRouteOutput =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.1.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";

TEST(DefaultRouteMac, RouteAndNetworksetupOutputs) {
  struct Case {
    const char* name;
    std::optional<std::string> route;  // none: the program is missing
    int route_status;
    std::optional<std::string> networksetup;
    std::string expected;         // the address, or the error text
    std::string asked_interface;  // empty: networksetup is not run
  };
  // Some cases turn on detail. In "interface en5 bridge0" the line counts without a colon and its
  // last word, bridge0, is the name; the later en7 line is not reached. In "aa:bb:cc:dd:ee and
  // 01:02:03:04:05:06" the first run has five groups and is passed over, so the second is the
  // answer. In "x0a:1b:2c:3d:4e:5f:60y" no word boundary is needed: the first 17 characters that
  // fit are taken. A failed exit status does not matter as long as the output can be read.
  const Case cases[] = {
      {"mac in printed case", kRouteOutput, 0, "Ethernet Address: a4:83:E7:1b:2c:3d\n", "a4:83:E7:1b:2c:3d", "en0"},
      {"exit status ignored", kRouteOutput, 1, "Ethernet Address: 00:1a:2b:3c:4d:5e\n", "00:1a:2b:3c:4d:5e", "en0"},
      {"carriage returns dropped", "gateway: x\r\ninterface: en1\r\n", 0, "Ethernet Address: 0a:0b:0c:0d:0e:0f\r\n",
       "0a:0b:0c:0d:0e:0f", "en1"},
      {"first interface line, last word", "\n\ninterface en5 bridge0\ninterface: en7\n", 0, "11:22:33:44:55:66",
       "11:22:33:44:55:66", "bridge0"},
      {"unicode blank splits words", "interface:\xC2\xA0utun3\n", 0, "aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff", "utun3"},
      {"last line without line feed", "interface: en2", 0, "de:ad:be:ef:00:01", "de:ad:be:ef:00:01", "en2"},
      {"first address of several", kRouteOutput, 0, "aa:bb:cc:dd:ee and 01:02:03:04:05:06 then 0a:0b:0c:0d:0e:0f",
       "01:02:03:04:05:06", "en0"},
      {"longer run gives its first 17", kRouteOutput, 0, "x0a:1b:2c:3d:4e:5f:60y", "0a:1b:2c:3d:4e:5f", "en0"},
      {"no interface line", "   route to: default\ngateway: 10.0.0.1\n", 0, "aa:bb:cc:dd:ee:ff", "interface not found",
       ""},
      {"empty route output", "", 0, "aa:bb:cc:dd:ee:ff", "interface not found", ""},
      {"route missing", std::nullopt, 0, "aa:bb:cc:dd:ee:ff", "interface not found", ""},
      {"route output not UTF-8", "interface: en0\xFF\n", 0, "aa:bb:cc:dd:ee:ff", "route output is not UTF-8", ""},
      {"no address printed", kRouteOutput, 0, "en0 is not a hardware port\n", "wrong mac format", "en0"},
      {"non-hex groups", kRouteOutput, 0, "gg:hh:ii:jj:kk:ll\n", "wrong mac format", "en0"},
      {"networksetup missing", kRouteOutput, 0, std::nullopt, "wrong mac format", "en0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine machine;
    // A program left without a script stands for one that is missing.
    if (c.route) machine.scripted.script(machine.route(), printed(*c.route, c.route_status));
    if (c.networksetup) machine.scripted.script(machine.networksetup(), printed(*c.networksetup));
    const auto mac = default_route_mac(machine.runner(), machine.layout());
    // One column holds both outcomes: the address on success, the message on failure.
    EXPECT_EQ(mac ? *mac : mac.error().message, c.expected);

    const auto calls = machine.scripted.calls();
    // Stops the test before calls[0] is read from an empty list.
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, machine.route());
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-n", "get", "default"}));
    // Without an interface name there is nothing to ask networksetup about. It is scripted in
    // these cases, so a needless second call would succeed and only the call count would show it.
    if (c.asked_interface.empty()) {
      EXPECT_EQ(calls.size(), 1u);
    } else {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[1].program, machine.networksetup());
      EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-getmacaddress", c.asked_interface}));
    }
  }
}

// The order of the sources: the route and networksetup pair first, then the first link address
// that is not all zero, then an empty string.
TEST(HardwareAddress, RouteThenInterfaceListThenNothing) {
  const LinkAddress zero{};
  // The same bytes as the networksetup answer scripted below. The letter case of the result
  // therefore tells which source was used: lower case is the printed text, upper case comes from
  // the link list.
  const LinkAddress first{0xa4, 0x83, 0xe7, 0x1b, 0x2c, 0x3d};
  const LinkAddress second{0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  struct Case {
    const char* name;
    bool route_names_interface;
    std::vector<LinkAddress> links;
    std::string expected;
  };
  const Case cases[] = {
      {"route path wins, printed case kept", true, {first}, "a4:83:e7:1b:2c:3d"},
      {"no interface line: first non-zero link address, upper case", false, {zero, first, second}, "A4:83:E7:1B:2C:3D"},
      {"only zero addresses", false, {zero, zero}, ""},
      {"no interfaces", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine machine;
    machine.links = c.links;
    // The other text has no interface line, which makes the route step fail although the program
    // itself ran.
    machine.scripted.script(machine.route(), printed(c.route_names_interface ? kRouteOutput : "gateway: 10.0.0.1\n"));
    machine.scripted.script(machine.networksetup(), printed("Ethernet Address: a4:83:e7:1b:2c:3d\n"));
    EXPECT_EQ(hardware_address(machine), c.expected);
  }
}

TEST(ParseCpuinfo, ProcessorsFrequencyAndPhysicalCores) {
  // Two packages, two cores each, two threads per core: eight logical processors, four cores.
  std::string smt;
  // cpu / 4 gives packages 0,0,0,0,1,1,1,1 and cpu % 2 gives cores 0,1,0,1,0,1,0,1. The distinct
  // pairs are (0,0), (0,1), (1,0) and (1,1), so four cores are expected; counting core ids alone
  // would give two.
  for (int cpu = 0; cpu < 8; ++cpu) {
    smt += "processor\t: " + std::to_string(cpu) + "\nvendor_id\t: GenuineIntel\n";
    smt += "model name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\ncpu MHz\t\t: 2399.998\n";
    smt += "physical id\t: " + std::to_string(cpu / 4) + "\ncore id\t\t: " + std::to_string(cpu % 2) + "\n\n";
  }
  // These blocks carry no model name, clock or core id, and the closing Hardware block must not
  // count as a third processor.
  const std::string arm =
      "processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n\n"
      "processor\t: 1\nBogoMIPS\t: 48.00\n\nHardware\t: BCM2835\n";
  // Both processors report core 0 and no package, so they count as one physical core.
  const std::string no_physical_id =
      "processor : 0\nmodel name : Virtual CPU\ncpu MHz : 3000\ncore id : 0\n\n"
      "processor : 1\nmodel name : Virtual CPU\ncpu MHz : 3000\ncore id : 0\n";

  struct Case {
    const char* name;
    std::string text;
    // The cpufreq maximum in kilohertz. When present it replaces the "cpu MHz" value: 3'300'000
    // becomes 3'300'000'000 Hz.
    std::optional<std::uint64_t> max_khz;
    std::size_t processors;
    std::string brand;
    std::uint64_t first_hz;
    std::optional<std::int32_t> physical;
  };
  // The clock cases sit at the edge of 64 bits. 18446744073709.551615 MHz times 1'000'000 is
  // 18'446'744'073'709'551'615, the largest value that fits, so it must be computed without
  // floating-point rounding. With .6 as the fraction the whole part still fits but the sum does
  // not, and the result is 0, as for text that is not a number. The processor is listed all the
  // same.
  const Case cases[] = {
      {"hyper-threaded packages", smt, std::nullopt, 8, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", 2'399'998'000, 4},
      {"cpufreq maximum replaces the current clock", smt, 3'300'000, 8, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz",
       3'300'000'000, 4},
      {"no brand, no clock, no cores", arm, std::nullopt, 2, "", 0, std::nullopt},
      {"core ids without package ids", no_physical_id, std::nullopt, 2, "Virtual CPU", 3'000'000'000, 1},
      {"no processors", "", 2'000'000, 0, "", 0, std::nullopt},
      {"clock beyond 64 bits", "processor: 0\ncpu MHz: 99999999999999999.5\n", std::nullopt, 1, "", 0, std::nullopt},
      {"clock whose fraction passes 64 bits", "processor: 0\ncpu MHz: 18446744073709.6\n", std::nullopt, 1, "", 0,
       std::nullopt},
      {"largest clock that fits", "processor: 0\ncpu MHz: 18446744073709.551615\n", std::nullopt, 1, "",
       18'446'744'073'709'551'615u, std::nullopt},
      {"clock not a number", "processor: 0\ncpu MHz: fast\n", std::nullopt, 1, "", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessorFacts facts = parse_cpuinfo(c.text, c.max_khz);
    ASSERT_EQ(facts.processors.size(), c.processors);
    // With no processors there is no first entry to look at.
    if (c.processors > 0) {
      EXPECT_EQ(facts.processors[0].brand, c.brand);
      EXPECT_EQ(facts.processors[0].frequency_hz, c.first_hz);
    }
    EXPECT_EQ(facts.physical_cores, c.physical);
  }
}

// One source object is used throughout while files appear under its root, so the test also
// requires that each call reads them anew.
TEST(SystemMachineFacts, ReadsTheProcessorFilesOfItsLayout) {
  TempDir root("qor_machine_facts_");
  const Layout layout = Layout::rooted_at(root.path());
  ScriptedCommandRunner runner;
  SystemMachineFacts source(runner, layout);
  EXPECT_TRUE(source.processor_facts().processors.empty());  // no /proc/cpuinfo under the root

  std::filesystem::create_directories(root.path() / "proc");
  // 1800.000 MHz becomes 1'800'000'000 Hz while no cpufreq file exists.
  root.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\ncpu MHz\t\t: 1800.000\n");
  EXPECT_EQ(source.processor_facts().processors, (std::vector<Processor>{{"Test CPU", 1'800'000'000}}));

  std::filesystem::create_directories(root.path() / "sys/devices/system/cpu/cpu0/cpufreq");
  // 2600000 kHz now wins over the 1800 MHz that cpuinfo still states.
  root.write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "2600000\n");
  EXPECT_EQ(source.processor_facts().processors, (std::vector<Processor>{{"Test CPU", 2'600'000'000}}));

  // The tools are run through the given runner under the layout.
  EXPECT_EQ(hardware_address(source), first_link_address_text(source.link_addresses()));
  // The runner has no scripts, so the route step fails and the address comes from this machine's
  // real interfaces, which is why it is compared with a computed text. Exactly one call shows that
  // networksetup was not tried.
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, (root.path() / "sbin/route").string());
}

}  // namespace
}  // namespace libvexaloom::platform
