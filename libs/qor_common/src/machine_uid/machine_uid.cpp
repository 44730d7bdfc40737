/*
 * Supplies an identifier of the machine as bytes, cached for the life of the process. The first
 * call goes through a loop of retries while other callers wait; later calls read the cache, or
 * query once more if it is still empty. When that fails too, the public key from the configuration
 * stands in without being cached. All functions share one state object, with separate mutexes for
 * the retry step, the cached value and the replaceable hooks.
 */
#include "qor_common/machine_uid.hpp"

#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace qor_common {
namespace {

constexpr std::string_view kTarget = "qor_common";
constexpr int kMaxFailureLines = 30;

// Process-wide state, never destroyed.
struct State {
  std::mutex once_mutex;  // held while the retry step runs, so first callers wait for it
  bool retry_done = false;
  // Guards the cached value. It is taken while once_mutex is held during the retry step, so code
  // must not take the two in the opposite order.
  std::mutex cell_mutex;
  std::optional<std::string> cell;
  std::atomic<int> failures_logged{0};
  // Guards the query, user name and pause below, which the testing functions replace.
  std::mutex hooks_mutex;
  machine_uid::Query query;
  std::string user_name;
  std::chrono::milliseconds pause{50};
};

// The object is left on the heap so that code running during process exit can still use it.
State& state() {
  static State* s = new State();
  return *s;
}

// The query is copied under the lock and run outside it, so a slow query does not block the other
// hooks and may itself call the setters. An empty one selects the platform query.
Result<std::string> run_query() {
  machine_uid::Query q;
  {
    std::lock_guard lk(state().hooks_mutex);
    q = state().query;
  }
  return q ? q() : machine_uid::platform_query();
}

std::string effective_user_name() {
  {
    std::lock_guard lk(state().hooks_mutex);
    if (!state().user_name.empty()) return state().user_name;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and signals that only through a null
  // result, so both are tested.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr || out->pw_name == nullptr)
    return "unknown";
  return out->pw_name;
}

std::chrono::milliseconds retry_pause() {
  std::lock_guard lk(state().hooks_mutex);
  return state().pause;
}

// Stores the identifier unless one is cached already (the first writer wins); returns the cached one.
std::string remember(std::string value) {
  std::lock_guard lk(state().cell_mutex);
  if (!state().cell) state().cell = std::move(value);
  return *state().cell;
}

std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// Stops at the first success. With the default pause of 50 ms, failing throughout costs about 400
// ms in pauses for 8 attempts and 800 ms for root's 16, because the last failure is followed by a
// pause too.
void machine_uid_retry() {
  const int attempts = effective_user_name() == "root" ? 16 : 8;
  for (int n = 0; n < attempts; ++n) {
    auto r = run_query();
    if (r) {
      remember(std::move(*r));
      return;
    }
    QLOG_ERROR(kTarget, "Failed to get machine uid in macOS retry #{}: {}", n, r.error().message);
    // sleep_for resumes after an interrupting signal for the time left.
    std::this_thread::sleep_for(retry_pause());
  }
}

std::vector<std::uint8_t> get_machine_uid() {
  {
    std::lock_guard lk(state().once_mutex);
    if (!state().retry_done) {
      machine_uid_retry();
      // Set even if every attempt failed, so the long wait is paid once per process.
      state().retry_done = true;
    }
  }
  {
    std::lock_guard lk(state().cell_mutex);
    if (state().cell) return to_bytes(*state().cell);
  }
  auto r = run_query();
  // Another thread may have stored a value meanwhile; returning what remember holds gives all
  // callers the same identifier.
  if (r) return to_bytes(remember(std::move(*r)));

  int logged = state().failures_logged.load();
  // Reserves one of the 30 log lines. A failed exchange reloads the counter and tries again; on
  // success logged keeps the old value, below 30. Once the counter is at 30 the loop ends at once
  // and nothing is logged.
  while (logged < kMaxFailureLines && !state().failures_logged.compare_exchange_weak(logged, logged + 1)) {}
  if (logged < kMaxFailureLines) QLOG_ERROR(kTarget, "Failed to get machine uid: {}", r.error().message);
  // The substitute is not cached, so a later call can still obtain and store the real identifier.
  return config::Config::get_key_pair().second;
}

namespace machine_uid {

// Takes the quoted value after the key: "IOPlatformUUID" = "ABC-1" yields ABC-1. Blanks around the
// equals sign are optional.
Result<std::string> parse_ioreg_output(std::string_view output) {
  constexpr std::string_view kKey = "\"IOPlatformUUID\"";
  auto pos = output.find(kKey);
  if (pos == std::string_view::npos) return fail("IOPlatformUUID not found in ioreg output");
  auto rest = output.substr(pos + kKey.size());
  auto skip_blanks = [&rest] {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  };
  skip_blanks();
  if (rest.empty() || rest.front() != '=') return fail("Malformed IOPlatformUUID line");
  rest.remove_prefix(1);
  skip_blanks();
  if (rest.empty() || rest.front() != '"') return fail("Malformed IOPlatformUUID line");
  rest.remove_prefix(1);
  // Searching for a newline as well keeps an unclosed quote from running into the next line. An
  // empty value is refused.
  auto end = rest.find_first_of("\"\n");
  if (end == std::string_view::npos || rest[end] != '"' || end == 0) return fail("Malformed IOPlatformUUID line");
  return Result<std::string>(boost::system::in_place_value, rest.substr(0, end));
}

// Reads the first line only and trims blanks and a carriage return. A line with nothing left is an
// error, so an empty identifier is not cached.
Result<std::string> read_machine_id_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail("Cannot read " + path);
  std::string line;
  std::getline(in, line);
  auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return fail("Empty machine id in " + path);
  auto last = line.find_last_not_of(" \t\r");
  return Result<std::string>(boost::system::in_place_value, line.substr(first, last - first + 1));
}

Result<std::string> platform_query() {
#if defined(__linux__)
  return read_machine_id_file("/etc/machine-id");
#else
  return fail("No machine identifier query on this platform");
#endif
}

namespace testing {

void set_query(Query query) {
  std::lock_guard lk(state().hooks_mutex);
  state().query = std::move(query);
}

void set_user_name(std::string name) {
  std::lock_guard lk(state().hooks_mutex);
  state().user_name = std::move(name);
}

void set_retry_pause(std::chrono::milliseconds pause) {
  std::lock_guard lk(state().hooks_mutex);
  state().pause = pause;
}

// scoped_lock takes both mutexes without risk of deadlock. The hooks keep their values.
void reset() {
  std::scoped_lock lk(state().once_mutex, state().cell_mutex);
  state().retry_done = false;
  state().cell.reset();
  state().failures_logged = 0;
}

Query fixed(std::string value) {
  return [value = std::move(value)]() -> Result<std::string> {
    return Result<std::string>(boost::system::in_place_value, value);
  };
}

Query failing(std::string error) {
  return [error = std::move(error)]() -> Result<std::string> { return fail(error); };
}

}  // namespace testing
}  // namespace machine_uid
}  // namespace qor_common
