/*
 * Checks how a list of trusted devices is kept in the configuration, along with the unlock PIN
 * stored beside it. A list becomes JSON, is sealed into a text and sits in the CONFIG2 record and
 * its file; reading goes the other way, with expiry after 90 days and a cached copy. The JSON
 * tests need no stored state. The others use a fixture that replaces the clock and can reload
 * everything from the file, so each can compare what a caller gets with what is really stored.
 */
#include "qor_common/config/config.hpp"

#include "qor_common/config/detail/seams.hpp"
#include "qor_common/log.hpp"
#include "qor_common/password_security.hpp"
#include "qor_common/testing/secrets_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qor_common::config {
namespace {

namespace ps = password_security;

constexpr std::int64_t kDay = 86'400'000;
// This is 7,776,000,000 milliseconds, more than 32 bits can hold, so the arithmetic has to stay in
// 64 bits.
constexpr std::int64_t k90Days = 90 * kDay;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The time that the configuration code sees once the fixture has installed fake_now(). Tests move
// it by assignment, and SetUp() gives it a fixed start.
std::int64_t g_now = 0;
std::int64_t fake_now() { return g_now; }

// Id and platform are always the same, so that devices differ only in what a test passes in.
TrustedDevice device(Bytes hwid, std::int64_t time, std::string name = "dev") {
  return TrustedDevice{std::move(hwid), time, "123456789", std::move(name), "Windows"};
}

class TrustedDevices : public qor_common::testing::SecretsEnv {
 protected:
  void SetUp() override {
    SecretsEnv::SetUp();
    g_now = 1'700'000'000'000;
    Config::set_trusted_devices_clock_for_testing(&fake_now);
    layers({});
  }
  // Undoes SetUp() in reverse, with the base class last. The clock and the option layers belong to
  // the whole process and would otherwise carry over into later tests.
  void TearDown() override {
    Config::set_trusted_devices_clock_for_testing(nullptr);
    layers({});
    SecretsEnv::TearDown();
  }
  // Fresh CONFIG2 (from the file) and cache, as a new process would have them.
  static void layers(OptionLayers l) {
    // The options are replaced before the restart, so that the record is loaded again with the new
    // layers already in place.
    detail::replace_option_layers_for_test(std::move(l));
    restart();
  }
  // Drops both copies in memory, the CONFIG2 record and the cached list, so that the next read has
  // only the file to go by.
  static void restart() {
    detail::reload_config2_for_test();
    Config::reset_trusted_devices_cache_for_testing();
  }
  // The stored list as the file holds it.
  static std::optional<std::vector<TrustedDevice>> in_file() {
    // Goes around the record in memory and the cache. It applies no expiry, so an outdated device
    // still in the file would show. Nothing is returned if the text cannot be opened or is no
    // valid list.
    auto opened = ps::decrypt_str(Config2::load().trusted_devices);
    if (!opened.opened) return std::nullopt;
    return Config::trusted_devices_from_json(opened.text);
  }
  // Puts a sealed text into CONFIG2 and its file without going through the device operations.
  static void store_sealed(const std::string& sealed) {
    Config2::with_exclusive([&](Config2& c) {
      c.trusted_devices = sealed;
      return true;
    });
  }
};

TEST(TrustedDeviceJson, WrittenForm) {
  EXPECT_EQ(Config::trusted_devices_to_json({}), "[]");
  const std::vector<TrustedDevice> list = {
      TrustedDevice{{0, 255}, -5, "1\"2", "Zo\xC3\xAB\\", "Mac\n"},
      TrustedDevice{{}, kMax, "", "", ""},
  };
  const std::string text = Config::trusted_devices_to_json(list);
  // Comparing the exact text fixes the order of the members, the lack of blanks and the escapes.
  // The bytes of hwid are written as numbers, and the largest time appears with all its digits,
  // which a detour through double would lose.
  EXPECT_EQ(text,
            "[{\"hwid\":[0,255],\"time\":-5,\"id\":\"1\\\"2\",\"name\":\"Zo\xC3\xAB\\\\\",\"platform\":\"Mac\\n\"},"
            "{\"hwid\":[],\"time\":9223372036854775807,\"id\":\"\",\"name\":\"\",\"platform\":\"\"}]");
  EXPECT_EQ(Config::trusted_devices_from_json(text), list);
  // A text that is not UTF-8 still gives a list that reads back.
  auto odd =
      Config::trusted_devices_from_json(Config::trusted_devices_to_json({TrustedDevice{{1}, 1, "\xFF", "n", "p"}}));
  ASSERT_TRUE(odd);
  // 0xFF is not valid UTF-8 and is replaced by U+FFFD. The id has changed, but the list can still
  // be read.
  EXPECT_EQ((*odd)[0].id, "\xEF\xBF\xBD");
}

TEST(TrustedDeviceJson, ReadingRules) {
  const TrustedDevice expected{{1, 2}, 7, "i", "n", "p"};
  struct Case {
    const char* name;
    const char* text;
    bool readable;
  } cases[] = {
      {"members in another order, blanks around",
       " [ {\"platform\":\"p\",\"name\":\"n\",\"id\":\"i\",\"time\":7,\"hwid\":[1,2]} ] ", true},
      {"other member skipped", "[{\"x\":{},\"hwid\":[1,2],\"time\":7,\"id\":\"i\",\"name\":\"n\",\"platform\":\"p\"}]",
       true},
      {"hwid as a string", "[{\"hwid\":\"\\u0001\\u0002\",\"time\":7,\"id\":\"i\",\"name\":\"n\",\"platform\":\"p\"}]",
       true},
      {"array form", "[[[1,2],7,\"i\",\"n\",\"p\"]]", true},
      {"array of four", "[[[1,2],7,\"i\",\"n\"]]", false},
      {"array of six", "[[[1,2],7,\"i\",\"n\",\"p\",\"x\"]]", false},
      {"member twice", "[{\"hwid\":[1,2],\"time\":7,\"time\":7,\"id\":\"i\",\"name\":\"n\",\"platform\":\"p\"}]",
       false},
      {"member missing", "[{\"hwid\":[1,2],\"time\":7,\"id\":\"i\",\"name\":\"n\"}]", false},
      {"byte above 255", "[{\"hwid\":[256],\"time\":7,\"id\":\"i\",\"name\":\"n\",\"platform\":\"p\"}]", false},
      {"time not an integer", "[{\"hwid\":[],\"time\":7.0,\"id\":\"i\",\"name\":\"n\",\"platform\":\"p\"}]", false},
      {"time beyond 64 bits",
       "[{\"hwid\":[],\"time\":9223372036854775808,\"id\":\"i\",\"name\":\"n\",\"platform\":\"p\"}]", false},
      {"name not a string", "[{\"hwid\":[],\"time\":7,\"id\":\"i\",\"name\":1,\"platform\":\"p\"}]", false},
      {"one bad element spoils all",
       "[{\"hwid\":[1,2],\"time\":7,\"id\":\"i\",\"name\":\"n\",\"platform\":\"p\"},null]", false},
      {"not an array", "{}", false},
      {"trailing text", "[] x", false},
  };
  for (const auto& c : cases) {
    auto list = Config::trusted_devices_from_json(c.text);
    // An ASSERT, because the next step dereferences the list. An unreadable text gives no list at
    // all: one null element after a good device loses the good one too.
    ASSERT_EQ(list.has_value(), c.readable) << c.name;
    if (c.readable) {
      EXPECT_EQ(*list, std::vector{expected}) << c.name;
    }
  }
}

TEST_F(TrustedDevices, ExpiryAtTheBoundaryAndAtTheEndsOfTheRange) {
  // The times in the table are computed from the start value of g_now, before the loop overwrites
  // it. With a clock at -5, a device at -k90Days - 1 would be 4 milliseconds short of 90 days and
  // be kept; counting the clock as 0 makes it one millisecond too old. For kMin the plain
  // difference between now and time does not fit in 64 bits, yet the device must count as old.
  struct Case {
    const char* name;
    std::int64_t now;
    std::int64_t time;
    bool kept;
  } cases[] = {
      {"exactly 90 days", g_now, g_now - k90Days, true},
      {"a millisecond more", g_now, g_now - k90Days - 1, false},
      {"a second more", g_now, g_now - k90Days - 1000, false},
      {"in the future", g_now, g_now + kDay, true},
      {"latest time", g_now, kMax, true},
      {"earliest time", g_now, kMin, false},
      {"clock before 1970 counts as 0, 90 days", -5, -k90Days, true},
      {"clock before 1970 counts as 0, older", -5, -k90Days - 1, false},
      {"clock at its end", kMax, kMax - k90Days, true},
      {"clock at its end, older", kMax, kMax - k90Days - 1, false},
  };
  for (const auto& c : cases) {
    g_now = c.now;
    // The second device carries the latest possible time and never expires, so there is always a
    // list to store, and a dropped first device shows as a shorter list.
    Config::set_trusted_devices({device({1}, c.time), device({2}, kMax)});
    const auto expected = c.kept ? std::vector{device({1}, c.time), device({2}, kMax)} : std::vector{device({2}, kMax)};
    EXPECT_EQ(Config::get_trusted_devices(), expected) << c.name;
    EXPECT_EQ(in_file(), expected) << c.name;
  }
}

TEST_F(TrustedDevices, DevicesExpireAtTheNextReadWhichStoresTheRest) {
  const auto old = device({1}, g_now - k90Days);
  const auto fresh = device({2}, g_now);
  // A list sealed into the file by an earlier process.
  store_sealed(ps::encrypt_str(Config::trusted_devices_to_json({old, fresh}), 1 << 20));
  restart();
  EXPECT_EQ(Config::get_trusted_devices(), (std::vector{old, fresh}));

  g_now += 1;  // old is now one millisecond past its 90 days, while the list is cached
  // The read itself has to check the age again, even for a cached list, and write the shorter list
  // back; the next line looks for it in the file.
  EXPECT_EQ(Config::get_trusted_devices(), std::vector{fresh});
  EXPECT_EQ(in_file(), std::vector{fresh});

  // The same from a file read by a new process.
  store_sealed(ps::encrypt_str(Config::trusted_devices_to_json({old, fresh}), 1 << 20));
  // The clock has already moved on, so here the device is too old at the very first read after
  // loading.
  restart();
  EXPECT_EQ(Config::get_trusted_devices(), std::vector{fresh});
  EXPECT_EQ(in_file(), std::vector{fresh});
}

TEST_F(TrustedDevices, SizeLimitIsOneMebibyteOfJson) {
  const std::size_t limit = 1'048'576;
  auto of_size = [&](std::size_t bytes) {
    TrustedDevice d = device({7}, g_now, "");
    // The size is measured while the name is still empty, and each added "a" takes one byte since
    // it needs no escape. The JSON without a name has 83 bytes here, so the full limit takes
    // 1,048,493 letters.
    d.name.assign(bytes - Config::trusted_devices_to_json({d}).size(), 'a');
    return d;
  };
  const TrustedDevice at_limit = of_size(limit);
  ASSERT_EQ(Config::trusted_devices_to_json({at_limit}).size(), limit);
  Config::set_trusted_devices({at_limit});
  EXPECT_EQ(Config::get_trusted_devices(), std::vector{at_limit});
  EXPECT_EQ(in_file(), std::vector{at_limit});

  // The limit itself is still accepted; one byte more is refused as a whole. The log names the
  // size, 1048577, and the record, the file and the list that callers get all stay as they were.
  const std::string sealed_before = Config2::get().trusted_devices;
  log::CaptureLog cap;
  Config::set_trusted_devices({of_size(limit + 1)});
  EXPECT_TRUE(cap.contains("Trusted devices too large: 1048577"));
  EXPECT_EQ(Config2::get().trusted_devices, sealed_before);
  EXPECT_EQ(Config2::load().trusted_devices, sealed_before);
  EXPECT_EQ(Config::get_trusted_devices(), std::vector{at_limit});
}

TEST_F(TrustedDevices, RemovalTakesEveryMatchAndAlwaysRewrites) {
  Config::set_trusted_devices(
      {device({1}, g_now, "a"), device({2}, g_now, "b"), device({1}, g_now, "c"), device({1, 0}, g_now, "d")});
  // The whole hwid has to match: {1} takes "a" and "c" but leaves {1, 0}, and {9} matches nothing
  // and does no harm.
  Config::remove_trusted_devices({{1}, {9}});
  const auto rest = std::vector{device({2}, g_now, "b"), device({1, 0}, g_now, "d")};
  EXPECT_EQ(Config::get_trusted_devices(), rest);
  EXPECT_EQ(in_file(), rest);

  // An id that matches nothing still seals anew and drops what expired.
  Config::set_trusted_devices({device({2}, g_now, "b"), device({3}, g_now - k90Days, "old")});
  const std::string sealed_before = Config2::get().trusted_devices;
  g_now += 1;
  Config::remove_trusted_devices({{9}});
  EXPECT_NE(Config2::get().trusted_devices, sealed_before);
  // The device was stamped before the clock moved, hence g_now - 1. Device {3} had exactly 90 days
  // and is now one millisecond over, so the removal dropped it although nobody named it.
  EXPECT_EQ(in_file(), std::vector{device({2}, g_now - 1, "b")});
}

TEST_F(TrustedDevices, ReplacedRecordDropsTheCache) {
  Config::set_trusted_devices({device({1}, g_now, "old-a"), device({2}, g_now, "old-b")});
  ASSERT_EQ(Config::get_trusted_devices().size(), 2u);

  // A whole record arrives (as with configuration synchronisation) carrying another list.
  const auto received = std::vector{device({3}, g_now, "new-c"), device({4}, g_now, "new-d")};
  Config2 record = Config2::get();
  record.trusted_devices = ps::encrypt_str(Config::trusted_devices_to_json(received), 1 << 20);
  ASSERT_TRUE(Config2::set(record));

  EXPECT_EQ(Config::get_trusted_devices(), received);
  // The removal must work on the received list as well. Had it started from the cached one, the
  // file would now hold "old-a" and "old-b".
  Config::remove_trusted_devices({{3}});
  EXPECT_EQ(in_file(), std::vector{device({4}, g_now, "new-d")});
}

TEST_F(TrustedDevices, UnopenableOrUnreadableStoredList) {
  // Sealed on another machine: reads as empty on every call and stays in the file.
  const std::string foreign = "00" + ps::base64_encode(Bytes(60, 3));
  // The text has the "00" start of a sealed value, but its content does not open here.
  store_sealed(foreign);
  restart();
  EXPECT_TRUE(Config::get_trusted_devices().empty());
  EXPECT_EQ(Config::get_trusted_devices_json(), "[]");
  // A failed read must not write, unlike a read that finds expired devices. Storing the empty
  // result would destroy a list that may only be unreadable for now.
  EXPECT_EQ(Config2::load().trusted_devices, foreign);
  // Nothing was cached, so a list that opens is read at the next call.
  store_sealed(ps::encrypt_str(Config::trusted_devices_to_json({device({5}, g_now)}), 1 << 20));
  EXPECT_EQ(Config::get_trusted_devices(), std::vector{device({5}, g_now)});

  // Opens but is no list: empty, and the record is not overwritten.
  const std::string garbage = ps::encrypt_str("{not json", 1 << 20);
  store_sealed(garbage);
  restart();
  EXPECT_TRUE(Config::get_trusted_devices().empty());
  EXPECT_EQ(Config2::load().trusted_devices, garbage);

  // A new list replaces either.
  Config::set_trusted_devices({device({6}, g_now)});
  EXPECT_EQ(in_file(), std::vector{device({6}, g_now)});
}

TEST_F(TrustedDevices, UnlockPin) {
  Config::set_unlock_pin("4711");
  EXPECT_EQ(Config::get_unlock_pin(), "4711");
  const std::string sealed = Config2::load().unlock_pin;
  EXPECT_TRUE(sealed.starts_with("00")) << sealed;
  // With the file gone, its absence after the next call proves that setting an equal PIN wrote
  // nothing.
  std::filesystem::remove(Config::file_path("2"));
  Config::set_unlock_pin("4711");  // equal: nothing is stored
  EXPECT_FALSE(std::filesystem::exists(Config::file_path("2")));
  // Setting "4711" directly would again store nothing and leave the file missing. The detour
  // through another PIN forces a write, so that the restart below finds "4711" in the file.
  Config::set_unlock_pin("4712");
  Config::set_unlock_pin("4711");
  const std::string resealed = Config2::load().unlock_pin;
  restart();
  EXPECT_EQ(Config::get_unlock_pin(), "4711");

  OptionLayers disabled;
  disabled.builtin_settings = {{"disable-unlock-pin", "Y"}};
  layers(disabled);
  // The option hides the PIN without deleting it: reading gives an empty text and setting is
  // ignored, while the sealed "4711" stays in the record and the file.
  EXPECT_EQ(Config::get_unlock_pin(), "");
  Config::set_unlock_pin("0000");
  EXPECT_EQ(Config2::get().unlock_pin, "4711");
  EXPECT_EQ(Config2::load().unlock_pin, resealed);

  // The option has to be cleared first, or the following call would be ignored like the one with
  // "0000".
  layers({});
  Config::set_unlock_pin("");  // the empty PIN is stored like any other
  EXPECT_EQ(Config::get_unlock_pin(), "");
  EXPECT_EQ(Config2::load().unlock_pin, "");
}

}  // namespace
}  // namespace qor_common::config
