#include "qor_common/result.hpp"

#include <cstdio>
#include <cstdlib>

namespace qor_common {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  // Reaching this is a programming error: the value of a failed result was taken untested.
  std::fprintf(stderr, "fatal: value of a failed result taken: %s\n", e.message.c_str());
  std::abort();
}

}  // namespace qor_common
