#pragma once
// The device fingerprint the version check sends as "device_id": a SHA-512 digest of named
// machine facts, followed by the last 32 bytes of those facts enciphered with AES-128 under the
// fingerprint key (the key only obscures them: whoever holds the program holds the key). The facts
// are collected once per process. Module libvexaloom::fingerprint.
#include "platform/machine_facts.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libvexaloom::fingerprint {

using Block = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;

/// The fact names, in the order in which the version check asks for them.
inline constexpr std::array<std::string_view, 11> kFactNames = {
    "eol",       "endianness", "brand", "speed_max", "cores", "physical_cores",
    "mem_total", "platform",   "arch",  "id",        "addr"};

/// The eleven facts, each under the name of kFactNames at the same position.
struct MachineFacts {
  std::string eol = "\n";
  std::string endianness = "LE";
  std::string brand;
  std::string speed_max;
  std::string cores;
  std::string physical_cores;
  std::string mem_total = "0";
  std::string platform = "macos";
  std::string arch = "x86_64";
  /// The device id, 16 bytes.
  std::string id;
  /// The hardware address without separators, 16 characters.
  std::string addr;

  /// The fact called `name` (exact match); none for other names.
  const std::string* find(std::string_view name) const;
};

/// The key the tails of fingerprints are enciphered with (set at build time, see CMakeLists.txt).
const Block& fingerprint_key();

/// One block enciphered with AES-128 (FIPS-197: key expansion and the forward cipher).
Block aes128_encrypt(const Block& block, const Block& key);

/// The device id as a fact: its first 16 bytes (fewer when the 16th byte falls inside a multi-byte
/// character, so that the text stays whole), padded with blanks to 16 bytes.
std::string id_fact(std::string_view device_id);
/// The hardware address as a fact: ":" removed, padded with "0" to 16 characters; sixteen "0" for
/// an empty address.
std::string addr_fact(std::string_view hardware_address);

/// The facts of the machine behind `source` with `device_id` as its id.
MachineFacts gather_machine_facts(platform::MachineFactsSource& source, std::string_view device_id);

/// The fingerprint of the facts called `names` (in that order, unknown names skipped) under `key`:
/// the SHA-512 digest of their concatenation but its last 32 bytes (of nothing when it has 32 bytes
/// or fewer), then, unless the concatenation is empty, the encipherments of the tail's first part
/// and of its last 16 bytes, each zero-padded to a block: 96 bytes, or 64 for an empty tail.
Bytes fingerprint_of(const MachineFacts& facts, const std::vector<std::string>& names, const Block& key);

/// The facts of this machine, collected on the first call (the system's facts source and
/// Config::get_id); concurrent first callers wait for the collection. Also creates the device-id cache.
const MachineFacts& collect_machine_facts();

/// The fingerprint of this machine's facts called `names` under the fingerprint key. Never fails.
Bytes get_fingerprint(const std::vector<std::string>& names);

/// The process-wide map from the concatenated fact names to a fingerprint that the version check
/// keeps. Thread-safe.
class DeviceIdCache {
 public:
  std::optional<Bytes> find(const std::string& key) const;
  void insert(std::string key, Bytes fingerprint);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Bytes, std::less<>> entries_;
};

/// The device-id cache; null until the machine facts were collected. Never destroyed.
DeviceIdCache* device_id_cache();

}  // namespace libvexaloom::fingerprint
