/*
 * Provides real counterparts for WebRTC tests: a Python peer, a TURN server and a network
 * namespace that has just a loopback interface. ExternalPeer writes one JSON command per line to
 * its child and reads JSON events back, storing them in events_ with marks in taken_, so that a
 * test can wait for them in a different order than they came. TurnServer runs coturn through
 * ChildProcess and learns about its state from the log. LoopbackNetwork has to be opened before
 * the WebRTC threads start, since threads that already run stay in the old namespace.
 */
#include "qor_common/testing/webrtc_peers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "qor_common/password_security.hpp"
#include "qor_common/testing/run_program.hpp"
#include "qor_common/testing/source_dir.hpp"

extern char** environ;

namespace qor_common::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kEnv = "/usr/bin/env";

// A file that cannot be opened gives an empty string, so a log that does not exist yet can simply
// be read again.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes two digits per byte, so 6 bytes give 12 characters; the byte 0xa7 becomes "a7".
std::string random_hex(std::size_t bytes) {
  std::random_device device;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>(device()) & 0xFFu;
    text += kDigits[b >> 4];
    text += kDigits[b & 0xFu];
  }
  return text;
}

// Waits for pid for up to `timeout`; true when it has exited (and was reaped).
bool reap_within(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as gone.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Waits for a voluntary exit first, then sends SIGTERM and allows 2 seconds, then SIGKILL and up
// to 5 more. With the 3 seconds of grace that ExternalPeer gives, this takes about 10 seconds at
// worst.
void stop_pid(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  if (reap_within(pid, grace)) return;
  ::kill(pid, SIGTERM);
  if (reap_within(pid, 2s)) return;
  ::kill(pid, SIGKILL);
  reap_within(pid, 5s);
}

// One registry cache for every GStreamer peer of the process, so only the first builds it.
const fs::path& gst_registry_dir() {
  // Created on first use and removed when the process exits normally, so it outlives the
  // individual peers.
  static const TempDir dir("qor_gst_registry_");
  return dir.path();
}

std::string script_for(PeerKind kind) {
  return source_dir() + (kind == PeerKind::aiortc ? "/libs/qor_common/tests/webrtc_peer_aiortc.py"
                                                  : "/libs/qor_common/tests/webrtc_peer_gst.py");
}

json::Value ice_servers_json(const std::vector<webrtc::IceServer>& servers) {
  json::Array list;
  for (const auto& s : servers) {
    json::Array urls;
    for (const auto& u : s.urls) urls.emplace_back(u);
    list.emplace_back(json::Object{{"urls", std::move(urls)}, {"username", s.username}, {"credential", s.credential}});
  }
  return list;
}

}  // namespace

std::string_view peer_kind_name(PeerKind kind) { return kind == PeerKind::aiortc ? "aiortc" : "webrtcbin"; }

// A missing field and one that is not a string both give an empty string, so callers can compare
// without checking first.
std::string event_text(const json::Value& event, std::string_view name) {
  const json::Value* v = event.find(name);
  const std::string* s = v != nullptr ? v->as_string() : nullptr;
  return s != nullptr ? *s : std::string();
}

// Data that cannot be decoded gives an empty vector, the same as an empty message.
std::vector<std::uint8_t> event_data(const json::Value& event) {
  auto bytes = password_security::base64_decode(event_text(event, "data"));
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// --- ExternalPeer ------------------------------------------------------------------------------

bool ExternalPeer::available(PeerKind kind) {
  static std::mutex mutex;
  static std::optional<bool> known[2];
  // Held during the probe as well, so a second thread waits for the answer instead of running the
  // probe again.
  const std::lock_guard lock(mutex);
  auto& k = known[static_cast<int>(kind)];
  // The answer is kept for the life of the process, for yes and for no alike. A failed import or
  // assertion makes Python exit with a non-zero code, which counts as unavailable.
  if (!k) {
    const std::string probe =
        kind == PeerKind::aiortc ? "import aiortc"
                                 : "import gi\ngi.require_version('Gst','1.0')\ngi.require_version('GstWebRTC','1.0')\n"
                                   "gi.require_version('Nice','0.1')\nfrom gi.repository import Gst, GstWebRTC, Nice\n"
                                   "Gst.init(None)\nassert Gst.ElementFactory.find('webrtcbin')";
    std::optional<ProgramOutput> out;
    if (have_program(kPython3) && have_program(kEnv)) {
      // The probe also builds the process's GStreamer registry, so the first peer starts quickly.
      out = run_program({kEnv, "GST_REGISTRY=" + (gst_registry_dir() / "registry.bin").string(),
                         "HOME=" + gst_registry_dir().string(), "PYTHONDONTWRITEBYTECODE=1", kPython3, "-c", probe},
                        "");
    }
    k = out && out->exit_code == 0;
  }
  return *k;
}

// Starts the peer script with pipes on its input and output and returns it after its "ready"
// event. On failure the result is null and the reason is written through why, which must therefore
// not be null.
std::unique_ptr<ExternalPeer> ExternalPeer::start(PeerKind kind, std::string* why, std::chrono::milliseconds timeout) {
  const std::string script = script_for(kind);
  if (!available(kind) || ::access(script.c_str(), R_OK) != 0) {
    *why = std::string("test peer ") + std::string(peer_kind_name(kind)) + " unavailable (" + kPython3 + ", " + script +
           ")";
    return nullptr;
  }
  ::signal(SIGPIPE, SIG_IGN);  // a peer that exits early must not take the test binary with it
  auto dir = std::make_unique<TempDir>("qor_peer_");
  int in[2], out[2];
  // Close-on-exec keeps our ends of the pipes out of the child. If it inherited the write end of
  // its own input, closing in_ would not end that input.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    *why = "pipe failed";
    return nullptr;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    *why = "pipe failed";
    return nullptr;
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Removes what is set anew below, so that no name appears twice, and also the other PYTHON
    // variables, so that the caller's settings do not change how the peer behaves.
    if (entry.starts_with("GST_REGISTRY=") || entry.starts_with("HOME=") || entry.starts_with("PYTHON")) continue;
    env_text.emplace_back(entry);
  }
  env_text.push_back("GST_REGISTRY=" + (gst_registry_dir() / "registry.bin").string());
  env_text.push_back("HOME=" + dir->path().string());
  env_text.push_back("PYTHONDONTWRITEBYTECODE=1");
  // Output to a pipe would otherwise be buffered, and events would reach us late.
  env_text.push_back("PYTHONUNBUFFERED=1");
  std::vector<char*> envp;
  // Taken after the last push_back, because growth of env_text could move the strings these
  // pointers refer to.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{kPython3, script};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path err = dir->path() / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kPython3, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    *why = std::string("cannot start ") + kPython3 + ": " + std::strerror(rc);
    return nullptr;
  }
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  // From here the object owns the pid, both pipe ends and the directory, so the return below needs
  // no clean-up of its own.
  std::unique_ptr<ExternalPeer> peer(new ExternalPeer(kind, pid, in[1], out[0], std::move(dir)));
  if (!peer->wait_for("ready", timeout)) {
    *why = "test peer did not become ready: " + peer->diagnostics();
    return nullptr;
  }
  return peer;
}

ExternalPeer::ExternalPeer(PeerKind kind, pid_t pid, int in, int out, std::unique_ptr<TempDir> dir)
    : kind_(kind), pid_(pid), in_(in), out_(out), dir_(std::move(dir)) {}

// Closes the input first, which asks the peer to end, and gives it 3 seconds before any signal.
// The diagnostics come after the child has stopped, when its standard error is complete, and
// before dir_ and the file in it are removed.
ExternalPeer::~ExternalPeer() {
  if (in_ >= 0) ::close(in_);  // the peers end on the end of their input
  stop_pid(pid_, 3s);
  if (::testing::Test::HasFailure()) std::cerr << diagnostics() << "\n";
  if (out_ >= 0) ::close(out_);
}

// Sends one line and continues after short or interrupted writes. False means the input is closed
// or the write failed, for example because the peer has exited; start() ignores SIGPIPE, so that
// case arrives as an error.
bool ExternalPeer::command(const json::Value& command) {
  if (in_ < 0) return false;
  const std::string line = json::write(command) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ExternalPeer::start_session(const PeerSession& session) {
  json::Array channels;
  for (const auto& c : session.channels) {
    // A channel without a retransmission limit sends null, so the field is present either way.
    channels.emplace_back(
        json::Object{{"label", c.label},
                     {"ordered", c.ordered},
                     {"max_retransmits", c.max_retransmits ? json::Value(*c.max_retransmits) : json::Value(nullptr)}});
  }
  return command(json::Object{{"cmd", "start"},
                              {"role", session.offerer ? "offerer" : "answerer"},
                              {"ice_servers", ice_servers_json(session.ice_servers)},
                              {"relay_only", session.relay_only},
                              {"channels", std::move(channels)},
                              {"tamper_fingerprint", session.tamper_fingerprint}});
}

bool ExternalPeer::remote_description(std::string_view type, std::string_view sdp) {
  return command(json::Object{{"cmd", "remote_description"}, {"type", type}, {"sdp", sdp}});
}

bool ExternalPeer::remote_candidate(std::string_view candidate, std::string_view sdp_mid) {
  // The line index is fixed at 0, so a candidate is given to the first media section.
  return command(json::Object{
      {"cmd", "remote_candidate"}, {"candidate", candidate}, {"sdp_mid", sdp_mid}, {"sdp_mline_index", 0}});
}

// Base64 carries arbitrary bytes through a JSON line. Text takes the same way, and the binary flag
// tells the peer which kind of message to send.
bool ExternalPeer::send(std::string_view label, std::span<const std::uint8_t> data, bool binary) {
  return command(json::Object{
      {"cmd", "send"}, {"label", label}, {"data", password_security::base64_encode(data)}, {"binary", binary}});
}

bool ExternalPeer::send_text(std::string_view label, std::string_view text) {
  return send(label, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false);
}

bool ExternalPeer::close_channel(std::string_view label) {
  return command(json::Object{{"cmd", "close_channel"}, {"label", label}});
}

bool ExternalPeer::request_selected_pair() { return command(json::Object{{"cmd", "selected_pair"}}); }

bool ExternalPeer::close_all() { return command(json::Object{{"cmd", "close"}}); }

// Waits until the deadline for one chunk of output and turns the complete lines in it into events.
// True means bytes arrived, not that an event is complete; false can mean the deadline, the end of
// the output or an interrupted call.
bool ExternalPeer::read_some(Clock::time_point until) {
  if (eof_) return false;
  const auto now = Clock::now();
  // A deadline that has passed gives a wait of 0, so output that is already there is still read.
  const int wait_ms =
      until <= now ? 0 : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
  pollfd p{out_, POLLIN, 0};
  const int r = ::poll(&p, 1, wait_ms);
  if (r <= 0) return false;
  char buf[65536];
  const ssize_t n = ::read(out_, buf, sizeof buf);
  // The end of the output and real errors are final. EAGAIN and EINTR leave eof_ unset, so a later
  // call can try again.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    eof_ = true;
    return false;
  }
  if (n < 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  std::size_t start = 0;
  // Takes complete lines and leaves the rest for the next chunk: with "a\nbc" pending, "a" is
  // handled, start becomes 2, and "bc" remains.
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(pending_.data() + start, end - start);
    if (line.empty()) continue;
    auto value = json::parse(line);
    // A line that is not a JSON object is kept as an event of its own, so that stray output
    // appears in the diagnostics.
    events_.push_back(value && value->as_object() != nullptr
                          ? std::move(*value)
                          : json::Value(json::Object{{"event", "unreadable_line"}, {"text", line}}));
    // taken_ must grow together with events_, since both are used with the same index.
    taken_.push_back(false);
  }
  // Trimmed after the loop, because line is a view into this buffer.
  pending_.erase(0, start);
  return true;
}

void ExternalPeer::poll(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  // A chunk does not end the loop, so this keeps collecting until the timeout has passed or the
  // output ends. With a timeout of zero it drains what is there.
  while (read_some(until)) {}
}

// Returns the oldest matching event not yet taken and marks it, so the next call with the same
// name gets a later one. Events that do not match stay available to other calls.
std::optional<json::Value> ExternalPeer::wait_for(std::string_view name, std::chrono::milliseconds timeout,
                                                  const Predicate& pred) {
  const auto until = Clock::now() + timeout;
  // Kept across reads, so events already passed over are not tested a second time.
  std::size_t next = 0;
  for (;;) {
    for (; next < events_.size(); ++next) {
      if (taken_[next] || event_text(events_[next], "event") != name) continue;
      if (pred && !pred(events_[next])) continue;
      taken_[next] = true;
      return events_[next];
    }
    // Checked after the scan, so events that came with the last chunk are still considered.
    if (Clock::now() >= until || eof_) return std::nullopt;
    read_some(until);
  }
}

// Reads what has arrived and then takes the matching events in the order they came, leaving the
// others untouched.
std::vector<json::Value> ExternalPeer::take_all(std::string_view name) {
  poll();
  std::vector<json::Value> found;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (taken_[i] || event_text(events_[i], "event") != name) continue;
    taken_[i] = true;
    found.push_back(events_[i]);
  }
  return found;
}

// Looks at taken events too and reads nothing new, so it answers for what earlier calls have read.
bool ExternalPeer::seen(std::string_view name, const Predicate& pred) const {
  for (const auto& e : events_)
    if (event_text(e, "event") == name && (!pred || pred(e))) return true;
  return false;
}

std::string ExternalPeer::stderr_text() const { return read_file(dir_->path() / "stderr.txt"); }

std::string ExternalPeer::diagnostics() const {
  std::string text = "test peer " + std::string(peer_kind_name(kind_)) + " (pid " + std::to_string(pid_) + ") events:";
  for (const auto& e : events_) {
    const std::string name = event_text(e, "event");
    text += " " + name;
    // These kinds carry their detail in message, state or text; fields an event does not have add
    // nothing, as event_text returns an empty string for them.
    if (name == "error" || name == "connection_state" || name == "unreadable_line")
      text += "(" + event_text(e, "message") + event_text(e, "state") + event_text(e, "text") + ")";
  }
  const std::string err = stderr_text();
  // Keeps the last 16384 bytes, where the final error of a failed peer is to be found.
  text += "\nstandard error:\n" + (err.size() > 16384 ? err.substr(err.size() - 16384) : err);
  return text;
}

// --- TurnServer --------------------------------------------------------------------------------

std::unique_ptr<TurnServer> TurnServer::start(std::string* why) {
  if (!have_program(kTurnserver)) {
    *why = std::string(kTurnserver) + " missing";
    return nullptr;
  }
  std::unique_ptr<TurnServer> server(new TurnServer());
  server->dir_ = std::make_unique<TempDir>("qor_turn_");
  server->port_ = free_port();
  // A window of relay ports apart from the listening port; coturn skips any that are busy.
  std::random_device device;
  // The start lies between 50000 and 59999, so the window of 200 ports ends at 60198 at most and
  // fits in 16 bits. A start of 53210 gives 53210 to 53409.
  server->min_port_ = static_cast<std::uint16_t>(50000 + device() % 10000);
  server->max_port_ = static_cast<std::uint16_t>(server->min_port_ + 199);
  // Distinctive values, so that a test can search any log for them.
  server->username_ = "turnuser" + random_hex(6);
  server->password_ = "turnpass" + random_hex(12);
  const fs::path& dir = server->dir_->path();
  // The log goes to standard output, which ChildProcess::start sends to turnserver.log, the file
  // that log_text() reads.
  const std::vector<std::string> args{
      "-n",  // no configuration file
      "--listening-ip=127.0.0.1",
      "--relay-ip=127.0.0.1",
      "--listening-port=" + std::to_string(server->port_),
      "--min-port=" + std::to_string(server->min_port_),
      "--max-port=" + std::to_string(server->max_port_),
      "--lt-cred-mech",
      "--user=" + server->username_ + ":" + server->password_,
      "--realm=qor.test",
      "--no-tls",
      "--no-dtls",
      "--allow-loopback-peers",
      "--no-cli",
      "--log-file=stdout",
      "--simple-log",
      "--verbose",  // sessions, allocations and permissions appear in the log
      "--db=" + (dir / "turndb").string(),
      "--pidfile=" + (dir / "turnserver.pid").string(),  // not the system's run directory
  };
  if (!server->process_.start(kTurnserver, args, dir / "turnserver.log")) {
    *why = std::string("cannot start ") + kTurnserver;
    return nullptr;
  }
  // A TCP connection says nothing about the UDP listener, so its log line is awaited first;
  // wait_listening then checks TCP and that the process is still alive.
  const std::string listening = "UDP listener opened on: 127.0.0.1:" + std::to_string(server->port_);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (server->log_text().find(listening) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) {
      *why = "coturn did not listen:\n" + server->log_text();
      return nullptr;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!server->process_.wait_listening(server->port_, 5000)) {
    *why = "coturn did not listen:\n" + server->log_text();
    return nullptr;
  }
  return server;
}

webrtc::IceServer TurnServer::ice_server() const {
  return {{"turn:127.0.0.1:" + std::to_string(port_)}, username_, password_};
}

// Tells a relayed address by its port, which must lie in the window passed to coturn. With a
// window of 50000 to 50199, port 50100 matches, while 50200, an empty port or one with trailing
// text does not.
bool TurnServer::is_relay_address(std::string_view host_port) const {
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos || host_port.substr(0, colon) != "127.0.0.1") return false;
  const std::string port_text(host_port.substr(colon + 1));
  char* end = nullptr;
  const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  return !port_text.empty() && *end == '\0' && port >= min_port_ && port <= max_port_;
}

std::string TurnServer::log_text() const { return read_file(dir_->path() / "turnserver.log"); }

// Counts the successful allocations logged since the server started, so the number does not fall
// when a session ends.
int TurnServer::allocations() const {
  const std::string log = log_text();
  int count = 0;
  for (std::size_t at = 0; (at = log.find("ALLOCATE processed, success", at)) != std::string::npos; ++at) ++count;
  return count;
}

// --- LoopbackNetwork ---------------------------------------------------------------------------

namespace {

// Keeps two kinds of failure apart. With neither flag set, the host refused the namespace and
// nothing was changed; fault means the namespace was requested too late or was entered but could
// not be set up.
struct NamespaceState {
  bool ready = false;
  bool fault = false;
  std::string reason;
};

std::string thread_name(const std::string& tid) {
  std::string name = read_file("/proc/self/task/" + tid + "/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

// The names of the process's threads other than the caller.
std::vector<std::string> other_threads() {
  std::vector<std::string> names;
  // The entries in the task directory are thread ids, so the caller is recognised by gettid, not
  // by the process id.
  const std::string self = std::to_string(::gettid());
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string tid = e->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    names.push_back(thread_name(tid));
  }
  ::closedir(dir);
  return names;
}

bool write_text(const char* path, const std::string& text) {
  // Opened without O_CREAT, as the targets are existing kernel files. The text goes out in a
  // single write, which the id maps require.
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Moves the calling thread into a new network namespace and brings up lo there. Threads it creates
// later inherit the namespace, but those already running do not follow, which is why a running
// WebRTC thread is looked for first.
NamespaceState enter_namespace() {
  NamespaceState state;
  for (const auto& name : other_threads()) {
    if (name == "webrtc-io") {
      state.fault = true;
      state.reason =
          "the WebRTC I/O runtime was started before the network namespace; its threads would stay "
          "outside it (open the LoopbackNetwork first)";
      return state;
    }
  }
  // Read before unshare, because in a new user namespace without a map these calls no longer
  // return the original ids.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) {
      state.reason = std::string("no network namespace: ") + std::strerror(errno);
      return state;
    }
  } else {
    // An ordinary user may not create a network namespace alone. Together with a user namespace it
    // is allowed, since that one is created first and grants the needed rights inside it.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      state.reason = std::string("no user and network namespace: ") + std::strerror(errno);
      return state;
    }
    // Without this the kernel refuses a gid map from an unprivileged process. The result is not
    // checked here, as a problem would show when gid_map is written.
    write_text("/proc/self/setgroups", "deny");
    // Maps one id, so user 1000 becomes "0 1000 1": root inside the namespace, the same user
    // outside.
    if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      // The thread has already left its old namespace at this point, so this cannot count as a
      // plain refusal by the host.
      state.fault = true;
      state.reason = "cannot map the user into the new user namespace";
      return state;
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags first and adds IFF_UP to them, so the others are kept. In a new
  // namespace lo exists but is down.
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) ::close(fd);
  if (!up) {
    state.fault = true;
    state.reason = std::string("cannot bring lo up in the new namespace: ") + std::strerror(errno);
    return state;
  }
  state.ready = true;
  return state;
}

}  // namespace

LoopbackNetwork::LoopbackNetwork() {
  static std::mutex mutex;
  static std::optional<NamespaceState> entered;
  const std::lock_guard lock(mutex);
  // The outcome is shared by later objects, because another unshare would lead to yet another,
  // separate namespace.
  if (!entered) entered = enter_namespace();
  ready_ = entered->ready;
  fault_ = entered->fault;
  reason_ = entered->reason;
  if (!ready_ && !fault_) entered.reset();  // the host may allow it later (nothing was changed)
}

::testing::AssertionResult LoopbackNetwork::check_nothing_left() const {
  if (!ready_) return ::testing::AssertionFailure() << "not inside the loopback network: " << reason_;
  // The calling thread's namespace (the one entered), not that of the sysfs mount.
  std::istringstream dev(read_file("/proc/thread-self/net/dev"));
  std::string line;
  std::string problems;
  bool lo_seen = false;
  while (std::getline(dev, line)) {
    const auto colon = line.find(':');
    // The heading lines of the table contain no colon and are skipped here.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Interface names are padded on the left to align them, so the spaces go before the
    // comparison.
    name.erase(0, name.find_first_not_of(' '));
    if (name == "lo") {
      lo_seen = true;
      continue;
    }
    std::istringstream counters(line.substr(colon + 1));
    std::uint64_t rx_bytes = 0, rx_packets = 0, skip = 0, tx_bytes = 0, tx_packets = 0;
    counters >> rx_bytes >> rx_packets;
    // The receive side has eight columns: bytes and packets are read above, and skipping the other
    // six leads to the transmit bytes.
    for (int i = 0; i < 6; ++i) counters >> skip;
    counters >> tx_bytes >> tx_packets;
    // The mere existence of another interface is a problem; the packet counts just help to explain
    // it.
    problems += " interface " + name + " exists (received " + std::to_string(rx_packets) + " packets, sent " +
                std::to_string(tx_packets) + ");";
  }
  // A table without lo was not read from the namespace prepared above, so an otherwise empty list
  // must not pass.
  if (!lo_seen) problems += " lo is missing (not the namespace entered?);";
  if (!problems.empty()) return ::testing::AssertionFailure() << "outside loopback:" << problems;
  return ::testing::AssertionSuccess();
}

}  // namespace qor_common::testing
