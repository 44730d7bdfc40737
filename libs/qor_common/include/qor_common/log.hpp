#pragma once
// Logging facade of the project. Every record has a level, a target (the module path), the source
// file and line of the statement, and a message. Until a backend is installed every level is off and
// records cost one relaxed load. The file set-up of the service and the capture used by tests both
// plug in through install_backend.
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace qor_common::log {

/// Levels from the most severe; `off` lets nothing pass.
enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

/// Upper-case name of a level as it appears in log lines ("ERROR", "WARN", ...).
std::string_view level_name(Level level);

/// One log record as handed to a backend.
struct Record {
  Level level;
  std::string_view target;
  std::string_view file;  // empty when the statement has none
  std::uint32_t line;
  std::string_view message;
};

/// A filter: a default level and per-target levels that apply to a target and the paths below it
/// ("a::b" covers "a::b" and "a::b::c", not "a::bc"). The most specific entry wins.
class Filter {
 public:
  Filter() = default;
  explicit Filter(Level all) : default_(all) {}

  /// Parses a comma-separated filter text: entries are a level word (sets the default) or
  /// target=level (a bare target means trace for it). An optional "/regex" after the entries keeps
  /// only messages the regular expression finds a match in.
  /// Level words are compared in lower case. Returns none when any entry fails to parse.
  static std::optional<Filter> parse(std::string_view text);

  void set(std::string target, Level level);
  Level level_for(std::string_view target) const;
  /// The most verbose level any entry enables.
  Level max_level() const;
  bool passes(Level level, std::string_view target, std::string_view message) const;

 private:
  Level default_ = Level::off;
  std::vector<std::pair<std::string, Level>> entries_;
  std::shared_ptr<const re2::RE2> text_;
};

/// Receives records that passed the filter. Implementations serialise their own writes.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

/// Installs the process's logger: the backend and its filter replace any earlier ones.
void install_backend(std::shared_ptr<Backend> backend, Filter filter);
/// Removes the installed backend; every level is off again.
void uninstall_backend();

/// Writes a record made elsewhere (by a child process that hands its records back) as if it had
/// been logged here, with its own file and line: the installed filter applies.
void relay(const Record& record);

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
bool enabled_slow(Level level, std::string_view target);
void write(Level level, std::string_view target, const char* file, std::uint32_t line, std::string message);
}  // namespace detail

/// True when a record of this level and target would be written. Cheap when the level is off.
inline bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}

/// A record captured by CaptureLog.
struct CapturedRecord {
  Level level;
  std::string target;
  std::string file;
  std::uint32_t line;
  std::string message;
};

/// Test aid: while alive, every record of every level is captured (and nothing else is written).
class CaptureLog {
 public:
  explicit CaptureLog(Level level = Level::trace);
  ~CaptureLog();
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::vector<CapturedRecord> records() const;
  /// True when some captured message contains the text.
  bool contains(std::string_view text) const;
  /// Every captured line joined with "\n", handy for searching for leaked secrets.
  std::string all_text() const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace qor_common::log

#define QLOG(level_, target_, ...)                                                                           \
  do {                                                                                                       \
    if (::qor_common::log::enabled((level_), (target_)))                                                     \
      ::qor_common::log::detail::write((level_), (target_), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define QLOG_ERROR(target_, ...) QLOG(::qor_common::log::Level::error, target_, __VA_ARGS__)
#define QLOG_WARN(target_, ...) QLOG(::qor_common::log::Level::warn, target_, __VA_ARGS__)
#define QLOG_INFO(target_, ...) QLOG(::qor_common::log::Level::info, target_, __VA_ARGS__)
#define QLOG_DEBUG(target_, ...) QLOG(::qor_common::log::Level::debug, target_, __VA_ARGS__)
#define QLOG_TRACE(target_, ...) QLOG(::qor_common::log::Level::trace, target_, __VA_ARGS__)
