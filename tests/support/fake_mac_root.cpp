/*
 * Builds a directory tree that looks like a macOS root, fills it with links to fake and real
 * tools, and runs programs against it. Tests and tools talk through plain files under the root: an
 * empty file switches a fault on, and a log file tells what a tool was asked to do. Bundles are
 * assembled from one fake program plus small marker files. Processes are found again through
 * /proc, by the root's path in their command line or by a remembered pid, and the destructor kills
 * them before the directory member is destroyed.
 */
#include "support/fake_mac_root.hpp"

#include "qor_common/testing/source_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace libvexaloom::testing {

namespace fs = std::filesystem;

namespace {

// The mode is set in a second step because create_directories is subject to the umask; it applies
// to the last folder only, not to parents created on the way.
void make_dir(const fs::path& p, fs::perms mode = fs::perms(0755)) {
  fs::create_directories(p);
  fs::permissions(p, mode);
}

void link_to(const fs::path& target, const fs::path& link) { fs::create_symlink(target, link); }

void write_text(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // mode changes. An empty text still creates the file, which the fault markers rely on.
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

fs::path fake_tools() { return fs::path(qor_common::testing::source_dir()) / "tests/tools/fake_macos"; }

// The root is found from the script's own path: /r/bin/bash gives /r/fake/bash.log. Both readlink
// calls come before the braces, where standard output is already redirected to the log. The final
// mv makes the log appear complete, so a waiting test never reads half of it.
constexpr const char* kBashRecorder = R"SH(#!/bin/sh
# Records how it was started and exits.
out="${0%/bin/bash}/fake/bash.log"
stdin=$(/usr/bin/readlink /proc/$$/fd/0)
stdout=$(/usr/bin/readlink /proc/$$/fd/1)
{
  echo "args=$*"
  echo "pid=$$"
  echo "pgid=$(/usr/bin/ps -o pgid= -p $$ | /usr/bin/tr -d ' ')"
  echo "stdin=$stdin"
  echo "stdout=$stdout"
  echo "env=$(/usr/bin/env | /usr/bin/sort | /usr/bin/tr '\n' ' ')"
} >"$out.tmp"
/bin/mv "$out.tmp" "$out"
)SH";

std::string info_plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>com.tenvard.vexaloom</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
         version + "</string>\n</dict>\n</plist>\n";
}

// Every process whose command line mentions the root (fake jobs, fake windows, hung writers).
std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Takes entries that are numbers throughout: "123" passes, "self" stops at its first letter.
    // The test's own pid is left out, since the destructor kills what is returned.
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    // A process that has gone meanwhile, or a zombie, reads as an empty command line and does not
    // match.
    std::string cmdline = read_file(fs::path("/proc") / e->d_name / "cmdline");
    if (cmdline.find(text) != std::string::npos) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool process_alive(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  // The program name stands in parentheses and may itself contain one, so the last one counts: in
  // "12 (a) b) S 1" the state S is two characters after it. A missing process gives an empty text
  // and therefore false.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// No value means that no connection was made; an empty string means that the peer closed without
// sending. There is no time limit, so the call blocks until the peer closes.
std::optional<std::string> socket_answer(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The terminating zero must fit too, so a path as long as sun_path is already refused.
  if (p.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return std::nullopt;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// layout_ is built from dir_'s path, so dir_ must stay declared before it.
FakeMacRoot::FakeMacRoot(bool real_bash) : dir_("vexaloom_mac_"), layout_(platform::Layout::rooted_at(dir_.path())) {
  // Jobs may run as another uid: they must reach their programs and the socket folder.
  fs::permissions(root(), fs::perms(0755));
  for (const char* d : {"usr/bin", "bin", "usr/sbin", "sbin", "usr/libexec", "Applications", "Library/LaunchDaemons",
                        "Library/LaunchAgents", "var/root", "var/run", "fake/fail"}) {
    make_dir(root() / d);
  }
  // Writable for every uid, with the sticky bit so that users cannot remove each other's files.
  make_dir(root() / "tmp", fs::perms(01777));
  for (const char* t : {"hdiutil", "ditto", "codesign", "xattr", "chown", "open", "sleep", "launchctl"}) {
    link_to(fake_tools() / t, root() / "usr/bin" / t);
  }
  link_to(fake_tools() / "PlistBuddy", root() / "usr/libexec/PlistBuddy");
  for (const char* t : {"mktemp", "seq"}) link_to(fs::path("/usr/bin") / t, root() / "usr/bin" / t);
  // What the update script takes from PATH besides the fakes.
  for (const char* t : {"chmod", "grep", "pgrep", "ps", "mv", "rm", "cp", "touch", "cat"}) {
    // Falls back to /usr/bin where /bin lacks the tool. The link is made without checking its
    // target, so a tool absent from both leaves a dangling link.
    const fs::path real = fs::exists(fs::path("/bin") / t) ? fs::path("/bin") / t : fs::path("/usr/bin") / t;
    link_to(real, root() / "bin" / t);
  }
  if (real_bash) {
    link_to("/bin/bash", root() / "bin/bash");
  } else {
    write_text(root() / "bin/bash", kBashRecorder, fs::perms(0755));
  }
}

FakeMacRoot::~FakeMacRoot() {
  // Repeats because a process may start another between the scan and the kill; a round that finds
  // nothing ends the loop early.
  for (int round = 0; round < 3; ++round) {
    auto pids = processes_mentioning(root().string());
    // Added by pid, as their command lines need not mention the root.
    for (pid_t p : started_) pids.push_back(p);
    if (pids.empty()) break;
    for (pid_t p : pids) ::kill(p, SIGKILL);
    // Waits for death, not for reaping: process_alive counts a zombie as gone.
    wait_for(
        [&] {
          for (pid_t p : pids) {
            if (process_alive(p)) return false;
          }
          return true;
        },
        std::chrono::seconds(5));
    started_.clear();
  }
}

void FakeMacRoot::fail(const std::string& what) const { write_text(fake_dir() / "fail" / what, ""); }

std::string FakeMacRoot::tool_log(const std::string& tool) const { return read_file(fake_dir() / (tool + ".log")); }

fs::path FakeMacRoot::make_bundle(const fs::path& dir, const std::string& name, const Bundle& bundle) const {
  const fs::path app = dir / (name + ".app");
  const fs::path macos = app / "Contents/MacOS";
  make_dir(macos);
  // For the name "App" this makes MacOS/service and MacOS/App, two copies of the same program.
  // Building over an existing bundle replaces them, but marks and a team file from before stay
  // unless written again.
  for (const std::string& exe : {std::string("service"), name}) {
    fs::copy_file(fake_tools() / "bundle_program", macos / exe, fs::copy_options::overwrite_existing);
    fs::permissions(macos / exe, fs::perms(0755));
  }
  write_text(app / "Contents/Info.plist", info_plist(bundle.version));
  make_dir(app / "Contents/Resources/fake");
  write_text(app / "Contents/Resources/fake/generation", bundle.generation + "\n");
  for (const auto& m : bundle.marks) write_text(app / "Contents/Resources/fake" / m, "");
  if (bundle.team) write_text(app / "Contents/_CodeSignature/team", *bundle.team + "\n");
  return app;
}

fs::path FakeMacRoot::app(const std::string& name) const { return layout_.applications() / (name + ".app"); }
fs::path FakeMacRoot::daemon_list(const std::string& name) const {
  return layout_.launch_daemons() / ("com.tenvard." + name + "_service.plist");
}
fs::path FakeMacRoot::agent_list(const std::string& name) const {
  return layout_.launch_agents() / ("com.tenvard." + name + "_server.plist");
}

namespace {

// In a forked child: standard input and output (and error, when `quiet_errors`) on /dev/null, then
// the program at `path` with `args`; status 127 when it cannot be started.
[[noreturn]] void exec_child(const std::string& path, const std::vector<std::string>& args, bool quiet_errors) {
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  if (quiet_errors) ::dup2(null, 2);
  // execv wants mutable pointers but does not change the strings; they stay alive because path and
  // args outlive the call. The list starts with the program's path and must end with a null
  // pointer.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  ::_exit(127);
}

}  // namespace

int FakeMacRoot::run(const std::string& program, const std::vector<std::string>& args) const {
  // The program is looked up inside the root, unlike in start_process, which takes its path as
  // given.
  const std::string path = layout_.path(program).string();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) exec_child(path, args, false);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // An exit with 3 returns 3; death by signal 9 returns 137, as a shell reports it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t FakeMacRoot::start_process(const std::string& program, const std::vector<std::string>& args, uid_t uid) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    // Only root can change identity; otherwise the uid is ignored. The order matters: once setuid
    // has given up root, the groups could no longer be changed. The uid also serves as group id,
    // and status 126 tells this failure from a failed start (127).
    if (::geteuid() == 0 && uid != 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    }
    exec_child(program, args, true);
  }
  // Reaps the child so that it does not remain a zombie. The thread holds only a copy of the pid,
  // so it may outlive this object.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }).detach();
  started_.push_back(pid);
  return pid;
}

}  // namespace libvexaloom::testing
