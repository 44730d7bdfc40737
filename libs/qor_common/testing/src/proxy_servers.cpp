/*
 * Runs real proxy programs on loopback ports as child processes of a test. A start function picks
 * a free port, writes the files the program needs into a temporary directory and passes both to
 * launch, which returns the RunningProxy once the port accepts connections. ChildProcess holds the
 * pid of one child, with -1 for none, and stops and reaps it on destruction. Output of the child
 * goes to a log file in the same directory, from which log_text and stunnel_accepts read.
 */
#include "qor_common/testing/proxy_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qor_common::testing {

namespace fs = std::filesystem;

// Port 0 in the zeroed address makes the kernel choose a port, and getsockname tells which one it
// was. The socket is closed before returning so that the program started next can bind the port
// itself.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The source gives up its pid, or its destructor would stop the child that now belongs to this
// object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Ends the child held so far; overwriting pid_ first would leave it running with nobody to
    // reap it.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}
ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args, const fs::path& log) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into all, so they are taken after its last insertion, as growth could move
  // the strings.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Descriptor 1 is already the log at this point, so standard error joins it; the actions run in
  // the order they were added.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // After a failed spawn the value of the pid is unspecified, and stop() must not signal a process
  // that is not ours.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

// Tries a connection about every 20 ms until one succeeds or the timeout passes. A child that
// exits early is reaped here and its pid cleared, so the wait ends at once and a later stop() does
// nothing.
bool ChildProcess::wait_listening(std::uint16_t port, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (pid_ < 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Asks with SIGTERM, then looks 100 times at 10 ms intervals, so the child has about one second to
// end. After that SIGKILL ends it and a blocking waitpid reaps it.
void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Blocks until the child ends. The result is -1 when there is no child or when a signal ended it,
// so 0 means a normal successful exit.
int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool program_exists(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string RunningProxy::log_text() const {
  std::ifstream in(dir->path() / "log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Owns p by value, so on either failure the return destroys it, and with it the child and its
// directory.
std::optional<RunningProxy> launch(const std::string& program, const std::vector<std::string>& args, RunningProxy p) {
  if (!p.process.start(program, args, p.dir->path() / "log")) return std::nullopt;
  if (!p.process.wait_listening(p.port)) return std::nullopt;
  return p;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

}  // namespace

std::optional<RunningProxy> start_microsocks(const std::string& user, const std::string& password) {
  RunningProxy p;
  p.dir = std::make_unique<TempDir>("qor-proxy-");
  p.port = free_port();
  std::vector<std::string> args{"-i", "127.0.0.1", "-p", std::to_string(p.port)};
  if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
  return launch(kMicrosocks, args, std::move(p));
}

std::optional<RunningProxy> start_tinyproxy(const std::string& user, const std::string& password) {
  RunningProxy p;
  p.dir = std::make_unique<TempDir>("qor-proxy-");
  p.port = free_port();
  std::string conf = "Port " + std::to_string(p.port) +
                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Info\n"
                     "LogFile \"" +
                     (p.dir->path() / "tinyproxy.log").string() + "\"\n";
  // The proxy changes to this account when started by root. The directory comes from mkdtemp with
  // mode 0700, so it is opened to 0755 below for the other account to enter it.
  if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
  if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
  write_file(p.dir->path() / "tinyproxy.conf", conf);
  ::chmod(p.dir->path().c_str(), 0755);
  // With -d the program stays in the foreground, so the pid we started remains the one to stop.
  std::vector<std::string> args{"-d", "-c", (p.dir->path() / "tinyproxy.conf").string()};
  return launch(kTinyproxy, args, std::move(p));
}

std::optional<RunningProxy> start_stunnel(std::uint16_t target) {
  RunningProxy p;
  p.dir = std::make_unique<TempDir>("qor-proxy-");
  p.port = free_port();
  const auto dir = p.dir->path();
  ChildProcess gen;
  if (!gen.start(kOpenssl,
                 {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "key.pem").string(), "-out",
                  (dir / "cert.pem").string(), "-days", "2", "-subj", "/CN=localhost"},
                 dir / "openssl.log"))
    return std::nullopt;
  // The certificate and key must be complete before stunnel starts, since its configuration names
  // both files.
  if (gen.wait() != 0) return std::nullopt;
  std::string conf = "foreground = yes\npid =\ndebug = info\n[proxy]\naccept = 127.0.0.1:" + std::to_string(p.port) +
                     "\nconnect = 127.0.0.1:" + std::to_string(target) + "\ncert = " + (dir / "cert.pem").string() +
                     "\nkey = " + (dir / "key.pem").string() + "\n";
  write_file(dir / "stunnel.conf", conf);
  std::vector<std::string> args{(dir / "stunnel.conf").string()};
  return launch(kStunnel, args, std::move(p));
}

int stunnel_accepts(const RunningProxy& proxy) {
  std::string text = proxy.log_text();
  int count = 0;
  // The search resumes one character after the last hit, so it moves on. wait_listening connects
  // to the same port at start-up, so a change in the count says more than its absolute value.
  for (std::size_t at = 0; (at = text.find("accepted connection from", at)) != std::string::npos; ++at) ++count;
  return count;
}

}  // namespace qor_common::testing
