/*
 * Builds a byte fingerprint from named machine facts and holds the process-wide state behind it.
 * get_fingerprint has the facts collected on first use, joins the requested ones, digests the
 * front of the text and enciphers its tail under a key parsed from hex text at compile time. The
 * same run-once step publishes the device-id cache, so device_id_cache() gives null until a
 * collection has run.
 */
#include "fingerprint/fingerprint.hpp"

#include "qor_common/config/config.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#ifndef VEXALOOM_FINGERPRINT_KEY
#error "VEXALOOM_FINGERPRINT_KEY (32 hexadecimal digits) is set by src/CMakeLists.txt"
#endif

namespace libvexaloom::fingerprint {

namespace {

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_key_text(std::string_view hex) {
  if (hex.size() != 32) return false;
  for (const char c : hex) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

// Needs text that passed is_key_text: it reads 32 characters unchecked, and the -1 of a bad digit
// would be mixed into a byte. The high digit comes first: "1f" gives 1 * 16 + 15 = 31.
constexpr Block key_from_hex(std::string_view hex) {
  Block key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
  }
  return key;
}

static_assert(is_key_text(VEXALOOM_FINGERPRINT_KEY), "VEXALOOM_FINGERPRINT_KEY must be 32 hexadecimal digits");

/// The fingerprint key. It must stay the same for every installation that talks to the same version
/// endpoint, which reads the enciphered tail back with it.
constexpr Block kFingerprintKey = key_from_hex(VEXALOOM_FINGERPRINT_KEY);

// The library fails these calls only when it cannot allocate; like a failed allocation elsewhere,
// that ends the process.
[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "fingerprint: %s failed\n", what);
  std::abort();
}

std::array<std::uint8_t, 64> sha512(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest.data(), &length, EVP_sha512(), nullptr) != 1 || length != digest.size()) {
    crypto_failure("SHA-512");
  }
  return digest;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

MachineFacts* g_facts = nullptr;
// Set once, by the collection; read without the run-once guard by device_id_cache().
std::atomic<DeviceIdCache*> g_cache = nullptr;

}  // namespace

const std::string* MachineFacts::find(std::string_view name) const {
  // Must list the fields in the order of kFactNames, since the index of the matching name picks
  // the field. The assertion compares only the counts, so two swapped entries would still compile.
  const std::string* const fields[] = {&eol,       &endianness, &brand, &speed_max, &cores, &physical_cores,
                                       &mem_total, &platform,   &arch,  &id,        &addr};
  static_assert(std::size(fields) == kFactNames.size());
  for (std::size_t i = 0; i < kFactNames.size(); ++i) {
    if (kFactNames[i] == name) return fields[i];
  }
  return nullptr;
}

const Block& fingerprint_key() { return kFingerprintKey; }

Block aes128_encrypt(const Block& block, const Block& key) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  if (!context) crypto_failure("AES-128 context");
  Block out{};
  int length = 0;
  // The input is one whole block, so with padding off the update call yields all 16 bytes and no
  // final call is needed.
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_EncryptUpdate(context.get(), out.data(), &length, block.data(), static_cast<int>(block.size())) != 1 ||
      length != static_cast<int>(out.size())) {
    crypto_failure("AES-128");
  }
  return out;
}

std::string id_fact(std::string_view device_id) {
  std::size_t size = std::min<std::size_t>(device_id.size(), 16);
  // Only a shortened id can end inside a character, and only then does device_id[size] exist. With
  // a two-byte character at offsets 15 and 16, size drops to 15 and one blank fills the fact.
  if (size < device_id.size()) {
    // Back off to the start of a character: continuation bytes are 10xxxxxx.
    while (size > 0 && (static_cast<unsigned char>(device_id[size]) & 0xC0) == 0x80) --size;
  }
  std::string fact(device_id.substr(0, size));
  fact.resize(16, ' ');
  return fact;
}

std::string addr_fact(std::string_view hardware_address) {
  std::string fact;
  for (const char c : hardware_address) {
    if (c != ':') fact += c;
  }
  if (fact.size() < 16) fact.resize(16, '0');
  return fact;
}

MachineFacts gather_machine_facts(platform::MachineFactsSource& source, std::string_view device_id) {
  MachineFacts facts;
  const platform::ProcessorFacts processors = source.processor_facts();
  // With no processor listed, brand and speed_max stay empty and cores becomes "0". The frequency
  // is cut to whole megahertz: 2,400,000,000 Hz gives "2400".
  if (!processors.processors.empty()) {
    facts.brand = processors.processors.front().brand;
    facts.speed_max = std::to_string(processors.processors.front().frequency_hz / 1'000'000);
  }
  facts.cores = std::to_string(processors.processors.size());
  facts.physical_cores = std::to_string(processors.physical_cores.value_or(1));
  facts.id = id_fact(device_id);
  facts.addr = addr_fact(platform::hardware_address(source));
  return facts;
}

Bytes fingerprint_of(const MachineFacts& facts, const std::vector<std::string>& names, const Block& key) {
  std::string joined;
  for (const auto& name : names) {
    if (const std::string* fact = facts.find(name)) joined += *fact;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(joined.data());
  // A joined text of 40 bytes has 8 digested and 32 left as tail; one of 20 bytes is all tail, and
  // the digest is that of empty input.
  const std::size_t digested = joined.size() > 32 ? joined.size() - 32 : 0;
  const std::size_t tail_size = joined.size() - digested;
  const std::uint8_t* tail = bytes + digested;

  const auto digest = sha512(bytes, digested);
  Bytes result(digest.begin(), digest.end());
  if (tail_size == 0) return result;
  // B holds the tail but its last 16 bytes (all of a tail of 16 or fewer), A those last 16.
  Block first{};
  Block last{};
  // A 20-byte tail puts 4 bytes in first and 16 in last; a 10-byte tail goes wholly into first and
  // last stays zero. The tail has at most 32 bytes, so neither part overruns its block.
  const std::size_t last_size = tail_size > 16 ? 16 : 0;
  std::copy_n(tail, tail_size - last_size, first.begin());
  std::copy_n(tail + tail_size - last_size, last_size, last.begin());
  for (const Block& block : {aes128_encrypt(first, key), aes128_encrypt(last, key)}) {
    result.insert(result.end(), block.begin(), block.end());
  }
  return result;
}

const MachineFacts& collect_machine_facts() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_facts =
        new MachineFacts(gather_machine_facts(platform::system_machine_facts(), qor_common::config::Config::get_id()));
    // The release store pairs with the acquire load in device_id_cache(), so a thread that sees
    // the pointer without passing call_once also sees a fully built cache.
    g_cache.store(new DeviceIdCache(), std::memory_order_release);
  });
  return *g_facts;
}

Bytes get_fingerprint(const std::vector<std::string>& names) {
  return fingerprint_of(collect_machine_facts(), names, kFingerprintKey);
}

// Returns a copy, so the result stays valid after the lock is released and the entry is replaced.
std::optional<Bytes> DeviceIdCache::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void DeviceIdCache::insert(std::string key, Bytes fingerprint) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), std::move(fingerprint));
}

DeviceIdCache* device_id_cache() { return g_cache.load(std::memory_order_acquire); }

}  // namespace libvexaloom::fingerprint
