/*
 * Checks where the configuration, log and ipc paths lie, and how load_record_file and
 * store_record_file treat good, missing and broken files. A small TestRecord stands in for the
 * real records, so the file handling is tested without their fields. The fixture gives each test a
 * temporary home and puts the application name back afterwards, because the paths are derived from
 * both. Failures are observed from outside: through the captured log lines and through what is
 * left on disk.
 */
#include <gtest/gtest.h>
#include "qor_common/testing/temp_dir.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "qor_common/config/config.hpp"
#include "qor_common/config/record_file.hpp"
#include "qor_common/log.hpp"

namespace qor_common::config {
namespace {

namespace sfs = std::filesystem;

// A record whose file is the single line `value = "<text>"`.
struct TestRecord {
  std::string value;
  // Shared by all TestRecord objects, so a case can make a store fail that builds its own record.
  // It stays set until cleared, which SetUp and the loop over the failing stores do.
  static inline bool refuse_to_serialise = false;

  static Result<TestRecord> from_toml_text(std::string_view text) {
    constexpr std::string_view head = "value = \"";
    if (!text.starts_with(head) || !text.ends_with("\"\n")) return fail("not a test record");
    // The head is 9 characters and the tail, a quote and a line break, is 2. For value = "two"
    // with its line break the size is 14, and 14 - 9 - 2 leaves the 3 characters of two.
    return TestRecord{std::string(text.substr(head.size(), text.size() - head.size() - 2))};
  }
  Result<std::string> to_toml_text() const {
    if (refuse_to_serialise) return fail("cannot");
    // The tag says outright that the string is the value of the result. The text is not escaped,
    // which matches from_toml_text, as that does not unescape either.
    return Result<std::string>(boost::system::in_place_value, "value = \"" + value + "\"\n");
  }
  // Leaves the value out, so a test can tell the logged form of a record from its content.
  std::string debug_string() const { return "TestRecord { value: <hidden> }"; }
};

// Reads in binary so the bytes can be compared exactly. A file that cannot be opened gives empty
// text, the same as an empty file.
std::string slurp(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ConfigPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application name is global to the process, so it is remembered here for TearDown to
    // restore.
    old_app_ = app_name();
    TestRecord::refuse_to_serialise = false;
  }
  void TearDown() override { set_app_name(old_app_); }
  // Spelled out by hand instead of asking Config, so the tests have an independent location to
  // compare with. It holds for this one application name.
  sfs::path config_dir() const { return home_ / "Library/Preferences/com.tenvard.OsterbynRadoziv"; }

  // Has to stay above home_, which is initialised from its path; members are built in the order of
  // their declaration.
  qor_common::testing::TempHome temp_home_{"config_paths."};
  sfs::path home_ = temp_home_.path();
  std::string old_app_;
};

TEST_F(ConfigPaths, DirectoriesAndFileNamesFollowHomeAndAppName) {
  struct Case {
    std::string home, app, file_path, log_path;
  };
  // A space in the application name becomes a hyphen in the directory but stays in the file name.
  // The change to "Preferences" also reaches a matching part of the home directory, while the log
  // path keeps it. An empty name leaves no trailing dot after the organisation.
  const std::vector<Case> cases = {
      {"/var/root", "OsterbynRadoziv", "/var/root/Library/Preferences/com.tenvard.OsterbynRadoziv/OsterbynRadoziv.toml",
       "/var/root/Library/Logs/OsterbynRadoziv"},
      {"/Users/u", "My App", "/Users/u/Library/Preferences/com.tenvard.My-App/My App.toml",
       "/Users/u/Library/Logs/My App"},
      {"/Users/u/", "A.B", "/Users/u/Library/Preferences/com.tenvard.A.B/A.B.toml", "/Users/u/Library/Logs/A.B"},
      {"/h/Application Radoziv/x", "Q", "/h/Preferences/x/Library/Preferences/com.tenvard.Q/Q.toml",
       "/h/Application Radoziv/x/Library/Logs/Q"},
      // Not UTF-8: nothing is replaced.
      {"/h/\xff", "Q", "/h/\xff/Library/Application Radoziv/com.tenvard.Q/Q.toml", "/h/\xff/Library/Logs/Q"},
      {"/h", "", "/h/Library/Preferences/com.tenvard/.toml", "/h/Library/Logs/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home + " " + c.app);
    ::setenv("HOME", c.home.c_str(), 1);
    set_app_name(c.app);
    EXPECT_EQ(Config::file_path("").string(), c.file_path);
    EXPECT_EQ(Config::log_path().string(), c.log_path);
  }
  set_app_name("OsterbynRadoziv");
  ::setenv("HOME", "/var/root", 1);
  // The suffix goes between the application name and ".toml".
  EXPECT_EQ(Config::file_path("_local").string(),
            "/var/root/Library/Preferences/com.tenvard.OsterbynRadoziv/OsterbynRadoziv_local.toml");
  // An absolute path replaces the configuration directory instead of being appended to it.
  EXPECT_EQ(Config::path("/etc/abs").string(), "/etc/abs");
  // Appending an empty path leaves the directory with a trailing separator.
  EXPECT_EQ(Config::path("").string(), "/var/root/Library/Preferences/com.tenvard.OsterbynRadoziv/");
  EXPECT_EQ(org(), "com.tenvard");
}

TEST_F(ConfigPaths, ProtectedPostfixesShareTheServiceDirectory) {
  struct Case {
    std::string postfix, dir;
  };
  // "_service" has to match exactly, so "_service2" gets the directory of the user. "_uinput_" is
  // matched as a prefix, so "_uinput_1" is shared, but "_uinput" without the last underscore is
  // not.
  for (const Case& c :
       {Case{"_service", "/tmp/OsterbynRadoziv-service"}, Case{"_uinput_", "/tmp/OsterbynRadoziv-service"},
        Case{"_uinput_1", "/tmp/OsterbynRadoziv-service"}, Case{"_service2", "/tmp/OsterbynRadoziv-501"},
        Case{"", "/tmp/OsterbynRadoziv-501"}, Case{"_uinput", "/tmp/OsterbynRadoziv-501"}}) {
    EXPECT_EQ(Config::ipc_dir(501, c.postfix), c.dir) << c.postfix;
  }
  EXPECT_EQ(Config::ipc_path("_service"), "/tmp/OsterbynRadoziv-service/ipc_service");
  // Without a user id as argument, ipc_path goes by the effective user of the process.
  EXPECT_EQ(Config::ipc_path(""), "/tmp/OsterbynRadoziv-" + std::to_string(::geteuid()) + "/ipc");
  set_app_name("My App");
  EXPECT_EQ(Config::ipc_dir(0, "_service"), "/tmp/My App-service");
  // A name that is not UTF-8 cannot be put into the path text, and the result is empty instead of
  // a partial path.
  set_app_name("\xff");
  EXPECT_EQ(Config::ipc_path("_service"), "");
}

TEST_F(ConfigPaths, StoredRecordLoadsBackFromAPrivateFile) {
  log::CaptureLog cap;
  EXPECT_EQ(load_record_file<TestRecord>("").value, "");  // missing: default, silently
  EXPECT_TRUE(cap.records().empty());

  store_record_file("", TestRecord{"one"});
  // The second store has to replace an existing file, not just create one.
  store_record_file("", TestRecord{"two"});
  const sfs::path file = config_dir() / "OsterbynRadoziv.toml";
  EXPECT_EQ(slurp(file), "value = \"two\"\n");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits; what remains allows reading and writing for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry in the directory means that neither store left a temporary file behind.
  EXPECT_EQ(std::distance(sfs::directory_iterator(config_dir()), sfs::directory_iterator()), 1);

  EXPECT_EQ(load_record_file<TestRecord>("").value, "two");
  EXPECT_TRUE(cap.contains("TestRecord { value: <hidden> }"));
  EXPECT_FALSE(cap.contains("two"));

  // A leading byte-order mark is skipped.
  std::ofstream(config_dir() / "OsterbynRadoziv2.toml") << "\xEF\xBB\xBFvalue = \"bom\"\n";
  EXPECT_EQ(load_record_file<TestRecord>("2").value, "bom");
}

// Unlike a missing file, these are reported, but the caller still gets a default record and no
// error to handle.
TEST_F(ConfigPaths, UnusableFilesLoadAsTheDefaultWithOneErrorLine) {
  struct Case {
    std::string name, expected;
    std::function<void(const sfs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"not UTF-8", "Failed to read configuration file",
       [](const sfs::path& f) { std::ofstream(f) << "value = \"\xff\"\n"; }},
      {"bad TOML", "Bad TOML data", [](const sfs::path& f) { std::ofstream(f) << "value = oops"; }},
      {"a directory", "Failed to read configuration file", [](const sfs::path& f) { sfs::create_directory(f); }},
      {"under a file", "Failed to load configuration file",
       [](const sfs::path& f) {
         // A regular file in place of the directory makes the lookup itself fail. That is a
         // different failure from a file that is simply absent, so it is not passed over silently.
         sfs::remove_all(f.parent_path());
         std::ofstream(f.parent_path()) << "x";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, which may be a plain file where the directory belongs.
    sfs::remove_all(home_ / "Library");
    sfs::create_directories(config_dir());
    const sfs::path file = Config::file_path("_local");
    c.make(file);
    log::CaptureLog cap;
    EXPECT_EQ(load_record_file<TestRecord>("_local").value, "");
    const auto records = cap.records();
    // Stops the test if the count is wrong, since the lines below index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::error);
    EXPECT_EQ(records[0].target, "qor_common::config");
    EXPECT_EQ(records[0].message, "Failed to load config '" + file.string() + "': " + c.expected);
  }
}

TEST_F(ConfigPaths, FailedStoresKeepTheOldFileAndLogTheirKind) {
  struct Case {
    std::string name, suffix, line;
    std::function<void(const sfs::path&)> make;
    // Tells whether the failure happens after the temporary file was written, so that it is still
    // there afterwards.
    bool temp_left;
  };
  const std::vector<Case> cases = {
      {"rename", "", "Failed to store  config: Failed to write configuration file",
       [](const sfs::path& f) {
         // A directory that is not empty cannot be replaced by renaming a file onto it, so the
         // store gets as far as its last step and fails there.
         sfs::create_directory(f);
         std::ofstream(f / "old") << "old";
       },
       true},
      {"serialise", "2", "Failed to store 2 config: Failed to serialize configuration data into TOML",
       [](const sfs::path& f) {
         std::ofstream(f) << "old";
         // Fails before anything is written, so the old file stays and no temporary file appears.
         TestRecord::refuse_to_serialise = true;
       },
       false},
      {"create directory", "_local", "Failed to store _local config: Failed to create directory",
       [](const sfs::path& f) {
         sfs::remove_all(f.parent_path());
         std::ofstream(f.parent_path()) << "old";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove_all(home_ / "Library");
    sfs::create_directories(config_dir());
    // The serialise case leaves the flag set, and without this the case after it would fail for
    // the wrong reason.
    TestRecord::refuse_to_serialise = false;
    const sfs::path file = Config::file_path(c.suffix);
    c.make(file);
    log::CaptureLog cap;
    store_record_file(c.suffix, TestRecord{"new"});
    const auto records = cap.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::error);
    EXPECT_EQ(records[0].message, c.line);

    std::size_t entries = 0;
    for (const auto& e : sfs::recursive_directory_iterator(home_)) {
      if (!e.is_regular_file()) continue;
      ++entries;
      // The old text may stand in three places depending on the case: in the file itself, in "old"
      // inside the directory of that name, or in the file that took the parent's place. Any other
      // file must be the temporary one with the new text.
      if (e.path().filename() != "old" && e.path() != file && e.path() != file.parent_path())
        EXPECT_EQ(slurp(e.path()), "value = \"new\"\n") << e.path();  // the temporary file
      else
        EXPECT_EQ(slurp(e.path()), "old") << e.path();
    }
    // The old file is counted in each case; the rename case adds the temporary file, which makes
    // two.
    EXPECT_EQ(entries, c.temp_left ? 2u : 1u);
  }
}

TEST(ConfigBadDirectory, TextQuotesThePath) {
  EXPECT_EQ(detail::bad_directory_text(""), "Bad configuration directory: \"\" is a root or prefix");
  // A quote inside the path is escaped, so the end of the path stays recognisable in the message.
  EXPECT_EQ(detail::bad_directory_text("a\"b"), "Bad configuration directory: \"a\\\"b\" is a root or prefix");
}

}  // namespace
}  // namespace qor_common::config
