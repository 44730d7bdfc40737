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
#include "ratio_reporter.hpp"
#include "updater/download.hpp"

namespace {

namespace fs = std::filesystem;
namespace hc = libvexaloom::qors_http::http_client;
using namespace libvexaloom;

constexpr std::size_t kImageBytes = 256u << 20;
constexpr const char* kOursName = "BM_DownloadUpdateImage";
constexpr const char* kCurlName = "BM_CurlTool";

int run_program(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

// The server, its certificate and a layout whose mktemp is the real one, made once.
struct World {
  qor_common::testing::TempDir dir{"vexaloom_dlbench_"};
  qor_common::testing::TempHome home{"vexaloom_dlbench_home_"};
  qor_common::testing::ChildProcess server;
  platform::Layout layout = platform::Layout::rooted_at(dir.path() / "root");
  fs::path cert = dir.path() / "cert.pem";
  std::string url;

  World() {
    const fs::path key = dir.path() / "key.pem";
    if (run_program({"/usr/bin/openssl",
                     "req",
                     "-x509",
                     "-newkey",
                     "ec",
                     "-pkeyopt",
                     "ec_paramgen_curve:P-256",
                     "-nodes",
                     "-keyout",
                     key.string(),
                     "-out",
                     cert.string(),
                     "-days",
                     "2",
                     "-subj",
                     "/CN=localhost",
                     "-addext",
                     "subjectAltName=DNS:localhost,IP:127.0.0.1",
                     "-addext",
                     "basicConstraints=critical,CA:TRUE"}) != 0)
      throw std::runtime_error("openssl failed");
    const fs::path port_file = dir.path() / "port";
    const std::string script = qor_common::testing::source_dir() + "/tests/qors_http/http_test_server.py";
    if (!server.start("/usr/bin/python3",
                      {script, "--port-file", port_file.string(), "--log", (dir.path() / "requests").string(), "--cert",
                       cert.string(), "--key", key.string()},
                      dir.path() / "server.log"))
      throw std::runtime_error("server did not start");
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string port;
    std::ifstream(port_file) >> port;
    if (port.empty()) throw std::runtime_error("server did not come up");
    url = "https://localhost:" + port + "/big/" + std::to_string(kImageBytes);

    fs::create_directories(layout.tmp());
    fs::create_directories(layout.path("/usr/bin"));
    fs::create_symlink("/usr/bin/mktemp", layout.path("/usr/bin/mktemp"));
    const fs::path trust = cert;
    hc::set_tls_profiles(
        [trust](hc::TlsType, bool accept) { return qor_common::verifier::build_root_store(accept, trust); });
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void BM_DownloadUpdateImage(benchmark::State& state) {
  World& w = world();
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
  World& w = world();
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
