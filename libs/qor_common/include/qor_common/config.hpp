#pragma once
// The configuration store: the persistent records Config, Config2 and LocalConfig, their files,
// the option layers and the secrets they hold. Module qor_common::config.
//
// Lock order: CONFIG, then CONFIG2, then TRUSTED_DEVICES; CONFIG2 before SERVER_LATENCIES; a
// record's lock before KEY_PAIR, never the reverse; LOCAL_CONFIG and TEMPORARY_PASSWORD are never
// held together with another record's lock. Every store of a record runs while that record's write
// lock is held.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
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
