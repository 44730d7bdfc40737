// Runs the built service executable: the role switch, its exit statuses and its log file.
#include "platform/command_runner.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using libvexaloom::platform::CommandOutput;
using libvexaloom::platform::system_command_runner;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServiceBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qor_e2e_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }

  // The service under a temporary home; a service that keeps serving is stopped after 3 s.
  CommandOutput run(const std::vector<std::string>& args, const std::string& filter = "") {
    std::vector<std::string> argv = {"HOME=" + home_.string()};
    if (!filter.empty()) argv.push_back("VEXALOOM_LOG=" + filter);
    argv.insert(argv.end(), {"/usr/bin/timeout", "-s", "KILL", "3", QOR_SERVICE_BINARY});
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = system_command_runner().run("/usr/bin/env", argv);
    EXPECT_TRUE(out) << out.error().message;
    return out ? *out : CommandOutput{};
  }
  fs::path log_dir() const { return home_ / "Library/Logs/OsterbynRadoziv/service"; }

  fs::path home_;
};

TEST_F(ServiceBinary, WritePlistsRoleFailsWithoutLaunchdDirectories) {
  if (fs::exists("/Library/LaunchDaemons")) GTEST_SKIP() << "a real launchd directory is present";
  for (const auto& args : {std::vector<std::string>{"--write-plists"}, {"--write-plists", "--other"}}) {
    const auto out = run(args);
    ASSERT_TRUE(out.exit_code);
    EXPECT_EQ(*out.exit_code, 1);
    EXPECT_EQ(out.stderr_bytes, "Failed to write plists: No such file or directory\n");
    EXPECT_EQ(out.stdout_bytes, "");
  }
  // This role sets up no logging.
  EXPECT_FALSE(fs::exists(home_ / "Library"));
}

TEST_F(ServiceBinary, AnyOtherCommandLineIsTheServiceRole) {
  passwd* self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  const std::regex username_line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] INFO \[src/platform/macos/service\.cpp:\d+\] )"
      R"(Username: )" + std::string(self->pw_name) + "\n");
  int n = 0;
  for (const auto& args : {std::vector<std::string>{}, {"--WRITE-PLISTS"}, {"-write-plists"}, {""}, {"x", "--write-plists"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    const auto out = run(args);
    ASSERT_TRUE(out.exit_code);
    const std::string log = read_file(log_dir() / "service_rCURRENT.log");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(log, m, username_line)) << log;
    // Until the IPC server serves "_service", the service ends after saying why, with status 0.
    if (*out.exit_code == 0) EXPECT_NE(log.find("ERROR ["), std::string::npos) << log;
    else EXPECT_EQ(*out.exit_code, 137) << "neither ended with 0 nor still serving";
    EXPECT_EQ(out.stderr_bytes, "");
    // Every start moved the earlier current file to its rotated name.
    std::size_t rotated = 0;
    for (const auto& e : fs::directory_iterator(log_dir())) rotated += e.path().filename() != "service_rCURRENT.log";
    EXPECT_EQ(rotated, static_cast<std::size_t>(n++));
  }
}

TEST_F(ServiceBinary, FilterVariableDecidesWhatIsLogged) {
  run({}, "warn");
  const std::string quiet = read_file(log_dir() / "service_rCURRENT.log");
  EXPECT_EQ(quiet.find("Username: "), std::string::npos) << quiet;
  run({}, "warn,libvexaloom::platform::macos=nonsense");
  const std::string builtin = read_file(log_dir() / "service_rCURRENT.log");
  EXPECT_NE(builtin.find("Username: "), std::string::npos) << builtin;
}

}  // namespace
