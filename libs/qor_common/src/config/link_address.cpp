/*
 * Produces an id for the machine, either from its host name or from a hardware address. The
 * address list comes from the system or from a replacement set through the testing functions; the
 * first usable entry is reduced to a number and returned as text. The replacements sit in one
 * shared object guarded by a mutex. Failures end in an empty result, not an exception.
 */
#include "qor_common/config/link_address.hpp"

#include "qor_common/config/config.hpp"
#include "qor_common/fs.hpp"
#include "qor_common/log.hpp"
#include "qor_common/password_security.hpp"

#include <ifaddrs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#if defined(__linux__)
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#endif

namespace qor_common::config::link_address {
namespace {

struct Hooks {
  std::mutex mutex;
  Source source;
  HostNameSource host_name;
};

Hooks& hooks() {
  static Hooks* h = new Hooks();
  return *h;
}

// Copies the source under the lock and calls it after release, so a source that itself calls
// set_source does not deadlock.
Result<std::vector<Entry>> addresses() {
  Source s;
  {
    std::lock_guard lk(hooks().mutex);
    s = hooks().source;
  }
  return s ? s() : system_addresses();
}

Result<std::string> host_name() {
  HostNameSource s;
  {
    std::lock_guard lk(hooks().mutex);
    s = hooks().host_name;
  }
  return s ? s() : system_host_name();
}

}  // namespace

Result<std::vector<Entry>> system_addresses() {
#if defined(__linux__)
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(fs::errno_text(errno));
  std::vector<Entry> out;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    // An interface may come without an address, and the same interface can appear once per address
    // family; only AF_PACKET entries carry the hardware address.
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
    sockaddr_ll ll{};
    std::memcpy(&ll, p->ifa_addr, sizeof ll);
    // The length field can exceed the array that holds the address, so it is capped before it is
    // used as an end pointer.
    std::size_t len = std::min<std::size_t>(ll.sll_halen, sizeof ll.sll_addr);
    out.push_back({p->ifa_name ? p->ifa_name : "", {ll.sll_addr, ll.sll_addr + len}});
  }
  ::freeifaddrs(list);
  return out;
#else
  return fail("No link-layer address list on this platform");
#endif
}

Result<std::string> system_host_name() {
  // The buffer is zeroed and one byte longer than the size passed, so a truncated name still ends
  // in a zero.
  char buf[256] = {};
  if (::gethostname(buf, 255) != 0) return fail(fs::errno_text(errno));
  std::string name(buf, ::strnlen(buf, 255));
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  if (password_security::utf8_lossy(bytes) != name) return fail("Hostname not valid UTF-8");
  return Result<std::string>(boost::system::in_place_value, std::move(name));
}

// Both limits must hold: name 3 with address 6 passes, name 6 with address 6 fails as 12 is not
// below 12, and name 7 with address 4 fails as 7 + 6 exceeds 12.
bool dl_record_usable(std::size_t name_len, std::size_t addr_len) {
  constexpr std::size_t kDataArea = 12;
  return addr_len != 0 && name_len + addr_len < kDataArea && name_len + 6 <= kDataArea;
}

std::optional<std::array<std::uint8_t, 6>> first_usable(const std::vector<Entry>& entries) {
  for (const auto& e : entries) {
    if (e.address.size() < 6) continue;
    std::array<std::uint8_t, 6> mac{};
    std::copy_n(e.address.begin(), 6, mac.begin());
    if (std::any_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b != 0; })) return mac;
  }
  return std::nullopt;
}

// Keeps 29 bits, so the result is at most 536870911. Bytes E1 00 00 02 at the end give 0x01000002,
// which is 16777218.
std::uint32_t auto_id_number(const std::array<std::uint8_t, 6>& m) {
  return (std::uint32_t{m[2]} & 0x1Fu) << 24 | std::uint32_t{m[3]} << 16 | std::uint32_t{m[4]} << 8 |
         std::uint32_t{m[5]};
}

std::optional<std::string> generate_id_with(std::string_view allow_hostname_as_id) {
  if (allow_hostname_as_id == "Y") {
    auto name = host_name();
    if (name) {
      std::replace(name->begin(), name->end(), ' ', '-');
      return std::move(*name);
    }
    QLOG_WARN(kLogTarget, "Failed to get hostname, \"{}\", fallback to auto id", name.error().message);
  }
  return Config::get_auto_id();
}

namespace testing {
void set_source(Source source) {
  std::lock_guard lk(hooks().mutex);
  hooks().source = std::move(source);
}
void set_host_name_source(HostNameSource source) {
  std::lock_guard lk(hooks().mutex);
  hooks().host_name = std::move(source);
}
}  // namespace testing
}  // namespace qor_common::config::link_address

namespace qor_common::config {

std::optional<std::string> Config::get_auto_id() {
  auto list = link_address::addresses();
  if (!list) return std::nullopt;
  auto mac = link_address::first_usable(*list);
  if (!mac) return std::nullopt;
  auto n = link_address::auto_id_number(*mac);
  QLOG_INFO(kLogTarget, "Generated id {}", n);
  return std::to_string(n);
}

}  // namespace qor_common::config
