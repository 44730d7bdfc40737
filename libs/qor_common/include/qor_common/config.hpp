#pragma once
// The configuration store: the persistent records Config, Config2 and LocalConfig, their files,
// the option layers and the secrets they hold. Module qor_common::config.
//
// Lock order: CONFIG, then CONFIG2, then TRUSTED_DEVICES; CONFIG2 before SERVER_LATENCIES; a
// record's lock before KEY_PAIR, never the reverse; LOCAL_CONFIG and TEMPORARY_PASSWORD are never
// held together with another record's lock. Every store of a record runs while that record's write
// lock is held.
#include "qor_common/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor_common::config {

inline constexpr std::string_view kLogTarget = "qor_common::config";

/// Option key to value. Flags are "Y" or "N"; an unset option reads as the empty text.
using OptionMap = std::map<std::string, std::string>;

/// Bytes of a key half, a hardware id and the like.
using Bytes = std::vector<std::uint8_t>;

/// (secret key, public key) of the device's Ed25519 signing key pair.
using KeyPair = std::pair<Bytes, Bytes>;

/// Proxy settings. The password is plain in memory and sealed only in the file.
struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;
  friend bool operator==(const Socks5Server&, const Socks5Server&) = default;
};

/// One trusted device; entries older than 90 days are dropped.
struct TrustedDevice {
  Bytes hwid;
  std::int64_t time = 0;  // milliseconds since the epoch
  std::string id;
  std::string name;
  std::string platform;
  friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
};

// ---------------------------------------------------------------------------------------------
// Process-wide names.

/// The application name used in every file, directory and socket path (copy taken under its lock).
std::string app_name();
/// Replaces the application name; only the custom-client step at start-up calls this.
void set_app_name(std::string name);
/// The organisation part of the per-user configuration directory.
std::string org();

// ---------------------------------------------------------------------------------------------
// Records.

/// The main persistent record.
struct Config {
  std::string id;
  std::string enc_id;
  std::string password;
  std::string salt;
  KeyPair key_pair;
  bool key_confirmed = false;
  std::map<std::string, bool> keys_confirmed;

  friend bool operator==(const Config&, const Config&) = default;

  // --- paths and record files
  /// The per-user configuration directory joined with name; empty without a home directory.
  static std::filesystem::path path(std::string_view name);
  /// The file of the record with this suffix.
  static std::filesystem::path file_path(std::string_view suffix);
  /// The log directory of the application; empty without a home directory.
  static std::filesystem::path log_path();
  /// Socket directory of a channel.
  static std::string ipc_dir(std::uint32_t uid, std::string_view postfix);
  /// Socket path of the process's own channel with this postfix.
  static std::string ipc_path(std::string_view postfix);

  // --- the record, id and key pair
  // CONFIG is created by init() on first use and never destroyed. Field operations hold
  // global_lock() exclusively across the change and the store(); readers hold it shared while
  // copying. A record's lock comes before KEY_PAIR; nothing takes CONFIG while holding KEY_PAIR.

  /// The lock of CONFIG (initialising CONFIG on first use).
  static std::shared_mutex& global_lock();
  /// CONFIG itself; touch it only while global_lock() is held.
  static Config& global();

  /// The record in the file (the default when missing or unusable). Never fails.
  static Config load();
  /// What CONFIG starts from: the file's record with its id opened, migrated from a plain id or
  /// newly generated (storing the file in the last two cases). Runs once per process for CONFIG.
  static Config init();
  /// Writes the record's file form: plain password sealed, id sealed into enc_id, plain id
  /// dropped, a password storage that fails validate_password_storage dropped with its salt.
  /// The record itself is not changed; failures are logged.
  static void store(const Config& record);
  /// Checks `password` of a record, replacing a "00"-sealed one by its opened text.
  static Status validate_password_storage(Config& record);
  /// A new id: the host name when the built-in "allow-hostname-as-id" is "Y", else get_auto_id().
  static std::optional<std::string> generate_id();
  /// A number derived from the first usable hardware address, as decimal text.
  static std::optional<std::string> get_auto_id();

  /// A copy of CONFIG.
  static Config get();
  /// Replaces CONFIG by `record` and stores it unless they are equal; returns whether it did.
  /// Empties KEY_PAIR when the new record carries another key pair.
  static bool set(Config record);

  /// CONFIG's id, generating and storing one when it has none; empty when none can be formed.
  static std::string get_id();
  /// Sets CONFIG's id, storing the record when it changed.
  static void set_id(std::string id);
  /// The device key pair (secret key, public key): KEY_PAIR, else the file's, else a new one that
  /// a short-lived thread stores into CONFIG. Never fails; may be called while CONFIG is held.
  static KeyPair get_key_pair();
  /// KEY_PAIR, else the file's pair when its secret key is not empty (then cached); never generates.
  static std::optional<KeyPair> get_cached_or_stored_key_pair();
  static bool get_key_confirmed();
  /// Sets key_confirmed; turning it false also empties keys_confirmed. Stores when it changed.
  static void set_key_confirmed(bool confirmed);

  /// SHA-256 over the password's bytes immediately followed by the salt's.
  static std::array<std::uint8_t, 32> hash_password_with_salt(std::string_view password,
                                                              std::string_view salt);

  /// The record's TOML form (record-file interface). Reading is lenient: a missing key or a value of
  /// the wrong type gives the field's default, unknown keys are skipped; one of the seven keys given
  /// twice refuses the text; inside keys_confirmed the later of repeated keys wins.
  static Result<Config> from_toml_text(std::string_view text);
  Result<std::string> to_toml_text() const;
  /// The record for a trace line, without password, salt and key pair.
  std::string debug_string() const;

  /// Test aid: waits for pending key-pair store threads, then forgets CONFIG and KEY_PAIR so that
  /// the next use initialises them again (from the then current HOME).
  static void reset_for_testing();

  // --- options and proxy settings

  // --- passwords

  // --- rendezvous servers, serial, NAT type

  // --- trusted devices and unlock PIN
};

/// The second persistent record.
struct Config2 {
  std::string rendezvous_server;
  std::int32_t nat_type = 0;
  std::int32_t serial = 0;
  std::string unlock_pin;       // plain in memory, sealed in the file
  std::string trusted_devices;  // sealed JSON list, in memory and in the file
  std::optional<Socks5Server> socks;
  OptionMap options;

  friend bool operator==(const Config2&, const Config2&) = default;

  // --- the record
};

/// The per-user interface record.
struct LocalConfig {
  std::string remote_id;
  std::string kb_layout_type;
  std::array<std::int32_t, 4> size{0, 0, 0, 0};
  std::vector<std::string> fav;
  OptionMap options;
  std::map<std::string, std::string> ui_flutter;

  friend bool operator==(const LocalConfig&, const LocalConfig&) = default;

  // --- the record and local options
};

}  // namespace qor_common::config
