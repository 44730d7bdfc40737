/*
 * Derives session keys from an exchanged key and uses them to seal and open frames with
 * libsodium's secretbox. Version-specific setup yields either a single key or two keys, one per
 * direction, bound to the details of the key exchange. Each direction counts its frames and the
 * counter forms the nonce, so both ends have to process encrypted frames in the same order without
 * gaps. Secret keys are wiped when they are moved from or destroyed.
 */
#include "qor_common/tcp/secure_channel.hpp"

#include <sodium.h>

#include <cstring>
#include <string>

namespace qor_common::tcp {

namespace {

// libsodium must be initialised before its first use; sodium_init is safe to call repeatedly and
// from several threads.
void ensure_sodium() {
  static const int once = sodium_init();
  (void)once;
}

// Part of the hashed input, so both ends must use the same text. Its 8 characters match the
// leading 8 in the size of the input array.
constexpr std::string_view kDerivationLabel = "vemq-spl";

// Writes the lowest byte first whatever the host's byte order: 1 becomes 01 00 00 00.
void put_le32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

SecretKey::SecretKey(std::span<const std::uint8_t, kKeyBytes> bytes) {
  std::memcpy(bytes_.data(), bytes.data(), kKeyBytes);
}

std::optional<SecretKey> SecretKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kKeyBytes) return std::nullopt;
  return SecretKey(std::span<const std::uint8_t, kKeyBytes>(bytes.data(), kKeyBytes));
}

// sodium_memzero is used because the compiler may drop a plain memset on memory that is about to
// die.
SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

// Moving an array copies it, so the source is wiped to leave a single copy of the key.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

// Without the self check, a self-assignment would wipe the key.
SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    sodium_memzero(bytes_.data(), bytes_.size());
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

// The comparison takes the same time wherever the keys differ.
bool operator==(const SecretKey& a, const SecretKey& b) { return sodium_memcmp(a.data(), b.data(), kKeyBytes) == 0; }

// Fills in send_key alone; decrypt_frame asks opening_key() for its key instead of reading
// recv_key.
SessionKeys SessionKeys::single(SecretKey key) {
  SessionKeys keys;
  keys.send_key = std::move(key);
  return keys;
}

// The counter fills the first 8 bytes, lowest first, and the rest stay zero: counter 1 gives 01
// followed by zeros.
std::array<std::uint8_t, kNonceBytes> frame_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

// The result is a keyed BLAKE2b hash, with the exchanged key as the hash key and the transcript as
// input. Both ends get the same key only if they agree on the direction, both versions and both
// public keys.
Result<SecretKey> derive_directional_key(const SecretKey& key, std::uint8_t direction,
                                         const KeyExchangeTranscript& transcript) {
  if (transcript.client_public_key.size() != kKeyBytes || transcript.server_public_key.size() != kKeyBytes)
    return fail(std::string(kTranscriptKeyLength));
  ensure_sodium();

  // Layout: label, direction, server version, client version, client public key, server public
  // key. Every field has a fixed width, so no separators are needed, and a change in the order or
  // size changes the derived keys.
  std::array<std::uint8_t, 8 + 1 + 4 + 4 + kKeyBytes + kKeyBytes> input{};
  std::uint8_t* p = input.data();
  std::memcpy(p, kDerivationLabel.data(), kDerivationLabel.size());
  p += kDerivationLabel.size();
  *p++ = direction;
  put_le32(p, transcript.server_version);
  p += 4;
  put_le32(p, transcript.client_version);
  p += 4;
  std::memcpy(p, transcript.client_public_key.data(), kKeyBytes);
  p += kKeyBytes;
  std::memcpy(p, transcript.server_public_key.data(), kKeyBytes);

  crypto_generichash_state state;
  std::array<std::uint8_t, kKeyBytes> out{};
  const bool ok = crypto_generichash_init(&state, key.data(), kKeyBytes, kKeyBytes) == 0 &&
                  crypto_generichash_update(&state, input.data(), input.size()) == 0 &&
                  crypto_generichash_final(&state, out.data(), out.size()) == 0;
  // The hash state depends on the key, so it is wiped before the outcome is looked at, on success
  // and failure alike.
  sodium_memzero(&state, sizeof state);
  if (!ok) {
    sodium_memzero(out.data(), out.size());
    return fail(std::string(kKeyDerivationFailed));
  }
  SecretKey derived{std::span<const std::uint8_t, kKeyBytes>(out)};
  // derived has its own copy by now, so the one on the stack is wiped.
  sodium_memzero(out.data(), out.size());
  return derived;
}

Result<SessionKeys> derive_session_keys(SecretKey key, bool client_side, const KeyExchangeTranscript& transcript) {
  // key is a by-value SecretKey: it is wiped when this function returns, whichever way.
  auto one = derive_directional_key(key, 1, transcript);
  if (!one) return one.error();
  auto two = derive_directional_key(key, 2, transcript);
  if (!two) return two.error();  // `one` wipes itself on the way out
  SessionKeys keys;
  // The client sends with key 1 and receives with key 2, the server the other way round, so each
  // sending key matches the peer's receiving key.
  keys.send_key = std::move(client_side ? *one : *two);
  keys.recv_key = std::move(client_side ? *two : *one);
  return keys;
}

// The counter is raised first, so the first frame uses 1. The result is kMacBytes longer than the
// body, and an empty body still gives a frame of kMacBytes.
Bytes encrypt_frame(SessionKeys& keys, std::span<const std::uint8_t> body) {
  ensure_sodium();
  ++keys.send_counter;
  const auto nonce = frame_nonce(keys.send_counter);
  Bytes sealed(body.size() + kMacBytes);
  crypto_secretbox_easy(sealed.data(), body.data(), body.size(), nonce.data(), keys.send_key.data());
  return sealed;
}

Status decrypt_frame(SessionKeys& keys, Bytes& frame) {
  if (frame.size() <= 1) return {};
  ensure_sodium();
  // Counted before the length and authentication checks, so a rejected frame still uses up its
  // number and the next one stays in step with the sender.
  ++keys.recv_counter;
  if (frame.size() < kMacBytes) return fail(std::string(kDecryptionError));
  const auto nonce = frame_nonce(keys.recv_counter);
  // Decrypts into a separate buffer, so frame keeps its old content when authentication fails.
  Bytes plain(frame.size() - kMacBytes);
  if (crypto_secretbox_open_easy(plain.data(), frame.data(), frame.size(), nonce.data(), keys.opening_key().data()) !=
      0)
    return fail(std::string(kDecryptionError));
  frame = std::move(plain);
  return {};
}

}  // namespace qor_common::tcp
