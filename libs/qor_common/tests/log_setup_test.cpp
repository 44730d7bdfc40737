/*
 * Exercises the log file backend: which records the chosen filter lets through, how a line is laid
 * out, when the current file is rotated, which rotated files are kept and when opening fails. The
 * LogFiles fixture opens backends on a service directory below a temporary one and reads the
 * results back from disk. Time is steered through the TZ variable and the clock in FileSettings,
 * since line stamps and rotated names both use local time. Tests that log through the QLOG macros
 * install the backend and uninstall it before reading, while the rotation tests write to it
 * directly.
 */
#include "qor_common/log_setup.hpp"
#include "qor_common/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qor_common::log_setup {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Runs the test in a fixed time zone (restored afterwards) and a fresh directory.
class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) old_tz_ = tz;
    set_tz("UTC0");
  }
  void TearDown() override {
    // Comes first and without condition, so a test that ended early on an assertion cannot leave
    // its backend installed for the next one.
    log::uninstall_backend();
    if (old_tz_) {
      set_tz(old_tz_->c_str());
    } else {
      ::unsetenv("TZ");
      ::tzset();
    }
  }
  // Changing the variable alone may not reach later time conversions; tzset makes the C library
  // read it again.
  static void set_tz(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

  // Replaces the caller's directory but fills in the base name just when it is empty. A failure is
  // recorded and gives null, so a test that cannot go on without a backend needs its own
  // assertion.
  std::shared_ptr<log::Backend> open(FileSettings s) {
    s.directory = dir_ / "service";
    if (s.base_name.empty()) s.base_name = "service";
    auto b = open_file_backend(std::move(s));
    EXPECT_TRUE(b) << (b ? "" : b.error().message);
    return b ? *b : nullptr;
  }
  // A file that cannot be opened reads as empty text, which is why the size rotation test checks
  // names() before contents.
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / "service" / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The set sorts the names. Their stamps run from year down to second at fixed width, so for one
  // base name this is also the order of age, with .log ahead of .restart-1.log.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "service")) out.insert(e.path().filename().string());
    return out;
  }

  // Empty means TZ was not set, which TearDown answers by unsetting it; a TZ set to empty text is
  // restored as such.
  std::optional<std::string> old_tz_;
  qor_common::testing::TempDir temp_{"qor_log_setup_"};
  // Must stay below temp_, since members are initialized in the order of declaration and this one
  // reads its path.
  fs::path dir_ = temp_.path();
};

// Undoes the offsets of std::tm, so 2025 and month 2 become 125 and 1. timegm reads the fields as
// UTC whatever TZ says, so set_tz does not shift the instants built here.
Clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  return Clock::from_time_t(::timegm(&tm));
}

log::Record rec(std::string_view message, log::Level level = log::Level::info) {
  return log::Record{level, "t", "src/x.cpp", 1, message};
}

// Each row pairs a value for choose_filter with the probes that should reach the file. The four
// rows with equal flags show the built-in filter: it keeps both libvexaloom debug probes, drops
// the one on the HTTP library target and holds the ICE agent to errors.
TEST_F(LogFiles, FilterVariableOrBuiltInFilter) {
  struct Case {
    const char* value;  // nullptr: unset
    bool service_debug, http_library_debug, own_http_debug, ice_warn, info;
  };
  const Case cases[] = {
      {nullptr, true, false, true, false, true},
      {"info", false, false, false, true, true},
      {"INFO", false, false, false, true, true},
      {"info,libvexaloom::updater=verbose", true, false, true, false, true},  // one bad entry: built-in
      {"info,a b=debug", true, false, true, false, true},
      {"\xff", true, false, true, false, true},  // not UTF-8
      {"error", false, false, false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    FileSettings s;
    // A name for each row gives it a current file of its own, so probes of one row cannot turn up
    // in the text of another.
    s.base_name = "case" + std::to_string(n++);
    log::install_backend(open(s), choose_filter(c.value));
    QLOG_DEBUG("libvexaloom::updater", "service debug");
    QLOG_DEBUG(kHttpLibraryTarget, "http library debug");
    QLOG_DEBUG("libvexaloom::qors_http::http_client", "own http debug");
    QLOG_WARN(kIceAgentTarget, "ice warn");
    QLOG_ERROR(kIceAgentTarget, "ice error");
    QLOG_INFO("libvexaloom::platform::macos", "plain info");
    log::uninstall_backend();
    const std::string text = read(s.base_name + "_rCURRENT.log");
    EXPECT_EQ(text.find("service debug") != std::string::npos, c.service_debug);
    EXPECT_EQ(text.find("http library debug") != std::string::npos, c.http_library_debug);
    EXPECT_EQ(text.find("own http debug") != std::string::npos, c.own_http_debug);
    EXPECT_EQ(text.find("ice warn") != std::string::npos, c.ice_warn);
    // Errors on this target pass in every row, even under "error", so the table has no column for
    // them.
    EXPECT_NE(text.find("ice error"), std::string::npos);
    EXPECT_EQ(text.find("plain info") != std::string::npos, c.info);
  }
}

TEST_F(LogFiles, LineFormat) {
  // 14:05:06.25 in a zone one hour east of UTC.
  set_tz("XXX-1");
  // POSIX zone strings count hours west of UTC, so XXX-1 lies east and turns 13:05:06 into
  // 14:05:06 +01:00, while YYY+5:30 gives 07:35:06 -05:30.
  const auto t = utc(2025, 2, 3, 13, 5, 6) + std::chrono::milliseconds(250);
  EXPECT_EQ(format_line({log::Level::info, "x", "src/platform/macos", 795, "Username: root"}, t),
            "[2025-02-03 14:05:06.250000 +01:00] INFO [src/platform/macos:795] Username: root\n");
  set_tz("YYY+5:30");
  EXPECT_EQ(format_line({log::Level::warn, "x", "", 0, "m"}, t + std::chrono::microseconds(7)),
            "[2025-02-03 07:35:06.250007 -05:30] WARN [<unnamed>:0] m\n");

  // The pattern below demands the offset +00:00.
  set_tz("UTC0");
  log::install_backend(open({}), log::Filter(log::Level::trace));
  for (auto level : {log::Level::error, log::Level::warn, log::Level::info, log::Level::debug, log::Level::trace})
    QLOG(level, "qor_common::x", "n={}", 1);
  log::uninstall_backend();
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \+00:00\] (ERROR|WARN|INFO|DEBUG|TRACE) )"
                        R"(\[libs/qor_common/tests/log_setup_test\.cpp:\d+\] n=1)");
  std::istringstream in(read("service_rCURRENT.log"));
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++count;
  }
  // The loop would also pass on an empty file, so the count proves that each of the five levels
  // wrote its line.
  EXPECT_EQ(count, 5);
}

TEST_F(LogFiles, RotatesBySizeWithoutLosingLines) {
  const auto t = utc(2025, 2, 3, 10, 0, 0);
  FileSettings s;
  // Each line here is 64 bytes long, so three fit (192) and a fourth would make 256. Ten records
  // thus fill three files with three each and leave one in the current file.
  s.max_bytes = 200;
  // A frozen clock gives every rotation the same stamp, which forces the clash of names.
  s.clock = [t] { return t; };
  auto b = open(s);
  std::string all;
  for (int i = 0; i < 10; ++i) {
    const std::string m = "record " + std::to_string(i);
    b->write(rec(m));
    all += format_line(rec(m), t);
  }
  // Every file keeps to the limit; a clash of the rotated name takes the restart counter.
  const std::set<std::string> expected = {"service_rCURRENT.log", "service_r2025-02-03_10-00-00.log",
                                          "service_r2025-02-03_10-00-00.restart-1.log",
                                          "service_r2025-02-03_10-00-00.restart-2.log"};
  ASSERT_EQ(names(), expected);
  std::string joined;
  // Listed in the order of writing, so the joined text equals all only if no record was lost,
  // doubled or moved.
  for (const char* n : {"service_r2025-02-03_10-00-00.log", "service_r2025-02-03_10-00-00.restart-1.log",
                        "service_r2025-02-03_10-00-00.restart-2.log", "service_rCURRENT.log"}) {
    const std::string text = read(n);
    EXPECT_LE(text.size(), 200u) << n;
    EXPECT_FALSE(text.empty()) << n;
    joined += text;
  }
  EXPECT_EQ(joined, all);
}

TEST_F(LogFiles, RotatesAtLocalMidnight) {
  set_tz("XXX-1");
  auto now = utc(2025, 2, 3, 22, 59, 58);  // 23:59:58 local
  FileSettings s;
  // Captured by reference, so assigning now later moves the backend's time too.
  s.clock = [&now] { return now; };
  auto b = open(s);
  b->write(rec("before midnight"));
  now = utc(2025, 2, 3, 23, 0, 1);  // 00:00:01 local on the 4th, still the 3rd in UTC
  b->write(rec("after midnight"));
  b->write(rec("same day"));
  // Two files mean a single rotation, as the third record falls on the same local day as the
  // second. The rotated name bears 23-59-58, when the file was begun, not the moment of rotation.
  EXPECT_EQ(names(), (std::set<std::string>{"service_rCURRENT.log", "service_r2025-02-03_23-59-58.log"}));
  EXPECT_NE(read("service_r2025-02-03_23-59-58.log").find("before midnight"), std::string::npos);
  const std::string current = read("service_rCURRENT.log");
  EXPECT_EQ(current.find("before midnight"), std::string::npos);
  EXPECT_NE(current.find("after midnight"), std::string::npos);
  EXPECT_NE(current.find("same day"), std::string::npos);
}

TEST_F(LogFiles, StartMovesEarlierCurrentFileAndKeepsNinetyRotated) {
  fs::create_directories(dir_ / "service");
  // 95 rotated files of an earlier run, a clash on the oldest time, a foreign file and another base.
  for (int i = 0; i < 95; ++i) {
    char name[64];
    // Spreads i over minutes and seconds, so 75 becomes 00-01-15 and the names sort by age.
    std::snprintf(name, sizeof name, "service_r2024-01-01_00-%02d-%02d.log", i / 60, i % 60);
    std::ofstream(dir_ / "service" / name) << i;
  }
  std::ofstream(dir_ / "service" / "service_r2024-01-01_00-00-00.restart-1.log") << "r";
  std::ofstream(dir_ / "service" / "notes.txt") << "n";
  std::ofstream(dir_ / "service" / "other_r2000-01-01_00-00-00.log") << "o";
  std::ofstream(dir_ / "service" / "service_rCURRENT.log") << "earlier run\n";

  // The slack is needed because the stamp in a name has whole seconds and can lie before the
  // moment the file was made.
  const auto before = Clock::now() - std::chrono::seconds(5);
  auto b = open({});
  ASSERT_TRUE(b);
  EXPECT_EQ(read("service_rCURRENT.log"), "");

  // Filled from the sorted set, so the oldest name comes first and the file just moved, stamped
  // with today's date, comes last.
  std::vector<std::string> rotated;
  for (const auto& n : names()) {
    if (n.starts_with("service_r") && n != "service_rCURRENT.log") rotated.push_back(n);
  }
  // 95 plain files, the clash and the moved current file make 97, so seven must go.
  EXPECT_EQ(rotated.size(), 90u);
  // The oldest seven went (six plain, one with its restart counter right after the first).
  EXPECT_FALSE(fs::exists(dir_ / "service" / "service_r2024-01-01_00-00-00.log"));
  EXPECT_FALSE(fs::exists(dir_ / "service" / "service_r2024-01-01_00-00-00.restart-1.log"));
  EXPECT_FALSE(fs::exists(dir_ / "service" / "service_r2024-01-01_00-00-05.log"));
  EXPECT_TRUE(fs::exists(dir_ / "service" / "service_r2024-01-01_00-00-06.log"));
  EXPECT_TRUE(fs::exists(dir_ / "service" / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "service" / "other_r2000-01-01_00-00-00.log"));

  // The earlier current file now bears its creation time, which is about now.
  const std::string newest = rotated.back();
  EXPECT_EQ(read(newest), "earlier run\n");
  std::tm tm{};
  // The format includes the literal parts of the name, so a restart counter would fail here.
  // Reading the result with timegm is right because the fixture keeps local time at UTC.
  ASSERT_NE(::strptime(newest.c_str(), "service_r%Y-%m-%d_%H-%M-%S.log", &tm), nullptr) << newest;
  const auto stamped = Clock::from_time_t(::timegm(&tm));
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, Clock::now() + std::chrono::seconds(1));
}

TEST_F(LogFiles, DirectoryThatCannotBeCreatedGivesNoLogger) {
  // A plain file where a parent directory is needed makes creation fail for every user, root
  // included. The test calls open_file_backend itself because open() would replace the directory
  // and record the failure.
  std::ofstream(dir_ / "blocked") << "a file";
  FileSettings s;
  s.directory = dir_ / "blocked" / "service";
  s.base_name = "service";
  EXPECT_FALSE(open_file_backend(s));
  s.directory.clear();
  EXPECT_FALSE(open_file_backend(s));
}

}  // namespace
}  // namespace qor_common::log_setup
