#pragma once
// The one result type of the project: an operation that can fail returns Result<T>, whose error
// carries the system's text for the failure.
#include <boost/system/result.hpp>

#include <string>
#include <utility>

namespace qor_common {

/// A failure with its text, as it is logged or sent on.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  friend bool operator==(const Error&, const Error&) = default;
};

/// Throws nothing across modules: value() on an error aborts in debug, so callers test first.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

/// Result of an operation that yields nothing but may fail.
using Status = boost::system::result<void, Error>;

/// Shorthand for returning a failure: `return fail("text");`
inline Error fail(std::string text) { return Error(std::move(text)); }

}  // namespace qor_common
