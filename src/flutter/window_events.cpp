/*
 * Routes event texts to per-window callbacks through one process-wide table guarded by a
 * reader-writer lock.
 */
#include "flutter/window_events.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace libvexaloom::flutter {

namespace {
struct Streams {
  std::shared_mutex mutex;
  std::map<std::string, WindowEventSink, std::less<>> sinks;
};
Streams& streams() {
  static auto* s = new Streams();
  return *s;
}
}  // namespace

void set_window_event_sink(std::string_view window, WindowEventSink sink) {
  auto& s = streams();
  std::unique_lock lock(s.mutex);
  if (sink)
    s.sinks[std::string(window)] = std::move(sink);
  else if (auto it = s.sinks.find(window); it != s.sinks.end())
    s.sinks.erase(it);
}

std::optional<bool> push_window_event(std::string_view window, std::string text) {
  auto& s = streams();
  // Held while the sink runs: pushes may overlap, so a sink must stand concurrent calls, and it
  // must not call set_window_event_sink, which would wait for this lock.
  std::shared_lock lock(s.mutex);
  auto it = s.sinks.find(window);
  if (it == s.sinks.end()) return std::nullopt;
  return it->second(std::move(text));
}

}  // namespace libvexaloom::flutter
