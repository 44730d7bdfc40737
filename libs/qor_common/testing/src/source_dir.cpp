/*
 * A non-empty environment variable takes precedence over the directory compiled in.
 */
#include "qor_common/testing/source_dir.hpp"

#include <cstdlib>

namespace qor_common::testing {

std::string source_dir() {
  if (const char* dir = std::getenv("QOR_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  return QOR_TESTING_SOURCE_DIR;
}

}  // namespace qor_common::testing
