#pragma once
// The switch-grant registration: tells a self-hosted API server that this device grants a switch
// of sides, signed with the device's Ed25519 key and carrying only a digest of the switch code.
// Module libvexaloom::sync (log target "libvexaloom::qors_http::sync").
//
// The registration has no result; its outcome reaches only the log. The request handler runs it
// as a detached task on its own event loop, one per switch request.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace libvexaloom::sync {

inline constexpr std::string_view kSwitchGrantLogTarget = "libvexaloom::qors_http::sync";
/// The endpoint's path under the API base URL.
inline constexpr std::string_view kSwitchGrantPath = "/api/switch-grant";

/// Base64(SHA-256("switch-grant-verifier" + one zero byte + Base64(SHA-256(code)))), standard
/// alphabet with padding.
std::string switch_code_verifier(std::string_view code);
/// "switch-grant", zero, id, zero, verifier, zero, timestamp.
std::vector<std::uint8_t> switch_grant_message(std::string_view id, std::string_view verifier,
                                               std::string_view timestamp);
/// The compact JSON body {"id","signature","switch_code_verifier","timestamp"}.
std::string switch_grant_body(std::string_view id, std::string_view signature, std::string_view verifier,
                              std::string_view timestamp);

/// What a reply body says.
struct SwitchGrantReply {
  enum class Kind { accepted, retry_with_server_time, rejected, invalid_json, missing_accepted };
  Kind kind = Kind::rejected;
  std::int64_t server_time = 0;  // retry_with_server_time
  std::string parse_error;       // invalid_json
};
/// "accepted" true; false with an integer "server_time" that fits 64 signed bits; false otherwise;
/// no JSON; no JSON object or no boolean "accepted".
SwitchGrantReply decode_switch_grant_reply(std::string_view body);

/// Registers the grant of the switch code with the API server of the options. Nothing is sent when
/// there is no API base URL or it lies on the public server domain.
boost::asio::awaitable<void> register_switch_grant(std::string code);

/// The registration as the request handler reaches it.
class SwitchGrant {
 public:
  virtual ~SwitchGrant() = default;
  /// Registers a switch grant for `code`; the outcome reaches only the log.
  virtual boost::asio::awaitable<void> register_switch_grant(std::string code) = 0;
};

/// `register_switch_grant` above as a `SwitchGrant`. Never destroyed.
SwitchGrant& system_switch_grant();

}  // namespace libvexaloom::sync
