#pragma once
// Whether this is a custom client build. Module libvexaloom::common.

namespace libvexaloom::common {
/// True unless the application name is exactly "Vexaloom".
bool is_custom_client();
}  // namespace libvexaloom::common
