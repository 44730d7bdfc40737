// The resident set left behind by the HTTPS requests of an update round, against a loopback HTTPS
// server (the HTTP client tests' server, with a certificate made here): a version POST and a HEAD
// on one client, then updater::download_update_image of a 4 MiB image, each iteration one such
// round followed by what the scheduler does when a round ends. The counters are the resident set
// (kiB, from /proc/self/statm) before the first round and after the first and the last round, and
// the growth of the first over the start; rss_unreleased_max_kib is the largest resident set seen
// at the end of a round before its memory was released.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "updater/download.hpp"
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

// The network part of a round; false when a request failed.
bool https_round(World& w) {
  {
    const hc::Client client = hc::build_blocking_client(hc::TlsType::builtin_tls, false).strict();
    hc::Request post;
    post.method = "POST";
    post.url = w.base + "/echo";
    post.body = R"({"os":"macos","os_version":"14.0","arch":"aarch64","device_id":[1,2,3]})";
    post.headers.emplace_back("Content-Type", "application/json");
    auto posted = client.send(post);
    hc::Request head;
    head.method = "HEAD";
    head.url = w.base + "/hello";
    auto probed = client.send(head);
    if (!posted || !probed) return false;
  }
  updater::DownloadEnv env;
  env.layout = &w.layout;
  auto got = updater::download_update_image(w.base + "/big/" + std::to_string(4u << 20), env);
  if (!got) return false;
  (void)qor_common::fs::remove_tree(got->directory);
  return true;
}

void BM_HttpsRoundResidentSet(benchmark::State& state) {
  // Kept to the end of the benchmark, then the server is stopped and the folders removed.
  const auto world = std::make_unique<World>("vexaloom_rssbench_");
  World& w = *world;
  const long before = rss_kib();
  const long anon_before = status_kib("RssAnon");
  const long file_before = status_kib("RssFile");
  long first = 0, last = 0, unreleased = 0;
  for (auto _ : state) {
    if (!https_round(w)) {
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

}  // namespace

BENCHMARK(BM_HttpsRoundResidentSet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
