// The main record Config: its TOML form, CONFIG, the id and the key-pair cache KEY_PAIR.
#include "qor_common/config/config.hpp"

#include "qor_common/config/link_address.hpp"
#include "qor_common/config/record_file.hpp"
#include "qor_common/log.hpp"
#include "qor_common/config/permanent_password.hpp"
#include "qor_common/password_security.hpp"
#include "qor_common/toml.hpp"
#include "record_cell.hpp"
#include "toml_record.hpp"

#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qor_common::config {
namespace {

namespace ps = password_security;

// A key of BUILTIN_SETTINGS (frozen after start-up, so no lock is needed); "" when absent.
std::string builtin_setting(std::string_view key) {
  const OptionMap& layer = builtin_settings();
  auto it = layer.find(key);
  return it == layer.end() ? std::string() : it->second;
}

// --- process-wide values, never destroyed

using ConfigCell = detail::RecordCell<Config, &Config::init>;

ConfigCell& initialised_config() { return ConfigCell::loaded(); }

// Where both mutexes are needed, mutex is taken before pending_mutex. CONFIG is never waited for
// while mutex is held, because a caller of get_key_pair may already hold CONFIG.
struct KeyPairCell {
  std::mutex mutex;
  std::optional<KeyPair> pair;
  // Key-pair store threads still running (waited for only by tests).
  std::mutex pending_mutex;
  std::condition_variable pending_cv;
  int pending = 0;
};

KeyPairCell& key_pair_cell() {
  // Left allocated for good, so a detached store thread can still use it while static objects are
  // being destroyed at exit.
  static KeyPairCell* k = new KeyPairCell();
  return *k;
}

void wipe(Bytes& b) {
  if (!b.empty()) sodium_memzero(b.data(), b.size());
}

}  // namespace

Result<Config> Config::from_toml_text(std::string_view text) {
  auto parsed = toml::parse(text);
  if (!parsed) return parsed.error();
  if (auto key = detail::repeated_field<Config>(*parsed)) return fail("duplicate field `" + std::string(*key) + "`");
  Config c;
  if (auto s = detail::read_fields(*parsed, c); !s) return s.error();
  return c;
}

Result<std::string> Config::to_toml_text() const {
  return Result<std::string>(boost::system::in_place_value, toml::write(detail::write_record(*this)));
}

// Leaves out the password, the salt and the key pair, and strips user info from the keys of
// keys_confirmed, so the text can go to a log.
std::string Config::debug_string() const {
  std::string confirmed;
  for (const auto& [k, v] : keys_confirmed) {
    if (!confirmed.empty()) confirmed += ", ";
    confirmed += fmt::format("{:?}: {}", detail::without_userinfo(k), v);
  }
  return fmt::format("Config {{ id: {:?}, enc_id: {:?}, key_confirmed: {}, keys_confirmed: {{{}}} }}", id, enc_id,
                     key_confirmed, confirmed);
}

// --- the record

std::shared_mutex& Config::global_lock() { return initialised_config().mutex; }

// The reference points into the shared record, so hold global_lock() for as long as it is used,
// and exclusively for global_changing.
const Config& Config::global() { return initialised_config().record(); }

Config& Config::global_changing() { return initialised_config().changing(); }

std::uint64_t Config::global_generation() { return initialised_config().generation(); }

Config Config::load() { return load_record_file<Config>(""); }

// Checks the stored password and may rewrite it: a "00" text that opens is replaced by its clear
// text. One that looks sealed but does not open is an error, while other text is accepted as a
// plain password.
Status Config::validate_password_storage(Config& record) {
  std::string& pw = record.password;
  if (pw.size() < 2) return {};
  if (pw.starts_with("00")) {
    auto opened = ps::decrypt_str(pw);
    if (opened.opened) {
      pw = std::move(opened.text);
      return {};
    }
    if (ps::looks_sealed(pw)) return fail("Invalid permanent password encrypted hash storage");
    return {};
  }
  // A text that opens here stays sealed in the record. It must hold a valid digest and come with a
  // salt, because the digest cannot be used without one.
  auto opened = ps::decrypt_v01(pw);
  if (!opened.opened) return {};
  if (record.salt.empty()) return fail("Permanent password hash storage requires a non-empty salt");
  if (permanent_password::sealed_hash_digest(pw)) return {};
  return fail("Invalid permanent password encrypted hash storage");
}

// Builds the record at start-up and settles its id in order of preference: the sealed enc_id, then
// a clear id from the file, then a newly generated one.
Config Config::init() {
  Config record = load();
  // A failure is only logged and the record stays as read; it is store that clears the password
  // and salt.
  if (auto st = validate_password_storage(record); !st)
    QLOG_ERROR(kLogTarget, "Failed to validate or decrypt permanent password storage: {}", st.error().message);

  auto id = ps::decrypt_str(record.enc_id);
  if (id.opened) {
    record.id = std::move(id.text);
    return record;
  }
  // An id that itself decrypts is sealed text in the wrong field, so it is not taken as a clear
  // id.
  if (record.enc_id.empty() && !record.id.empty() && !ps::decrypt_str(record.id).opened) {
    // An older file with the id in the clear: seal it into enc_id.
    store(record);
    return record;
  }
  QLOG_WARN(kLogTarget, "ID is invalid, generating new one");
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto fresh = generate_id()) {
      record.id = std::move(*fresh);
      store(record);
      return record;
    }
    QLOG_ERROR(kLogTarget, "Failed to generate new id");
  }
  // After three failed attempts the record keeps the id it was read with; if that is empty, get_id
  // tries again later.
  return record;
}

// Works on a copy, so the caller's record keeps its clear id and password while the file gets the
// sealed forms.
void Config::store(const Config& record) {
  Config copy = record;
  if (auto st = validate_password_storage(copy); !st) {
    QLOG_ERROR(kLogTarget, "Clearing invalid permanent password storage before storing config: {}", st.error().message);
    copy.password.clear();
    copy.salt.clear();
  } else if (!copy.password.empty() && !permanent_password::sealed_hash_digest(copy.password)) {
    // A sealed digest is written as it stands; other passwords are compared with what the file
    // holds now, since the record in memory carries the opened text.
    Config in_file = load();
    copy.password = ps::reencrypt_if_changed(copy.password, in_file.password);
  }
  auto enc = ps::decrypt_str(copy.enc_id);
  // An enc_id that still opens to the current id is kept, so an unchanged id is not sealed anew on
  // each store.
  if (!(enc.opened && enc.text == copy.id)) copy.enc_id = ps::encrypt_str(copy.id, ps::kMaxSecretChars);
  // Has to come after the sealing above, which reads the id.
  copy.id.clear();
  store_record_file<Config>("", copy);
}

std::optional<std::string> Config::generate_id() {
  return link_address::generate_id_with(builtin_setting("allow-hostname-as-id"));
}

Config Config::get() {
  auto& c = initialised_config();
  std::shared_lock r(c.mutex);
  return c.record();
}

// Replaces the whole record and writes it to the file; an equal record changes nothing and gives
// false.
bool Config::set(Config record) {
  auto& c = initialised_config();
  KeyPair received;
  {
    std::unique_lock w(c.mutex);
    if (record == c.record()) return false;
    Config& held = c.changing();
    held = std::move(record);
    store(held);
    // Copied out so that CONFIG is released before the key-pair mutex is taken; the two are not
    // held together here.
    received = held.key_pair;
  }
  auto& k = key_pair_cell();
  {
    std::lock_guard lk(k.mutex);
    // The cached pair is dropped when it differs from the new record's. The next request then
    // reads the file, which store has already updated.
    if (k.pair && (k.pair->first != received.first || k.pair->second != received.second)) {
      wipe(k.pair->first);
      k.pair.reset();
      QLOG_INFO(kLogTarget, "key pair cache invalidated");
    }
  }
  // first is the secret key, so the temporary copy is wiped.
  wipe(received.first);
  return true;
}

// --- id and key pair

std::string Config::get_id() {
  {
    auto& c = initialised_config();
    std::shared_lock r(c.mutex);
    // The shared lock ends with this block, because set_id takes the same mutex exclusively and
    // would otherwise block on it.
    if (!c.record().id.empty()) return c.record().id;
  }
  auto fresh = generate_id();
  if (!fresh) return {};
  set_id(*fresh);
  return *fresh;
}

void Config::set_id(std::string id) {
  auto& c = initialised_config();
  std::unique_lock w(c.mutex);
  if (c.record().id == id) return;
  Config& held = c.changing();
  held.id = std::move(id);
  store(held);
}

// Never generates a pair: none means neither the cache nor the file has one. It reads the file
// instead of CONFIG, so it also works for a caller that holds CONFIG.
std::optional<KeyPair> Config::get_cached_or_stored_key_pair() {
  auto& k = key_pair_cell();
  std::lock_guard lk(k.mutex);
  if (k.pair) return k.pair;
  Config in_file = load();
  if (in_file.key_pair.first.empty()) return std::nullopt;
  k.pair = in_file.key_pair;
  wipe(in_file.key_pair.first);
  return k.pair;
}

namespace {

// Runs on its own thread: it must not run on the caller's, which may hold CONFIG.
void store_new_key_pair(KeyPair pair) {
  {
    auto& c = initialised_config();
    std::unique_lock w(c.mutex);
    Config& held = c.changing();
    held.key_pair = pair;
    Config::store(held);
  }
  wipe(pair.first);
  auto& k = key_pair_cell();
  std::lock_guard lk(k.pending_mutex);
  --k.pending;
  k.pending_cv.notify_all();
}

}  // namespace

// Holds the mutex from the lookup to the caching, so concurrent callers get the same pair instead
// of generating two. A new pair is returned at once and may reach the file only later, when the
// store thread gets CONFIG.
KeyPair Config::get_key_pair() {
  auto& k = key_pair_cell();
  std::lock_guard lk(k.mutex);
  if (k.pair) return *k.pair;
  Config in_file = load();
  if (!in_file.key_pair.first.empty()) {
    k.pair = in_file.key_pair;
    wipe(in_file.key_pair.first);
    return *k.pair;
  }
  // sodium_init gives a negative value only on failure, and no key may be generated then; being
  // initialised already is fine.
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  KeyPair pair{Bytes(sk.begin(), sk.end()), Bytes(pk.begin(), pk.end())};
  sodium_memzero(sk.data(), sk.size());
  QLOG_INFO(kLogTarget, "Generated new keypair for id: {}", in_file.id);
  {
    std::lock_guard plk(k.pending_mutex);
    // Counted before the thread starts, so a wait for zero cannot miss a store that is about to
    // run.
    ++k.pending;
  }
  try {
    // The thread receives its own copy of the pair and wipes it when done.
    std::thread(store_new_key_pair, pair).detach();
  } catch (const std::system_error&) {
    // Without a thread the pair cannot be stored safely here (the caller may hold CONFIG); it
    // lives in KEY_PAIR for this process.
    std::lock_guard plk(k.pending_mutex);
    --k.pending;
    QLOG_ERROR(kLogTarget, "Failed to start the thread that stores the new key pair");
  }
  k.pair = std::move(pair);
  return *k.pair;
}

bool Config::get_key_confirmed() {
  auto& c = initialised_config();
  std::shared_lock r(c.mutex);
  return c.record().key_confirmed;
}

void Config::set_key_confirmed(bool confirmed) {
  auto& c = initialised_config();
  std::unique_lock w(c.mutex);
  if (c.record().key_confirmed == confirmed) return;
  Config& held = c.changing();
  held.key_confirmed = confirmed;
  // Withdrawing the confirmation also drops every entry of keys_confirmed; granting it leaves them
  // alone.
  if (!confirmed) held.keys_confirmed.clear();
  store(held);
}

void Config::reset_for_testing() {
  auto& k = key_pair_cell();
  {
    std::unique_lock lk(k.pending_mutex);
    // Waits first, as a store thread still running would otherwise write its old pair into CONFIG
    // after the reset.
    k.pending_cv.wait(lk, [&k] { return k.pending == 0; });
  }
  {
    std::lock_guard lk(k.mutex);
    k.pair.reset();
  }
  ConfigCell::reset();
}

}  // namespace qor_common::config
