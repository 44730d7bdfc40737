/*
 * Checks the Config record from its TOML text up to the shared instance that the static methods
 * work on. The first tests parse and write text alone; the later ones use a fixture with a chosen
 * machine uid and hardware address, so sealed texts and generated ids are predictable. Data is
 * followed through init, set and store into the file, where ids and passwords are sealed, and back
 * through load. The key pair is cached apart from the record and stored by a thread of its own, so
 * tests call reset_for_testing to wait for that thread before they read the file.
 */
#include "qor_common/config/config.hpp"

#include "qor_common/config/link_address.hpp"
#include "qor_common/log.hpp"
#include "qor_common/config/permanent_password.hpp"
#include "qor_common/password_security.hpp"
#include "qor_common/toml.hpp"
#include "qor_common/testing/secrets_env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace qor_common::config {
namespace {

namespace ps = password_security;
namespace la = link_address;
using qor_common::testing::SecretsEnv;

// Gives n bytes counting up from start, so key halves with different starts are easy to tell
// apart. The cast wraps after 255.
Bytes seq(std::size_t n, std::uint8_t start = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// The id the fixture's hardware address 00:11:22:33:44:55 gives.
constexpr const char* kAutoId = "36914261";

// Adds a view of the stored file to the fixture, so a test can compare what is on disk with what
// Config holds in memory.
class ConfigRecord : public SecretsEnv {
 protected:
  toml::Table file_table() {
    auto t = toml::parse(read_file(config_file()));
    EXPECT_TRUE(t) << read_file(config_file());
    // An EXPECT does not end the function, so a file that cannot be parsed still needs a table to
    // return; the failure is already recorded by then.
    return t ? *t : toml::Table{};
  }
  std::string file_string(std::string_view key) {
    auto t = file_table();
    const toml::Value* v = t.find(key);
    const auto* s = v ? std::get_if<std::string>(&v->v) : nullptr;
    // A marker instead of empty text, because several tests expect a field that is present but
    // empty.
    return s ? *s : "<missing>";
  }
  // Stores happen only through store_record_file, which recreates a removed file.
  void forget_file() { std::filesystem::remove(config_file()); }
  // Used after forget_file: if the file exists again, a store has taken place since.
  bool stored() { return std::filesystem::exists(config_file()); }
};

// --- the TOML form

TEST(ConfigToml, LenientFieldRules) {
  struct Case {
    const char* name;
    std::string text;
    Config want;
  };
  Config full;
  full.id = "i";
  full.enc_id = "e";
  full.password = "p";
  full.salt = "s";
  full.key_confirmed = true;
  // Holds the four text fields of full without the flag, so each row can add its own form of
  // key_confirmed.
  const std::string rest = "id = \"i\"\nenc_id = \"e\"\npassword = \"p\"\nsalt = \"s\"\n";
  Case cases[] = {
      {"empty", "", Config{}},
      {"key_confirmed a string", rest + "key_confirmed = \"true\"\n",
       [&] {
         auto c = full;
         // A string is not taken for a boolean, even when it reads "true"; the flag stays at its
         // default and the other fields are kept.
         c.key_confirmed = false;
         return c;
       }()},
      {"wrong types", "id = 1\nenc_id = true\npassword = [\"p\"]\nsalt = 1.5\nkey_confirmed = true\n",
       [] {
         Config c;
         // All four text fields have the wrong type and become empty, yet the flag behind them is
         // still read.
         c.key_confirmed = true;
         return c;
       }()},
      {"odd key halves kept", "key_pair = [[1, 2], [3, 4, 5]]\n",
       [] {
         Config c;
         // The halves are checked for their number and for values from 0 to 255, not for their
         // length. A third half, a missing one or the value 256 drops the whole pair.
         c.key_pair = {{1, 2}, {3, 4, 5}};
         return c;
       }()},
      {"three halves", "key_pair = [[1], [2], [3]]\n", Config{}},
      {"one half", "key_pair = [[1]]\n", Config{}},
      {"byte above 255", "key_pair = [[1, 256], [2]]\n", Config{}},
      {"negative byte", "key_pair = [[-1], [2]]\n", Config{}},
      {"unknown keys, repeated, skipped", rest + "key_confirmed = true\nx = 1\nx = 2\n[other]\ny = 3\n", full},
      {"unknown table defined twice, skipped", rest + "key_confirmed = true\n[other]\ny = 3\n[other]\ny = 4\n", full},
      {"repeated map key: later wins", "[keys_confirmed]\na = true\nb = false\na = false\n",
       [] {
         Config c;
         // The map accepts a repeated key and keeps the later value, but a single entry that is
         // not a boolean empties it entirely, as the next row shows.
         c.keys_confirmed = {{"a", false}, {"b", false}};
         return c;
       }()},
      {"non-boolean in map", "[keys_confirmed]\na = true\nb = \"yes\"\n", Config{}},
      {"map not a table", "keys_confirmed = 3\n", Config{}},
  };
  // Each text here is accepted, including the ones with repeated unknown keys and tables, which
  // Config skips while Config2 refuses them.
  for (const auto& c : cases) {
    auto r = Config::from_toml_text(c.text);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// The repetition itself is refused: it does not matter whether the values are equal, empty or of
// the wrong type. The last text is not TOML and fails for that reason.
TEST(ConfigToml, FieldGivenTwiceRefusesTheText) {
  for (const char* text : {"id = \"a\"\nid = \"b\"\n", "enc_id = \"\"\nenc_id = \"\"\n",
                           "password = \"a\"\npassword = 1\n", "salt = \"a\"\nsalt = \"a\"\n",
                           "key_pair = [[], []]\nkey_pair = [[], []]\n", "key_confirmed = true\nkey_confirmed = true\n",
                           "[keys_confirmed]\na = true\n[keys_confirmed]\nb = true\n", "salt = \"a\"\nnot toml"})
    EXPECT_FALSE(Config::from_toml_text(text)) << text;
}

TEST(ConfigToml, WriterOrderOmitsEmptyIdAndRoundTripsHostileKeys) {
  Config c;
  c.enc_id = "00abc";
  c.password = "pw \"quoted\"\n[x]";
  c.salt = "salt";
  c.key_pair = {seq(64), seq(32, 100)};
  c.key_confirmed = true;
  // Keys with quotes, line breaks and a table header, and an empty key, have to be quoted by the
  // writer to come back unchanged.
  c.keys_confirmed = {{"plain", true}, {"a \"b\"\n[c] = d", false}, {"", true}};
  auto text = c.to_toml_text();
  ASSERT_TRUE(text);
  auto t = toml::parse(*text);
  ASSERT_TRUE(t) << *text;
  std::vector<std::string> keys;
  for (const auto& [k, v] : t->entries) keys.push_back(k);
  // The id is empty and therefore missing from the list. The map comes last, since plain keys
  // written behind a table header would belong to that table.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"enc_id", "password", "salt", "key_pair", "key_confirmed", "keys_confirmed"}));
  EXPECT_EQ(*Config::from_toml_text(*text), c);

  // An empty pair is still written as two empty halves, because the reader takes exactly two and
  // nothing else.
  Config none;
  auto empty_pair = toml::parse(*none.to_toml_text());
  ASSERT_TRUE(empty_pair);
  const auto& halves = std::get<toml::Array>(empty_pair->find("key_pair")->v);
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_TRUE(std::get<toml::Array>(halves[0].v).empty());
  EXPECT_TRUE(std::get<toml::Array>(halves[1].v).empty());
}

// --- start-up

TEST_F(ConfigRecord, PlainIdIsMigratedIntoEncId) {
  // The older form of the file, with the id in plain text and no enc_id.
  write_file(config_file(), "id = \"legacy-id\"\npassword = \"\"\n");
  Config c = Config::init();
  EXPECT_EQ(c.id, "legacy-id");
  auto t = file_table();
  // The plain id must leave the file once it is sealed, otherwise it would still be readable
  // there.
  EXPECT_EQ(t.count("id"), 0u);
  EXPECT_EQ(ps::decrypt_str(file_string("enc_id")).text, "legacy-id");
  EXPECT_EQ(Config::get_id(), "legacy-id");
}

TEST_F(ConfigRecord, UnusableIdGivesANewStoredId) {
  // The uid is part of what texts are sealed with. Sealing under another one and switching back
  // gives a text that has the right form but does not open here.
  use_uid("another-machine");
  const std::string foreign = ps::encrypt_str("foreign-id", 128);
  use_uid(qor_common::testing::kTestUid);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"enc_id from another machine", "enc_id = \"" + foreign + "\"\n"},
      {"no id at all", ""},
      {"plain id that is itself sealed", "id = \"" + ps::encrypt_str("sealed-id", 128) + "\"\n"},
      {"salt twice: whole file unreadable",
       "enc_id = \"" + ps::encrypt_str("x", 128) + "\"\nsalt = \"a\"\nsalt = \"b\"\n"},
  };
  // In the last row enc_id would open, but the repeated salt refuses the whole text, so the id in
  // it is lost as well and a new one is formed.
  for (const auto& c : cases) {
    write_file(config_file(), c.text);
    log::CaptureLog cap;
    Config r = Config::init();
    EXPECT_EQ(r.id, kAutoId) << c.name;
    EXPECT_TRUE(cap.contains("ID is invalid, generating new one")) << c.name;
    // The new id is not just returned but already stored, so the next start finds it.
    EXPECT_EQ(ps::decrypt_str(file_string("enc_id")).text, kAutoId) << c.name;
    EXPECT_EQ(file_table().count("id"), 0u) << c.name;
  }
}

TEST_F(ConfigRecord, NoIdCanBeFormedKeepsRecordUnstored) {
  // With no hardware address to read, no id can be derived.
  la::testing::set_source([]() -> Result<std::vector<la::Entry>> { return fail("no interfaces"); });
  log::CaptureLog cap;
  Config r = Config::init();
  EXPECT_EQ(r.id, "");
  EXPECT_FALSE(stored());
  std::size_t failures = 0;
  // The comparison counts as 0 or 1, so the sum is the number of matching log lines.
  for (const auto& rec : cap.records()) failures += rec.message == "Failed to generate new id";
  EXPECT_EQ(failures, 3u);
  EXPECT_EQ(Config::get_id(), "");
  // Asking for the id tries again, but a record without an id must not reach the file.
  EXPECT_FALSE(stored());
  la::testing::set_source(nullptr);
  la::testing::set_source([]() -> Result<std::vector<la::Entry>> {
    return std::vector<la::Entry>{{"en1", {0xF0, 0x18, 0x98, 0xAB, 0xCD, 0xEF}}};
  });
  // The last four bytes are 98 AB CD EF; without the top three bits they are 0x18ABCDEF, which is
  // 413912559. The earlier failures are not remembered, so a working source is enough for the id
  // to be formed and stored.
  EXPECT_EQ(Config::get_id(), "413912559");
  EXPECT_EQ(ps::decrypt_str(file_string("enc_id")).text, "413912559");
}

TEST_F(ConfigRecord, InitReportsUntrustedPasswordStorageButKeepsIt) {
  // The password is sealed under another uid and the id under the current one, so init can use the
  // id and has to report the password.
  use_uid("another-machine");
  const std::string foreign = ps::encrypt_str("pw", 128);
  use_uid(qor_common::testing::kTestUid);
  const std::string text =
      "enc_id = \"" + ps::encrypt_str("dev", 128) + "\"\npassword = \"" + foreign + "\"\nsalt = \"s\"\n";
  write_file(config_file(), text);
  log::CaptureLog cap;
  Config r = Config::init();
  EXPECT_TRUE(
      cap.contains("Failed to validate or decrypt permanent password storage: "
                   "Invalid permanent password encrypted hash storage"));
  EXPECT_EQ(r.id, "dev");
  // The password stays in its sealed form in memory, and the salt with it, instead of being
  // cleared.
  EXPECT_EQ(r.password, foreign);
  EXPECT_EQ(r.salt, "s");
  EXPECT_EQ(read_file(config_file()), text);  // nothing stored on this account
}

// --- password storage

TEST_F(ConfigRecord, ValidatePasswordStorageTable) {
  // A genuine digest storage, which is valid only together with a salt, as the two rows using it
  // show.
  auto digest = permanent_password::seal_digest_storage(Config::hash_password_with_salt("pw", "s"));
  // Swapping the prefix "00" for "01" makes an ordinary sealed text claim to be a digest storage.
  // It opens, but not to a digest.
  const std::string v01_other = "01" + ps::encrypt_str("not a digest", 128).substr(2);
  use_uid("another-machine");
  const std::string foreign = ps::encrypt_str("pw", 128);
  use_uid(qor_common::testing::kTestUid);
  const std::string sealed = ps::encrypt_str("opened pw", 128);
  // Digest storages sealed under this machine's key whose digest is a byte too long or too short.
  const auto sealed_digest_of = [](std::size_t n) {
    // Builds the two layers by hand: the digest bytes as base64 behind "00", then that text
    // encrypted and encoded again behind "01". This allows lengths that the real sealing function
    // is not asked for.
    const std::string inner = "00" + ps::base64_encode(seq(n));
    auto bytes =
        ps::symmetric_crypt(std::span(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()), true);
    return "01" + ps::base64_encode(*bytes);
  };
  // One byte more and one byte less than the 32 bytes of a digest, so the length check is tested
  // on both sides.
  const std::string digest33 = sealed_digest_of(33), digest31 = sealed_digest_of(31);
  struct Case {
    std::string password, salt;
    std::string want_password;  // after the check
    const char* failure;        // nullptr when valid
  } cases[] = {
      {"", "", "", nullptr},
      {"0", "", "0", nullptr},
      {sealed, "", "opened pw", nullptr},
      {foreign, "s", foreign, "Invalid permanent password encrypted hash storage"},
      {"00abc", "", "00abc", nullptr},
      {"plain", "", "plain", nullptr},
      {"01 plain", "", "01 plain", nullptr},
      {digest, "s", digest, nullptr},
      {digest, "", digest, "Permanent password hash storage requires a non-empty salt"},
      {v01_other, "s", v01_other, "Invalid permanent password encrypted hash storage"},
      {digest33, "s", digest33, "Invalid permanent password encrypted hash storage"},
      {digest31, "s", digest31, "Invalid permanent password encrypted hash storage"},
  };
  // Of all rows only the text sealed on this machine is changed by the check, which puts the
  // opened password into the record. A prefix alone does not make a storage: "00abc" and "01
  // plain" pass as they are. Refused texts also stay unchanged, so the caller decides what happens
  // to them.
  for (const auto& c : cases) {
    Config r;
    r.password = c.password;
    r.salt = c.salt;
    auto st = Config::validate_password_storage(r);
    EXPECT_EQ(r.password, c.want_password) << c.password;
    if (c.failure) {
      ASSERT_FALSE(st) << c.password;
      EXPECT_EQ(st.error().message, c.failure);
    } else {
      EXPECT_TRUE(st) << c.password;
    }
  }
}

TEST_F(ConfigRecord, StoreSealsPlainPasswordAndKeepsUnchangedSealedBytes) {
  Config r;
  r.id = "dev";
  r.password = "my password";
  r.salt = "s";
  Config::store(r);
  const std::string first = read_file(config_file());
  // Kept from the first store to open it here; the whole file is kept as well, for the byte
  // comparison below.
  const std::string sealed_pw = file_string("password");
  EXPECT_EQ(ps::decrypt_str(sealed_pw).text, "my password");
  EXPECT_EQ(ps::decrypt_str(file_string("enc_id")).text, "dev");
  EXPECT_EQ(r.password, "my password");  // the caller's record is untouched
  EXPECT_EQ(r.id, "dev");

  // Same plain password (and the file's enc_id back in the record): byte for byte the same file.
  r.enc_id = file_string("enc_id");
  Config::store(r);
  // The password in the record is plain, so equal bytes mean that the store recognised the sealed
  // text in the file as still fitting and reused it.
  EXPECT_EQ(read_file(config_file()), first);

  // A digest storage is written as it is.
  r.password = permanent_password::seal_digest_storage(Config::hash_password_with_salt("x", "s"));
  Config::store(r);
  EXPECT_EQ(file_string("password"), r.password);

  // Too long: empty text in the file; an over-long id gives an empty enc_id.
  r.password = std::string(129, 'p');
  // One character above the limit of 128 for both texts.
  r.id = std::string(129, 'i');
  // The sealed id from the earlier store has to go, or it could hide that the new id was not
  // sealed.
  r.enc_id.clear();
  Config::store(r);
  EXPECT_EQ(file_string("password"), "");
  EXPECT_EQ(file_string("enc_id"), "");
}

TEST_F(ConfigRecord, InvalidStorageIsDroppedFromFileButKeptInMemory) {
  Config::get();  // CONFIG initialised
  Config r = Config::get();
  // Has the prefix of a digest storage but opens to something else, so the store has to refuse it.
  r.password = "01" + ps::encrypt_str("not a digest", 128).substr(2);
  r.salt = "salt";
  log::CaptureLog cap;
  EXPECT_TRUE(Config::set(r));
  EXPECT_TRUE(
      cap.contains("Clearing invalid permanent password storage before storing config: "
                   "Invalid permanent password encrypted hash storage"));
  // The salt is dropped together with the password it belongs to. Both keys stay in the file with
  // empty text, since a missing key would read as "<missing>".
  EXPECT_EQ(file_string("password"), "");
  EXPECT_EQ(file_string("salt"), "");
  // Only the file is cleared; the running process goes on with the values it was given.
  EXPECT_EQ(Config::get().password, r.password);
  EXPECT_EQ(Config::get().salt, "salt");
}

// --- ids

TEST(ConfigAutoId, HardwareAddressRules) {
  using E = std::vector<la::Entry>;
  // The number comes from the last four bytes without their top three bits. For 00:11:22:33:44:55
  // these are 22 33 44 55, and 0x22 without those bits is 0x02, which gives 0x02334455. An address
  // that is all zero or not six bytes long is passed over, and the first usable one counts.
  struct Case {
    const char* name;
    E entries;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"example 1", {{"en0", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}}, 0x02334455u},
      {"top bits dropped", {{"en0", {0xF0, 0x18, 0x98, 0xAB, 0xCD, 0xEF}}}, 0x18ABCDEFu},
      {"zero and short ones skipped",
       {{"lo", {0, 0, 0, 0, 0, 0}}, {"tun0", {}}, {"x", {1, 2, 3}}, {"en1", {0, 0, 0, 0, 0, 1}}},
       1u},
      {"first usable wins", {{"a", {1, 1, 1, 1, 1, 1}}, {"b", {2, 2, 2, 2, 2, 2}}}, 0x01010101u},
      {"none", {{"lo", {0, 0, 0, 0, 0, 0}}}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto mac = la::first_usable(c.entries);
    // Stops the test on a mismatch, as the wanted number below is dereferenced on the strength of
    // it.
    ASSERT_EQ(mac.has_value(), c.want.has_value()) << c.name;
    if (mac) {
      EXPECT_EQ(la::auto_id_number(*mac), *c.want) << c.name;
    }
  }
  // Ties the numbers in the table to the decimal ids that other tests compare with.
  EXPECT_EQ(std::to_string(0x02334455u), "36914261");
  EXPECT_EQ(std::to_string(0x18ABCDEFu), "413912559");
  // The real sources can be read here (the list may be empty in a container).
  EXPECT_TRUE(la::system_addresses());
  EXPECT_TRUE(la::system_host_name());

  // The link-level record's 12-byte data area on the other platform.
  struct Dl {
    std::size_t nlen, alen;
    bool ok;
  } dl[] = {{3, 6, true}, {5, 6, true}, {6, 6, false}, {3, 0, false}, {9, 1, false}, {6, 1, true}};
  // The sum of both lengths does not decide alone: 5 + 6 = 11 is usable while 9 + 1 = 10 is not.
  // An address length of zero is refused whatever the name length.
  for (const auto& d : dl) EXPECT_EQ(la::dl_record_usable(d.nlen, d.alen), d.ok) << d.nlen << "+" << d.alen;
}

class ConfigIds : public SecretsEnv {};

TEST_F(ConfigIds, HostNameOnlyWithExactlyY) {
  la::testing::set_host_name_source(
      []() -> Result<std::string> { return Result<std::string>(boost::system::in_place_value, "My Mac  Pro"); });
  // Each space becomes a hyphen of its own, so the two spaces before Pro give two hyphens.
  EXPECT_EQ(la::generate_id_with("Y"), "My-Mac--Pro");
  // Anything but the exact text "Y" falls back to the hardware address, including lower case and a
  // leading space.
  for (const char* v : {"y", "YES", "", "N", " Y"}) EXPECT_EQ(la::generate_id_with(v), kAutoId) << v;

  la::testing::set_host_name_source([]() -> Result<std::string> { return fail("Hostname not valid UTF-8"); });
  log::CaptureLog cap;
  // A host name that cannot be read does not make the call fail; the id is formed from the
  // hardware address and the reason is logged.
  EXPECT_EQ(la::generate_id_with("Y"), kAutoId);
  EXPECT_TRUE(cap.contains("Failed to get hostname, \"Hostname not valid UTF-8\", fallback to auto id"));
  EXPECT_TRUE(cap.contains(std::string("Generated id ") + kAutoId));
}

TEST_F(ConfigIds, GenerateIdReadsTheBuiltInLayer) {
  OptionLayers layers;
  layers.builtin_settings["allow-hostname-as-id"] = "Y";
  layers.default_settings["allow-hostname-as-id"] = "N";  // not the layer that counts
  // Layers can be installed only until they are frozen, and another test in the same process may
  // have caused that already. Then this test is skipped, since its settings would have no effect.
  if (!install_option_layers(layers)) GTEST_SKIP() << "option layers already frozen in this process";
  la::testing::set_host_name_source(
      []() -> Result<std::string> { return Result<std::string>(boost::system::in_place_value, "My Mac"); });
  // The host name is used although the default settings say "N", so the decision comes from the
  // built-in layer.
  EXPECT_EQ(Config::generate_id(), "My-Mac");
}

// --- Config::set, the key pair and the confirmation flags

class ConfigShared : public ConfigRecord {};

TEST_F(ConfigShared, SetStoresOnlyChangesAndInvalidatesCachedPairOnlyForAnotherPair) {
  const KeyPair pair = Config::get_key_pair();  // generated, cached, stored by its thread
  Config::reset_for_testing();                  // waits for that thread
  ASSERT_EQ(Config::get_key_pair(), pair);      // now read back from the file
  Config current = Config::get();
  // The record has to hold the pair before the comparisons below, otherwise setting it back would
  // count as a change.
  ASSERT_EQ(current.key_pair, pair);

  log::CaptureLog cap;
  forget_file();
  // An unchanged record returns false and causes no store, which the missing file confirms.
  EXPECT_FALSE(Config::set(current));
  EXPECT_FALSE(stored());

  Config flags = current;
  // A change outside the key pair has to be stored but must leave the cached pair alone.
  flags.keys_confirmed["peer"] = true;
  EXPECT_TRUE(Config::set(flags));
  EXPECT_TRUE(stored());
  EXPECT_FALSE(cap.contains("key pair cache invalidated"));
  EXPECT_EQ(Config::get_cached_or_stored_key_pair(), pair);

  Config other = flags;
  other.key_pair = {seq(64, 7), seq(32, 9)};
  EXPECT_TRUE(Config::set(other));
  EXPECT_TRUE(cap.contains("key pair cache invalidated"));
  // Returns the new pair, which shows that the old one was really dropped from the cache and not
  // just reported as dropped.
  EXPECT_EQ(Config::get_key_pair(), other.key_pair);
  EXPECT_EQ(Config::get(), other);

  // Nothing cached: nothing to invalidate, nothing logged.
  Config::reset_for_testing();
  // Loads the record without asking for a key pair, so the cache stays empty.
  Config::get();
  cap.clear();
  Config third = Config::get();
  third.key_pair = {seq(64, 20), seq(32, 30)};
  EXPECT_TRUE(Config::set(third));
  EXPECT_FALSE(cap.contains("key pair cache invalidated"));
}

TEST_F(ConfigShared, StoredPairIsTakenUnchecked) {
  write_file(config_file(), "key_pair = [[1,2,3,4,5,6,7,8,9,10], []]\n");
  log::CaptureLog cap;
  // Ten bytes and an empty half are no usable lengths for a generated pair, yet the stored pair is
  // returned as it is and not replaced by a new one.
  EXPECT_EQ(Config::get_key_pair(), (KeyPair{seq(10), {}}));
  EXPECT_FALSE(cap.contains("Generated new keypair"));
  std::filesystem::remove(config_file());
  EXPECT_EQ(Config::get_key_pair(), (KeyPair{seq(10), {}}));  // cached
}

TEST_F(ConfigShared, ConcurrentFirstCallsGenerateOnePair) {
  log::CaptureLog cap;
  std::vector<std::thread> threads;
  std::vector<KeyPair> got(8);
  // Holds the threads back until the holder has its lock, so that they all start while CONFIG is
  // taken.
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Each thread writes to its own element of a vector that is already full size, so no lock is
      // needed for the results.
      got[i] = Config::get_key_pair();
    });
  // Callers that hold CONFIG must not block the store thread forever.
  std::thread holder([&] {
    std::unique_lock w(Config::global_lock());
    go = true;
    // Asks for the pair while this thread still holds CONFIG. The call must return without waiting
    // for work that needs the same lock, or the test would hang.
    auto p = Config::get_key_pair();
    EXPECT_EQ(p.first.size(), 64u);
  });
  for (auto& t : threads) t.join();
  holder.join();
  std::set<KeyPair> distinct(got.begin(), got.end());
  // The set drops equal pairs, so a size of one means that all eight callers got the same pair.
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_EQ(got[0].first.size(), 64u);
  EXPECT_EQ(got[0].second.size(), 32u);
  std::size_t generated = 0;
  for (const auto& r : cap.records()) {
    if (r.message.starts_with("Generated new keypair for id: ")) ++generated;
  }
  // The log lines also cover the ninth caller, the holder, whose pair is not in the list above.
  EXPECT_EQ(generated, 1u);
  Config::reset_for_testing();  // waits for the store thread
  // Reading the file is meaningful only after the wait, because the pair is stored by a separate
  // thread.
  EXPECT_EQ(Config::load().key_pair, got[0]);
}

TEST_F(ConfigShared, KeyConfirmedStoresOnlyOnChange) {
  // Initialises the record first, so a store made during start-up is not mistaken for one made by
  // the setter.
  Config::get();
  forget_file();
  Config::set_key_confirmed(false);
  EXPECT_FALSE(stored());

  Config r = Config::get();
  r.key_confirmed = true;
  r.keys_confirmed = {{"a", true}};
  ASSERT_TRUE(Config::set(r));
  forget_file();
  Config::set_key_confirmed(true);
  EXPECT_FALSE(stored());
  // Setting the flag to the value it already has also leaves the individual confirmations in
  // place.
  EXPECT_EQ(Config::get().keys_confirmed.size(), 1u);

  Config::set_key_confirmed(false);
  EXPECT_TRUE(stored());
  EXPECT_FALSE(Config::get_key_confirmed());
  // Withdrawing the confirmation empties the map as well, in memory and, as the next check shows,
  // in the file.
  EXPECT_TRUE(Config::get().keys_confirmed.empty());
  EXPECT_TRUE(Config::load().keys_confirmed.empty());

  forget_file();
  // The id setter follows the same rule: the same id causes no store, a new one is sealed and
  // written.
  Config::set_id(Config::get_id());
  EXPECT_FALSE(stored());
  Config::set_id("new-id");
  EXPECT_EQ(ps::decrypt_str(file_string("enc_id")).text, "new-id");
}

TEST_F(ConfigShared, NoSecretReachesAnyLogLine) {
  const std::string password = "Pl4inPassw0rd!";
  const std::string salt = "S4ltValue";
  const KeyPair pair = {seq(64, 40), seq(32, 140)};
  // Captures down to the trace level, where a load prints the record.
  log::CaptureLog cap(log::Level::trace);
  Config r = Config::get();
  r.password = password;
  r.salt = salt;
  r.key_pair = pair;
  ASSERT_TRUE(Config::set(r));
  Config::store(r);
  Config loaded = Config::load();
  ASSERT_EQ(loaded.key_pair, pair);
  // Drops the record in memory so that the next call runs init again and logs that path too.
  Config::reset_for_testing();
  EXPECT_EQ(Config::get().password, password);  // init opened the sealed password
  EXPECT_EQ(Config::get_key_pair(), pair);

  const std::string text = cap.all_text();
  // Without this, a log that contained no record at all would pass the checks for the secrets.
  EXPECT_NE(text.find("Config {"), std::string::npos) << "the trace line of a load is expected";
  std::string decimal_sk;
  // The first key bytes as a list of decimal numbers, "40, 41, 42, 43, ", the form a printed byte
  // array would take.
  for (int i = 0; i < 4; ++i) decimal_sk += std::to_string(pair.first[i]) + ", ";
  for (const std::string& secret : {password, salt, ps::base64_encode(pair.first), decimal_sk,
                                    std::string("40, 41, 42"), std::string("(40, 41"), std::string("[40")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}

}  // namespace
}  // namespace qor_common::config
