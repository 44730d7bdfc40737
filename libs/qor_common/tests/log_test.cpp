/*
 * Checks parsing and matching of filters on their own, then the logging macros through CaptureLog,
 * which turns logging on for the length of its scope.
 */
#include "qor_common/log.hpp"

#include <gtest/gtest.h>

namespace qor_common::log {
namespace {

TEST(LogFilter, ParsesEntriesAndPicksMostSpecificTarget) {
  auto f = Filter::parse("info,a::b=trace,a::b::c=off");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level_for("x"), Level::info);
  EXPECT_EQ(f->level_for("a::b"), Level::trace);
  EXPECT_EQ(f->level_for("a::b::d"), Level::trace);
  // A target prefix counts only up to a :: boundary, so a::bc falls back to info although a::b is
  // trace.
  EXPECT_EQ(f->level_for("a::bc"), Level::info);
  EXPECT_EQ(f->level_for("a::b::c::e"), Level::off);
  // The most verbose level of all entries, not the default one.
  EXPECT_EQ(f->max_level(), Level::trace);
}

// One bad entry refuses the whole text, even behind a valid info.
TEST(LogFilter, RefusesBadEntries) {
  for (const char* text : {"info,x=verbose", "in fo", "x=", "=info", "info/a/b", "info/("}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
  auto upper = Filter::parse("INFO");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->level_for("any"), Level::info);
}

TEST(LogFilter, TextFilterKeepsMatchingMessages) {
  auto f = Filter::parse("debug/conn.*ok");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->passes(Level::info, "t", "conn 1 ok"));
  EXPECT_FALSE(f->passes(Level::info, "t", "other"));
  // The message matches the pattern, but trace lies below debug: both conditions must hold.
  EXPECT_FALSE(f->passes(Level::trace, "t", "conn ok"));
}

TEST(LogFacade, OffWithoutBackendAndCapturesWithOne) {
  EXPECT_FALSE(enabled(Level::error, "t"));
  {
    CaptureLog cap(Level::info);
    QLOG_INFO("qor_common::x", "hello {}", 5);
    QLOG_DEBUG("qor_common::x", "dropped");
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, "hello 5");
    EXPECT_EQ(recs[0].target, "qor_common::x");
    EXPECT_EQ(recs[0].file, "libs/qor_common/tests/log_test.cpp");
    EXPECT_GT(recs[0].line, 0u);
  }
  EXPECT_FALSE(enabled(Level::error, "t"));
}

}  // namespace
}  // namespace qor_common::log
