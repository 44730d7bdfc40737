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
#include <string>
#include <thread>
#include <vector>

#include "qor_common/fs.hpp"
#include "qor_common/testing/proxy_servers.hpp"
#include "qor_common/testing/source_dir.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "qor_common/verifier.hpp"
#include "qors_http/http_client.hpp"
#include "updater/download.hpp"
#include "updater/scheduler.hpp"

namespace {

namespace fs = std::filesystem;
namespace hc = libvexaloom::qors_http::http_client;
using namespace libvexaloom;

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

long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

struct World {
  qor_common::testing::TempDir dir{"vexaloom_rssbench_"};
  qor_common::testing::TempHome home{"vexaloom_rssbench_home_"};
  qor_common::testing::ChildProcess server;
  platform::Layout layout = platform::Layout::rooted_at(dir.path() / "root");
  fs::path cert = dir.path() / "cert.pem";
  std::string base;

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
    base = "https://localhost:" + port;

    fs::create_directories(layout.tmp());
    fs::create_directories(layout.path("/usr/bin"));
    fs::create_symlink("/usr/bin/mktemp", layout.path("/usr/bin/mktemp"));
    const fs::path trust = cert;
    hc::set_tls_profiles(
        [trust](hc::TlsType, bool accept) { return qor_common::verifier::build_root_store(accept, trust); });
  }
};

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
  World& w = *new World();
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
