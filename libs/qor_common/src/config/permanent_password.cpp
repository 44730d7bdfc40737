// The permanent password's digest storage and the check of the forms the field `password` holds.
#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/config/permanent_password.hpp"
#include "qor_common/password_security.hpp"

#include <sodium.h>

namespace qor_common::config {

// Hashes the password followed directly by the salt. Stored digests depend on this order, so
// swapping the two would make every one of them stop matching.
std::array<std::uint8_t, 32> Config::hash_password_with_salt(std::string_view password, std::string_view salt) {
  static_assert(crypto_hash_sha256_BYTES == 32);
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  crypto_hash_sha256_final(&st, digest.data());
  // The hash state can still hold password bytes from its input buffer.
  sodium_memzero(&st, sizeof st);
  return digest;
}

namespace permanent_password {

namespace ps = password_security;

// Two layers: "01" plus the Base64 of the encrypted inner text, which is itself "00" plus the
// Base64 of the digest.
std::string seal_digest_storage(const Digest& digest) {
  const std::string inner = "00" + ps::base64_encode(digest);  // 46 characters, within any limit
  auto sealed = ps::symmetric_crypt(std::span(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()), true);
  return "01" + ps::base64_encode(*sealed);
}

// Undoes seal_digest_storage layer by layer; a failure at either layer gives none.
std::optional<Digest> sealed_hash_digest(std::string_view value) {
  if (value.size() < 2 || !value.starts_with("01")) return std::nullopt;
  auto opened = ps::decrypt_v01(value);
  if (!opened.opened || opened.text.size() < 2 || !opened.text.starts_with("00")) return std::nullopt;
  auto bytes = ps::base64_decode(std::string_view(opened.text).substr(2));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Digest d{};
  std::copy(bytes->begin(), bytes->end(), d.begin());
  return d;
}

// The digest test must come first: a valid digest also opens as "01", so the next test would
// report it as an error. A digest without its salt cannot be verified and counts as unusable.
bool check_storage(std::string_view storage, bool salt_present) {
  if (storage.empty()) return false;
  if (sealed_hash_digest(storage)) return salt_present;
  if (storage.size() >= 2 && storage.starts_with("01") && ps::decrypt_v01(storage).opened) {
    QLOG_ERROR(kLogTarget, "Permanent password storage looks current but cannot be decoded as a hash");
    return false;
  }
  auto opened = ps::decrypt_str(storage);
  // A single character is accepted whatever decrypt_str makes of it.
  if (storage.size() == 1 || opened.opened || opened.store_again) return true;
  QLOG_ERROR(kLogTarget, "Permanent password storage looks encrypted but cannot be decrypted");
  return false;
}

}  // namespace permanent_password
}  // namespace qor_common::config
