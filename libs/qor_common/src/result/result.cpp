#include "qor_common/result.hpp"

#include <cstdio>
#include <cstdlib>

namespace qor_common {

std::string_view code_name(Error::Code code) {
  switch (code) {
    case Error::Code::other:
      return "other";
    case Error::Code::invalid_input:
      return "invalid input";
    case Error::Code::invalid_data:
      return "invalid data";
    case Error::Code::timed_out:
      return "timed out";
    case Error::Code::cancelled:
      return "cancelled";
    case Error::Code::write_zero:
      return "write zero";
    case Error::Code::broken_pipe:
      return "broken pipe";
    case Error::Code::connection_refused:
      return "connection refused";
    case Error::Code::connection_reset:
      return "connection reset";
    case Error::Code::unexpected_eof:
      return "unexpected end of file";
  }
  return "other";
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  // Reaching this is a programming error: the value of a failed result was taken untested.
  std::fprintf(stderr, "fatal: value of a failed result taken: %s\n", e.message.c_str());
  std::abort();
}

}  // namespace qor_common
