/*
 * Compares the configured application name with one fixed, case-sensitive text.
 */
#include "common/custom_client.hpp"

#include "qor_common/config/config.hpp"

namespace libvexaloom::common {
bool is_custom_client() { return qor_common::config::app_name() != "Vexaloom"; }
}  // namespace libvexaloom::common
