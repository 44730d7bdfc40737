/*
 * Checks the device fingerprint from the inside out: the block cipher, the byte layout, the
 * shaping of single facts, the gathering of facts, and the cached result for the running machine.
 * A fingerprint is the SHA-512 of the leading text, followed by two AES-128 blocks, B then A, when
 * at least one known fact was named. The tests split a result at bytes 64 and 80 and decrypt the
 * tail with the key, so they compare plain facts instead of ciphertext. Most use a fixed key and
 * fixed facts; the last uses the real machine and state that outlives the test.
 */
#include "fingerprint/fingerprint.hpp"

#include "qor_common/config/config.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "support/scripted_command_runner.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace libvexaloom::fingerprint {
namespace {

// Reads two digits per byte, so "0d19" gives 0x0d, 0x19. An odd last digit is dropped, and
// std::stoi throws on a pair that does not start as hex.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The copy has no bound of its own: pass at most 32 digits. Fewer leave the rest of the block
// zero.
Block block_from_hex(std::string_view hex) {
  const Bytes bytes = from_hex(hex);
  Block block{};
  std::copy(bytes.begin(), bytes.end(), block.begin());
  return block;
}

// Text shorter than 16 bytes is filled up with zeros, which is how a short tail is expected to be
// padded; longer text must not be passed.
Block block_of(std::string_view text) {
  Block block{};
  std::copy(text.begin(), text.end(), block.begin());
  return block;
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t size) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + size));
}

// The inverse cipher, as whoever holds the key reads a fingerprint's tail back.
Block aes128_decrypt(const Bytes& cipher, const Block& key) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  Block out{};
  int length = 0;
  EXPECT_EQ(EVP_DecryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  // The input is one bare block. With padding on, OpenSSL would hold that block back for a final
  // call and the length below would be 0.
  EVP_CIPHER_CTX_set_padding(context, 0);
  EXPECT_EQ(EVP_DecryptUpdate(context, out.data(), &length, cipher.data(), static_cast<int>(cipher.size())), 1);
  EXPECT_EQ(length, 16);
  EVP_CIPHER_CTX_free(context);
  return out;
}

Bytes sha512_of(std::string_view text) {
  Bytes digest(64);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha512(), nullptr);
  return digest;
}

const Block kFipsKey = block_from_hex("000102030405060708090a0b0c0d0e0f");
constexpr std::string_view kEmptySha512 =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a5"
    "38327af927da3e";

// The fields left unset keep their defaults, which the expected texts below rely on: "\n", "LE",
// "0", "macos" and "x86_64". The id and addr are 16 bytes each, so each fills one block exactly.
MachineFacts test_facts() {
  MachineFacts facts;
  facts.brand = "Test CPU @ 2.40GHz";
  facts.speed_max = "2400";
  facts.cores = "8";
  facts.physical_cores = "4";
  facts.id = "123456789       ";
  facts.addr = "A483E71B2C3D0000";
  return facts;
}

std::vector<std::string> all_names() { return {kFactNames.begin(), kFactNames.end()}; }

TEST(Aes128Encrypt, PublishedVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      // FIPS-197 appendix C.1 and appendix B.
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
  };
  for (const Case& c : cases) {
    // The plain block goes first and the key second; both are Blocks, so swapping them would still
    // compile.
    EXPECT_EQ(aes128_encrypt(block_from_hex(c.plain), block_from_hex(c.key)), block_from_hex(c.cipher)) << c.plain;
  }
}

// The named facts are joined in the order given. The last 32 bytes go to the blocks and only what
// precedes them is digested. "macos" plus a 16-byte addr makes 21 bytes: A takes the last 16, B
// the 5 before them with 11 zeros. Up to 16 bytes sit in B alone and A is all zeros.
TEST(FingerprintOf, NameListTable) {
  const MachineFacts facts = test_facts();
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string digested;                                       // the text the leading SHA-512 covers
    std::optional<std::pair<std::string, std::string>> blocks;  // plain B and A; none: digest alone
  };
  const std::string zeros(16, '\0');
  const Case cases[] = {
      {"empty list", {}, "", std::nullopt},
      {"only unknown names", {"EOL", "model", ""}, "", std::nullopt},
      {"only eol", {"eol"}, "", std::pair{"\n" + std::string(15, '\0'), zeros}},
      {"unknown names skipped", {"nope", "eol", "Eol"}, "", std::pair{"\n" + std::string(15, '\0'), zeros}},
      {"tail of 16: all in B", {"id"}, "", std::pair{std::string("123456789       "), zeros}},
      {"tail of 21: last 16 in A", {"platform", "addr"}, "", std::pair{"macos" + std::string(11, '\0'), facts.addr}},
      {"33 bytes: one digested", {"eol", "id", "addr"}, "\n", std::pair{facts.id, facts.addr}},
      {"the eleven names", all_names(), "\nLETest CPU @ 2.40GHz2400840macosx86_64", std::pair{facts.id, facts.addr}},
      {"order counts",
       {"addr", "id", "eol"},
       "A",
       std::pair{std::string("483E71B2C3D00001"), std::string("23456789") + std::string(7, ' ') + "\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes result = fingerprint_of(facts, c.names, kFipsKey);
    // Must stop the test on a mismatch, since the slices below would run past the end of a 64-byte
    // result.
    ASSERT_EQ(result.size(), c.blocks ? 96u : 64u);
    EXPECT_EQ(slice(result, 0, 64), sha512_of(c.digested));
    if (!c.blocks) continue;
    EXPECT_EQ(aes128_decrypt(slice(result, 64, 16), kFipsKey), block_of(c.blocks->first));
    EXPECT_EQ(aes128_decrypt(slice(result, 80, 16), kFipsKey), block_of(c.blocks->second));
  }
}

TEST(FingerprintOf, ExactBytesUnderAKnownKey) {
  // Reference values from an independent AES and SHA-512 implementation.
  const Bytes eol = fingerprint_of(test_facts(), {"eol"}, kFipsKey);
  // The single newline goes to the tail, so the digest is that of the empty text. B's ciphertext
  // follows, then that of the all-zero A.
  EXPECT_EQ(eol, from_hex(std::string(kEmptySha512) + "0d1933062742fe018cfe06e1a81aa001" +
                          "c6a13b37878f5b826f4f8162a1c8d879"));
  EXPECT_EQ(fingerprint_of(test_facts(), {}, kFipsKey), from_hex(kEmptySha512));
  const Bytes all = fingerprint_of(test_facts(), all_names(), kFipsKey);
  EXPECT_EQ(all, from_hex("68f41058de3a8c92b219ebab59505b4ad1271e5864834f6171a3720a186ddd591d1e4b5256d0160f5bd2a5af00"
                          "ca8dacbbcaf455daa5c64ff9370458a6ef2979"
                          "3285a3eb834a7bd9449350ead5dc7f3a"
                          "3a569e64c8c7059626d179177b4ca652"));
}

// An id is cut or blank-padded to 16 bytes. An address loses its colons and is zero-padded to 16,
// but is never cut and keeps its letter case.
TEST(FactTexts, IdAndAddressPadding) {
  struct Case {
    std::string in;
    std::string id;
    std::string addr;
  };
  const Case cases[] = {
      {"12345678901234567890", "1234567890123456", "12345678901234567890"},  // 20 digits: the first 16
      {"123456789", "123456789       ", "1234567890000000"},                 // 9 digits: 7 blanks
      {"1234567890123456", "1234567890123456", "1234567890123456"},
      {"", std::string(16, ' '), std::string(16, '0')},
      {"a4:83:E7:1b:2c:3d", "a4:83:E7:1b:2c:3", "a483E71b2c3d0000"},
      // A character across the 16th byte is left out whole.
      {"123456789012345\xC3\xA9", "123456789012345 ", "123456789012345\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(id_fact(c.in), c.id) << c.in;
    EXPECT_EQ(addr_fact(c.in), c.addr) << c.in;
  }
}

class FakeMachine : public platform::MachineFactsSource {
 public:
  platform::ProcessorFacts processor_facts() override { return processors; }
  std::vector<platform::LinkAddress> link_addresses() override {
    // The all-zero address comes first on purpose: the expected addr shows that it is passed over
    // for the second one.
    return {{0, 0, 0, 0, 0, 0}, {0xa4, 0x83, 0xe7, 0x1b, 0x2c, 0x3d}};
  }
  platform::CommandRunner& runner() override { return scripted; }
  const platform::Layout& layout() override { return layout_; }

  platform::ProcessorFacts processors;
  platform::ScriptedCommandRunner scripted;
  platform::Layout layout_ = platform::Layout::rooted_at("/nonexistent/fingerprint_machine");
};

TEST(GatherMachineFacts, FactsFromTheSource) {
  FakeMachine machine;
  // 3,504,000,000 Hz must read as "3504" MHz. Brand and speed come from the first entry, cores
  // from the number of entries, and the physical count is separate.
  machine.processors = {{{"Apple M2", 3'504'000'000}, {"other", 1}}, 8};
  // A route output without an interface line: the interface list gives the address.
  platform::CommandOutput route;
  // The command succeeds, so it is the missing interface line that leads to the interface list,
  // not a failed run.
  route.exit_code = 0;
  route.stdout_bytes = "   route to: default\ndestination: default\ngateway: 10.0.0.1\n";
  machine.scripted.script(machine.layout_.path("/sbin/route").string(), route);

  const MachineFacts facts = gather_machine_facts(machine, "12345678901234567890");
  EXPECT_EQ(facts.brand, "Apple M2");
  EXPECT_EQ(facts.speed_max, "3504");
  EXPECT_EQ(facts.cores, "2");
  EXPECT_EQ(facts.physical_cores, "8");
  EXPECT_EQ(facts.id, "1234567890123456");
  EXPECT_EQ(facts.addr, "A483E71B2C3D0000");
  EXPECT_EQ(facts.eol, "\n");
  EXPECT_EQ(facts.endianness, "LE");
  EXPECT_EQ(facts.mem_total, "0");
  EXPECT_EQ(facts.platform, "macos");
  EXPECT_EQ(facts.arch, "x86_64");

  // No processors reported, no physical core count.
  machine.processors = {};
  // Without entries the brand and speed are empty and cores is "0", while a missing physical count
  // becomes "1".
  const MachineFacts bare = gather_machine_facts(machine, "123456789");
  EXPECT_EQ(bare.brand, "");
  EXPECT_EQ(bare.speed_max, "");
  EXPECT_EQ(bare.cores, "0");
  EXPECT_EQ(bare.physical_cores, "1");
  EXPECT_EQ(bare.id, "123456789       ");
}

TEST(GetFingerprint, ThisMachineCollectedOnce) {
  qor_common::testing::TempHome home("qor_fingerprint_");
  qor_common::config::Config::reset_for_testing();
  qor_common::config::Config::set_id("12345678901234567890");
  // Has to be read before get_fingerprint fills the cache. Facts are collected once per process,
  // so the id set above shows up in them only if nothing collected earlier.
  const bool first_collection = device_id_cache() == nullptr;

  const Bytes one = get_fingerprint(all_names());
  ASSERT_NE(device_id_cache(), nullptr);
  const MachineFacts& facts = collect_machine_facts();
  if (first_collection) {
    EXPECT_EQ(facts.id, "1234567890123456");
  }
  // The real address differs between machines, so only its padded length can be checked.
  EXPECT_EQ(facts.addr.size(), 16u);
  EXPECT_EQ(get_fingerprint(all_names()), one);
  EXPECT_EQ(one, fingerprint_of(facts, all_names(), fingerprint_key()));
  ASSERT_EQ(one.size(), 96u);
  // The full name list ends with id and addr, 16 bytes each, so they land whole in B and A.
  EXPECT_EQ(aes128_decrypt(slice(one, 64, 16), fingerprint_key()), block_of(facts.id));
  EXPECT_EQ(aes128_decrypt(slice(one, 80, 16), fingerprint_key()), block_of(facts.addr));

  DeviceIdCache& cache = *device_id_cache();
  // This name list was not asked for above, so the lookup must miss. The value inserted next is
  // just something to read back, not the fingerprint of those two names.
  EXPECT_EQ(cache.find("eolendianness"), std::nullopt);
  cache.insert("eolendianness", one);
  EXPECT_EQ(cache.find("eolendianness"), one);
  qor_common::config::Config::reset_for_testing();
}

}  // namespace
}  // namespace libvexaloom::fingerprint
