#pragma once
// The ICE servers of a new peer connection, from the option "ice-servers". Module qor_common::webrtc.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qor_common::webrtc {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

/// The four public STUN servers of the built-in entry.
inline constexpr std::array<std::string_view, 4> kBuiltinStunUrls = {
    "stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302", "stun:stun.cloudflare.com:3478",
    "stun:stun.nextcloud.com:443"};

inline constexpr int kDefaultIcePort = 3478;

/// Comma-separated STUN and TURN URLs into ICE server entries; unusable items are left out (three
/// cases with a warning, in which any user information is masked). When no stun or stuns entry
/// results, the built-in entry comes first. Never fails.
std::vector<IceServer> parse_ice_servers(std::string_view option);

/// The same with the built-in entry's URLs given.
std::vector<IceServer> parse_ice_servers_with(std::string_view option, const std::vector<std::string>& builtin);

}  // namespace qor_common::webrtc
