#pragma once
// The hardware facts the device fingerprint is made of: the logical processors, the physical core
// count, the network interfaces with their link-level addresses, and the two macOS tools that name
// the default route's interface and print its hardware address. On Linux the processors come from
// /proc/cpuinfo, the interfaces from the kernel's interface list, and the two tools are missing, so
// their path yields nothing. Module libvexaloom::platform.
#include "platform/command_runner.hpp"
#include "platform/layout.hpp"
#include "qor_common/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libvexaloom::platform {

/// One logical processor as the system describes it.
struct Processor {
  /// The brand text ("model name" on Linux); empty when the system gives none.
  std::string brand;
  /// The frequency in hertz; 0 when unknown.
  std::uint64_t frequency_hz = 0;

  bool operator==(const Processor&) const = default;
};

/// A link-level (Ethernet-style, six-byte) address of a network interface.
using LinkAddress = std::array<std::uint8_t, 6>;

/// The processor part of the system: what a "system information" snapshot with processor data holds.
struct ProcessorFacts {
  /// The logical processors in the system's order.
  std::vector<Processor> processors;
  /// The number of physical cores ("hw.physicalcpu"); absent when it cannot be read.
  std::optional<std::int32_t> physical_cores;
};

/// The seam: production code uses system_machine_facts(); tests pass a source of their own.
class MachineFactsSource {
 public:
  virtual ~MachineFactsSource() = default;
  virtual ProcessorFacts processor_facts() = 0;
  /// The link-level addresses of the network interfaces in the system's order (interfaces without
  /// one are left out; all-zero addresses are kept).
  virtual std::vector<LinkAddress> link_addresses() = 0;
  /// The runner and layout through which "/sbin/route" and "/usr/sbin/networksetup" are run.
  virtual CommandRunner& runner() = 0;
  virtual const Layout& layout() = 0;
};

/// The facts of this machine, read from `layout` (its "/proc/cpuinfo" and
/// "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq") and the kernel's interface list,
/// running programs through `runner`. Each call reads afresh.
class SystemMachineFacts : public MachineFactsSource {
 public:
  SystemMachineFacts(CommandRunner& runner, const Layout& layout) : runner_(runner), layout_(layout) {}
  ProcessorFacts processor_facts() override;
  std::vector<LinkAddress> link_addresses() override;
  CommandRunner& runner() override { return runner_; }
  const Layout& layout() override { return layout_; }

 private:
  CommandRunner& runner_;
  const Layout& layout_;
};

/// The real machine's source (system runner, system layout). Never destroyed.
MachineFactsSource& system_machine_facts();

/// The processor facts in the text of /proc/cpuinfo: one processor per "processor" entry, its brand
/// from "model name", its frequency from "cpu MHz" (the fraction dropped after scaling to hertz);
/// the physical cores are the distinct ("physical id", "core id") pairs, absent when no entry names
/// a core. `max_frequency_khz`, when given, replaces the frequency of the first processor (the
/// kernel's maximum for cpu0, which stays the same from one read to the next where "cpu MHz" follows
/// the current clock).
ProcessorFacts parse_cpuinfo(std::string_view text, std::optional<std::uint64_t> max_frequency_khz = std::nullopt);

/// The hardware address of the default route's interface: the last word of the first line of
/// `route -n get default` that contains "interface" (the output must be UTF-8), then the first
/// text of six ":"-joined two-digit hexadecimal groups in `networksetup -getmacaddress <name>`, in
/// the letter case printed. Fails with "route output is not UTF-8", "interface not found" or "wrong
/// mac format"; the programs' exit status is not examined, and a program that cannot be started
/// counts as one that printed nothing.
qor_common::Result<std::string> default_route_mac(CommandRunner& runner, const Layout& layout);

/// The first address of `addresses` that is not all zero, as six upper-case two-digit hexadecimal
/// groups joined by ":"; empty text when there is none.
std::string first_link_address_text(const std::vector<LinkAddress>& addresses);

/// The machine's hardware address: default_route_mac, else first_link_address_text of the
/// source's interfaces, else empty text. Failures are not logged.
std::string hardware_address(MachineFactsSource& source);

}  // namespace libvexaloom::platform
