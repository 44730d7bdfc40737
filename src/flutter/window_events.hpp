#pragma once
// Events offered to the windows of a user interface. Module libvexaloom::flutter. The service
// registers no sink, so its events go nowhere.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace libvexaloom::flutter {

/// Takes an event text; answers whether it was taken.
using WindowEventSink = std::function<bool(std::string text)>;

/// Registers (or, with an empty sink, removes) the sink of a window.
void set_window_event_sink(std::string_view window, WindowEventSink sink);
/// Hands the text to the window's sink and returns its answer; none when no sink is registered.
std::optional<bool> push_window_event(std::string_view window, std::string text);

}  // namespace libvexaloom::flutter
