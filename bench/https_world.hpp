#pragma once
// What the HTTPS benchmarks share: a loopback HTTPS server (the HTTP client tests' server, with a
// certificate made here), the TLS profiles trusting that certificate, a layout whose mktemp is the
// real one, and readers of the process's memory figures.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/layout.hpp"
#include "qor_common/testing/proxy_servers.hpp"
#include "qor_common/testing/source_dir.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "qor_common/verifier.hpp"
#include "qors_http/http_client.hpp"

namespace bench_support {

/// Runs `args` (an absolute program path first) and answers its exit status, -1 for a signal.
inline int run_program(const std::vector<std::string>& args) {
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

/// The value in kiB of `field` of /proc/self/status ("VmRSS", "RssAnon", ...), -1 when absent.
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

/// The server, its certificate and the layout, made once per benchmark program.
struct HttpsWorld {
  qor_common::testing::TempDir dir;
  qor_common::testing::TempHome home;
  qor_common::testing::ChildProcess server;
  libvexaloom::platform::Layout layout = libvexaloom::platform::Layout::rooted_at(dir.path() / "root");
  std::filesystem::path cert = dir.path() / "cert.pem";
  /// "https://localhost:PORT".
  std::string base;

  explicit HttpsWorld(const std::string& prefix) : dir(prefix), home(prefix + "home_") {
    namespace fs = std::filesystem;
    namespace hc = libvexaloom::qors_http::http_client;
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

}  // namespace bench_support
