/*
 * Answers with a constant false; no state or configuration is consulted.
 */
#include "sync/feature_flag.hpp"

namespace libvexaloom::sync {
bool feature_flag() { return false; }
}  // namespace libvexaloom::sync
