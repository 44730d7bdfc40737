#pragma once
// Test environment of the second record and the option layers: a temporary HOME, a freshly loaded
// CONFIG2 and chosen option layers.
#include "qor_common/config/config.hpp"
#include "qor_common/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qor_common::testing {

class Config2Env : public ::testing::Test {
 protected:
  void SetUp() override;

  static void use_layers(config::OptionLayers layers);

  static std::filesystem::path file() { return config::Config::file_path("2"); }
  static bool file_exists() { return std::filesystem::exists(file()); }
  static std::string file_text() {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  /// Writes the file as a user would and loads CONFIG2 from it, as a fresh process would.
  static void start_with_file(const std::string& text);
  /// Removes the file so that a later write can be seen.
  static void forget_file() { std::filesystem::remove(file()); }

  TempHome temp_home_{"qor_config2_"};
  std::string home_ = temp_home_.path().string();
};

}  // namespace qor_common::testing
