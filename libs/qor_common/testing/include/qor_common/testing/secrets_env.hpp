#pragma once
// Fixture of the secret, machine-id and Config tests: a temporary HOME, a fixed machine identifier,
// a fixed hardware address for new ids, and fresh CONFIG / KEY_PAIR / identifier caches.
#include "qor_common/config/config.hpp"
#include "qor_common/machine_uid.hpp"
#include "qor_common/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qor_common::testing {

inline constexpr const char* kTestUid = "4C4C4544-0042-3510-8052-B7C04F4E3232";

class SecretsEnv : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Uses another machine identifier from now on (forgetting the cached one).
  static void use_uid(std::string uid);

  static std::filesystem::path config_file() { return config::Config::file_path(""); }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  TempHome temp_home_{"qor-secrets-"};
  std::string home_ = temp_home_.path().string();
};

}  // namespace qor_common::testing
