/*
 * Seals texts with libsodium's secretbox under a key made from the machine identifier, and opens
 * them again. The text functions add a two-character prefix and Base64 around symmetric_crypt,
 * which works on raw bytes. A sealed text therefore opens only where the identifier, or the
 * fallback public key, gives the same key. Text that cannot be opened is handed back unchanged
 * together with flags that say so.
 */
#include "qor_common/password_security.hpp"

#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/machine_uid.hpp"
#include "qor_common/utf8.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace qor_common::password_security {
namespace {

constexpr std::uint8_t kVersion = 0x01;
constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;  // 24
constexpr std::size_t kMacSize = crypto_secretbox_MACBYTES;      // 16
// Sealed bytes hold the version at 0, the nonce at 1 to 24, and from 25 the 16-byte authentication
// tag followed by the ciphertext. Five bytes of text thus become 25 + 16 + 5 = 46.
constexpr std::size_t kHeaderSize = 1 + kNonceSize;              // 25

// The key is passed to libsodium as a bare pointer, so the array in Key must have exactly the
// length it reads.
static_assert(crypto_secretbox_KEYBYTES == 32);

void ensure_sodium() {
  // Idempotent and thread-safe; fails only when no randomness source exists at all.
  if (sodium_init() < 0) std::abort();
}

// A 32-byte key cut or zero-padded from identifier bytes (nothing hashed); wiped when it goes.
struct Key {
  std::array<std::uint8_t, 32> bytes{};
  explicit Key(std::span<const std::uint8_t> material) {
    std::copy_n(material.begin(), std::min(material.size(), bytes.size()), bytes.begin());
  }
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
  // Copying is forbidden so that no second copy of the key is left behind unwiped.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

// The authentication tag decides which form applies. An older value may begin with the version
// byte by chance, so failing as the newer form falls through to the older one.
std::optional<Bytes> open_with(std::span<const std::uint8_t> in, const Key& key) {
  if (in.size() >= kHeaderSize + kMacSize && in[0] == kVersion) {
    Bytes out(in.size() - kHeaderSize - kMacSize);
    if (crypto_secretbox_open_easy(out.data(), in.data() + kHeaderSize, in.size() - kHeaderSize, in.data() + 1,
                                   key.bytes.data()) == 0)
      return out;
  }
  // Older form: the whole input under the all-zero nonce.
  if (in.size() >= kMacSize) {
    static const std::array<std::uint8_t, kNonceSize> zero_nonce{};
    Bytes out(in.size() - kMacSize);
    if (crypto_secretbox_open_easy(out.data(), in.data(), in.size(), zero_nonce.data(), key.bytes.data()) == 0)
      return out;
  }
  return std::nullopt;
}

// Opens `prefix` + Base64 texts.
std::optional<std::string> open_text(std::string_view text, std::string_view prefix) {
  // Two characters of prefix and at least one of content are needed.
  if (text.size() < 3 || !text.starts_with(prefix)) return std::nullopt;
  auto bytes = base64_decode(text.substr(prefix.size()));
  if (!bytes) return std::nullopt;
  auto opened = symmetric_crypt(*bytes, false);
  if (!opened) return std::nullopt;
  return utf8_lossy(*opened);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Sealing draws a fresh random nonce each time, so equal input gives different output. Opening
// tries the machine key first and then the stored public key.
Result<Bytes> symmetric_crypt(std::span<const std::uint8_t> data, bool encrypt) {
  ensure_sodium();
  auto uid = get_machine_uid();
  Key key(uid);
  if (encrypt) {
    Bytes out(kHeaderSize + kMacSize + data.size());
    out[0] = kVersion;
    randombytes_buf(out.data() + 1, kNonceSize);
    crypto_secretbox_easy(out.data() + kHeaderSize, data.data(), data.size(), out.data() + 1, key.bytes.data());
    return out;
  }
  if (auto opened = open_with(data, key)) return std::move(*opened);

  // Values sealed while the identifier could not be read used the public key as identifier.
  auto pair = config::Config::get_cached_or_stored_key_pair();
  // If the identifier already is the public key, the first attempt has used it and a second would
  // only repeat the failure.
  if (!pair || pair->second == uid) return fail("Failed to decrypt");
  Key fallback(pair->second);
  // Only the second half of the pair is needed here, so the first is wiped as soon as possible.
  sodium_memzero(pair->first.data(), pair->first.size());
  if (auto opened = open_with(data, fallback)) return std::move(*opened);
  return fail("Failed to decrypt");
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  ensure_sodium();
  // The length macro includes the terminating NUL: 5 bytes need 8 characters plus 1, and the
  // string is cut back to 8 below.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  ensure_sodium();
  // An upper bound, trimmed to the real length afterwards. Eight characters decode to at most 6
  // bytes and get room for 9; the extra 3 cover an incomplete last group.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // No ignored characters and no end pointer: the whole text must be canonical Base64.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return fail("Invalid Base64");
  out.resize(len);
  return out;
}

// Counts code points by skipping UTF-8 continuation bytes, 0x80 to 0xBF. The bytes C3 A9 count as
// one character.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    auto b = static_cast<std::uint8_t>(c);
    return b < 0x80 || b > 0xBF;
  }));
}

std::string utf8_lossy(std::span<const std::uint8_t> b) {
  return utf8::lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Tests the shape only, without a key: the prefix, valid Base64 and room for at least the
// authentication tag.
bool looks_sealed(std::string_view text) {
  if (text.size() < 3 || !text.starts_with("00")) return false;
  auto bytes = base64_decode(text.substr(2));
  return bytes && bytes->size() >= kMacSize;
}

// Text that already looks sealed is returned as it is, to avoid a second layer. Empty text and
// text over max_chars both give an empty string.
std::string encrypt_str(std::string_view text, std::size_t max_chars) {
  if (looks_sealed(text)) {
    QLOG_ERROR(kLogTarget, "Duplicate encryption!");
    return std::string(text);
  }
  if (text.empty() || char_count(text) > max_chars) return {};
  auto sealed = symmetric_crypt(as_bytes(text), true);
  // The result is used unchecked because the sealing branch of symmetric_crypt has no error
  // return.
  return "00" + base64_encode(*sealed);
}

Opened decrypt_str(std::string_view text) {
  if (text.empty()) return {};
  if (auto opened = open_text(text, "00")) return {std::move(*opened), true, false};
  // The last flag separates plain text from text that has the sealed shape but did not open; for
  // the latter it is false.
  return {std::string(text), false, !looks_sealed(text)};
}

Opened decrypt_v01(std::string_view text) {
  if (auto opened = open_text(text, "01")) return {std::move(*opened), true, false};
  return {std::string(text), false, true};
}

// Keeps the stored text while it still opens to the same plain text. Sealing again would change it
// every time because of the random nonce.
std::string reencrypt_if_changed(std::string_view plain, std::string_view stored) {
  auto opened = decrypt_str(stored);
  if (opened.opened && opened.text == plain) return std::string(stored);
  return encrypt_str(plain, kMaxSecretChars);
}

}  // namespace qor_common::password_security
