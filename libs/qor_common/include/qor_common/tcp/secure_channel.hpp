#pragma once
// Secure-channel state of a framed TCP or WebSocket stream after the key exchange, and sealing and
// opening of one frame body (XSalsa20-Poly1305, crypto_secretbox).
//
// Nonce of a frame: bytes 0-7 the direction's counter after it was incremented (little-endian),
// bytes 8-23 zero; it is never sent. The first frame in each direction therefore uses counter 1.
// A sealed body is the 16-byte authenticator followed by the ciphertext.
//
// With a version-0 exchange one key serves both directions, each with its own counter: the n-th
// frame of each side is sealed under the same key and nonce. That reuse is the peer's protocol and
// cannot be changed here; version 1 derives one key per direction.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qor_common/result.hpp"

namespace qor_common::tcp {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kMacBytes = 16;

inline constexpr std::string_view kDecryptionError = "decryption error";
inline constexpr std::string_view kTranscriptKeyLength = "key exchange transcript has a public key of the wrong length";
inline constexpr std::string_view kKeyDerivationFailed = "key derivation failed";

/// A 32-byte symmetric key that overwrites itself with zeros (sodium_memzero) when it is destroyed,
/// assigned over or moved from. It cannot be copied, so no stray copy outlives the stream.
class SecretKey {
 public:
  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(std::span<const std::uint8_t, kKeyBytes> bytes);
  /// Takes the first 32 bytes of a buffer of exactly 32 bytes; none for any other length.
  static std::optional<SecretKey> from_bytes(std::span<const std::uint8_t> bytes);
  ~SecretKey();
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t, kKeyBytes> view() const { return std::span<const std::uint8_t, kKeyBytes>(bytes_); }
  friend bool operator==(const SecretKey& a, const SecretKey& b);  // constant time

 private:
  std::array<std::uint8_t, kKeyBytes> bytes_;
};

/// Keys and counters of one stream. Counters count the frames sealed and opened so far (frames of
/// at most 1 byte are never opened and not counted); they only grow.
struct SessionKeys {
  SecretKey send_key;
  std::uint64_t send_counter = 0;
  std::uint64_t recv_counter = 0;
  /// Absent after a version-0 exchange: the send key then opens received frames too.
  std::optional<SecretKey> recv_key;

  /// The keys of a version-0 exchange: the exchanged key serves both directions.
  static SessionKeys single(SecretKey key);
  /// The key that opens received frames.
  const SecretKey& opening_key() const { return recv_key ? *recv_key : send_key; }
};

/// Input of the version-1 derivation, borrowed from the handshake.
struct KeyExchangeTranscript {
  std::span<const std::uint8_t> client_public_key;  // must be 32 bytes
  std::span<const std::uint8_t> server_public_key;  // must be 32 bytes
  std::uint32_t server_version = 0;                 // as received from the server
  std::uint32_t client_version = 0;                 // as put in the client's reply
};

/// Keyed BLAKE2b-256 over "vemq-spl", the direction byte (1 or 2), both versions (little-endian
/// 32-bit) and both public keys.
Result<SecretKey> derive_directional_key(const SecretKey& key, std::uint8_t direction,
                                         const KeyExchangeTranscript& transcript);

/// Both directional keys, assigned by role: the client side (the one that answers the server's
/// key-exchange message) sends with direction 1 and receives with direction 2; the other side the
/// reverse. The exchanged key is wiped on every exit (it is taken by value).
Result<SessionKeys> derive_session_keys(SecretKey key, bool client_side, const KeyExchangeTranscript& transcript);

/// Seals one outgoing body (empty bodies too) with the next send counter; the result is 16 bytes
/// longer than body.
Bytes encrypt_frame(SessionKeys& keys, std::span<const std::uint8_t> body);

/// Opens one received frame in place. Frames of 0 or 1 bytes are left as they are and do not count.
/// Otherwise the receive counter advances (also when opening fails, so the next frame is opened
/// with the next counter); on failure the error is "decryption error" and frame is unchanged.
Status decrypt_frame(SessionKeys& keys, Bytes& frame);

/// The nonce of a frame with this counter value.
std::array<std::uint8_t, kNonceBytes> frame_nonce(std::uint64_t counter);

}  // namespace qor_common::tcp
