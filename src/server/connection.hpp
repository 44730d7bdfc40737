#pragma once
// The process-wide connection bookkeeping the request dispatcher reads and writes: active
// connection ids, video and control-permission records, the controlling-session count and the
// switch-sides uuids. Components that fill the lists are not part of this build; without them the
// lists stay empty. Module libvexaloom::server::connection.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace libvexaloom::server::connection {

using Uuid = std::array<std::uint8_t, 16>;
using Clock = std::chrono::steady_clock;

/// A connection as the video-connection count sees it.
struct VideoConn {
  bool flag = false;  // connections with the flag set are not counted
};
/// A connection with its two-bit remote-modify permission state (0 to 3).
struct ControlPermissionConn {
  std::uint8_t remote_modify = 0;
};

template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

Locked<std::vector<std::int32_t>>& active_conn_ids();
Locked<std::vector<VideoConn>>& video_conns();
Locked<std::vector<ControlPermissionConn>>& control_permission_conns();
std::atomic<std::uint64_t>& controlling_session_count();

struct SwitchSidesRequest {
  Clock::time_point created;
  Uuid uuid;
};
struct SwitchSidesCheck {
  Clock::time_point created;
  Uuid uuid;
  bool used = false;
};
/// SWITCH_SIDES_UUID_REQUESTS: peer id to the uuid issued for it (never pruned here).
Locked<std::map<std::string, SwitchSidesRequest>>& switch_sides_uuid_requests();
/// SWITCH_SIDES_UUID_CHECKS: peer id to the uuid it may present, live for 10 s.
Locked<std::map<std::string, SwitchSidesCheck>>& switch_sides_uuid_checks();

void insert_switch_sides_uuid(std::string peer_id, Uuid uuid);

enum class UuidMode : std::uint8_t { check, consume };
/// Prunes entries 10 s old or older, then answers whether `peer_id`'s entry holds `uuid` unused;
/// `consume` marks a matching entry used.
bool check_switch_sides_uuid(const Uuid& uuid, UuidMode mode, const std::string& peer_id);

/// No active connection id and a controlling-session count of 0.
bool has_no_active_conns();
/// False when some record has state 1, else true when some record has state 2, else absent.
std::optional<bool> control_permissions_remote_modify();
/// The video connections without their flag.
std::uint64_t video_conn_count();

/// A random version-4 uuid from the system's entropy source.
Uuid new_uuid_v4();
/// The 36-character lowercase hyphenated form.
std::string uuid_text(const Uuid& uuid);
/// Reads 32 hex digits, the hyphenated form, that form in braces or as "urn:uuid:..."; either case.
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace libvexaloom::server::connection
