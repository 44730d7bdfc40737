#pragma once
#include <string>

namespace qor_common::testing {

/// The source tree the tests were built from: QOR_SOURCE_DIR when set (CTest sets it), else the
/// directory recorded at build time. Independent of where the build tree lies.
std::string source_dir();

}  // namespace qor_common::testing
