/*
 * Checks the Config2 record at two levels. The Config2Toml tests work on text alone: they parse it
 * with from_toml_text, write it with to_toml_text, or print a record with debug_string. The
 * Config2Record tests run on the Config2Env fixture against a real file: start_with_file supplies
 * the starting text, Config2::get shows the record in memory, and file_text shows what a store
 * left on disk. Secrets that can be opened are plain in memory and sealed in the file, so the
 * tests of them look at both sides.
 */
#include "qor_common/config/config.hpp"

#include "qor_common/log.hpp"
#include "qor_common/password_security.hpp"
#include "qor_common/toml.hpp"
#include "qor_common/config/detail/seams.hpp"
#include "qor_common/testing/config2_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

namespace qor_common::config {
namespace {

using qor_common::testing::Config2Env;

// Builds an expected record as a change to the default one, so a table row names just the fields
// that should differ. It takes a plain function pointer, which means the lambdas passed in cannot
// capture anything.
Config2 with(void (*edit)(Config2&)) {
  Config2 c;
  edit(c);
  return c;
}

// A field of the wrong type or out of range falls back to its default while the other fields are
// still read. A repeated key refuses the whole text, even inside a table the record does not know;
// the exception is a repeated key directly in [options], where the later value wins. For socks, a
// value that is neither a table nor an array of at most three refuses the text as well.
TEST(Config2Toml, ReadsLenientlyButSocksStrictly) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Config2> expected;  // none: the file is refused
  } cases[] = {
      {"all fields",
       "\xEF\xBB\xBFrendezvous_server = 'r.example:1'\nnat_type = 1\nserial = 7\nunlock_pin = 'p'\n"
       "trusted_devices = 't'\n[socks]\nproxy = 'h:1'\nusername = 'u'\npassword = 'pw'\n"
       "[options]\na = '1'\nb = ''\n",
       with([](Config2& c) {
         // The text starts with the three bytes of a UTF-8 byte-order mark, so this row also shows
         // that the first key is still recognised behind it.
         c.rendezvous_server = "r.example:1", c.nat_type = 1, c.serial = 7, c.unlock_pin = "p";
         c.trusted_devices = "t", c.socks = Socks5Server{"h:1", "u", "pw"};
         c.options = {{"a", "1"}, {"b", ""}};
       })},
      {"unknown key", "foo = 1\nserial = 5\n", with([](Config2& c) { c.serial = 5; })},
      {"serial beyond 32 bits", "serial = 4294967296\nnat_type = 2\n", with([](Config2& c) { c.nat_type = 2; })},
      {"i32 limits", "serial = -2147483648\nnat_type = 2147483648\n", with([](Config2& c) { c.serial = -2147483648; })},
      {"wrong types", "nat_type = '1'\nserial = 1.5\nrendezvous_server = 3\nunlock_pin = true\n", Config2{}},
      {"one integer option", "[options]\na = '1'\nb = 2\nc = '3'\n", Config2{}},
      {"options not a table", "options = 'x'\nserial = 4\n", with([](Config2& c) { c.serial = 4; })},
      {"repeated option key", "[options]\na = '1'\na = '2'\n", with([](Config2& c) {
         // The options are a map from key to text, and the second assignment overwrites the first
         // instead of refusing the file.
         c.options = {{"a", "2"}};
       })},
      {"socks with proxy only", "[socks]\nproxy = 'h:1'\nother = 'x'\n", with([](Config2& c) {
         // Missing proxy fields become empty text and the unknown key is passed over, but the
         // record still counts as present.
         c.socks = Socks5Server{"h:1", "", ""};
       })},
      {"socks value not a string", "socks = { proxy = 1, username = 'u' }\n", with([](Config2& c) {
         // A proxy field of the wrong type is blanked on its own; the user name beside it
         // survives.
         c.socks = Socks5Server{"", "u", ""};
       })},
      {"socks array of two", "socks = ['h:1', 'u']\n", with([](Config2& c) {
         // An array fills proxy, username and password by position. Two elements leave the
         // password empty, none leaves all three empty, and a fourth has no field to go to, so
         // that text is refused.
         c.socks = Socks5Server{"h:1", "u", ""};
       })},
      {"socks empty array", "socks = []\n", with([](Config2& c) { c.socks = Socks5Server{}; })},
      {"socks array of four", "socks = ['a', 'b', 'c', 'd']\n", std::nullopt},
      {"socks string", "socks = 'x'\nserial = 9\n", std::nullopt},
      {"socks integer", "socks = 1\n", std::nullopt},
      {"socks boolean", "socks = true\n", std::nullopt},
      {"socks field twice", "[socks]\nproxy = 'a'\nproxy = 'b'\n", std::nullopt},
      {"serial twice", "serial = 1\nserial = 2\n", std::nullopt},
      {"options table twice", "[options]\na = '1'\n[options]\nb = '2'\n", std::nullopt},
      {"unknown key twice", "foo = 1\nfoo = 2\n", std::nullopt},
      {"unknown table twice", "[foo]\n[foo]\n", std::nullopt},
      {"key twice in an unknown table", "[foo]\na = 1\na = 2\n", std::nullopt},
      {"dotted key twice", "foo.a = 1\nfoo.a = 2\n", std::nullopt},
      {"table inside options twice", "[options.x]\n[options.x]\n", std::nullopt},
      {"table twice in an array of tables", "[[foo]]\n[foo.bar]\n[foo.bar]\n", std::nullopt},
      {"key twice in an inline table", "foo = { a = 1, a = 2 }\n", std::nullopt},
      {"same key in two array elements", "serial = 3\n[[foo]]\na = 1\n[[foo]]\na = 2\n",
       with([](Config2& c) { c.serial = 3; })},
      {"same key in two tables", "serial = 3\n[foo]\na = 1\n[bar]\na = 2\n", with([](Config2& c) { c.serial = 3; })},
      {"not TOML", "serial = \n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Config2::from_toml_text(c.text);
    // A refused text holds no record to compare, so the row ends here, before the result is
    // dereferenced.
    if (!c.expected) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, *c.expected) << c.name;
  }
}

// Each text here would change the structure of the file if it were written without escaping:
// quotes, line breaks, a table header inside the PIN, and option keys that are empty, dotted or
// contain an equals sign.
TEST(Config2Toml, WrittenFormReadsBackWithHostileText) {
  Config2 c;
  c.rendezvous_server = "a\"b\\c\nd";
  c.nat_type = -3;
  // The largest 32-bit signed value; one more would be out of range for the reader and come back
  // as 0.
  c.serial = 2147483647;
  c.unlock_pin = "]]\n[options]\nx = '";
  c.socks = Socks5Server{"h = 1", "", "'\"''"};
  // The third value holds two control characters and the last pair is not ASCII, so both escaping
  // and UTF-8 text have to survive the round trip.
  c.options = {{"", "empty key"}, {"a.b", "dotted"}, {"k = v\n[x]", "\x01\x7f"}, {"ü", "é"}};
  auto text = c.to_toml_text();
  ASSERT_TRUE(text);
  auto back = Config2::from_toml_text(*text);
  ASSERT_TRUE(back) << *text;
  EXPECT_EQ(*back, c);
  // Comparing records cannot show the order of the fields, so the text is parsed once more as a
  // bare tree.
  auto tree = toml::parse(*text);
  ASSERT_TRUE(tree);
  std::vector<std::string> keys;
  for (const auto& entry : tree->entries) keys.push_back(entry.first);
  // In TOML a key that follows a table header belongs to that table, so the plain fields come
  // before the two that hold tables.
  EXPECT_EQ(keys, (std::vector<std::string>{"rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices",
                                            "socks", "options"}));
}

TEST(Config2Toml, DebugStringHidesSecrets) {
  Config2 c;
  c.unlock_pin = "PIN-1234";
  c.trusted_devices = "00DEVICES";
  c.socks = Socks5Server{"proxy.example:1080", "user", "SECRET-PW"};
  c.options = {{"k", "v"}};
  const auto s = c.debug_string();
  // The proxy address has no user information and stays readable. Finding it also proves that the
  // record was really printed, so the absence of the secrets below means something.
  EXPECT_NE(s.find("proxy.example:1080"), std::string::npos);
  for (const char* secret : {"PIN-1234", "00DEVICES", "SECRET-PW"}) EXPECT_EQ(s.find(secret), std::string::npos) << s;
}

// The user information of an address is whatever precedes the last "@" of its authority; a value
// may hold several addresses.
TEST(Config2Toml, DebugStringHidesUserInformationOfAddresses) {
  struct Case {
    const char* proxy;
    const char* shown;
  } cases[] = {
      {"socks5://u:p@h:1080", "socks5://<hidden>@h:1080"},
      {"u:p@h:1080", "<hidden>@h:1080"},
      {"http://a@b:c@h:8080/x", "http://<hidden>@h:8080/x"},
      {"http://h:8080/path@x", "http://h:8080/path@x"},
      {"http://h?to=a@b", "http://h?to=a@b"},
      {"h:1080#a@b", "h:1080#a@b"},
      {"[::1]:1080", "[::1]:1080"},
      // Several addresses in one value: each one's user information is hidden.
      {"http://a:x@h1,http://b:y@h2", "http://<hidden>@h1,http://<hidden>@h2"},
      {"a:x@h1,socks5://b:y@h2/p,https://c@h3", "<hidden>@h1,socks5://<hidden>@h2/p,https://<hidden>@h3"},
      {"http://h1/x@y,http://b@c@h2", "http://h1/x@y,http://<hidden>@h2"},
      {"http://a,b;c @h1 http://h2", "http://<hidden>@h1 http://h2"},
      {"http://h/?to=https://u:p@x", "http://h/?to=https://<hidden>@x"},
  };
  for (const auto& c : cases) {
    Config2 record;
    record.socks = Socks5Server{c.proxy, "", ""};
    record.rendezvous_server = c.proxy;
    // The same address goes through three places: the proxy, the rendezvous server and an ordinary
    // option. The values "x" and "[]" contain no address, so if they are hidden it is because of
    // their keys.
    record.options = {{"proxy-url", c.proxy}, {"Proxy-PASSWORD", "x"}, {"ice-servers", "[]"}};
    // The debug format adds quotes and escapes, which is how the expected line shows text fields.
    const std::string quoted = fmt::format("{:?}", std::string_view(c.shown));
    // Doubled braces are literal braces for the formatter, and {0} puts the quoted address in
    // three times. The options appear in byte order of their keys, so the capital P comes first.
    EXPECT_EQ(record.debug_string(),
              fmt::format("Config2 {{ rendezvous_server: {0}, nat_type: 0, serial: 0, unlock_pin: <hidden>, "
                          "trusted_devices: <hidden>, socks: Some(Socks5Server {{ proxy: {0}, username: \"\", "
                          "password: <hidden> }}), options: {{\"Proxy-PASSWORD\": <hidden>, \"ice-servers\": <hidden>, "
                          "\"proxy-url\": {0}}} }}",
                          quoted));
  }
}

using Config2Record = Config2Env;

// Reading must not create the file as a side effect, whether through the whole record or through a
// single option.
TEST_F(Config2Record, MissingFileGivesTheDefaultAndWritesNothing) {
  EXPECT_EQ(Config2::get(), Config2{});
  EXPECT_EQ(Config::get_option("x"), "");
  EXPECT_FALSE(file_exists());
}

// Both files give the default record, so the log is what tells them apart: a repeated key refuses
// the text and is reported, while a wrong type is passed over silently.
TEST_F(Config2Record, RefusedFileIsLoggedAndGivesTheDefault) {
  log::CaptureLog cap;
  start_with_file("serial = 5\nserial = 6\nnat_type = 1\n");
  EXPECT_EQ(Config2::get(), Config2{});
  EXPECT_TRUE(cap.contains("Failed to load config '" + file().string() + "': Bad TOML data")) << cap.all_text();
  cap.clear();
  start_with_file("nat_type = '1'\n");
  EXPECT_EQ(Config2::get(), Config2{});
  EXPECT_FALSE(cap.contains("Failed")) << cap.all_text();
}

// A store writes the whole record from memory instead of editing the file, so whatever the reader
// did not take is gone afterwards. The integer b cost the whole options map, and with it the
// readable a.
TEST_F(Config2Record, NextStoreDropsUnknownKeysAndUnreadableOptions) {
  start_with_file("foo = 'bar'\nserial = 5\n[options]\na = '1'\nb = 2\n");
  // The value differs from the default 0 in the file, so this setter causes a store.
  Config::set_nat_type(1);
  const auto text = file_text();
  EXPECT_EQ(text.find("foo"), std::string::npos) << text;
  auto back = Config2::from_toml_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->serial, 5);
  EXPECT_TRUE(back->options.empty());
}

TEST_F(Config2Record, PlainSecretsAreSealedAtStartUpAndKeptByteForByte) {
  log::CaptureLog cap;
  start_with_file("unlock_pin = '123456'\n[socks]\nproxy = 'h:1'\nusername = 'u'\npassword = 'proxy-pw'\n");
  const auto held = Config2::get();
  EXPECT_EQ(held.unlock_pin, "123456");
  EXPECT_EQ(held.socks, (Socks5Server{"h:1", "u", "proxy-pw"}));

  // No setter has run yet, so a sealed text in the file comes from loading alone.
  auto sealed = Config2::from_toml_text(file_text());
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(sealed->socks);
  // rfind with position 0 can match at the start only, which makes this a test for the "00" prefix
  // of sealed text.
  EXPECT_EQ(sealed->unlock_pin.rfind("00", 0), 0u) << sealed->unlock_pin;
  EXPECT_EQ(sealed->socks->password.rfind("00", 0), 0u);
  EXPECT_EQ(file_text().find("123456"), std::string::npos);

  // Further stores and a restart keep the sealed texts; a changed PIN is sealed anew.
  Config::set_serial(9);
  // After the reload the record in memory comes from the file again, so the next store has to
  // recognise the sealed texts it read there.
  detail::reload_config2_for_test();
  Config::set_nat_type(2);
  auto again = Config2::from_toml_text(file_text());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->unlock_pin, sealed->unlock_pin);
  EXPECT_EQ(again->socks->password, sealed->socks->password);
  EXPECT_EQ(Config2::get().unlock_pin, "123456");

  auto changed = Config2::get();
  changed.unlock_pin = "654321";
  EXPECT_TRUE(Config2::set(changed));
  auto resealed = Config2::from_toml_text(file_text());
  ASSERT_TRUE(resealed);
  EXPECT_NE(resealed->unlock_pin, sealed->unlock_pin);
  // Each secret is decided separately: the new PIN gets a new sealed text while the untouched
  // password keeps its old one.
  EXPECT_EQ(resealed->socks->password, sealed->socks->password);
  detail::reload_config2_for_test();
  EXPECT_EQ(Config2::get().unlock_pin, "654321");
  // No plain secret reaches a log line, the trace of a loaded record included.
  for (const char* secret : {"123456", "654321", "proxy-pw"})
    EXPECT_EQ(cap.all_text().find(secret), std::string::npos) << secret;
}

TEST_F(Config2Record, APlainPinAloneIsSealedAtStartUp) {
  // No proxy section whose password would have the record stored anyway.
  start_with_file("unlock_pin = '123456'\n");
  EXPECT_EQ(Config2::get().unlock_pin, "123456");
  auto sealed = Config2::from_toml_text(file_text());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->unlock_pin.rfind("00", 0), 0u) << sealed->unlock_pin;
  // The prefix alone would not prove a seal; opening the text does.
  EXPECT_EQ(password_security::decrypt_str(sealed->unlock_pin).text, "123456");
}

TEST_F(Config2Record, UnopenableSealedTextsStayAsTheyAre) {
  // Sealed under another machine's key: opens nowhere, so it is neither plain nor re-sealed.
  const std::string foreign = "00AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8w";
  // Cutting two characters behind the prefix makes this text differ from the PIN's, so mixing up
  // the two fields would be noticed.
  const std::string devices = "00" + foreign.substr(4);
  start_with_file("unlock_pin = '" + foreign + "'\ntrusted_devices = '" + devices + "'\n");
  EXPECT_EQ(Config2::get().unlock_pin, foreign);
  EXPECT_EQ(Config2::get().trusted_devices, devices);
  // Forces a store of the whole record, which is the moment a text mistaken for plain would be
  // sealed a second time.
  Config::set_serial(5);
  auto back = Config2::from_toml_text(file_text());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->unlock_pin, foreign);
  EXPECT_EQ(back->trusted_devices, devices);
}

TEST_F(Config2Record, SetReplacesAndStoresOnlyWhenTheRecordDiffers) {
  Config2 c;
  c.serial = 8;
  c.options = {{"a", "1"}};
  c.socks = Socks5Server{};
  EXPECT_TRUE(Config2::set(c));
  EXPECT_EQ(Config2::load(), c);

  // With the file gone, a store would show by creating it again. The equal record is still
  // recognised, so the comparison is made with the record in memory and not with the file.
  forget_file();
  EXPECT_FALSE(Config2::set(c));
  EXPECT_FALSE(file_exists());

  auto other = c;
  other.options["a"] = "2";
  EXPECT_TRUE(Config2::set(other));
  EXPECT_EQ(Config2::load().options.at("a"), "2");

  auto no_socks = other;
  no_socks.socks.reset();  // absent differs from an empty proxy record
  EXPECT_TRUE(Config2::set(no_socks));
  EXPECT_EQ(Config2::get(), no_socks);
}

void count_hook_call();
int g_hook_calls = 0;
// The hook is handed over as a plain function without state of its own, so the count lives in a
// global that the test resets first.
void count_hook_call() { ++g_hook_calls; }

TEST_F(Config2Record, ReplacedTrustedDevicesCallTheHook) {
  g_hook_calls = 0;
  Config2::set_trusted_devices_replaced_hook(&count_hook_call);
  Config2 c;
  c.serial = 4;
  // Changes the serial alone, which has to leave the hook uncalled although the record is stored.
  Config2::set(c);
  EXPECT_EQ(g_hook_calls, 0);
  c.trusted_devices = "00abc";
  Config2::set(c);
  EXPECT_EQ(g_hook_calls, 1);
  // The hook outlives the test if it is left installed, and later changes of the trusted devices
  // would call it.
  Config2::set_trusted_devices_replaced_hook(nullptr);
}

}  // namespace
}  // namespace qor_common::config
