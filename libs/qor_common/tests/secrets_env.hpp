/*
 * Isolates tests from the real home directory and hardware by pointing HOME at a new directory
 * under /tmp and replacing the lookups that identify the machine. SetUp installs the replacements
 * before it resets Config, so the test starts from them. TearDown resets Config first, then puts
 * back the sources and HOME, and deletes the directory last.
 */
#pragma once
// Fixture of the secret, machine-id and Config tests: a temporary HOME, a fixed machine identifier,
// a fixed hardware address for new ids, and fresh CONFIG / KEY_PAIR / identifier caches.
#include "qor_common/testing/link_address.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/machine_uid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qor_common::test {

inline constexpr const char* kTestUid = "4C4C4544-0042-3510-8052-B7C04F4E3232";

class SecretsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qor-secrets-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    machine_uid::testing::set_query(machine_uid::testing::fixed(kTestUid));
    machine_uid::testing::set_retry_pause(std::chrono::milliseconds(1));
    machine_uid::testing::reset();
    config::link_address::testing::set_source([]() -> Result<std::vector<config::link_address::Entry>> {
      return std::vector<config::link_address::Entry>{{"en0", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}};
    });
    config::Config::reset_for_testing();
  }

  void TearDown() override {
    // Runs before HOME is restored and the directory removed, so a store thread that is still busy
    // finishes against the temporary home.
    config::Config::reset_for_testing();  // also waits for key-pair store threads
    machine_uid::testing::reset();
    machine_uid::testing::set_query(nullptr);
    machine_uid::testing::set_user_name("");
    machine_uid::testing::set_retry_pause(std::chrono::milliseconds(50));
    config::link_address::testing::set_source(nullptr);
    config::link_address::testing::set_host_name_source(nullptr);
    if (old_home_.empty())
      ::unsetenv("HOME");
    else
      ::setenv("HOME", old_home_.c_str(), 1);
    std::error_code ec;
    // The error_code overload does not throw on a file system error, so a failed deletion does not
    // fail the test.
    std::filesystem::remove_all(home_, ec);
  }

  /// Uses another machine identifier from now on (forgetting the cached one).
  static void use_uid(std::string uid) {
    machine_uid::testing::set_query(machine_uid::testing::fixed(std::move(uid)));
    machine_uid::testing::reset();
  }

  static std::filesystem::path config_file() { return config::Config::file_path(""); }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Creates missing parent directories first, since the temporary HOME starts empty; an existing
  // file is replaced.
  static void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  std::string home_;
  std::string old_home_;
};

}  // namespace qor_common::test
