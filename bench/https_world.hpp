#pragma once
// What the HTTPS benchmarks share: a loopback HTTPS server (the HTTP client tests' server, with a
// certificate made here), the TLS profiles trusting that certificate, a layout whose mktemp is the
// real one, and readers of the process's memory figures. The server is ended by its pid and the
// temporary folders are removed on every exit: when the world is destroyed (its owner going out
// of scope, or exit()), and on a signal that ends the program (interrupt, termination, hang-up,
// quit, abort), where the handler does the same with async-signal-safe calls only.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

#include <cerrno>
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

/// What a signal that ends the program must still undo: the server's pid and the folders to
/// remove. Filled before the server starts; read by the handler, which kills the pid, runs
/// /bin/rm on the folders and then ends the program by the same signal.
class ExitCleanup {
 public:
  static constexpr std::size_t kPathRoom = 4096;
  static constexpr std::size_t kMaxDirs = 4;

  static void add_dir(const std::filesystem::path& p) {
    State& s = state();
    const std::string text = p.string();
    if (text.size() >= kPathRoom || s.dirs >= kMaxDirs) return;
    std::memcpy(s.paths[s.dirs].data(), text.c_str(), text.size() + 1);
    s.dirs.fetch_add(1);
    install();
  }
  static void set_pid(pid_t pid) { state().pid.store(pid); }
  /// Once the world has cleaned up itself.
  static void clear() {
    state().pid.store(-1);
    state().dirs.store(0);
  }

 private:
  struct State {
    std::atomic<pid_t> pid{-1};
    std::atomic<std::size_t> dirs{0};
    std::array<std::array<char, kPathRoom>, kMaxDirs> paths{};
  };
  static State& state() {
    static State* s = new State();
    return *s;
  }
  static void install() {
    static const bool installed = [] {
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT}) {
        struct sigaction a {};
        a.sa_handler = &on_signal;
        sigemptyset(&a.sa_mask);
        a.sa_flags = SA_RESETHAND;  // the second delivery, re-raised below, takes the default action
        ::sigaction(sig, &a, nullptr);
      }
      return true;
    }();
    (void)installed;
  }
  static void on_signal(int sig) {
    const int saved = errno;
    State& s = state();
    if (const pid_t pid = s.pid.exchange(-1); pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    const std::size_t n = s.dirs.exchange(0);
    if (n > 0) {
      static char rm[] = "/bin/rm", rf[] = "-rf", end[] = "--";
      char* argv[kMaxDirs + 4] = {rm, rf, end};
      for (std::size_t i = 0; i < n; ++i) argv[3 + i] = s.paths[i].data();
      argv[3 + n] = nullptr;
      const pid_t child = ::fork();
      if (child == 0) {
        ::execv(rm, argv);
        ::_exit(127);
      }
      if (child > 0) ::waitpid(child, nullptr, 0);
    }
    errno = saved;
    ::raise(sig);
  }
};

/// The server, its certificate and the layout, made once per benchmark program.
struct HttpsWorld {
  // Registers the folders for removal on a signal as they are made.
  struct RegisteredDir : qor_common::testing::TempDir {
    explicit RegisteredDir(const std::string& prefix) : TempDir(prefix) { ExitCleanup::add_dir(path()); }
  };
  struct RegisteredHome : qor_common::testing::TempHome {
    explicit RegisteredHome(const std::string& prefix) : TempHome(prefix) { ExitCleanup::add_dir(path()); }
  };
  // Forgets the registrations before the server and the folders go their own way (also when the
  // constructor throws), so a later signal never acts on a pid that may have been reused.
  struct Registration {
    Registration() = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { ExitCleanup::clear(); }
  };
  RegisteredDir dir;
  RegisteredHome home;
  qor_common::testing::ChildProcess server;
  Registration registration;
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
    ExitCleanup::set_pid(server.pid());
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
  HttpsWorld(const HttpsWorld&) = delete;
  HttpsWorld& operator=(const HttpsWorld&) = delete;
};

}  // namespace bench_support
