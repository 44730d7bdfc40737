#pragma once
// Seams of the second record and the option layers for the library's own tests. Production code
// never calls these: they break the "layers are frozen after start-up" rule on purpose.
#include "qor_common/config/config.hpp"

namespace qor_common::config::detail {

/// Re-reads CONFIG2 from the file of the current HOME and APP_NAME, as a fresh process would.
void reload_config2_for_test();

/// Replaces the frozen layers (single-threaded tests only; the old layers are leaked so that
/// references handed out earlier stay valid).
void replace_option_layers_for_test(OptionLayers layers);

/// Returns the layers to the state before start-up: the next install_option_layers succeeds.
void unfreeze_option_layers_for_test();

}  // namespace qor_common::config::detail
