/*
 * Routes log records to a single process-wide backend, under a filter parsed from text such as
 * "info,net::http=debug/timeout". A record passes from detail::write to relay, which checks the
 * filter under a shared lock and calls the backend after releasing it. Installing or removing a
 * backend takes the same lock exclusively and refreshes g_max_level, an upper bound on the levels
 * the filter can let through. CaptureLog uses this route to collect records in memory for as long
 * as it lives.
 */
#include "qor_common/log.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <shared_mutex>

namespace qor_common::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
    case Level::off:
      break;
  }
  return "OFF";
}

namespace {

std::optional<Level> parse_level(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return Level::off;
  if (lower == "error") return Level::error;
  if (lower == "warn") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

// An entry covers its own target and those nested below it by "::". Thus "net" covers "net::http"
// but not "network".
bool covers(std::string_view entry, std::string_view target) {
  if (target.size() < entry.size() || target.compare(0, entry.size(), entry) != 0) return false;
  return target.size() == entry.size() || target.substr(entry.size()).starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::string_view directives = text;
  auto slash = text.find('/');
  if (slash != std::string_view::npos) {
    directives = text.substr(0, slash);
    std::string_view pattern = text.substr(slash + 1);
    // The first slash ends the directives, so a second one refuses the whole text and a pattern
    // cannot contain a slash.
    if (pattern.find('/') != std::string_view::npos) return std::nullopt;
    auto re = std::make_shared<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), re2::RE2::Quiet);
    if (!re->ok()) return std::nullopt;
    f.text_ = std::move(re);
  }
  std::size_t pos = 0;
  while (pos <= directives.size()) {
    auto comma = directives.find(',', pos);
    std::string_view entry =
        directives.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // One past the end stops the loop. After a trailing comma pos equals the size instead, which
    // yields one more empty entry that is skipped.
    pos = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (std::any_of(entry.begin(), entry.end(), [](unsigned char c) { return std::isspace(c); })) return std::nullopt;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is tried as a level first: "info" sets the default, while "net" opens that
      // target at trace. A misspelled level is therefore accepted as a target name.
      if (auto lvl = parse_level(entry)) {
        f.default_ = *lvl;
      } else {
        f.set(std::string(entry), Level::trace);
      }
      continue;
    }
    std::string_view target = entry.substr(0, eq);
    auto lvl = parse_level(entry.substr(eq + 1));
    if (target.empty() || !lvl) return std::nullopt;
    f.set(std::string(target), *lvl);
  }
  return f;
}

// Keeps targets unique; in "net=warn,net=debug" the later directive wins.
void Filter::set(std::string target, Level level) {
  for (auto& [t, l] : entries_) {
    if (t == target) {
      l = level;
      return;
    }
  }
  entries_.emplace_back(std::move(target), level);
}

// The longest covering entry decides, whatever the order. With "warn,net=info,net::http=debug",
// "net::http::client" gets debug, "net::dns" info and "disk" the default warn.
Level Filter::level_for(std::string_view target) const {
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& e : entries_) {
    if (covers(e.first, target) && (!best || e.first.size() > best->first.size())) best = &e;
  }
  return best ? best->second : default_;
}

// Entries can exceed the default, so "warn,net=trace" gives trace. The text pattern plays no part
// in this bound.
Level Filter::max_level() const {
  Level m = default_;
  for (const auto& e : entries_) m = std::max(m, e.second);
  return m;
}

bool Filter::passes(Level level, std::string_view target, std::string_view message) const {
  // Off is a threshold for silencing targets, not a level a record can be logged at.
  if (level == Level::off) return false;
  if (static_cast<int>(level) > static_cast<int>(level_for(target))) return false;
  // The pattern may match anywhere in the message, and is searched last so that records refused by
  // level skip the cost.
  if (text_ && !re2::RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *text_)) return false;
  return true;
}

namespace {

struct State {
  std::shared_mutex mutex;
  std::shared_ptr<Backend> backend;
  Filter filter;
};

// Never destroyed: threads may still log while the process exits.
State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace

namespace detail {

std::atomic<std::uint8_t> g_max_level{0};

// Decides without a message, so the text pattern is not consulted: relay may still drop a record
// for which this returned true.
bool enabled_slow(Level level, std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  if (!s.backend) return false;
  return level != Level::off && static_cast<int>(level) <= static_cast<int>(s.filter.level_for(target));
}

void write(Level level, std::string_view target, const char* file, std::uint32_t line, std::string message) {
  // A string_view must not be built from a null pointer, so a missing file becomes an empty view.
  relay(Record{level, target, file ? std::string_view(file) : std::string_view(), line, message});
}

}  // namespace detail

void relay(const Record& record) {
  auto& s = state();
  std::shared_ptr<Backend> backend;
  {
    std::shared_lock lock(s.mutex);
    if (!s.backend || !s.filter.passes(record.level, record.target, record.message)) return;
    // The copied pointer keeps the backend alive if another thread uninstalls it meanwhile.
    // Writing outside the lock lets a backend log or reinstall without deadlock, but it may
    // receive a record after uninstall_backend has returned.
    backend = s.backend;
  }
  backend->write(record);
}

void install_backend(std::shared_ptr<Backend> backend, Filter filter) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.backend = std::move(backend);
  s.filter = std::move(filter);
  // Relaxed order suffices because the backend and filter themselves are read under the mutex.
  detail::g_max_level.store(static_cast<std::uint8_t>(s.backend ? s.filter.max_level() : Level::off),
                            std::memory_order_relaxed);
}

void uninstall_backend() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.backend.reset();
  detail::g_max_level.store(0, std::memory_order_relaxed);
}

// Needs its own mutex because relay calls write with no lock held, possibly from several threads
// at once.
struct CaptureLog::Sink : Backend {
  mutable std::mutex mutex;
  std::vector<CapturedRecord> records;
  void write(const Record& r) override {
    std::lock_guard lock(mutex);
    // Copies the texts, since the record's target is a view of storage owned by the caller.
    records.push_back({r.level, std::string(r.target), std::string(r.file), r.line, std::string(r.message)});
  }
};

CaptureLog::CaptureLog(Level level) : sink_(std::make_shared<Sink>()) { install_backend(sink_, Filter(level)); }

// Leaves no backend installed rather than restoring an earlier one, so captures should not
// overlap.
CaptureLog::~CaptureLog() { uninstall_backend(); }

std::vector<CapturedRecord> CaptureLog::records() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->records;
}

bool CaptureLog::contains(std::string_view text) const {
  std::lock_guard lock(sink_->mutex);
  return std::any_of(sink_->records.begin(), sink_->records.end(),
                     [&](const CapturedRecord& r) { return r.message.find(text) != std::string::npos; });
}

std::string CaptureLog::all_text() const {
  std::lock_guard lock(sink_->mutex);
  std::string out;
  for (const auto& r : sink_->records) {
    out += r.target;
    out += ' ';
    out += r.message;
    out += '\n';
  }
  return out;
}

void CaptureLog::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->records.clear();
}

}  // namespace qor_common::log
