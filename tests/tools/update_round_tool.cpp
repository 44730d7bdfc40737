// One update round through the real components in a temporary system root: version check,
// allowlist, download and the silent root installer, which launches the update script. Only the
// session check (every user is idle), the GUI users (the caller) and the pauses are stand-ins.
//   update_round_tool ROOT TRUST_PEM
// ROOT is the temporary system root (its fake tools serve the installer); TRUST_PEM the CA that
// both TLS profiles trust instead of the machine's roots. Exits 0 when the round launched the
// script, 1 when it ended otherwise; the log goes to standard error, and the last line gives the
// tool's resident set before and after the round.
// As the service does, the tool runs the locked steps in a child, itself started by the system
// environment with "--update-round"; the child finds ROOT and TRUST_PEM in the environment.
#include "platform/layout.hpp"
#include "qor_common/config/config.hpp"
#include "qors_http/http_client.hpp"
#include "qor_common/verifier.hpp"
#include "qor_common/testing/stderr_log.hpp"
#include "updater/download.hpp"
#include "updater/installer.hpp"
#include "updater/round_process.hpp"
#include "updater/scheduler.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace libvexaloom;
namespace hc = qors_http::http_client;

constexpr const char* kRootVariable = "UPDATE_ROUND_TOOL_ROOT";
constexpr const char* kTrustVariable = "UPDATE_ROUND_TOOL_TRUST";

long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const bool child = argc >= 2 && argv[1] == updater::kUpdateRoundArgument;
  if (!child && argc != 3) {
    std::fprintf(stderr, "usage: update_round_tool ROOT TRUST_PEM\n");
    return 2;
  }
  if (!child && (::setenv(kRootVariable, argv[1], 1) != 0 || ::setenv(kTrustVariable, argv[2], 1) != 0)) return 2;
  const char* root = std::getenv(kRootVariable);
  const char* trust_pem = std::getenv(kTrustVariable);
  if (!root || !trust_pem) return 2;
  const qor_common::log::Filter filter(qor_common::log::Level::info);
  const platform::Layout layout = platform::Layout::rooted_at(root);
  const std::filesystem::path trust = trust_pem;
  qor_common::config::set_app_name(std::string(updater::kStockAppName));
  hc::set_tls_profiles(
      [trust](hc::TlsType, bool accept) { return qor_common::verifier::build_root_store(accept, trust); });

  auto install = [&layout](const std::filesystem::path& image, const std::string& version) {
    updater::InstallerEnv env;
    env.layout = &layout;
    env.no_active_session = [] { return true; };
    env.gui_session_uids = [] { return std::vector<uid_t>{::geteuid()}; };
    env.sleep = [](std::chrono::nanoseconds) {};
    return updater::silent_root_update(image, version, env);
  };
  updater::SchedulerEnv env = updater::system_scheduler_env(install);
  env.layout = &layout;
  env.owner_uid = ::geteuid();
  env.sleep = [](std::chrono::nanoseconds) {};
  env.no_active_session = [] { return true; };
  env.allow_auto_update = [] { return std::string("Y"); };
  env.download = [&layout](const std::string& url) {
    updater::DownloadEnv d;
    d.layout = &layout;
    return updater::download_update_image(url, d);
  };
  if (child) return updater::update_round_role(env, filter);

  qor_common::log::install_backend(std::make_shared<qor_common::testing::StderrBackend>(), filter);
  const long before = rss_kib();
  const auto wait = updater::run_update_round(env);
  std::fprintf(stderr, "round ended, next in %lld s\n", static_cast<long long>(wait.count()));
  std::fprintf(stderr, "resident set: %ld kB before the round, %ld kB after\n", before, rss_kib());
  return wait == updater::kInstalledWait ? 0 : 1;
}
