// The permanent password (digest storage and preset), the salt, and the one-time password.
#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/config/passwords.hpp"
#include "qor_common/config/permanent_password.hpp"
#include "qor_common/password_security.hpp"

#include <sodium.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace qor_common::config {
namespace {

namespace ps = password_security;
namespace pp = permanent_password;

// A missing key and an empty value both come back as "", which the callers treat as not set.
std::string hard_setting(std::string_view key) {
  // HARD_SETTINGS is frozen once read, so no lock is needed.
  const OptionMap& layer = hard_settings();
  auto it = layer.find(key);
  return it == layer.end() ? std::string() : it->second;
}

// The 32 digest bytes of a salted preset ("00" + Base64), or none.
std::optional<pp::Digest> preset_digest(std::string_view preset) {
  if (preset.size() < 2 || !preset.starts_with("00")) return std::nullopt;
  auto bytes = ps::base64_decode(preset.substr(2));
  // The copy below fills a fixed array of 32 bytes, so any other length has to be turned away
  // first.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  pp::Digest d{};
  std::copy(bytes->begin(), bytes->end(), d.begin());
  return d;
}

// Without a salt the preset is the password text itself; with one it is a digest, and the
// candidate is hashed with that salt before comparing. An empty password never matches, so a
// request to clear the password is not mistaken for the preset.
bool is_preset_password(std::string_view password, const std::string& preset, const std::string& salt) {
  if (password.empty() || preset.empty()) return false;
  if (salt.empty()) return password == preset;
  auto expected = preset_digest(preset);
  if (!expected) return false;
  auto digest = Config::hash_password_with_salt(password, salt);
  // sodium_memcmp takes the same time wherever the digests differ; both are 32 bytes long.
  const bool same = sodium_memcmp(digest.data(), expected->data(), digest.size()) == 0;
  sodium_memzero(digest.data(), digest.size());
  return same;
}

// A stored password that ties the salt: a digest storage, anything "01"-prefixed, or a "00" text
// that looks sealed but does not open (it may be a digest sealed under a lost key).
bool salt_is_bound(const std::string& storage) {
  if (storage.empty()) return false;
  if (pp::sealed_hash_digest(storage)) return true;
  if (storage.size() >= 2 && storage.starts_with("01")) return true;
  if (storage.starts_with("00")) {
    auto opened = ps::decrypt_str(storage);
    return !opened.opened && !opened.store_again;
  }
  return false;
}

}  // namespace

std::string random_string(std::size_t n, std::string_view alphabet) {
  // Repeated calls of sodium_init are fine, as only a negative result means failure. The process
  // stops then rather than hand out passwords or salts from an unprepared generator.
  if (sodium_init() < 0) std::abort();
  std::string out;
  // An empty alphabet would make the modulo below divide by zero.
  if (alphabet.empty()) return out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t r = 0;
    randombytes_buf(&r, sizeof r);
    // A 64-bit draw keeps the modulo bias negligible: with 10 characters, six of them get just one
    // more of the 2^64 values than the rest.
    out.push_back(alphabet[r % alphabet.size()]);
  }
  return out;
}

std::pair<std::string, std::string> Config::get_preset_password_and_salt() {
  return {hard_setting("password"), hard_setting("salt")};
}

// A salted preset counts only if it decodes to a digest; an unsalted one counts as soon as it is
// not empty.
bool Config::has_valid_preset_password() {
  auto [password, salt] = get_preset_password_and_salt();
  if (password.empty()) return false;
  return salt.empty() || preset_digest(password).has_value();
}

// Both fields are copied under one lock, so a salt is not paired with the password of another
// moment.
std::pair<std::string, std::string> Config::get_permanent_password_storage_and_salt() {
  std::shared_lock r(global_lock());
  const Config& c = global();
  return {c.password, c.salt};
}

// A stored value decides alone. If it fails the check the answer is false, even when a valid
// preset exists.
bool Config::has_permanent_password() {
  auto [storage, salt] = get_permanent_password_storage_and_salt();
  if (!storage.empty()) return pp::check_storage(storage, !salt.empty());
  return has_valid_preset_password();
}

bool Config::is_permanent_password_preset() {
  bool stored;
  {
    std::shared_lock r(global_lock());
    stored = !global().password.empty();
  }
  return !stored && has_valid_preset_password();
}

// False means that changing is disabled; true covers both a stored change and a request that
// needed none.
bool Config::set_permanent_password(std::string_view password) {
  if (is_disable_change_permanent_password()) return false;

  auto [preset, preset_salt] = get_preset_password_and_salt();
  if (is_preset_password(password, preset, preset_salt)) {
    // The shared lock ends with this block, before the exclusive one is taken: the same thread
    // must not hold both. If a password is already stored, the preset text is hashed and stored
    // like any other.
    std::shared_lock r(global_lock());
    // The preset stays in effect while nothing of the user's own is stored.
    if (global().password.empty()) return true;
  }

  std::unique_lock w(global_lock());
  Config& c = global_changing();
  std::string storage;
  if (!password.empty()) {
    // An existing salt is kept; a new one reaches the file with the password in the same store
    // call.
    if (c.salt.empty()) c.salt = random_string(kSaltLength, kPasswordAlphabet);
    auto digest = hash_password_with_salt(password, c.salt);
    storage = pp::seal_digest_storage(digest);
    sodium_memzero(digest.data(), digest.size());
  }
  // Clearing a password when none is stored ends here, so the file and the trusted devices stay as
  // they are.
  if (storage == c.password) return true;
  c.password = std::move(storage);
  store(c);
  // A new or cleared password forgets every trusted device (lock order CONFIG, CONFIG2,
  // TRUSTED_DEVICES).
  set_trusted_devices({});
  return true;
}

// The inner block releases the shared lock before set_salt asks for the exclusive one.
std::string Config::get_salt() {
  {
    std::shared_lock r(global_lock());
    if (!global().salt.empty()) return global().salt;
  }
  std::string salt = random_string(kSaltLength, kPasswordAlphabet);
  set_salt(salt);
  return salt;
}

// A digest matches only with the salt it was made with, so a salt that is set cannot be changed
// while the stored password is bound to it. If the salt is empty, the new one is accepted with a
// warning.
void Config::set_salt(std::string salt) {
  std::unique_lock w(global_lock());
  Config& c = global_changing();
  if (salt == c.salt) return;
  if (salt_is_bound(c.password)) {
    if (!c.salt.empty()) {
      QLOG_ERROR(kLogTarget, "Refusing to set salt because permanent password is hashed");
      return;
    }
    QLOG_WARN(kLogTarget, "Salt is empty but permanent password is hashed and salt is empty");
  }
  c.salt = std::move(salt);
  store(c);
}

}  // namespace qor_common::config

namespace qor_common::password_security {
namespace {

struct TemporaryPassword {
  std::shared_mutex mutex;
  std::string text;
};

TemporaryPassword& temporary() {
  // Never destroyed; the first value is generated before any other thread can see the cell.
  static auto* t = [] {
    auto* cell = new TemporaryPassword;
    cell->text = generate_temporary_password();
    return cell;
  }();
  return *t;
}

}  // namespace

// Only the exact texts "8" and "10" change the length; "7", "12" or a missing option give 6.
// Likewise, digits alone are used only for exactly "Y".
std::string generate_temporary_password() {
  const std::string length_option = config::Config::get_option("temporary-password-length");
  std::size_t length = 6;
  if (length_option == "10")
    length = 10;
  else if (length_option == "8")
    length = 8;
  const bool numeric = config::Config::get_option("allow-numeric-one-time-password") == "Y";
  return config::random_string(length, numeric ? config::kDigitAlphabet : config::kPasswordAlphabet);
}

void update_temporary_password() {
  // Generated before the mutex is taken, so the option reads and their locks do not happen while
  // it is held.
  std::string fresh = generate_temporary_password();
  auto& t = temporary();
  std::unique_lock w(t.mutex);
  // The swap leaves the old password in the local string, where it can be wiped after readers have
  // moved on to the new one.
  t.text.swap(fresh);
  sodium_memzero(fresh.data(), fresh.size());
}

// Returns a copy, since a reference could be read while an update swaps the text.
std::string temporary_password() {
  auto& t = temporary();
  std::shared_lock r(t.mutex);
  return t.text;
}

// All three options must hold exactly these values; a missing one reads as "" and gives false.
bool hide_cm() {
  return config::Config::get_option("approve-mode") == "password" &&
         config::Config::get_option("verification-method") == "use-permanent-password" &&
         config::Config::get_option("allow-hide-cm") == "Y";
}

}  // namespace qor_common::password_security
