#pragma once
// Test environment of the second record and the option layers: a temporary HOME, a freshly loaded
// CONFIG2 and chosen option layers.
#include "qor_common/testing/config.hpp"
#include "qor_common/config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qor_common::config::testing {

class Config2Env : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qor_config2_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
    use_layers({});
    detail::reload_config2_for_test();
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  static void use_layers(OptionLayers layers) { detail::replace_option_layers_for_test(std::move(layers)); }

  static std::filesystem::path file() { return Config::file_path("2"); }
  static bool file_exists() { return std::filesystem::exists(file()); }
  static std::string file_text() {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  /// Writes the file as a user would and loads CONFIG2 from it, as a fresh process would.
  static void start_with_file(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
    detail::reload_config2_for_test();
  }
  /// Removes the file so that a later write can be seen.
  static void forget_file() { std::filesystem::remove(file()); }

  std::string home_;
  std::string old_home_;
};

}  // namespace qor_common::config::testing
