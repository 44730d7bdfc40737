#include "qor_common/result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qor_common::Error;
using qor_common::Result;

// Every way of copying a Result<bool> keeps what it held. Direct-initialising from a non-const
// lvalue once took the value constructor (a bool is built from any result), so a failure became
// the success `true`, a success `false` the success `true`.
TEST(Result, BoolCopiesKeepValueAndError) {
  const std::vector<Result<bool>> cases = {Result<bool>(true), Result<bool>(false),
                                           Result<bool>(qor_common::fail("refused"))};
  for (const Result<bool>& original : cases) {
    Result<bool> a = original;
    Result<bool> from_lvalue(a);
    Result<bool> from_const(original);
    boost::system::result<bool, Error> base = original;
    Result<bool> from_base(base);
    auto from_auto = Result<bool>(a);
    for (const Result<bool>* copy : {&from_lvalue, &from_const, &from_base, &from_auto}) {
      ASSERT_EQ(copy->has_value(), original.has_value());
      if (original)
        EXPECT_EQ(**copy, *original);
      else
        EXPECT_EQ(copy->error(), original.error());
    }
  }
}

// The code travels with the text; the predicates read the code, so the same text with another
// code is not a time-out, and a time-out is one whatever its text.
TEST(Result, ErrorCodeDecidesThePredicates) {
  struct Case {
    Error error;
    bool timeout;
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {Error("timed out"), false, false},
      {Error::timed_out("timed out"), true, false},
      {Error::timed_out("WebRTC send timeout"), true, false},
      {Error("operation cancelled"), false, false},
      {Error::cancelled("operation cancelled"), false, true},
      {Error(Error::Code::invalid_data, "bad frame"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.is_timeout(), c.timeout) << c.error.message;
    EXPECT_EQ(c.error.is_cancelled(), c.cancelled) << c.error.message;
  }
  EXPECT_NE(Error("timed out"), Error::timed_out("timed out"));
  qor_common::Status passed = Error::cancelled("gone");
  ASSERT_FALSE(passed);
  EXPECT_TRUE(passed.error().is_cancelled());
  EXPECT_EQ(passed.error().message, "gone");
}

}  // namespace
