// A whole update round end to end: a version endpoint and a release site on 127.0.0.1:443 in a
// private network namespace (their host names point there through a private /etc/hosts), the
// round tool running the real version check, allowlist, download and installer in the round's child
// process as the service does, and the update script it launches running under bash against the
// fake launchd of a temporary system root.
#include "qor_common/testing/run_program.hpp"
#include "qor_common/testing/source_dir.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "support/fake_mac_root.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace libvexaloom {
namespace {

namespace fs = std::filesystem;
using testing::FakeMacRoot;
using testing::read_file;
using testing::socket_answer;

constexpr const char* kName = "Vexaloom";

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = qor_common::testing::run_program(argv, "");
  ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->err : "openssl did not start");
}

bool private_network_available() {
  auto out = qor_common::testing::run_program({"/usr/bin/unshare", "--mount", "--net", "/bin/true"}, "");
  return out && out->exit_code == 0;
}

TEST(UpdateRound, DownloadsInstallsAndRestartsTheNewBundle) {
  if (::geteuid() != 0 || !private_network_available()) {
    GTEST_SKIP() << "needs root and network namespaces";
  }
  FakeMacRoot mac;
  qor_common::testing::TempDir work("vexaloom_round_");
  qor_common::testing::TempHome home;
  const fs::path d = work.path();

  // The release: a tar archive (the fake hdiutil's disk image) of a bundle of version 1.5.2.
  FakeMacRoot::Bundle release;
  release.generation = "new";
  release.version = "1.5.2";
  mac.make_bundle(d / "release", kName, release);
  const fs::path image = d / "image.dmg";
  auto tar = qor_common::testing::run_program(
      {"/bin/tar", "-cf", image.string(), "-C", (d / "release").string(), "Vexaloom.app"}, "");
  ASSERT_TRUE(tar && tar->exit_code == 0);

  // A CA and the two hosts' certificate.
  const std::string ca = (d / "ca.pem").string(), ca_key = (d / "ca.key").string();
  const std::string cert = (d / "server.pem").string(), key = (d / "server.key").string();
  const std::string csr = (d / "server.csr").string(), ext = (d / "server.ext").string();
  const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> args{"req", "-x509"};
  args.insert(args.end(), ec.begin(), ec.end());
  args.insert(args.end(), {"-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=release test CA", "-addext",
                           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(args);
  args = {"req"};
  args.insert(args.end(), ec.begin(), ec.end());
  args.insert(args.end(), {"-keyout", key, "-out", csr, "-subj", "/CN=releases.vexaloom.net"});
  openssl(args);
  std::ofstream(ext) << "subjectAltName=DNS:releases.vexaloom.net,DNS:update.vexaloom.net\n"
                        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  openssl({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
           "-extfile", ext});

  // The installed application runs: its daemon and the agent of the user the test runs as.
  const fs::path app = mac.app(kName);
  mac.make_bundle(mac.layout().applications(), kName, {});
  ASSERT_EQ(mac.run("/Applications/Vexaloom.app/Contents/MacOS/service", {"--write-plists"}), 0);
  const std::string old_daemon = read_file(mac.daemon_list(kName));
  ASSERT_EQ(mac.run("/usr/bin/launchctl", {"load", "-w", mac.daemon_list(kName).string()}), 0);
  ASSERT_EQ(mac.run("/usr/bin/launchctl", {"load", "-w", "-S", "LoginWindow", mac.agent_list(kName).string()}), 0);
  const fs::path service_socket = mac.layout().tmp() / "Vexaloom-service/ipc_service";
  const fs::path agent_socket = mac.layout().tmp() / "Vexaloom-0/ipc";
  ASSERT_TRUE(FakeMacRoot::wait_for([&] { return socket_answer(service_socket) == "old\n"; }));
  ASSERT_TRUE(FakeMacRoot::wait_for([&] { return socket_answer(agent_socket) == "old\n"; }));

  const fs::path tools = fs::path(qor_common::testing::source_dir()) / "tests/tools/fake_macos";
  const fs::path round_tool = fs::read_symlink("/proc/self/exe").parent_path() / "update_round_tool";
  auto round = qor_common::testing::run_program(
      {"/usr/bin/unshare", "--mount", "--net", (tools / "private_network").string(), cert, key, "1.5.2", image.string(),
       d.string(), "--", round_tool.string(), mac.root().string(), ca},
      "");
  ASSERT_TRUE(round);
  ASSERT_EQ(round->exit_code, 0) << round->err << read_file(d / "server.log");
  EXPECT_NE(round->err.find("[root-update] Update script launched."), std::string::npos) << round->err;
  // The transfers ran in the round's child: the tool itself, as the service, grew by little (the
  // same round in the tool's own process adds over 30 MB in the sanitizer build, the child's spawn
  // and its records about 0.7 MB there).
  std::smatch rss;
  ASSERT_TRUE(
      std::regex_search(round->err, rss, std::regex(R"(resident set: (\d+) kB before the round, (\d+) kB after)")))
      << round->err;
  EXPECT_LT(std::stol(rss[2]) - std::stol(rss[1]), 2048) << rss[0];

  // The script commits: the new bundle in place, its service answering, nothing left behind.
  EXPECT_TRUE(FakeMacRoot::wait_for(
      [&] {
        return socket_answer(service_socket) == "new\n" && socket_answer(agent_socket) == "new\n" &&
               !fs::exists(app.string() + ".bak");
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(read_file(app / "Contents/Resources/fake/generation"), "new\n");
  EXPECT_NE(read_file(mac.daemon_list(kName)), old_daemon);
  EXPECT_FALSE(fs::exists(mac.layout().var_root() / ".vexaloomupdate_failed"));
  EXPECT_TRUE(FakeMacRoot::wait_for([&] {
    for (const auto& e : fs::directory_iterator(mac.layout().tmp())) {
      const auto name = e.path().filename().string();
      if (name.starts_with(".vexaloomupdate-root-") || name.starts_with(".vexaloomdownload-")) return false;
    }
    return true;
  }));
}

}  // namespace
}  // namespace libvexaloom
