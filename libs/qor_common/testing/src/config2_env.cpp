/*
 * Puts the configuration into a known state before a test: the option layers are emptied first,
 * then the configuration is loaded again. start_with_file writes its text before reloading, so the
 * reload can find it.
 */
#include "qor_common/testing/config2_env.hpp"

#include "qor_common/config/detail/seams.hpp"

namespace qor_common::testing {

void Config2Env::SetUp() {
  use_layers({});
  config::detail::reload_config2_for_test();
}

void Config2Env::use_layers(config::OptionLayers layers) {
  config::detail::replace_option_layers_for_test(std::move(layers));
}

void Config2Env::start_with_file(const std::string& text) {
  std::filesystem::create_directories(file().parent_path());
  std::ofstream(file(), std::ios::binary) << text;
  config::detail::reload_config2_for_test();
}

}  // namespace qor_common::testing
