// The update download of a 256 MiB image from a loopback HTTPS server (the HTTP client tests'
// server, with a certificate made here) through updater::download_update_image, beside the curl
// command-line tool fetching the same file from the same server into a file. Real time. The
// counter peak_rss_growth_kib is how far the process's peak resident set rose above its size
// before the download (the peak is reset first), which stays small when the body is streamed.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qor_common/config/config.hpp"
#include "qor_common/fs.hpp"
#include "qor_common/testing/proxy_servers.hpp"
#include "qor_common/testing/source_dir.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "qor_common/verifier.hpp"
#include "qors_http/http_client.hpp"
#include "https_world.hpp"
#include "ratio_reporter.hpp"
#include "updater/download.hpp"

namespace {

namespace fs = std::filesystem;
namespace hc = libvexaloom::qors_http::http_client;
using namespace libvexaloom;

constexpr std::size_t kImageBytes = 256u << 20;
constexpr const char* kOursName = "BM_DownloadUpdateImage";
constexpr const char* kCurlName = "BM_CurlTool";

using bench_support::run_program;
using bench_support::status_kib;

// The server with the image's address.
struct World : bench_support::HttpsWorld {
  std::string url = base + "/big/" + std::to_string(kImageBytes);
  World() : HttpsWorld("vexaloom_dlbench_") {}
};

// Made by the first benchmark that runs, destroyed at exit (which stops the server and removes
// the folders; a signal is seen to by the world itself).
World* world(benchmark::State& state) {
  static std::unique_ptr<World> w;
  if (!w) {
    try {
      w = std::make_unique<World>();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return nullptr;
    }
  }
  return w.get();
}

void BM_DownloadUpdateImage(benchmark::State& state) {
  World* world_ptr = world(state);
  if (!world_ptr) return;
  World& w = *world_ptr;
  updater::DownloadEnv env;
  env.layout = &w.layout;
  long growth = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident set
    const long before = status_kib("VmRSS");
    auto got = updater::download_update_image(w.url, env);
    growth = std::max(growth, status_kib("VmHWM") - before);
    if (!got || fs::file_size(got->image) != kImageBytes) {
      state.SkipWithError(got ? "short image" : got.error().message.c_str());
      break;
    }
    state.PauseTiming();
    (void)qor_common::fs::remove_tree(got->directory);
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_kib"] = static_cast<double>(growth);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

void BM_CurlTool(benchmark::State& state) {
  World* world_ptr = world(state);
  if (!world_ptr) return;
  World& w = *world_ptr;
  const fs::path out = w.dir.path() / "curl.out";
  for (auto _ : state) {
    if (run_program({"/usr/bin/curl", "-sS", "--cacert", w.cert.string(), "-o", out.string(), w.url}) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

}  // namespace

BENCHMARK(BM_DownloadUpdateImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
  // The closing line: our download's time over the tool's.
  return qor_bench::run_main(argc, argv, {{"download_update_image over curl", kOursName, kCurlName}});
}
