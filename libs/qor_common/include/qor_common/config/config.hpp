#pragma once
// The configuration store: the persistent records Config, Config2 and LocalConfig, their files,
// the option layers and the secrets they hold. Module qor_common::config.
//
// Lock order: CONFIG, then CONFIG2, then TRUSTED_DEVICES; CONFIG2 before SERVER_LATENCIES; a
// record's lock before KEY_PAIR, never the reverse; LOCAL_CONFIG and TEMPORARY_PASSWORD are never
// held together with another record's lock. Every store of a record runs while that record's write
// lock is held.
#include "qor_common/config/option_map.hpp"
#include "qor_common/fields.hpp"
#include "qor_common/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace qor_common::config {

inline constexpr std::string_view kLogTarget = "qor_common::config";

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

  /// The record in its file and on the service channel: every member lenient.
  static constexpr std::string_view record_name = "Socks5Server";
  static constexpr auto field_list() {
    using fields::field;
    using fields::lenient;
    return std::tuple{field<lenient>("proxy", &Socks5Server::proxy),
                      field<lenient>("username", &Socks5Server::username),
                      field<lenient>("password", &Socks5Server::password)};
  }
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

  /// The record in its file and on the service channel: every member lenient, the plain id left
  /// out while empty.
  static constexpr std::string_view record_name = "Config";
  static constexpr auto field_list() {
    using fields::field;
    using fields::lenient;
    using fields::omit_empty;
    return std::tuple{field<lenient, omit_empty>("id", &Config::id),
                      field<lenient>("enc_id", &Config::enc_id),
                      field<lenient>("password", &Config::password),
                      field<lenient>("salt", &Config::salt),
                      field<lenient>("key_pair", &Config::key_pair),
                      field<lenient>("key_confirmed", &Config::key_confirmed),
                      field<lenient>("keys_confirmed", &Config::keys_confirmed)};
  }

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
  /// CONFIG itself, to read while global_lock() is held.
  static const Config& global();
  /// CONFIG itself, to change while global_lock() is held exclusively (counted in its generation).
  static Config& global_changing();
  /// How many times CONFIG was handed out for a change (global_lock() held): what is made from
  /// CONFIG and kept beside this number is current while the two match.
  static std::uint64_t global_generation();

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
  static std::array<std::uint8_t, 32> hash_password_with_salt(std::string_view password, std::string_view salt);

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
  /// The option's value: OVERRIDE_SETTINGS, then Config2.options, then DEFAULT_SETTINGS; a present
  /// empty value hides the lower layers; "" when no layer has the key.
  static std::string get_option(std::string_view key);
  /// True when the option is exactly "Y".
  static bool get_bool_option(std::string_view key);
  /// Stores the option in Config2.options; an empty value, an overridden key and a value equal to
  /// the default remove the stored copy instead. Writes the file only when the map changed.
  static void set_option(std::string key, std::string value);
  /// The merge default < stored < override (the built-in and hard layers are not part of it).
  static OptionMap get_options();
  /// Replaces Config2.options by the storable entries of the map (empty values kept).
  static void set_options(OptionMap options);
  /// The proxy settings: override-layer keys, else Config2.socks, else default-layer keys.
  static std::optional<Socks5Server> get_socks();
  /// Proxy settings from "proxy-url" (required, may be empty), "proxy-username", "proxy-password".
  static std::optional<Socks5Server> socks_from_options(const OptionMap& options);
  /// Sets or clears Config2.socks; ignored while "proxy-url" is overridden.
  static void set_socks(std::optional<Socks5Server> socks);
  /// BUILTIN_SETTINGS "register-device" is exactly "N".
  static bool no_register_device();
  /// BUILTIN_SETTINGS "disable-change-permanent-password" is exactly "Y".
  static bool is_disable_change_permanent_password();
  /// BUILTIN_SETTINGS "disable-unlock-pin" is exactly "Y".
  static bool is_disable_unlock_pin();

  // --- passwords
  /// The preset password and salt of HARD_SETTINGS ("password", "salt"; empty when absent).
  static std::pair<std::string, std::string> get_preset_password_and_salt();
  /// A preset password exists and, with a preset salt, is "00" + Base64 of a 32-byte digest.
  static bool has_valid_preset_password();
  /// Copies of CONFIG's password storage and salt, taken together.
  static std::pair<std::string, std::string> get_permanent_password_storage_and_salt();
  /// A usable stored permanent password, else a valid preset one.
  static bool has_permanent_password();
  /// Nothing stored and a valid preset in effect.
  static bool is_permanent_password_preset();
  /// Stores the digest storage of the password under the record's salt (created when empty), or
  /// clears the storage for the empty text, and forgets every trusted device. False only when
  /// changes are disabled. The preset password while nothing is stored changes nothing.
  static bool set_permanent_password(std::string_view password);
  /// CONFIG's salt; a new one is made and stored first when it is empty.
  static std::string get_salt();
  /// Replaces the salt, refused (logged) while a hashed permanent password is bound to it.
  static void set_salt(std::string salt);

  // --- rendezvous servers, serial, NAT type
  /// "host:port" of the current rendezvous server (":21116" appended when the text has no ":").
  static std::string get_rendezvous_server();
  /// The candidate servers, never empty; no port is added.
  static std::vector<std::string> get_rendezvous_servers();
  /// Empties SERVER_LATENCIES (start of a latency test).
  static void reset_server_latencies();
  /// Records a probe (microseconds, -1 for a failed one) and stores the fastest server so far in
  /// Config2.rendezvous_server when it changed.
  static void update_server_latency(const std::string& server, std::int64_t latency_us);
  /// A copy of SERVER_LATENCIES.
  static std::map<std::string, std::int64_t> get_server_latencies();
  static std::int32_t get_nat_type();
  static void set_nat_type(std::int32_t nat_type);
  /// The stored serial, but 3 for any value below 4 (no server-provided list in force).
  static std::int32_t get_serial();
  static void set_serial(std::int32_t serial);

  // --- trusted devices and unlock PIN
  /// The trusted devices (expired ones dropped; a read that drops one stores the rest).
  static std::vector<TrustedDevice> get_trusted_devices();
  /// The JSON text of get_trusted_devices().
  static std::string get_trusted_devices_json();
  /// Drops expired devices and stores the rest sealed in Config2.trusted_devices; a JSON form over
  /// 1 MiB is refused (logged) and changes nothing. The empty list clears.
  static void set_trusted_devices(std::vector<TrustedDevice> devices);
  /// Removes every device whose hwid is one of the given ids and stores the rest.
  static void remove_trusted_devices(const std::vector<Bytes>& hwids);
  /// Compact JSON array of the devices, members "hwid", "time", "id", "name", "platform".
  static std::string trusted_devices_to_json(const std::vector<TrustedDevice>& devices);
  /// The devices of a JSON text; none when any part of it is unreadable.
  static std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text);
  /// Config2.unlock_pin; "" while the built-in "disable-unlock-pin" is "Y".
  static std::string get_unlock_pin();
  /// Replaces and stores Config2.unlock_pin when it differs; ignored while PINs are disabled.
  static void set_unlock_pin(std::string pin);
  /// Test aid: empties TRUSTED_DEVICES (unloaded) and registers its reset with Config2::set again.
  static void reset_trusted_devices_cache_for_testing();
  /// Test aid: the clock of the expiry (milliseconds since the epoch); nullptr restores the system
  /// clock.
  static void set_trusted_devices_clock_for_testing(std::int64_t (*now_ms)());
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

  /// The record in its file and on the service channel: every member lenient but the proxy
  /// settings, which refuse a value that is no proxy record.
  static constexpr std::string_view record_name = "Config2";
  static constexpr auto field_list() {
    using fields::field;
    using fields::lenient;
    using fields::strict;
    return std::tuple{field<lenient>("rendezvous_server", &Config2::rendezvous_server),
                      field<lenient>("nat_type", &Config2::nat_type),
                      field<lenient>("serial", &Config2::serial),
                      field<lenient>("unlock_pin", &Config2::unlock_pin),
                      field<lenient>("trusted_devices", &Config2::trusted_devices),
                      field<strict>("socks", &Config2::socks),
                      field<lenient>("options", &Config2::options)};
  }

  // --- the record
  /// The record from the file; the default record when it is missing or unreadable (the latter
  /// logged). Does not touch CONFIG2.
  static Config2 load();
  /// Writes the record with its unlock PIN and proxy password sealed; unchanged secrets keep their
  /// stored sealed text. Failures are logged. Callers hold CONFIG2 exclusively.
  static void store(const Config2& record);
  /// A copy of CONFIG2, secrets in their in-memory forms.
  static Config2 get();
  /// Replaces CONFIG2 and stores it when the two differ; true when replaced.
  static bool set(Config2 record);
  /// Runs f under CONFIG2's shared lock (CONFIG2 is loaded on first use).
  static void with_shared(const std::function<void(const Config2&)>& f);
  /// The same, f also given how many times CONFIG2 was handed out for a change (with_exclusive
  /// counts as one whatever f answers): what is made from CONFIG2 and kept beside this number is
  /// current while the two match.
  static void with_shared_generation(const std::function<void(const Config2&, std::uint64_t)>& f);
  /// Runs f under CONFIG2's exclusive lock; when f returns true the record is stored before the
  /// lock is released.
  static void with_exclusive(const std::function<bool(Config2&)>& f);
  /// Called under CONFIG2's exclusive lock whenever Config2::set replaces trusted_devices with a
  /// different text (so a cache of the opened list can drop itself). One hook; nullptr removes it.
  static void set_trusted_devices_replaced_hook(void (*hook)());

  /// The TOML file form: lenient reading, strict socks; refusal means "Bad TOML data".
  static qor_common::Result<Config2> from_toml_text(std::string_view text);
  /// The fields as held (the caller seals the secrets first).
  qor_common::Result<std::string> to_toml_text() const;
  /// One-line dump for traces; the unlock PIN, proxy password and trusted devices are hidden.
  std::string debug_string() const;
};

/// The per-user interface record.
struct LocalConfig {
  std::string remote_id;
  std::string kb_layout_type;
  std::array<std::int32_t, 4> size{0, 0, 0, 0};
  std::vector<std::string> fav;
  OptionMap options;
  OptionMap ui_flutter;

  friend bool operator==(const LocalConfig&, const LocalConfig&) = default;

  // --- the record and local options
  // LOCAL_CONFIG is created on first use and never destroyed; it is never held together with
  // another record's lock. set_option holds it exclusively across the change and the store.

  /// The record in the "_local" file (the default when missing or unusable). Never fails.
  static LocalConfig load();
  /// Creates LOCAL_CONFIG from load() unless it exists.
  static void init();
  /// Writes the record's file; failures are logged.
  static void store(const LocalConfig& record);
  /// OVERRIDE_LOCAL_SETTINGS, then the stored options, then DEFAULT_LOCAL_SETTINGS; "" when none.
  static std::string get_option(std::string_view key);
  /// Stores the option; an empty value, an overridden key or a value equal to the local default
  /// removes the stored copy instead; "lang" = "default" stores "lang" as "". Stores on change.
  static void set_option(std::string key, std::string value);

  /// The TOML file form: lenient reading; a field given twice refuses the text.
  static Result<LocalConfig> from_toml_text(std::string_view text);
  Result<std::string> to_toml_text() const;
  std::string debug_string() const;

  /// Test aid: forgets LOCAL_CONFIG so that the next use loads it again (from the current HOME).
  static void reset_for_testing();
};

// ---------------------------------------------------------------------------------------------
// Option layers. Filled once at start-up by the custom-client step and read-only afterwards: the
// first read freezes them, so no layer is ever written while another thread can see it.

/// DEFAULT_SERVER_HOST: the built-in host of the default rendezvous, relay and API server.
inline constexpr std::string_view DEFAULT_SERVER_HOST = "rs.vexaloom.net";
/// The built-in rendezvous server key (Base64 of a 32-byte Ed25519 public key), used when the
/// option "key" is empty.
inline constexpr std::string_view DEFAULT_SERVER_KEY = "EzmXJlem52D6YHVQvQUCizBFsxJbU055tx+RfMUt32o=";
/// Default port of the rendezvous server.
inline constexpr std::uint16_t RENDEZVOUS_PORT = 21116;

/// Every process-wide option layer.
struct OptionLayers {
  OptionMap override_settings;          // OVERRIDE_SETTINGS
  OptionMap default_settings;           // DEFAULT_SETTINGS
  OptionMap override_local_settings;    // OVERRIDE_LOCAL_SETTINGS
  OptionMap default_local_settings;     // DEFAULT_LOCAL_SETTINGS
  OptionMap override_display_settings;  // OVERRIDE_DISPLAY_SETTINGS
  OptionMap default_display_settings;   // DEFAULT_DISPLAY_SETTINGS
  OptionMap builtin_settings;           // BUILTIN_SETTINGS
  OptionMap hard_settings;              // HARD_SETTINGS
  friend bool operator==(const OptionLayers&, const OptionLayers&) = default;
};

/// Installs the layers. Only the first call before any read succeeds; later calls change nothing
/// and return false.
bool install_option_layers(OptionLayers layers);
/// The frozen layers (empty ones when nothing was installed before the first read).
const OptionLayers& option_layers();
inline const OptionMap& override_settings() { return option_layers().override_settings; }
inline const OptionMap& default_settings() { return option_layers().default_settings; }
inline const OptionMap& override_local_settings() { return option_layers().override_local_settings; }
inline const OptionMap& default_local_settings() { return option_layers().default_local_settings; }
inline const OptionMap& override_display_settings() { return option_layers().override_display_settings; }
inline const OptionMap& default_display_settings() { return option_layers().default_display_settings; }
inline const OptionMap& builtin_settings() { return option_layers().builtin_settings; }
inline const OptionMap& hard_settings() { return option_layers().hard_settings; }

/// The value from the first of top, stored, bottom that holds the key (an empty value counts).
/// The caller holds the stored map's lock.
std::optional<std::string> option_from_layers(const OptionMap& top, const OptionMap& stored, const OptionMap& bottom,
                                              std::string_view key);
/// False when the override layer holds the key or the default layer holds it with this value.
bool is_option_storable(const OptionMap& override_layer, std::string_view key, const OptionMap& default_layer,
                        std::string_view value);
/// Flag convention: on only when exactly "Y".
inline bool flag_on(std::string_view value) { return value == "Y"; }
/// Flags read with the opposite sense ("enable-hwcodec", "register-device"): off only when exactly "N".
inline bool flag_not_off(std::string_view value) { return value != "N"; }

/// FIXED_RENDEZVOUS_SERVER and FALLBACK_RENDEZVOUS_SERVER: process-wide texts that nothing in this
/// system sets, so they stay empty; kept for their places in the server choice.
std::string fixed_rendezvous_server();
std::string fallback_rendezvous_server();

}  // namespace qor_common::config
