#pragma once
// Client side of the signed key exchange a rendezvous server may start on a fresh stream, before
// the first request. Module libvexaloom::common (log target "libvexaloom::common").
//
// The server's first frame is either a KeyExchange (keys = one Ed25519-signed ephemeral
// Curve25519 key, signed with the server's long-term key) or anything else, in which case the
// server does not seal and the stream is left as it is. The reply travels unsealed; keys are
// installed on the stream only after it was sent.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qor_common/result.hpp"
#include "qor_common/tcp/secure_channel.hpp"

namespace qor_common::stream {
class Stream;
}

namespace libvexaloom::common {

using Bytes = std::vector<std::uint8_t>;

/// Wait for the server's first frame and for the reply's send, in milliseconds each.
inline constexpr std::uint64_t kHandshakeTimeoutMs = 18'000;

inline constexpr std::string_view kInvalidServerKey = "Handshake failed: invalid public key from rendezvous server";
inline constexpr std::string_view kInvalidKeyExchange = "Handshake failed: invalid key exchange message";
inline constexpr std::string_view kSignatureMismatch = "Signature mismatch in key exchange";
inline constexpr std::string_view kWrongPublicLength = "Wrong their public length in key exchange";
inline constexpr std::string_view kMissingParams = "Missing or invalid signed key exchange parameters";
inline constexpr std::string_view kParamsMismatch = "Key exchange version or public key does not match its signature";
inline constexpr std::string_view kSealFailed = "Handshake failed: cannot seal the symmetric key";

/// Content of the server's signed parameters after the label "vemq-params".
struct KeyExchangeParams {
  Bytes public_key;
  std::uint32_t version = 0;

  /// None when opened is absent, shorter than the label, lacks it, or the rest is no valid
  /// message by the rules of the rendezvous frames (a version beyond 32 bits is invalid; a known
  /// field number with another wire type, and any group, is an unknown field and ignored).
  static std::optional<KeyExchangeParams> parse(const std::optional<Bytes>& opened);
};

/// The client's half of the exchange: its ephemeral public key (32 bytes), the symmetric key
/// sealed to the server's ephemeral key (48 bytes), and the symmetric key itself.
struct SymmetricKeyMsg {
  Bytes client_public_key;
  Bytes sealed_key;
  qor_common::tcp::SecretKey key;
};

/// Fails when libsodium refuses the server key (a low-order point) or it is not 32 bytes.
qor_common::Result<SymmetricKeyMsg> create_symmetric_key_msg(std::span<const std::uint8_t> server_ephemeral_key);

/// True when the stream was secured, false when the server started no key exchange (its first
/// frame is then lost). server_key_text is the server's Ed25519 public key in canonical Base64.
/// With log set, success logs "Connection secured". Takes the stream exclusively for its run; on
/// failure no keys are installed.
boost::asio::awaitable<qor_common::Result<bool>> secure_tcp_handshake(qor_common::stream::Stream& stream,
                                                                      std::string server_key_text, bool log);

/// As secure_tcp_handshake, with both waits bounded by timeout_ms instead.
boost::asio::awaitable<qor_common::Result<bool>> secure_tcp_handshake_within(qor_common::stream::Stream& stream,
                                                                             std::string server_key_text, bool log,
                                                                             std::uint64_t timeout_ms);

}  // namespace libvexaloom::common
