/*
 * Writes log records as lines of text to one current file and moves that file aside, under a name
 * carrying its creation time, when the local date changes or the size limit would be passed.
 * init_log gathers the directory, base name and filter, has open_file_backend start the backend,
 * and installs it. From then on write drives the checks, the rotation and the reopening under one
 * mutex. Old files are pruned right after a rename, so the file just moved counts among those
 * kept. Because the file names alone carry the order, nothing about rotated files is remembered
 * between runs.
 */
#include "qor_common/log_setup.hpp"

#include "qor_common/config/config.hpp"
#include "qor_common/fs.hpp"
#include "qor_common/utf8.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace qor_common {

namespace log_setup {

namespace {

using Clock = std::chrono::system_clock;

std::tm local_tm(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

// The file-name form of a local time, "%Y-%m-%d_%H-%M-%S".
std::string name_time(Clock::time_point t) {
  const std::tm tm = local_tm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

// A symbolic link is examined itself, not its target. If statx fails, the present time is
// returned, so callers get a usable time in every case.
Clock::time_point creation_time_of(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) == 0) {
    // Not every file system records a birth time; the last change is the best stand-in then.
    const statx_timestamp ts = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                         std::chrono::nanoseconds(ts.tv_nsec)));
  }
  return Clock::now();
}

// The order of a rotated file among its siblings: its time, then its restart counter. Absent for
// names that are not rotated files of this base name.
struct RotatedName {
  std::string time;
  unsigned long restart = 0;
  std::string file;
};

// With base "app", "app_r2024-05-01_10-20-30.restart-2.log" yields that time and restart 2.
// "app_rCURRENT.log" is refused because "CURRENT" is shorter than 19 characters, which keeps the
// live file out of the pruning.
std::optional<RotatedName> parse_rotated(std::string_view name, std::string_view base) {
  const std::string prefix = std::string(base) + "_r";
  if (!name.starts_with(prefix) || !name.ends_with(".log")) return std::nullopt;
  // The prefix ends in "_r", which cannot overlap ".log", so a name that passed both tests is long
  // enough and the subtraction cannot wrap.
  std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  constexpr std::size_t kTimeLen = 19;  // YYYY-MM-DD_HH-MM-SS
  if (mid.size() < kTimeLen) return std::nullopt;
  const std::string_view time = mid.substr(0, kTimeLen);
  for (std::size_t i = 0; i < kTimeLen; ++i) {
    const bool sep = i == 4 || i == 7 || i == 13 || i == 16;
    // Position 10 must be an underscore, the four separator positions dashes and the rest digits.
    // Only the form is checked, so a month of 99 would pass.
    if (i == 10 ? time[i] != '_' : sep ? time[i] != '-' : (time[i] < '0' || time[i] > '9')) return std::nullopt;
  }
  RotatedName out{std::string(time), 0, std::string(name)};
  std::string_view rest = mid.substr(kTimeLen);
  if (!rest.empty()) {
    constexpr std::string_view kRestart = ".restart-";
    // At least one and at most nine digits may follow, so the number stays within 999999999 and
    // fits even a 32-bit unsigned long.
    if (!rest.starts_with(kRestart) || rest.size() == kRestart.size() || rest.size() > kRestart.size() + 9)
      return std::nullopt;
    for (char c : rest.substr(kRestart.size())) {
      if (c < '0' || c > '9') return std::nullopt;
      out.restart = out.restart * 10 + static_cast<unsigned long>(c - '0');
    }
  }
  return out;
}

// The mutex guards the descriptor, the size and the creation time, which have to change together.
// The settings and the current path stay fixed after construction and are read without it.
class FileBackend final : public log::Backend {
 public:
  explicit FileBackend(FileSettings settings) : s_(std::move(settings)) {
    if (!s_.clock) s_.clock = [] { return Clock::now(); };
    current_ = (s_.directory / (s_.base_name + "_rCURRENT.log")).string();
  }

  Status start() {
    std::error_code ec;
    std::filesystem::create_directories(s_.directory, ec);
    if (ec) return fail("Failed to create log directory " + s_.directory.string() + ": " + ec.message());
    std::lock_guard lock(mutex_);
    struct stat st {};
    // lstat also finds a dangling link, which is then renamed itself; open_current would refuse to
    // open it.
    if (::lstat(current_.c_str(), &st) == 0) {
      // Every start begins a new current file; the earlier run's file gets its rotated name.
      move_away(creation_time_of(current_));
      remove_old();
    }
    return open_current(s_.clock());
  }

  // A line is written whole to one file, because rotation is decided before its first byte goes
  // out. Write errors are not reported to the caller.
  void write(const log::Record& record) override {
    // The time is taken and the line formatted before locking, so threads wait for each other only
    // during file work. Lines of competing threads may therefore be stored in a different order
    // than their times.
    const Clock::time_point now = s_.clock();
    const std::string line = format_line(record, now);
    std::lock_guard lock(mutex_);
    if (fd_ && due(now, line.size())) rotate(now);
    // With no open file, each record tries to open it again, so logging resumes once the cause is
    // gone. The record at hand is dropped if that fails.
    if (!fd_ && !open_current(now)) return;
    const char* p = line.data();
    std::size_t left = line.size();
    // write may accept only part of the line, so the loop goes on with the remainder. An
    // interrupted call is repeated; another error gives up the rest of this line.
    while (left > 0) {
      const ssize_t n = ::write(fd_.get(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
      size_ += static_cast<std::uint64_t>(n);
    }
  }

  void flush() override {
    std::lock_guard lock(mutex_);
    if (fd_) ::fdatasync(fd_.get());
  }

 private:
  // A change of local calendar day always asks for rotation, even for an empty file. With a limit
  // of 1000 bytes, 980 written plus a line of 20 still fits, while 990 plus 20 rotates.
  bool due(Clock::time_point now, std::size_t next) const {
    const std::tm a = local_tm(created_);
    const std::tm b = local_tm(now);
    if (a.tm_year != b.tm_year || a.tm_yday != b.tm_yday) return true;
    // The test for a non-empty file lets a single line longer than the limit go into a fresh file
    // instead of rotating an empty one.
    return size_ > 0 && size_ + next > s_.max_bytes;
  }

  void rotate(Clock::time_point now) {
    fd_.reset();
    move_away(created_);
    remove_old();
    (void)open_current(now);
  }

  Status open_current(Clock::time_point now) {
    // O_APPEND puts each write at the end of the file, O_CLOEXEC keeps the descriptor out of
    // programs started later, and O_NOFOLLOW makes the open fail if the path is a symbolic link.
    const int fd = ::open(current_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail("Failed to open log file " + current_ + ": " + fs::errno_text(errno));
    struct stat st {};
    // An existing file brings its length along, so the size limit counts what is already in it.
    size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // A current file that is still there (its rename failed) keeps its own creation time.
    created_ = size_ > 0 ? creation_time_of(current_) : now;
    fd_.reset(fd);
    return {};
  }

  // Renames the current file to base_r<time>.log, or base_r<time>.restart-N.log when that is taken.
  void move_away(Clock::time_point created) {
    const std::string stem = (s_.directory / (s_.base_name + "_r" + name_time(created))).string();
    // The highest counter, 99999, has five digits and so stays within the nine that parse_rotated
    // accepts; otherwise such files would escape pruning.
    for (unsigned n = 0; n < 100000; ++n) {
      const std::string target = n == 0 ? stem + ".log" : fmt::format("{}.restart-{}.log", stem, n);
      // RENAME_NOREPLACE makes the check and the rename one step, so an existing log is not
      // overwritten. A taken name leads to the next counter, as when two files were created in the
      // same second.
      if (::renameat2(AT_FDCWD, current_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
      if (errno == EEXIST) continue;
      if (errno == EINVAL || errno == ENOSYS) {
        // File systems without RENAME_NOREPLACE: check first (one writer per directory anyway).
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) continue;
        if (::rename(current_.c_str(), target.c_str()) == 0) return;
      }
      // Any other error leaves the current file where it is, and open_current then continues
      // appending to it.
      return;
    }
  }

  // Keeps the `keep` most recent rotated files of this base name.
  void remove_old() {
    DIR* dir = ::opendir(s_.directory.c_str());
    if (!dir) return;
    std::vector<RotatedName> found;
    while (const dirent* e = ::readdir(dir)) {
      if (auto r = parse_rotated(e->d_name, s_.base_name)) found.push_back(std::move(*r));
    }
    ::closedir(dir);
    if (found.size() <= s_.keep) return;
    std::sort(found.begin(), found.end(), [](const RotatedName& a, const RotatedName& b) {
      // The time text has fixed width with the largest unit first, so comparing it as text orders
      // it by time. Restart counters are compared as numbers, which puts 10 after 9.
      return a.time != b.time ? a.time < b.time : a.restart < b.restart;
    });
    // The oldest come first: with 7 files found and 5 to keep, indexes 0 and 1 are deleted.
    for (std::size_t i = 0; i + s_.keep < found.size(); ++i) {
      ::unlink((s_.directory / found[i].file).c_str());
    }
  }

  FileSettings s_;
  std::string current_;
  std::mutex mutex_;
  fs::UniqueFd fd_;
  std::uint64_t size_ = 0;
  Clock::time_point created_{};
};

}  // namespace

log::Filter builtin_filter() {
  log::Filter f(log::Level::debug);
  f.set(std::string(kHttpLibraryTarget), log::Level::warn);
  f.set(std::string(kTlsLibraryTarget), log::Level::warn);
  f.set(std::string(kWebRtcStackTarget), log::Level::warn);
  f.set(std::string(kSctpTarget), log::Level::warn);
  f.set(std::string(kIceAgentTarget), log::Level::error);
  f.set(std::string(kPeerConnectionTarget), log::Level::error);
  return f;
}

// A null pointer, invalid UTF-8 and text the parser refuses all lead to the built-in filter, so a
// mistyped setting does not turn logging off.
log::Filter choose_filter(const char* value) {
  if (value && utf8::valid(value)) {
    if (auto parsed = log::Filter::parse(value)) return std::move(*parsed);
  }
  return builtin_filter();
}

log::Filter filter_from_environment() { return choose_filter(std::getenv(std::string(kFilterVariable).c_str())); }

std::string format_line(const log::Record& record, Clock::time_point when) {
  const std::tm tm = local_tm(when);
  const auto since_epoch = when.time_since_epoch();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() % 1000000;
  // The remainder is negative for times before 1970; adding a second's worth keeps the fraction
  // between 0 and 999999.
  if (micros < 0) micros += 1000000;
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  const long offset = tm.tm_gmtoff;
  // The sign is printed separately because integer division would lose it for offsets under an
  // hour. An offset of -12600 seconds becomes "-03:30": 12600 / 3600 is 3, and the remaining 1800
  // / 60 is 30.
  const long abs_offset = offset < 0 ? -offset : offset;
  std::string line =
      fmt::format("[{}.{:06} {}{:02}:{:02}] {} [{}:{}] {}\n", date, micros, offset < 0 ? '-' : '+', abs_offset / 3600,
                  (abs_offset % 3600) / 60, log::level_name(record.level),
                  record.file.empty() ? std::string_view("<unnamed>") : record.file, record.line, record.message);
  return line;
}

Result<std::shared_ptr<log::Backend>> open_file_backend(FileSettings settings) {
  if (settings.directory.empty()) return fail("no log directory");
  auto backend = std::make_shared<FileBackend>(std::move(settings));
  // Starting here reports a directory or file that cannot be opened to the caller, before the
  // backend is given to anyone.
  if (auto ok = backend->start(); !ok) return ok.error();
  return std::shared_ptr<log::Backend>(std::move(backend));
}

}  // namespace log_setup

// Only the first completed call in a process can return a handle. Later calls get an empty result,
// even if the first one failed, and concurrent callers wait for the first to finish.
std::optional<LogHandle> init_log(std::string_view process_name) {
  static std::once_flag once;
  std::optional<LogHandle> result;
  std::call_once(once, [&] {
    std::filesystem::path dir = config::Config::log_path();
    // Without a home directory there is no log directory: a relative path would put the files into
    // whatever the working directory is.
    if (dir.empty()) return;
    if (!process_name.empty()) dir /= std::string(process_name);
    // The base name is the running program's file name without its extension.
    std::string base = std::filesystem::path(program_invocation_name).stem().string();
    if (base.empty()) base = std::string(process_name);
    auto filter = log_setup::filter_from_environment();
    log_setup::FileSettings settings;
    settings.directory = std::move(dir);
    settings.base_name = std::move(base);
    auto backend = log_setup::open_file_backend(std::move(settings));
    if (!backend) return;
    // The backend is installed before it is moved into the handle, since the move empties the
    // local pointer.
    log::install_backend(*backend, std::move(filter));
    result.emplace(std::move(*backend));
  });
  return result;
}

}  // namespace qor_common
