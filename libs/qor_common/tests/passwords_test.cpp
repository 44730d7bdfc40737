#include "qor_common/config/passwords.hpp"
#include "qor_common/config/permanent_password.hpp"
#include "qor_common/password_security.hpp"

#include "qor_common/config/detail/seams.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/testing/secrets_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qor_common::config {
namespace {

namespace ps = password_security;

class Passwords : public qor_common::testing::SecretsEnv {
 protected:
  void SetUp() override {
    SecretsEnv::SetUp();
    layers({});
  }
  void TearDown() override {
    layers({});
    SecretsEnv::TearDown();
  }
  // Fresh CONFIG2 and trusted-device cache under these layers.
  static void layers(OptionLayers l) {
    detail::replace_option_layers_for_test(std::move(l));
    detail::reload_config2_for_test();
    Config::reset_trusted_devices_cache_for_testing();
  }
  static OptionLayers with_preset(std::string password, std::string salt) {
    OptionLayers l;
    l.hard_settings = {{"password", std::move(password)}, {"salt", std::move(salt)}};
    return l;
  }
  static std::string salted_preset(std::string_view password, std::string_view salt) {
    return "00" + ps::base64_encode(Config::hash_password_with_salt(password, salt));
  }
  static std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  static void trust_one_device() {
    Config::set_trusted_devices({TrustedDevice{{1, 2, 3}, now_ms(), "123456789", "laptop", "Linux"}});
    ASSERT_EQ(Config::get_trusted_devices().size(), 1u);
  }
  static void store_password_as(std::string storage, std::string salt) {
    Config c = Config::get();
    c.password = std::move(storage);
    c.salt = std::move(salt);
    Config::set(std::move(c));
  }
  static bool only_chars_of(const std::string& text, std::string_view alphabet) {
    return text.find_first_not_of(alphabet) == std::string::npos;
  }
};

TEST_F(Passwords, TemporaryPasswordLengthAndAlphabetFollowTheOptions) {
  struct Case {
    const char* length;   // nullptr: unset
    const char* numeric;  // nullptr: unset
    std::size_t expected_length;
    std::string_view alphabet;
  } cases[] = {
      {nullptr, nullptr, 6, kPasswordAlphabet}, {"6", nullptr, 6, kPasswordAlphabet},
      {"7", nullptr, 6, kPasswordAlphabet},     {"08", nullptr, 6, kPasswordAlphabet},
      {"8", nullptr, 8, kPasswordAlphabet},     {"10", nullptr, 10, kPasswordAlphabet},
      {" 10", nullptr, 6, kPasswordAlphabet},   {"10", "Y", 10, kDigitAlphabet},
      {nullptr, "Y", 6, kDigitAlphabet},        {"8", "y", 8, kPasswordAlphabet},
      {nullptr, "N", 6, kPasswordAlphabet},
  };
  for (const auto& c : cases) {
    Config::set_option("temporary-password-length", c.length ? c.length : "");
    Config::set_option("allow-numeric-one-time-password", c.numeric ? c.numeric : "");
    const std::string label = std::string(c.length ? c.length : "-") + "/" + (c.numeric ? c.numeric : "-");
    for (int i = 0; i < 40; ++i) {
      const std::string p = ps::generate_temporary_password();
      ASSERT_EQ(p.size(), c.expected_length) << label;
      ASSERT_TRUE(only_chars_of(p, c.alphabet)) << label << ": " << p;
    }
  }
  // The password alphabet never holds characters that read alike.
  EXPECT_EQ(kPasswordAlphabet.size(), 32u);
  EXPECT_EQ(kPasswordAlphabet.find_first_of("01lo"), std::string_view::npos);
}

TEST_F(Passwords, TemporaryPasswordIsKeptUntilUpdated) {
  Config::set_option("temporary-password-length", "10");
  const std::string first = ps::temporary_password();
  EXPECT_EQ(ps::temporary_password(), first);
  ps::update_temporary_password();
  const std::string second = ps::temporary_password();
  EXPECT_NE(second, first);
  EXPECT_EQ(second.size(), 10u);
  EXPECT_EQ(ps::temporary_password(), second);
}

TEST_F(Passwords, SaltIsMadeOnceFromThePasswordAlphabet) {
  const std::string salt = Config::get_salt();
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_TRUE(only_chars_of(salt, kPasswordAlphabet)) << salt;
  EXPECT_EQ(Config::get_salt(), salt);
  EXPECT_EQ(Config::load().salt, salt);  // stored
  EXPECT_NE(random_string(32, kPasswordAlphabet), random_string(32, kPasswordAlphabet));
}

TEST_F(Passwords, NewPasswordIsStoredAsSealedDigestUnderTheKeptSalt) {
  const std::string salt = Config::get_salt();
  trust_one_device();
  ASSERT_TRUE(Config::set_permanent_password("correct horse"));

  auto [storage, stored_salt] = Config::get_permanent_password_storage_and_salt();
  EXPECT_EQ(stored_salt, salt);
  EXPECT_EQ(storage.size(), 118u);
  EXPECT_TRUE(storage.starts_with("01")) << storage;
  auto digest = permanent_password::sealed_hash_digest(storage);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, Config::hash_password_with_salt("correct horse", salt));
  EXPECT_NE(*digest, Config::hash_password_with_salt("correct horsf", salt));
  EXPECT_EQ(Config::load().password, storage);
  EXPECT_TRUE(Config::has_permanent_password());
  EXPECT_FALSE(Config::is_permanent_password_preset());
  EXPECT_TRUE(Config::get_trusted_devices().empty());
  EXPECT_TRUE(Config2::load().trusted_devices.starts_with("00"));  // the empty list, sealed

  // A change digests with the same salt and again forgets the devices.
  trust_one_device();
  ASSERT_TRUE(Config::set_permanent_password("battery staple"));
  auto [changed, same_salt] = Config::get_permanent_password_storage_and_salt();
  EXPECT_EQ(same_salt, salt);
  EXPECT_EQ(*permanent_password::sealed_hash_digest(changed), Config::hash_password_with_salt("battery staple", salt));
  EXPECT_TRUE(Config::get_trusted_devices().empty());
}

TEST_F(Passwords, FirstPasswordCreatesTheSalt) {
  ASSERT_TRUE(Config::get_permanent_password_storage_and_salt().second.empty());
  ASSERT_TRUE(Config::set_permanent_password("pw"));
  auto [storage, salt] = Config::get_permanent_password_storage_and_salt();
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(Config::load().salt, salt);
  EXPECT_EQ(*permanent_password::sealed_hash_digest(storage), Config::hash_password_with_salt("pw", salt));
}

TEST_F(Passwords, ClearingKeepsTheSaltAndForgetsDevicesOnlyWhenSomethingWasStored) {
  // Nothing stored: accepted, nothing changes (the devices stay).
  trust_one_device();
  EXPECT_TRUE(Config::set_permanent_password(""));
  EXPECT_EQ(Config::get_trusted_devices().size(), 1u);

  ASSERT_TRUE(Config::set_permanent_password("pw"));
  const std::string salt = Config::get_permanent_password_storage_and_salt().second;
  trust_one_device();
  EXPECT_TRUE(Config::set_permanent_password(""));
  auto [storage, kept_salt] = Config::get_permanent_password_storage_and_salt();
  EXPECT_EQ(storage, "");
  EXPECT_EQ(kept_salt, salt);
  EXPECT_EQ(Config::load().password, "");
  EXPECT_EQ(Config::load().salt, salt);
  EXPECT_TRUE(Config::get_trusted_devices().empty());
  EXPECT_FALSE(Config::has_permanent_password());
}

TEST_F(Passwords, DisabledChangeRefusesEveryInput) {
  ASSERT_TRUE(Config::set_permanent_password("before"));
  const auto before = Config::get_permanent_password_storage_and_salt();
  OptionLayers l;
  l.builtin_settings = {{"disable-change-permanent-password", "Y"}};
  layers(l);
  for (const char* pw : {"after", "", "before"}) EXPECT_FALSE(Config::set_permanent_password(pw)) << pw;
  EXPECT_EQ(Config::get_permanent_password_storage_and_salt(), before);
}

TEST_F(Passwords, PresetPasswordValidity) {
  struct Case {
    const char* name;
    std::string password, salt;
    bool valid;
  } cases[] = {
      {"none", "", "", false},
      {"plain", "preset-pw", "", true},
      {"salted digest", salted_preset("preset-pw", "s4lt"), "s4lt", true},
      {"salted but no digest text", "preset-pw", "s4lt", false},
      {"salted, 31 bytes", "00" + ps::base64_encode(Bytes(31, 7)), "s4lt", false},
      {"salted, 33 bytes", "00" + ps::base64_encode(Bytes(33, 7)), "s4lt", false},
      {"salt without password", "", "s4lt", false},
  };
  for (const auto& c : cases) {
    layers(with_preset(c.password, c.salt));
    EXPECT_EQ(Config::get_preset_password_and_salt(), std::pair(c.password, c.salt)) << c.name;
    EXPECT_EQ(Config::has_valid_preset_password(), c.valid) << c.name;
    EXPECT_EQ(Config::has_permanent_password(), c.valid) << c.name;
    EXPECT_EQ(Config::is_permanent_password_preset(), c.valid) << c.name;
  }
}

TEST_F(Passwords, SettingThePresetPasswordKeepsThePresetWhileNothingIsStored) {
  struct Case {
    const char* name;
    std::string preset, salt;
  } cases[] = {
      {"plain", "preset-pw", ""},
      {"salted", salted_preset("preset-pw", "s4lt"), "s4lt"},
  };
  for (const auto& c : cases) {
    layers(with_preset(c.preset, c.salt));
    trust_one_device();
    EXPECT_TRUE(Config::set_permanent_password("preset-pw")) << c.name;
    EXPECT_EQ(Config::get_permanent_password_storage_and_salt().first, "") << c.name;
    EXPECT_EQ(Config::load().password, "") << c.name;
    EXPECT_TRUE(Config::is_permanent_password_preset()) << c.name;
    EXPECT_EQ(Config::get_trusted_devices().size(), 1u) << c.name;

    // Once the user stored a password of their own, the preset text replaces it like any other.
    ASSERT_TRUE(Config::set_permanent_password("mine"));
    ASSERT_TRUE(Config::set_permanent_password("preset-pw"));
    auto [storage, salt] = Config::get_permanent_password_storage_and_salt();
    EXPECT_EQ(*permanent_password::sealed_hash_digest(storage), Config::hash_password_with_salt("preset-pw", salt))
        << c.name;
    EXPECT_FALSE(Config::is_permanent_password_preset()) << c.name;
    ASSERT_TRUE(Config::set_permanent_password(""));
  }
}

TEST_F(Passwords, SaltIsBoundOnlyByAHashedStorage) {
  const std::string digest_storage =
      permanent_password::seal_digest_storage(Config::hash_password_with_salt("pw", "old-salt"));
  const std::string foreign_sealed = "00" + ps::base64_encode(Bytes(40, 9));  // looks sealed, won't open
  struct Case {
    const char* name;
    std::string storage;
    bool bound;
  } cases[] = {
      {"digest storage", digest_storage, true},
      {"01 that does not open", "01garbage", true},
      {"sealed under another key", foreign_sealed, true},
      {"plain password", "plain-pw", false},
      {"single character", "0", false},
      {"nothing stored", "", false},
  };
  for (const auto& c : cases) {
    store_password_as(c.storage, "old-salt");
    log::CaptureLog cap;
    Config::set_salt("new-salt");
    EXPECT_EQ(Config::get_salt(), c.bound ? "old-salt" : "new-salt") << c.name;
    if (!c.bound) {
      EXPECT_EQ(Config::load().salt, "new-salt") << c.name;
    }
    EXPECT_EQ(cap.contains("Refusing to set salt because permanent password is hashed"), c.bound) << c.name;
  }

  // A hashed storage without its salt takes one, with a warning.
  store_password_as(digest_storage, "");
  log::CaptureLog cap;
  Config::set_salt("new-salt");
  EXPECT_EQ(Config::get_salt(), "new-salt");
  EXPECT_TRUE(cap.contains("Salt is empty but permanent password is hashed and salt is empty"));
}

TEST_F(Passwords, StoredFormsThatAreNoUsablePassword) {
  const std::string digest_storage =
      permanent_password::seal_digest_storage(Config::hash_password_with_salt("pw", "s"));
  store_password_as(digest_storage, "s");
  EXPECT_TRUE(Config::has_permanent_password());
  // The digest cannot be checked without its salt. (Storing drops such a pair from the file, but
  // CONFIG keeps what it was given.)
  store_password_as(digest_storage, "");
  EXPECT_FALSE(Config::has_permanent_password());
  // A stored plain password counts, and hides a preset.
  layers(with_preset("preset-pw", ""));
  store_password_as("plain-pw", "");
  EXPECT_TRUE(Config::has_permanent_password());
  EXPECT_FALSE(Config::is_permanent_password_preset());
}

TEST_F(Passwords, PolicyFlagHideCm) {
  struct Case {
    const char *approve, *verification, *allow;
    bool hidden;
  } cases[] = {
      {"password", "use-permanent-password", "Y", true},
      {"password", "use-permanent-password", "y", false},
      {"click", "use-permanent-password", "Y", false},
      {"password", "use-both-passwords", "Y", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    Config::set_option("approve-mode", c.approve);
    Config::set_option("verification-method", c.verification);
    Config::set_option("allow-hide-cm", c.allow);
    EXPECT_EQ(ps::hide_cm(), c.hidden) << c.approve << "/" << c.verification << "/" << c.allow;
  }
}

TEST_F(Passwords, NoSecretReachesTheLog) {
  Config::set_option("temporary-password-length", "10");
  log::CaptureLog cap(log::Level::trace);
  ASSERT_TRUE(Config::set_permanent_password("SECRET-PASSWORD-1"));
  ASSERT_TRUE(Config::set_permanent_password("SECRET-PASSWORD-2"));
  Config::set_salt("SECRET-SALT");  // refused, logged
  ps::update_temporary_password();
  const std::string temporary = ps::temporary_password();
  Config::set_unlock_pin("SECRET-PIN-4711");
  Config::set_trusted_devices({TrustedDevice{{9}, now_ms(), "SECRET-DEVICE-ID", "SECRET-NAME", "p"}});
  ASSERT_NE(Config::get_trusted_devices_json().find("SECRET-NAME"), std::string::npos);
  // Options whose keys name secrets (in any case), and URLs with user information, in every record
  // that prints them.
  const OptionMap secret_options = {
      {"proxy-password", "SECRET-OPT-PROXY"},
      {"ice-servers", R"([{"urls":"turn:t.example:3478","username":"SECRET-TURN-USER","credential":"SECRET-TURN"}])"},
      {"turn-Credential", "SECRET-OPT-CREDENTIAL"},
      {"api-token", "SECRET-OPT-TOKEN"},
      {"client-secret", "SECRET-OPT-CLIENT"},
      {"UNLOCK-PIN", "SECRET-OPT-PIN"},
      {"custom-rendezvous-server", "https://SECRET-URL-USER:SECRET-URL-PW@r.example/path@x"},
      {"proxy-url", "http://SECRET-PROXY-USER@p.example:8080"},
  };
  for (const auto& [key, value] : secret_options) Config::set_option(key, value);
  Config::set_socks(Socks5Server{"socks5://SECRET-SOCKS-USER:SECRET-SOCKS-PW@h:1080", "user", "SECRET-SOCKS-PASSWORD"});
  Config2 with_server = Config2::get();
  with_server.rendezvous_server = "SECRET-RV-USER@r.example:21116";
  ASSERT_TRUE(Config2::set(with_server));
  LocalConfig local;
  local.options = secret_options;
  local.ui_flutter = {{"access-Token", "SECRET-UI-TOKEN"}, {"peer-url", "ws://SECRET-UI-USER:pw@w.example"}};
  LocalConfig::store(local);
  EXPECT_EQ(LocalConfig::load().options, secret_options);  // hidden from the dump only
  EXPECT_EQ(Config2::load().options.at("proxy-password"), "SECRET-OPT-PROXY");
  Config::reset_for_testing();  // the next use loads (and traces) the records again
  detail::reload_config2_for_test();
  (void)Config::has_permanent_password();
  (void)Config::get_unlock_pin();
  (void)Config::get_socks();

  ASSERT_TRUE(cap.contains("Refusing to set salt"));
  ASSERT_TRUE(cap.contains("Loaded config"));  // the record dumps were traced
  std::size_t dumps = 0;
  for (const auto& rec : cap.records()) dumps += rec.message.starts_with("Loaded config");
  EXPECT_GE(dumps, 4u);                           // Config, Config2 (stored and reloaded) and LocalConfig
  EXPECT_TRUE(cap.contains("r.example/path@x"));  // the rest of a URL stays
  const std::string all = cap.all_text();
  for (const std::string& secret :
       {std::string("SECRET-PASSWORD"), std::string("SECRET-SALT"), std::string("SECRET-PIN"),
        std::string("SECRET-DEVICE"), std::string("SECRET-NAME"), temporary, std::string("SECRET-OPT"),
        std::string("SECRET-TURN"), std::string("SECRET-URL"), std::string("SECRET-PROXY"), std::string("SECRET-SOCKS"),
        std::string("SECRET-RV"), std::string("SECRET-UI")})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
}

}  // namespace
}  // namespace qor_common::config
