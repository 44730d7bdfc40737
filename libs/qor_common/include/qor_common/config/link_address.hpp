#pragma once
// Where a new device id comes from: the host name and the hardware addresses of the network
// interfaces, each behind a seam so tests can supply their own.
#include "qor_common/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor_common::config::link_address {

/// One link-layer address record as the system lists it.
struct Entry {
  std::string interface;
  std::vector<std::uint8_t> address;  // the hardware address bytes (address length of the record)
};

using Source = std::function<Result<std::vector<Entry>>()>;
using HostNameSource = std::function<Result<std::string>()>;

/// The system's link-layer addresses in the order the system gives them (AF_PACKET on Linux).
Result<std::vector<Entry>> system_addresses();

/// The system host name (at most 255 bytes, up to its first NUL); "Hostname not valid UTF-8" when
/// it is no valid UTF-8.
Result<std::string> system_host_name();

/// Whether a link-level socket address record can hold a usable address: an address is present,
/// name and address fit the 12-byte data area, and the six bytes read from it stay inside.
bool dl_record_usable(std::size_t name_len, std::size_t addr_len);

/// The first six bytes of the first address of at least six bytes that are not all zero.
std::optional<std::array<std::uint8_t, 6>> first_usable(const std::vector<Entry>& entries);

/// The numeric id of a hardware address: its last four bytes big-endian, top three bits cleared.
std::uint32_t auto_id_number(const std::array<std::uint8_t, 6>& mac);

/// Config::generate_id with the value of "allow-hostname-as-id" given.
std::optional<std::string> generate_id_with(std::string_view allow_hostname_as_id);

namespace testing {
/// Replaces the address list (nullptr restores the system's).
void set_source(Source source);
/// Replaces the host name (nullptr restores the system's).
void set_host_name_source(HostNameSource source);
}  // namespace testing

}  // namespace qor_common::config::link_address
