#pragma once
// The one result type of the project: an operation that can fail returns Result<T>, whose error
// carries the system's text for the failure and a small code that says what kind of failure it is.
#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qor_common {

/// A failure: its text, as it is logged or sent on, and its code. Callers that must tell failures
/// apart (a time-out from a refusal, say) test the code through the predicates, never the text.
struct Error {
  /// The kind of a failure; `other` for every failure no caller tells apart.
  enum class Code : std::uint8_t {
    other,
    invalid_input,
    invalid_data,
    timed_out,
    cancelled,
    write_zero,
    broken_pipe,
    connection_refused,
    connection_reset,
    unexpected_eof,
  };

  std::string message;
  Code code = Code::other;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  Error(Code c, std::string text) : message(std::move(text)), code(c) {}

  /// A bounded wait gave up.
  static Error timed_out(std::string text) { return {Code::timed_out, std::move(text)}; }
  /// The operation was cancelled before it took or gave anything.
  static Error cancelled(std::string text) { return {Code::cancelled, std::move(text)}; }

  bool is_timeout() const { return code == Code::timed_out; }
  bool is_cancelled() const { return code == Code::cancelled; }

  friend bool operator==(const Error&, const Error&) = default;
};

/// Lower-case name of a code ("timed out", "invalid data", ...), for debug output.
std::string_view code_name(Error::Code code);

/// Throws nothing across modules: value() on an error aborts in debug, so callers test first.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

/// A value or an Error: boost::system::result with one mended constructor. The base's explicit
/// value constructor takes any argument T can be built from, and a bool can be built from every
/// result (its explicit operator bool), so `Result<bool> b(a)` with a non-const `a` would hold
/// `bool(a)` instead of a copy of `a`: a failure copied as the success `true` (or `false`). Here
/// every lvalue result is copied as a result.
template <class T>
class Result : public boost::system::result<T, Error> {
  using Base = boost::system::result<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Result&) = default;
  Result(Result&&) = default;
  Result& operator=(const Result&) = default;
  Result& operator=(Result&&) = default;
  ~Result() = default;

  // Each one hands the base a base: given a Result, the base's value constructor would win again.
  Result(Result& other) : Base(static_cast<const Base&>(other)) {}
  Result(const Base& other) : Base(other) {}
  Result(Base& other) : Base(static_cast<const Base&>(other)) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

/// Result of an operation that yields nothing but may fail.
using Status = Result<void>;

/// Shorthand for returning a failure: `return fail("text");`
inline Error fail(std::string text) { return Error(std::move(text)); }

}  // namespace qor_common
