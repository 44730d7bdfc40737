#include "qor_common/config/permanent_password.hpp"
#include "qor_common/password_security.hpp"

#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/testing/secrets_env.hpp"
#include "qor_common/testing/source_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <optional>

namespace qor_common::password_security {
namespace {

using config::Config;
using qor_common::testing::SecretsEnv;
namespace pp = config::permanent_password;

std::array<std::uint8_t, 32> key_of(std::string_view material) {
  std::array<std::uint8_t, 32> k{};
  std::copy_n(material.begin(), std::min<std::size_t>(material.size(), 32), k.begin());
  return k;
}

// The older form: secretbox under the all-zero nonce, no version byte.
std::string seal_old_form(std::string_view plain, std::string_view key_material) {
  auto key = key_of(key_material);
  std::array<std::uint8_t, 24> nonce{};
  Bytes out(plain.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(out.data(), reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), nonce.data(),
                        key.data());
  return "00" + base64_encode(out);
}

class PasswordSecurity : public SecretsEnv {};

TEST_F(PasswordSecurity, SealsWithFreshNonceInTheDocumentedLayout) {
  auto a = encrypt_str("secret", kMaxSecretChars);
  auto b = encrypt_str("secret", kMaxSecretChars);
  EXPECT_NE(a, b);
  for (const auto& s : {a, b}) {
    ASSERT_TRUE(s.starts_with("00"));
    auto raw = base64_decode(std::string_view(s).substr(2));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 6u + 41u);
    EXPECT_EQ((*raw)[0], 0x01);
    EXPECT_EQ(decrypt_str(s), (Opened{"secret", true, false}));
  }
}

TEST_F(PasswordSecurity, LengthLimitCountsCharactersNotBytes) {
  const std::string two_byte = "\xC3\xA9";  // é
  std::string e128, e129;
  for (int i = 0; i < 128; ++i) e128 += two_byte;
  e129 = e128 + two_byte;
  struct Case {
    std::string text;
    bool sealed;
  } cases[] = {
      {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {e128, true}, {e129, false}, {"", false},
  };
  for (const auto& c : cases) {
    auto out = encrypt_str(c.text, 128);
    if (c.sealed) {
      EXPECT_EQ(decrypt_str(out).text, c.text) << c.text.size();
    } else {
      EXPECT_EQ(out, "") << c.text.size();
    }
  }
  EXPECT_EQ(char_count(e128), 128u);
}

TEST_F(PasswordSecurity, DuplicateEncryptionKeepsTextThatLooksSealed) {
  log::CaptureLog cap;
  const std::string looks = "00" + base64_encode(Bytes(16, 7));
  EXPECT_EQ(encrypt_str(looks, 128), looks);
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].message, "Duplicate encryption!");
  EXPECT_EQ(cap.records()[0].target, kLogTarget);
  EXPECT_EQ(cap.records()[0].level, log::Level::error);

  cap.clear();
  const std::string short_one = "00" + base64_encode(Bytes(15, 7));
  auto sealed = encrypt_str(short_one, 128);
  EXPECT_NE(sealed, short_one);
  EXPECT_EQ(decrypt_str(sealed).text, short_one);
  EXPECT_FALSE(cap.contains("Duplicate encryption!"));
}

TEST_F(PasswordSecurity, DecryptStrResultsTable) {
  use_uid("other-machine");
  const std::string foreign = encrypt_str("pin", 128);
  use_uid(qor_common::testing::kTestUid);
  struct Case {
    std::string in;
    Opened want;
  } cases[] = {
      {"", {"", false, false}},
      {foreign, {foreign, false, false}},   // sealed elsewhere: kept, not sealed again
      {"123456", {"123456", false, true}},  // plain: seal at next store
      {"00not base64!", {"00not base64!", false, true}},
      {"00" + base64_encode(Bytes(15, 1)), {"00" + base64_encode(Bytes(15, 1)), false, true}},
      {seal_old_form("old-pin", qor_common::testing::kTestUid), {"old-pin", true, false}},
      {"01abc", {"01abc", false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(decrypt_str(c.in), c.want) << c.in;

  EXPECT_EQ(decrypt_v01(""), (Opened{"", false, true}));
  auto v01 = "01" + encrypt_str("x", 128).substr(2);
  EXPECT_EQ(decrypt_v01(v01), (Opened{"x", true, false}));
  EXPECT_FALSE(decrypt_str(v01).opened);
}

TEST_F(PasswordSecurity, CurrentFormFailureIsRetriedAsOlderForm) {
  // An older-form box of at least 41 bytes whose authenticator happens to start with 0x01.
  std::optional<std::string> found;
  for (int i = 0; i < 20000 && !found; ++i) {
    std::string plain = "a-secret-of-twenty-five-bytes-" + std::to_string(i);
    auto sealed = seal_old_form(plain, qor_common::testing::kTestUid);
    auto raw = base64_decode(std::string_view(sealed).substr(2));
    if ((*raw)[0] == 0x01) {
      found = plain;
      EXPECT_EQ(decrypt_str(sealed), (Opened{plain, true, false}));
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(PasswordSecurity, OpensValuesSealedUnderThePublicKeyWhenTheIdentifierWasMissing) {
  machine_uid::testing::set_query(machine_uid::testing::failing());
  machine_uid::testing::reset();
  const std::string sealed = encrypt_str("sealed-while-uid-missing", 128);
  const auto pk = Config::get_key_pair().second;
  ASSERT_EQ(pk.size(), 32u);

  use_uid(qor_common::testing::kTestUid);
  // From the cached pair...
  EXPECT_EQ(decrypt_str(sealed).text, "sealed-while-uid-missing");
  // ...and, with the cache emptied, from the pair the store thread wrote to the file.
  Config::reset_for_testing();
  EXPECT_EQ(decrypt_str(sealed).text, "sealed-while-uid-missing");
  EXPECT_EQ(Config::get_key_pair().second, pk);

  // With no key pair anywhere there is no fallback.
  std::filesystem::remove(config_file());
  Config::reset_for_testing();
  EXPECT_FALSE(decrypt_str(sealed).opened);
}

TEST_F(PasswordSecurity, ReencryptKeepsSealingOfUnchangedText) {
  const std::string stored = encrypt_str("pw", 128);
  EXPECT_EQ(reencrypt_if_changed("pw", stored), stored);
  auto renewed = reencrypt_if_changed("pw2", stored);
  EXPECT_NE(renewed, stored);
  EXPECT_EQ(decrypt_str(renewed).text, "pw2");
  EXPECT_EQ(decrypt_str(reencrypt_if_changed("pw", "pw")).text, "pw");
  EXPECT_EQ(reencrypt_if_changed(std::string(129, 'p'), stored), "");
}

TEST(PasswordSecurityText, Base64AcceptsOnlyCanonicalStandardForm) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},       {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}, {"+/8=", "\xFB\xFF"}, {"QQ", {}}, {"QR==", {}},
      {"QQ==\n", {}}, {" QQ==", {}}, {"QQ=", {}},    {"-_8=", {}},    {"QQ==QQ==", {}},     {"Q", {}},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.want) << c.text;
      EXPECT_EQ(base64_encode(*r), c.text);
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

TEST(PasswordSecurityText, LossyUtf8ReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xC3(", "\xEF\xBF\xBD("},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated 3-byte sequence: one
      {"\xF0\x9F\x98x", "\xEF\xBF\xBDx"},                        // truncated 4-byte sequence: one
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", std::string(4 * 3, ' ')},             // above U+10FFFF (filled below)
      {"\xFF", "\xEF\xBF\xBD"},
  };
  cases[6].want = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  for (const auto& c : cases)
    EXPECT_EQ(utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size())), c.want);
}

// --- permanent password

class PermanentPassword : public SecretsEnv {};

TEST_F(PermanentPassword, DigestIsSha256OfPasswordThenSalt) {
  auto d = Config::hash_password_with_salt("ab", "c");
  EXPECT_EQ(base64_encode(d), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");  // SHA-256("abc")
  EXPECT_EQ(Config::hash_password_with_salt("abc", ""), d);
}

TEST_F(PermanentPassword, DigestStorageFormAndRecovery) {
  auto d = Config::hash_password_with_salt("hunter2", "s@lt");
  auto storage = pp::seal_digest_storage(d);
  EXPECT_EQ(storage.size(), 118u);
  EXPECT_TRUE(storage.starts_with("01"));
  auto inner = decrypt_v01(storage);
  ASSERT_TRUE(inner.opened);
  EXPECT_EQ(inner.text, "00" + base64_encode(d));
  EXPECT_EQ(pp::sealed_hash_digest(storage), d);

  const std::string not_digest = "01" + encrypt_str("0012345", 128).substr(2);
  for (const std::string& v :
       {std::string("hunter2"), std::string("01"), not_digest, encrypt_str("00" + base64_encode(d), 128)})
    EXPECT_FALSE(pp::sealed_hash_digest(v)) << v;
}

TEST_F(PermanentPassword, CheckStorageTable) {
  auto digest = pp::seal_digest_storage(Config::hash_password_with_salt("pw", "salt"));
  const std::string v01_other = "01" + encrypt_str("something else", 128).substr(2);
  use_uid("other-machine");
  const std::string foreign = encrypt_str("pw", 128);
  use_uid(qor_common::testing::kTestUid);
  struct Case {
    std::string storage;
    bool salt;
    bool want;
    const char* message;  // expected error line, or nullptr for none
  } cases[] = {
      {"", true, false, nullptr},
      {digest, true, true, nullptr},
      {digest, false, false, nullptr},
      {"plain password", false, true, nullptr},
      {"01 not sealed", false, true, nullptr},
      {"x", false, true, nullptr},
      {encrypt_str("pw", 128), false, true, nullptr},
      {v01_other, true, false, "Permanent password storage looks current but cannot be decoded as a hash"},
      {foreign, true, false, "Permanent password storage looks encrypted but cannot be decrypted"},
  };
  for (const auto& c : cases) {
    log::CaptureLog cap;
    EXPECT_EQ(pp::check_storage(c.storage, c.salt), c.want) << c.storage;
    if (c.message) {
      ASSERT_EQ(cap.records().size(), 1u) << c.storage;
      EXPECT_EQ(cap.records()[0].message, c.message);
      EXPECT_EQ(cap.records()[0].target, pp::kLogTarget);
    } else {
      EXPECT_TRUE(cap.records().empty()) << c.storage << cap.all_text();
    }
  }
}

// --- an independent implementation (PyNaCl) opens what we seal and seals what we must open

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::optional<std::string> run_pynacl(const std::string& args, int* rc = nullptr) {
  std::string script = qor_common::testing::source_dir() + "/libs/qor_common/tests/pynacl_secretbox.py";
  std::string cmd = "/usr/bin/python3 " + script + " " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (rc) *rc = code;
  if (code != 0) return std::nullopt;
  return unhex(out);
}

class PyNaClInterop : public SecretsEnv {
 protected:
  void SetUp() override {
    SecretsEnv::SetUp();
    int rc = -1;
    run_pynacl("check", &rc);
    if (rc != 0) GTEST_SKIP() << "python3-nacl is not installed";
  }
  const std::string key_hex =
      hex(std::string_view(reinterpret_cast<const char*>(key_of(qor_common::testing::kTestUid).data()), 32));
};

TEST_F(PyNaClInterop, PythonOpensWhatWeSeal) {
  for (std::string plain : {std::string("p"), std::string("pässwörd ✓"), std::string(128, 'z')}) {
    auto sealed = encrypt_str(plain, 128);
    EXPECT_EQ(run_pynacl("open " + key_hex + " " + hex(sealed)), plain);
  }
  auto digest_storage = config::permanent_password::seal_digest_storage(Config::hash_password_with_salt("a", "b"));
  auto inner = run_pynacl("open " + key_hex + " " + hex(digest_storage));
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, "00" + base64_encode(Config::hash_password_with_salt("a", "b")));
}

TEST_F(PyNaClInterop, WeOpenWhatPythonSeals) {
  for (const char* mode : {"seal", "seal-old"}) {
    auto sealed = run_pynacl(std::string(mode) + " " + key_hex + " " + hex("from python ✓"));
    ASSERT_TRUE(sealed) << mode;
    EXPECT_EQ(decrypt_str(*sealed), (Opened{"from python ✓", true, false})) << mode;
  }
  // Invalid UTF-8 inside a sealed value comes out with replacement characters.
  auto sealed = run_pynacl("seal " + key_hex + " " +
                           hex("a\xFF"
                               "b"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(decrypt_str(*sealed).text,
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace qor_common::password_security
