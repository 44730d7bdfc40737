#include "updater/round_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/command_runner.hpp"
#include "qor_common/fs.hpp"
#include "qor_common/process.hpp"
#include "updater/download.hpp"

namespace libvexaloom::updater {

namespace {

namespace log = qor_common::log;
using qor_common::fail;
using qor_common::fs::errno_text;
using qor_common::fs::UniqueFd;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr char kSeparator = '\t';
// Longer than any record or outcome a round writes; a longer line is not read.
constexpr std::size_t kMaxLine = 1u << 20;
// The longest a wait for the child sleeps before it checks whether the child has ended.
constexpr milliseconds kTick{100};

void append_field(std::string& line, std::string_view field) {
  line += kSeparator;
  for (const char c : field) {
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\t') {
      line += "\\t";
    } else if (c == '\n') {
      line += "\\n";
    } else {
      line += c;
    }
  }
}

// The fields of a line without its newline, unescaped; none when an escape does not read.
std::optional<std::vector<std::string>> split_fields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == kSeparator) {
      fields.emplace_back();
    } else if (c != '\\') {
      fields.back() += c;
    } else if (++i == line.size()) {
      return std::nullopt;
    } else if (line[i] == '\\') {
      fields.back() += '\\';
    } else if (line[i] == 't') {
      fields.back() += '\t';
    } else if (line[i] == 'n') {
      fields.back() += '\n';
    } else {
      return std::nullopt;
    }
  }
  return fields;
}

// A decimal number of at most `max`, digits only.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The child's logger: each record one line on the channel; the outcome goes the same way, after
// every record written before it.
class ChannelBackend final : public log::Backend {
 public:
  explicit ChannelBackend(UniqueFd channel) : channel_(std::move(channel)) {}

  void write(const log::Record& record) override {
    std::string line = fmt::format("log{}{}{}{}", kSeparator, static_cast<int>(record.level), kSeparator, record.line);
    append_field(line, record.target);
    append_field(line, record.file);
    append_field(line, record.message);
    line += '\n';
    (void)send(line);
  }

  bool send(std::string_view line) {
    std::lock_guard lock(mutex_);
    return write_all(channel_.get(), line);
  }

 private:
  std::mutex mutex_;
  UniqueFd channel_;
};

// What the parent has read from the child so far.
class ChannelReader {
 public:
  // Takes bytes read; false once a line did not read (error() says which).
  bool feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!take(std::string_view(pending_).substr(start, end - start))) return false;
    }
    pending_.erase(0, start);
    if (pending_.size() > kMaxLine) return unreadable(pending_);
    return true;
  }
  // At the end: a line left without its newline does not read.
  bool finish() { return pending_.empty() || unreadable(pending_); }

  const std::optional<qor_common::Result<seconds>>& outcome() const { return outcome_; }
  const std::string& error() const { return error_; }

 private:
  bool take(std::string_view line) {
    auto fields = split_fields(line);
    if (!fields) return unreadable(line);
    const auto& f = *fields;
    if (f[0] == "log" && f.size() == 6) {
      const auto level = decimal(f[1], static_cast<std::uint64_t>(log::Level::trace));
      const auto source_line = decimal(f[2], UINT32_MAX);
      if (!level || *level == 0 || !source_line) return unreadable(line);
      log::relay(
          log::Record{static_cast<log::Level>(*level), f[3], f[4], static_cast<std::uint32_t>(*source_line), f[5]});
      return true;
    }
    if (outcome_) return unreadable(line);  // a second outcome, or something else
    if (f[0] == "wait" && f.size() == 2) {
      const auto wait = decimal(f[1], static_cast<std::uint64_t>(INT32_MAX));
      if (!wait) return unreadable(line);
      outcome_.emplace(seconds(static_cast<std::int64_t>(*wait)));
      return true;
    }
    if (f[0] == "failed" && f.size() == 2) {
      outcome_.emplace(fail(f[1]));
      return true;
    }
    return unreadable(line);
  }

  bool unreadable(std::string_view line) {
    constexpr std::size_t kShown = 200;
    error_ = "[root-update] Round process wrote an unreadable line: " + log_escaped(line.substr(0, kShown));
    if (line.size() > kShown) error_ += "...";
    return false;
  }

  std::string pending_;
  std::optional<qor_common::Result<seconds>> outcome_;
  std::string error_;
};

// Reads what the channel holds now, at most kDrainBudget bytes (more than a pipe holds, so that a
// process the child left behind cannot keep one call reading); false once a line did not read.
// `readable` turns false at the channel's end.
bool drain(int fd, ChannelReader& reader, bool& readable) {
  constexpr std::size_t kDrainBudget = 256u * 1024u;
  char buf[8192];
  for (std::size_t taken = 0; taken < kDrainBudget;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (!reader.feed(std::string_view(buf, static_cast<std::size_t>(n)))) return false;
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    readable = false;  // the end, or an error that ends reading as well
    return true;
  }
  return true;
}

// Kills the child (still unreaped, so its number names no other process) and reaps it.
void kill_and_reap(pid_t pid) {
  (void)::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

std::string status_text(int status) {
  platform::CommandOutput out;
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else {
    out.signal = WTERMSIG(status);
  }
  return out.status_text();
}

qor_common::Result<seconds> run_child(const RoundProcess& process) {
  auto program = process.program();
  if (!program) return fail("[root-update] Failed to start the round process: " + program.error().message);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail("[root-update] Failed to start the round process: " + errno_text(errno));
  UniqueFd channel(p[0]), child_end(p[1]);
  if (::fcntl(channel.get(), F_SETFL, O_NONBLOCK) != 0)
    return fail("[root-update] Failed to start the round process: " + errno_text(errno));

  namespace process_ns = qor_common::process;
  process_ns::SpawnOptions options;
  options.streams = {process_ns::Stream::null_device(), process_ns::Stream::descriptor(child_end.get()),
                     process_ns::Stream::inherit()};
  const process_ns::PreparedSpawn spawn(*program, process.args, options);
  pid_t pid = -1;
  if (const int rc = spawn.start(pid); rc != 0)
    return fail("[root-update] Failed to start the round process: cannot start " + *program + ": " + errno_text(rc));
  child_end.reset();

  const auto deadline = steady_clock::now() + process.limit;
  ChannelReader reader;
  bool readable = true;
  for (;;) {
    if (readable && !drain(channel.get(), reader, readable)) {
      kill_and_reap(pid);
      return fail(reader.error());
    }
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited < 0 && errno != EINTR)  // reaped elsewhere: its number may name another process now
      return fail("[root-update] Round process could not be waited for: " + errno_text(errno));
    if (waited == pid) {
      // What it wrote before it ended is in the pipe by now; a process it left behind may still
      // hold the pipe open, so this reads what is there and no more.
      if ((readable && !drain(channel.get(), reader, readable)) || !reader.finish()) return fail(reader.error());
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("[root-update] Round process ended with " + status_text(status));
      if (!reader.outcome()) return fail("[root-update] Round process ended without an outcome");
      return *reader.outcome();
    }
    const auto now = steady_clock::now();
    if (now >= deadline) {
      kill_and_reap(pid);
      return fail(fmt::format("[root-update] Round process did not end within {} s and was killed",
                              std::chrono::duration_cast<seconds>(process.limit).count()));
    }
    pollfd pfd{readable ? channel.get() : -1, POLLIN, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
    (void)::poll(&pfd, 1, static_cast<int>(std::min(left, kTick).count()));
  }
}

}  // namespace

std::function<qor_common::Result<seconds>()> round_in_child(RoundProcess process) {
  return [process = std::move(process)] { return run_child(process); };
}

int update_round_role(const SchedulerEnv& env, log::Filter filter) {
  UniqueFd channel(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!channel) return 1;
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null || ::dup2(null.get(), STDOUT_FILENO) < 0) return 1;
  auto backend = std::make_shared<ChannelBackend>(std::move(channel));
  log::install_backend(backend, std::move(filter));

  const auto outcome = locked_round(env);
  std::string line = outcome ? fmt::format("wait{}{}", kSeparator, outcome->count()) : "failed";
  if (!outcome) append_field(line, outcome.error().message);
  line += '\n';
  return backend->send(line) ? 0 : 1;
}

}  // namespace libvexaloom::updater
