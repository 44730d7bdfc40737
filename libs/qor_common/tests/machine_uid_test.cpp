/*
 * Checks how the machine identifier is read from ioreg text or from a file, and how it is queried,
 * retried, cached and replaced by the public key when the query keeps failing. The hooks swap in a
 * query and a user name; their reset drops the cached identifier but keeps the query, so tests set
 * the query and then reset before the first call. Captured log lines serve to count the attempts.
 */
#include "qor_common/machine_uid.hpp"

#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/testing/secrets_env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qor_common {
namespace {

using config::Config;
namespace hooks = machine_uid::testing;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The prefix decides what is counted: with the colon right after "uid" it takes the final failure
// lines and leaves out those of the single retries.
std::size_t count_lines(const log::CaptureLog& cap, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : cap.records())
    if (r.message.starts_with(prefix)) ++n;
  return n;
}

TEST(MachineUidParse, IoregOutput) {
  const std::string listing =
      "+-o J316sAP  <class IOPlatformExpertDevice, id 0x100000227, registered, matched, active>\n"
      "    {\n"
      "      \"IOPlatformSerialNumber\" = \"C02XK0ABCDEF\"\n"
      "      \"IOPlatformUUID\" = \"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\"\n"
      "      \"model\" = <\"MacBookPro18,1\">\n"
      "    }\n";
  auto r = machine_uid::parse_ioreg_output(listing);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");

  // Between them these lack the UUID key, a value on the same line, any text in the quotes, a
  // closing quote before the line ends, and the equals sign.
  for (const char* bad :
       {"", "\"IOPlatformSerialNumber\" = \"X\"\n", "\"IOPlatformUUID\" = \n\"X\"", "\"IOPlatformUUID\" = \"\"",
        "\"IOPlatformUUID\" = \"unterminated\n\"", "\"IOPlatformUUID\" : \"X\""})
    EXPECT_FALSE(machine_uid::parse_ioreg_output(bad)) << bad;
}

class MachineUid : public qor_common::testing::SecretsEnv {};

TEST_F(MachineUid, MachineIdFileFirstLineTrimmed) {
  auto p = std::filesystem::path(home_) / "machine-id";
  write_file(p, "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(*machine_uid::read_machine_id_file(p.string()), "0123456789abcdef0123456789abcdef");
  // An empty first line counts as no identifier, just like a missing file.
  write_file(p, "\n");
  EXPECT_FALSE(machine_uid::read_machine_id_file(p.string()));
  EXPECT_FALSE(machine_uid::read_machine_id_file((std::filesystem::path(home_) / "none").string()));
}

TEST_F(MachineUid, QueriesOnceAndCachesEvenForConcurrentFirstCallers) {
  std::atomic<int> queries{0};
  hooks::set_query([&queries]() -> Result<std::string> {
    ++queries;
    // Holds the first query open long enough for the other threads to arrive while it runs;
    // callers that did not wait for it would raise the count above one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Result<std::string>(boost::system::in_place_value, "uid-1");
  });
  hooks::reset();
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&right] {
      if (get_machine_uid() == bytes_of("uid-1")) ++right;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(right, 8);
  EXPECT_EQ(get_machine_uid(), bytes_of("uid-1"));
  EXPECT_EQ(queries, 1);
}

TEST_F(MachineUid, RetryCountDependsOnUserAndThenPublicKeyStandsIn) {
  // The capture is created anew for each user, so the counts do not add up.
  for (auto [user, attempts] : {std::pair{"root", 16}, std::pair{"alice", 8}}) {
    hooks::set_user_name(user);
    hooks::set_query(hooks::failing("registry unavailable"));
    hooks::reset();
    log::CaptureLog cap;
    auto uid = get_machine_uid();
    EXPECT_EQ(count_lines(cap, "Failed to get machine uid in macOS retry #"), std::size_t(attempts)) << user;
    EXPECT_TRUE(cap.contains("Failed to get machine uid in macOS retry #0: registry unavailable"));
    // Retries are numbered from 0, so 16 attempts end at #15 and #16 must not appear.
    EXPECT_TRUE(cap.contains(fmt::format("retry #{}: ", attempts - 1)));
    EXPECT_FALSE(cap.contains(fmt::format("retry #{}: ", attempts)));
    EXPECT_TRUE(cap.contains("Failed to get machine uid: registry unavailable"));
    for (const auto& r : cap.records())
      if (r.message.starts_with("Failed to get machine uid")) {
        EXPECT_EQ(r.target, "qor_common");
        EXPECT_EQ(r.level, log::Level::error);
      }
    // With every attempt failed, the caller still gets an identifier: the public half of the key
    // pair, 32 bytes long.
    EXPECT_EQ(uid, Config::get_key_pair().second);
    EXPECT_EQ(uid.size(), 32u);
  }
}

TEST_F(MachineUid, LaterSuccessIsCachedAndFailureLinesAreCapped) {
  hooks::set_query(hooks::failing());
  hooks::reset();
  log::CaptureLog cap;
  // A failure is not cached, so each of the 40 calls queries again, but the final failure line
  // stops after 30.
  for (int i = 0; i < 40; ++i) get_machine_uid();
  EXPECT_EQ(count_lines(cap, "Failed to get machine uid: "), 30u);
  // The failures fell back on a new key pair, which a thread of its own stores, and storing seals
  // the id with the machine identifier: wait for it, so that only the calls below reach the query.
  Config::reset_for_testing();

  std::atomic<int> queries{0};
  hooks::set_query([&queries]() -> Result<std::string> {
    ++queries;
    return Result<std::string>(boost::system::in_place_value, "late-uid");
  });
  EXPECT_EQ(get_machine_uid(), bytes_of("late-uid"));
  // From here a new query would fail, so the same answer must come from the cache.
  hooks::set_query(hooks::failing());
  EXPECT_EQ(get_machine_uid(), bytes_of("late-uid"));
  EXPECT_EQ(queries, 1);
}

}  // namespace
}  // namespace qor_common
