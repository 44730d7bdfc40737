/*
 * Keeps the connection records shared by the whole process and answers questions about them. Each
 * list or map travels with its own mutex, which is held for as long as the value is read or
 * changed; the session count is an atomic instead. Issued switch-sides uuids and the uuids a peer
 * may present live in two separate maps, so inserting into the first does not change what the
 * check finds in the second. The uuid helpers work on plain values and take no lock.
 */
#include "server/connection.hpp"

#include <sodium.h>

#include <algorithm>

namespace libvexaloom::server::connection {

// The object is built once, on first call, and never destroyed, so threads still running at exit
// can use it. The accessors below do the same.
Locked<std::vector<std::int32_t>>& active_conn_ids() {
  static auto* v = new Locked<std::vector<std::int32_t>>();
  return *v;
}
Locked<std::vector<VideoConn>>& video_conns() {
  static auto* v = new Locked<std::vector<VideoConn>>();
  return *v;
}
Locked<std::vector<ControlPermissionConn>>& control_permission_conns() {
  static auto* v = new Locked<std::vector<ControlPermissionConn>>();
  return *v;
}
std::atomic<std::uint64_t>& controlling_session_count() {
  static auto* v = new std::atomic<std::uint64_t>(0);
  return *v;
}
Locked<std::map<std::string, SwitchSidesRequest>>& switch_sides_uuid_requests() {
  static auto* v = new Locked<std::map<std::string, SwitchSidesRequest>>();
  return *v;
}
Locked<std::map<std::string, SwitchSidesCheck>>& switch_sides_uuid_checks() {
  static auto* v = new Locked<std::map<std::string, SwitchSidesCheck>>();
  return *v;
}

void insert_switch_sides_uuid(std::string peer_id, Uuid uuid) {
  auto& m = switch_sides_uuid_requests();
  std::lock_guard lock(m.mutex);
  // A second request for the same peer replaces its uuid and its time.
  m.value[std::move(peer_id)] = SwitchSidesRequest{Clock::now(), uuid};
}

bool check_switch_sides_uuid(const Uuid& uuid, UuidMode mode, const std::string& peer_id) {
  auto& m = switch_sides_uuid_checks();
  std::lock_guard lock(m.mutex);
  const auto now = Clock::now();
  // The age is cut to whole seconds: 9.9 s counts as 9 and stays, 10.0 s goes. Pruning comes
  // before the lookup, so an expired entry is never matched.
  std::erase_if(m.value, [now](const auto& kv) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - kv.second.created).count() >= 10;
  });
  auto it = m.value.find(peer_id);
  if (it == m.value.end()) return false;
  const bool matches = it->second.uuid == uuid && !it->second.used;
  // Testing and marking happen under one lock, so two consumers cannot both succeed. A wrong uuid
  // leaves the entry unused.
  if (mode == UuidMode::consume && matches) it->second.used = true;
  return matches;
}

bool has_no_active_conns() {
  bool empty = false;
  {
    auto& ids = active_conn_ids();
    std::lock_guard lock(ids.mutex);
    empty = ids.value.empty();
  }
  return empty && controlling_session_count().load() == 0;
}

std::optional<bool> control_permissions_remote_modify() {
  auto& conns = control_permission_conns();
  std::lock_guard lock(conns.mutex);
  bool allowed = false;
  for (const auto& c : conns.value) {
    // One refusal outweighs any permission, whatever the order: states 2, 1 give false, 2, 0 give
    // true, and 0, 3 give no answer.
    if (c.remote_modify == 1) return false;
    if (c.remote_modify == 2) allowed = true;
  }
  if (allowed) return true;
  return std::nullopt;
}

std::uint64_t video_conn_count() {
  auto& conns = video_conns();
  std::lock_guard lock(conns.mutex);
  return static_cast<std::uint64_t>(
      std::count_if(conns.value.begin(), conns.value.end(), [](const VideoConn& c) { return !c.flag; }));
}

Uuid new_uuid_v4() {
  Uuid u;
  randombytes_buf(u.data(), u.size());
  // Sets the version and variant bits: a random 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

std::string uuid_text(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[uuid[i] >> 4]);
    out.push_back(kHex[uuid[i] & 0x0f]);
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // Braces and the prefix are stripped only around 36 characters, so 32 bare digits inside them
  // are rejected.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == kUrn.size() + 36 && text.substr(0, kUrn.size()) == kUrn) {
    text = text.substr(kUrn.size());
  }
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  Uuid u{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // `digit` counts hex digits without hyphens, and even ones fill the high half: "a7" gives
    // 0xa0, then 0xa7.
    u[digit / 2] = static_cast<std::uint8_t>(u[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return u;
}

}  // namespace libvexaloom::server::connection
