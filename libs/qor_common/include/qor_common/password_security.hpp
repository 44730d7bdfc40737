#pragma once
// Sealing of the secrets kept in the configuration files (XSalsa20-Poly1305 under a key taken from
// the machine identifier) and the digest storage of the permanent password.
//
// Text forms: "00" + Base64 of sealed bytes for every stored secret; "01" + Base64 of sealed bytes
// only for the permanent password's digest storage. Sealed bytes: 0x01, a 24-byte random nonce, then
// the secretbox output (authenticator and ciphertext), n + 41 bytes. The older form without version
// byte and nonce (zero nonce) still opens but is never written.
//
// None of these functions takes a lock except the key-pair fallback of opening (KEY_PAIR), so they
// may be called while a record's lock is held.
#include "qor_common/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor_common::password_security {

inline constexpr std::string_view kLogTarget = "qor_common::password_security";

/// The length limit of the id, the permanent password, the unlock PIN and the proxy password.
inline constexpr std::size_t kMaxSecretChars = 128;

using Bytes = std::vector<std::uint8_t>;

/// Seals (`encrypt` set; never fails) or opens bytes with the machine key; opening falls back to
/// the device public key as the key. Opening fails when no key opens the bytes.
Result<Bytes> symmetric_crypt(std::span<const std::uint8_t> data, bool encrypt);

/// Standard Base64 with "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> data);
/// Decodes only canonical standard Base64: the whole text, padding included, no character skipped,
/// no non-zero trailing bits.
Result<Bytes> base64_decode(std::string_view text);

/// Unicode scalar values in UTF-8 text: the bytes that are not continuation bytes.
std::size_t char_count(std::string_view text);

/// Bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

/// At least three bytes, "00", and the rest decodes to at least 16 bytes.
bool looks_sealed(std::string_view text);

/// The "00"-sealed form of `text`; a text that looks sealed already comes back unchanged (logged as
/// "Duplicate encryption!"); the empty text and a text of more than `max_chars` characters give the
/// empty text.
std::string encrypt_str(std::string_view text, std::size_t max_chars);

/// Result of opening a sealed text.
struct Opened {
  std::string text;          // the opened text, or the input unchanged
  bool opened = false;       // the input was a sealed text that opened
  bool store_again = false;  // the input is a plain value that should be sealed at the next store
  friend bool operator==(const Opened&, const Opened&) = default;
};

/// Opens a "00"-sealed text. Not opened: a text that looks sealed is kept as is (`store_again`
/// false); any other non-empty text is a plain value (`store_again` true).
Opened decrypt_str(std::string_view text);

/// Opens a "01"-sealed text; anything else comes back unchanged with `store_again` set.
Opened decrypt_v01(std::string_view text);

/// The text to store for `plain`: `stored` itself when it opens to exactly `plain` (so the file
/// keeps its bytes), else a new sealing of `plain` with the limit of 128 characters.
std::string reencrypt_if_changed(std::string_view plain, std::string_view stored);

/// A new one-time password: "temporary-password-length" exactly "10" or "8" gives that length,
/// anything else 6; digits only when "allow-numeric-one-time-password" is "Y", else the password
/// alphabet.
std::string generate_temporary_password();
/// Replaces TEMPORARY_PASSWORD by a newly generated password (generated before the lock is taken).
void update_temporary_password();
/// A copy of TEMPORARY_PASSWORD (generated on first use; held only in memory).
std::string temporary_password();
/// "approve-mode" is "password", "verification-method" is "use-permanent-password" and
/// "allow-hide-cm" is "Y".
bool hide_cm();

}  // namespace qor_common::password_security
