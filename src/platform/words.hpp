#pragma once
// Splitting the output of system tools into words. Module libvexaloom::platform.
#include <string_view>
#include <vector>

namespace libvexaloom::platform {

/// The words of a line of valid UTF-8, split at runs of Unicode white space (the characters with
/// the White_Space property, e.g. the no-break space and the ideographic space).
std::vector<std::string_view> unicode_words(std::string_view line);

}  // namespace libvexaloom::platform
