#pragma once
// The check for a newer release: posts a JSON description of the machine to the version endpoint
// and keeps the page URL of a newer release in the process-wide SOFTWARE_UPDATE_URL (empty when
// none is newer; unchanged when the check fails). Module libvexaloom::common.
//
// The machine facts it needs come through VersionCheckFacts: the OS product version, the device
// fingerprint over a list of fact names, and the fingerprint module's device-id cache.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_common/result.hpp"

namespace libvexaloom::fingerprint {
class DeviceIdCache;
}

namespace libvexaloom::common {

/// The version of this program that releases are compared with.
inline constexpr std::string_view kBuiltinVersion = "1.5.0";
/// The version endpoint's path on the version host.
inline constexpr std::string_view kVersionPath = "/version/latest";
/// The fact names of the device id, in their order.
inline constexpr std::string_view kDeviceIdFacts[] = {
    "eol",       "endianness", "brand", "speed_max", "cores", "physical_cores",
    "mem_total", "platform",   "arch",  "id",        "addr"};

using Bytes = std::vector<std::uint8_t>;

/// What the check needs to know of the machine.
class VersionCheckFacts {
 public:
  virtual ~VersionCheckFacts() = default;
  /// The OS product version ("14.5"); empty when it cannot be read.
  virtual std::string os_product_version() = 0;
  /// The device fingerprint over the fact names.
  virtual Bytes fingerprint(const std::vector<std::string>& names) = 0;
  /// The device-id cache, or nullptr while the fingerprint module has not created it.
  virtual fingerprint::DeviceIdCache* device_id_cache() = 0;
};

/// Replaces the facts of the check (none: the built-in ones: the fingerprint module's fingerprint
/// and device-id cache, and the OS version from /etc/os-release on Linux).
void set_version_check_facts(std::shared_ptr<VersionCheckFacts> facts);

/// Where and how long: the version host (host or host:port) and the bounds of the request.
struct VersionCheckSettings {
  std::string host = "update.vexaloom.net";
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
};
VersionCheckSettings version_check_settings();
void set_version_check_settings(VersionCheckSettings settings);
/// "https://" + host + "/version/latest".
std::string version_endpoint();

/// SOFTWARE_UPDATE_URL.
std::string software_update_url();
void set_software_update_url(std::string url);

/// The request body: {"os","os_version","arch","device_id" (array of numbers),"typ"}, compact.
std::string version_request_body(std::string_view os_version, const Bytes& device_id);
/// The release page URL of a reply: {"url": text, ...} or [text].
qor_common::Result<std::string> decode_version_reply(std::string_view body);

/// Runs the check on the caller's loop.
boost::asio::awaitable<qor_common::Status> check_software_update();
/// Runs the check on a loop of its own on the calling thread.
qor_common::Status check_software_update_blocking();

}  // namespace libvexaloom::common
