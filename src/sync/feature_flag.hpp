#pragma once
// Process-wide feature switches. Module libvexaloom::sync.

namespace libvexaloom::sync {
/// FEATURE_FLAG: false; nothing in this build sets it.
bool feature_flag();
}  // namespace libvexaloom::sync
