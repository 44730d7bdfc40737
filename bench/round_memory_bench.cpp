// The resident set left behind by the HTTPS requests of an update round, against a loopback HTTPS
// server (the HTTP client tests' server, with a certificate made here): a version POST and a HEAD
// on one client, then updater::download_update_image of a 4 MiB image, each iteration one such
// round followed by what the scheduler does when a round ends.
//   BM_HttpsRoundResidentSet: the requests in this process.
//   BM_HttpsRoundInChildResidentSet: updater::run_update_round with the locked steps in a child, as
//     the service runs them: this program started again with "--update-round", its version check
//     the POST and the HEAD, its download the image, its installer a success.
// The counters are this process's resident set (kiB, from /proc/self/statm) before the first round
// and after the first and the last round, and the growth of the first over the start;
// rss_unreleased_max_kib is the largest resident set seen at the end of a round before its memory
// was released. Each is best run alone (--benchmark_filter), as the first round of one pages in
// what the other would then find.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qor_common/fs.hpp"
#include "qor_common/testing/proxy_servers.hpp"
#include "qor_common/testing/source_dir.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "qor_common/verifier.hpp"
#include "qors_http/http_client.hpp"
#include "https_world.hpp"
#include "platform/peer.hpp"
#include "updater/download.hpp"
#include "updater/round_process.hpp"
#include "updater/scheduler.hpp"

namespace {

namespace fs = std::filesystem;
namespace hc = libvexaloom::qors_http::http_client;
using namespace libvexaloom;

using bench_support::status_kib;
using World = bench_support::HttpsWorld;

long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The version check of a round: the POST and the HEAD on one client.
bool version_requests(const std::string& base) {
  const hc::Client client = hc::build_blocking_client(hc::TlsType::builtin_tls, false).strict();
  hc::Request post;
  post.method = "POST";
  post.url = base + "/echo";
  post.body = R"({"os":"macos","os_version":"14.0","arch":"aarch64","device_id":[1,2,3]})";
  post.headers.emplace_back("Content-Type", "application/json");
  auto posted = client.send(post);
  hc::Request head;
  head.method = "HEAD";
  head.url = base + "/hello";
  auto probed = client.send(head);
  return posted && probed;
}

qor_common::Result<updater::DownloadedImage> download_image(const std::string& base, const platform::Layout& layout) {
  updater::DownloadEnv env;
  env.layout = &layout;
  return updater::download_update_image(base + "/big/" + std::to_string(4u << 20), env);
}

// The network part of a round; false when a request failed.
bool https_round(World& w) {
  if (!version_requests(w.base)) return false;
  auto got = download_image(w.base, w.layout);
  if (!got) return false;
  (void)qor_common::fs::remove_tree(got->directory);
  return true;
}

// Drops every record: with a backend installed the records are made and handed over as in the
// service, whose file would hold them.
class DroppingBackend final : public qor_common::log::Backend {
 public:
  void write(const qor_common::log::Record&) override {}
};

// The child of BM_HttpsRoundInChildResidentSet: "--update-round BASE CERT LAYOUT_ROOT".
int round_child(char** argv) {
  const std::string base = argv[2];
  const fs::path trust = argv[3];
  const platform::Layout layout = platform::Layout::rooted_at(argv[4]);
  hc::set_tls_profiles(
      [trust](hc::TlsType, bool accept) { return qor_common::verifier::build_root_store(accept, trust); });
  updater::SchedulerEnv env;
  env.layout = &layout;
  env.owner_uid = ::geteuid();
  env.no_active_session = [] { return true; };
  env.allow_auto_update = [] { return std::string("Y"); };
  env.app_name = [] { return std::string(updater::kStockAppName); };
  env.check_software_update = [&base]() -> qor_common::Status {
    if (!version_requests(base)) return qor_common::fail("a version request failed");
    return {};
  };
  env.software_update_url = [] {
    return std::string("https://releases.vexaloom.net/vexaloom/vexaloom/releases/tag/1.4.3");
  };
  env.download = [&](const std::string&) { return download_image(base, layout); };
  env.install = [](const fs::path&, const std::string&) { return qor_common::Status{}; };
  return updater::update_round_role(env, qor_common::log::Filter(qor_common::log::Level::info));
}

// One round as the scheduler runs it, its locked steps in the child; false unless it installed.
bool round_in_child(World& w) {
  fs::create_directories(w.layout.var_run());
  updater::SchedulerEnv env;
  env.no_active_session = [] { return true; };
  env.run_locked_round =
      updater::round_in_child({[] { return platform::current_executable(); },
                               {std::string(updater::kUpdateRoundArgument), w.base, w.cert.string(), w.layout.root()},
                               updater::kRoundProcessLimit});
  return updater::run_update_round(env) == updater::kInstalledWait;
}

// Runs `round` once per iteration and sets the counters.
void resident_set_counters(benchmark::State& state, bool (*round)(World&)) {
  // Kept to the end of the benchmark, then the server is stopped and the folders removed.
  const auto world = std::make_unique<World>("vexaloom_rssbench_");
  World& w = *world;
  const long before = rss_kib();
  const long anon_before = status_kib("RssAnon");
  const long file_before = status_kib("RssFile");
  long first = 0, last = 0, unreleased = 0;
  for (auto _ : state) {
    if (!round(w)) {
      state.SkipWithError("a request of the round failed");
      break;
    }
    unreleased = std::max(unreleased, rss_kib());
    updater::release_round_memory();
    last = rss_kib();
    if (first == 0) first = last;
  }
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["rss_unreleased_max_kib"] = static_cast<double>(unreleased);
  state.counters["rss_after_first_kib"] = static_cast<double>(first);
  state.counters["rss_after_last_kib"] = static_cast<double>(last);
  state.counters["first_round_growth_kib"] = static_cast<double>(first - before);
  // Of the growth: heap and other private memory, and pages of mapped files (the libraries' code).
  state.counters["anon_growth_kib"] = static_cast<double>(status_kib("RssAnon") - anon_before);
  state.counters["file_growth_kib"] = static_cast<double>(status_kib("RssFile") - file_before);
}

void BM_HttpsRoundResidentSet(benchmark::State& state) { resident_set_counters(state, https_round); }

void BM_HttpsRoundInChildResidentSet(benchmark::State& state) {
  // The service's logger is installed before its first round; the records go nowhere here.
  qor_common::log::install_backend(std::make_shared<DroppingBackend>(),
                                   qor_common::log::Filter(qor_common::log::Level::info));
  resident_set_counters(state, round_in_child);
  qor_common::log::uninstall_backend();
}

}  // namespace

BENCHMARK(BM_HttpsRoundResidentSet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_HttpsRoundInChildResidentSet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) {
  if (argc == 5 && argv[1] == updater::kUpdateRoundArgument) return round_child(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
