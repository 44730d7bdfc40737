/*
 * Collects processor and network facts and turns them into plain values and one hardware address
 * text. Processor data is read from files under the layout, then parsed by a function that works
 * on text alone. The hardware address comes first from two programs run in sequence, the first
 * naming the interface the second is asked about, and falls back to the kernel's interface list.
 * Failures on the way become empty or absent values, except in the program lookup, whose error
 * text the fallback discards.
 */
#include "platform/machine_facts.hpp"

#include "platform/words.hpp"
#include "qor_common/utf8.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

namespace libvexaloom::platform {

using qor_common::fail;

namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

// The result is a view into `text`, so it lives no longer than the caller's buffer; all-blank
// input gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads up to end of file without asking for a size first, since files under /proc report a size
  // of 0.
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

// A decimal number of at most 19 digits (so that it fits without overflow); none otherwise.
std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
  // Nineteen nines are still below the 64-bit maximum of 18446744073709551615, so the loop needs
  // no overflow check. Leading zeros count towards the limit.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// "2399.998" MHz as hertz with the fraction below one hertz dropped; none for anything else or a
// value beyond 64 bits.
std::optional<std::uint64_t> megahertz_to_hertz(std::string_view text) {
  const auto dot = text.find('.');
  const auto whole = parse_decimal(text.substr(0, dot));
  // Keeps the multiplication below from wrapping: the largest whole part let through is
  // 18446744073709.
  if (!whole || *whole > std::numeric_limits<std::uint64_t>::max() / 1'000'000) return std::nullopt;
  std::uint64_t fraction = 0;
  if (dot != std::string_view::npos) {
    std::string_view decimals = text.substr(dot + 1);
    if (decimals.empty() || decimals.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Six decimals of a megahertz are whole hertz, so the text is cut or zero-padded to six
    // digits: "2399.998" gives "998000" and in the end 2399998000. Digits after the sixth are
    // dropped, not rounded.
    std::string six(decimals.substr(0, 6));
    six.resize(6, '0');
    fraction = *parse_decimal(six);
  }
  // The whole megahertz fit, but with the fraction the sum may still pass 64 bits.
  if (*whole * 1'000'000 > std::numeric_limits<std::uint64_t>::max() - fraction) return std::nullopt;
  return *whole * 1'000'000 + fraction;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Six two-digit hexadecimal groups joined by ":" (17 characters).
bool is_mac_text(std::string_view text) {
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every third character (indexes 2, 5, 8, 11, 14) must be a colon and the rest hexadecimal
    // digits.
    if (i % 3 == 2 ? text[i] != ':' : !is_hex(text[i])) return false;
  }
  return true;
}

// The standard output of a program, or empty text when it could not be started.
std::string output_of(CommandRunner& runner, const Layout& layout, std::string_view program,
                      const std::vector<std::string>& args) {
  // The program path goes through the layout, so a rooted layout runs the program found under its
  // own root. Standard error and the exit status are dropped here.
  auto result = runner.run(layout.path(program).string(), args);
  if (!result) return {};
  return std::move(result->stdout_bytes);
}

}  // namespace

ProcessorFacts parse_cpuinfo(std::string_view text, std::optional<std::uint64_t> max_frequency_khz) {
  ProcessorFacts facts;
  // A set, so that logical processors sharing a core count once: four entries with physical id 0
  // and core ids 0, 1, 0, 1 give two physical cores.
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical_id;
  std::optional<std::string> core_id;
  bool in_processor = false;
  // Records the core of the entry just finished and clears both ids, so that one entry's ids can't
  // leak into the next. An entry without a core id adds nothing; one without a physical id is
  // recorded with an empty one.
  const auto end_entry = [&] {
    if (in_processor && core_id) cores.emplace(physical_id, *core_id);
    physical_id.clear();
    core_id.reset();
  };
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    const auto colon = line.find(':');
    // Blank separator lines are skipped here too; an entry ends at the next "processor" line or at
    // the end of the text.
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (key == "processor") {
      end_entry();
      facts.processors.emplace_back();
      in_processor = true;
    } else if (!in_processor) {
      continue;
    } else if (key == "model name") {
      facts.processors.back().brand = std::string(value);
    } else if (key == "cpu MHz") {
      facts.processors.back().frequency_hz = megahertz_to_hertz(value).value_or(0);
    } else if (key == "physical id") {
      physical_id = std::string(value);
    } else if (key == "core id") {
      core_id = std::string(value);
    }
  }
  // No "processor" line follows the last entry, so its core has to be recorded here.
  end_entry();
  if (!cores.empty()) facts.physical_cores = static_cast<std::int32_t>(std::min<std::size_t>(cores.size(), INT32_MAX));
  // Kilohertz to hertz: 3500000 becomes 3500000000. A maximum that would overflow is ignored, and
  // the first processor keeps its "cpu MHz" value.
  if (max_frequency_khz && !facts.processors.empty() &&
      *max_frequency_khz <= std::numeric_limits<std::uint64_t>::max() / 1000) {
    facts.processors.front().frequency_hz = *max_frequency_khz * 1000;
  }
  return facts;
}

ProcessorFacts SystemMachineFacts::processor_facts() {
  const auto cpuinfo = read_file(layout_.path("/proc/cpuinfo"));
  if (!cpuinfo) return {};
  std::optional<std::uint64_t> max_khz;
  if (const auto text = read_file(layout_.path("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"))) {
    // The trim matters because the kernel ends the value with a newline, which parse_decimal would
    // reject. Unreadable or malformed text leaves the maximum absent.
    max_khz = parse_decimal(trim(*text));
  }
  return parse_cpuinfo(*cpuinfo, max_khz);
}

std::vector<LinkAddress> SystemMachineFacts::link_addresses() {
  std::vector<LinkAddress> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // The list holds one entry per interface and address family, and an entry may have no address
    // at all. AF_PACKET entries are the ones carrying the link-level address.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    // Other link types have longer or shorter addresses, which LinkAddress can't hold.
    if (link->sll_halen != 6) continue;
    LinkAddress address;
    std::copy_n(link->sll_addr, address.size(), address.begin());
    addresses.push_back(address);
  }
  ::freeifaddrs(list);
  return addresses;
}

MachineFactsSource& system_machine_facts() {
  static auto* source = new SystemMachineFacts(system_command_runner(), system_layout());
  return *source;
}

qor_common::Result<std::string> default_route_mac(CommandRunner& runner, const Layout& layout) {
  // "-n" keeps the tool from resolving addresses to names.
  const std::string route = output_of(runner, layout, "/sbin/route", {"-n", "get", "default"});
  if (!qor_common::utf8::valid(route)) return fail("route output is not UTF-8");
  std::optional<std::string> interface_name;
  std::string_view rest = route;
  while (!rest.empty() && !interface_name) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("interface") == std::string_view::npos) continue;
    // The line holds "interface", so it has at least one word.
    interface_name = std::string(unicode_words(line).back());
  }
  if (!interface_name) return fail("interface not found");

  const std::string printed = output_of(runner, layout, "/usr/sbin/networksetup", {"-getmacaddress", *interface_name});
  // Tries every offset, so text around the address doesn't matter: after "Ethernet Address: " the
  // match is at offset 18. Adding 17 to `at` instead of subtracting it from the size keeps short
  // output from wrapping the unsigned arithmetic.
  for (std::size_t at = 0; at + 17 <= printed.size(); ++at) {
    const std::string_view candidate = std::string_view(printed).substr(at, 17);
    // The first text of the address form is at once the address and checked for its format.
    if (is_mac_text(candidate)) return {boost::system::in_place_value, std::string(candidate)};
  }
  return fail("wrong mac format");
}

std::string first_link_address_text(const std::vector<LinkAddress>& addresses) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (const auto& address : addresses) {
    // Loopback interfaces typically report an all-zero address, which identifies no machine.
    if (std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; })) continue;
    std::string text;
    for (const std::uint8_t byte : address) {
      if (!text.empty()) text += ':';
      // High half first, so 0x0A is written as "0A".
      text += kDigits[byte >> 4];
      text += kDigits[byte & 0x0F];
    }
    return text;
  }
  return {};
}

std::string hardware_address(MachineFactsSource& source) {
  // The reason for a failed lookup is dropped. The letter case depends on the source: as printed
  // by the tool here, upper case from the fallback.
  if (auto mac = default_route_mac(source.runner(), source.layout())) return std::move(*mac);
  return first_link_address_text(source.link_addresses());
}

}  // namespace libvexaloom::platform
