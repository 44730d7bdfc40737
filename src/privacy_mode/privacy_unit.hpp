#pragma once
// The native half of privacy mode: switched on, an event tap blocks local keyboard and mouse input
// (events the input library posts pass), and every online display is blacked out by an all-zero
// gamma table, its own table saved under the display's UUID; display changes while on black out
// added displays and start a monitor that blacks the displays out again when the system has put a
// table back. Switched off, the tap goes, the saved tables and the ColorSync settings come back.
//
// It reports only through NSLog. The tap runs on the main run loop and the monitor ticks and the
// deferred shutdown on the main dispatch queue, so they work only where the main thread serves
// them. A switch called from another thread runs whole on the main queue and waits for it.
#include "macos_api/api.hpp"
#include "macos_api/main_queue.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace privacy_mode {

using macos_api::CGDirectDisplayID;
using macos_api::CGEventMask;

/// The input event types the tap takes: mouse buttons, moves and drags, keys, the scroll wheel.
/// Modifier-flag changes and everything else pass untouched.
inline constexpr CGEventMask kBlockedEventMask = macos_api::CGEventMaskBit(macos_api::kCGEventLeftMouseDown) |
                                                 macos_api::CGEventMaskBit(macos_api::kCGEventLeftMouseUp) |
                                                 macos_api::CGEventMaskBit(macos_api::kCGEventRightMouseDown) |
                                                 macos_api::CGEventMaskBit(macos_api::kCGEventRightMouseUp) |
                                                 macos_api::CGEventMaskBit(macos_api::kCGEventMouseMoved) |
                                                 macos_api::CGEventMaskBit(macos_api::kCGEventLeftMouseDragged) |
                                                 macos_api::CGEventMaskBit(macos_api::kCGEventRightMouseDragged) |
                                                 macos_api::CGEventMaskBit(macos_api::kCGEventKeyDown) |
                                                 macos_api::CGEventMaskBit(macos_api::kCGEventKeyUp) |
                                                 macos_api::CGEventMaskBit(macos_api::kCGEventScrollWheel) |
                                                 macos_api::CGEventMaskBit(macos_api::kCGEventOtherMouseDown) |
                                                 macos_api::CGEventMaskBit(macos_api::kCGEventOtherMouseUp) |
                                                 macos_api::CGEventMaskBit(macos_api::kCGEventOtherMouseDragged);
static_assert(kBlockedEventMask == 0x0E400CFE);

/// Ticks of the blackout monitor are this far apart ...
inline constexpr std::uint64_t kMonitorTickMs = 200;
/// ... and go on until this long after the monitor's last start.
inline constexpr std::uint64_t kMonitorPeriodMs = 5000;
/// A gamma sample above this means the system has put a table back.
inline constexpr float kRestoredSampleThreshold = 0.01f;

/// The unit's state and its work over one macOS call layer and main queue. The process has one
/// (MacSetPrivacyMode's); tests build their own.
class PrivacyUnit {
 public:
  PrivacyUnit(macos_api::Api& api, macos_api::MainQueue& main_queue);
  PrivacyUnit(const PrivacyUnit&) = delete;
  PrivacyUnit& operator=(const PrivacyUnit&) = delete;

  /// True when privacy mode is in the requested state afterwards. Off the main thread it waits
  /// until the main thread has run the switch.
  bool set_privacy_mode(bool on);

  /// A copy of the state, for inspection.
  struct State {
    bool active = false;
    bool shutdown_requested = false;
    std::uint64_t monitor_start_ms = 0;
    bool monitor_running = false;
    bool has_event_tap = false;
    /// Display UUID text -> red, green and blue runs of one sample count.
    std::map<std::string, std::vector<float>> saved_gamma_tables;
  };
  State state() const;

 private:
  // All of these run with mutex_ held, on the main thread where they touch the tap.
  bool switch_on();
  bool switch_off();
  bool create_event_tap();
  void remove_event_tap();
  bool apply_blackout_to_display(CGDirectDisplayID display);
  bool restore_saved_gamma_tables();
  void undo_switch_on();
  void start_blackout_monitor(const char* reason);
  void request_shutdown(const char* reason);
  void schedule_tick(std::uint64_t generation);
  bool read_gamma_table(CGDirectDisplayID display, std::uint32_t capacity, std::vector<float>& table);
  void blackout_added_display(CGDirectDisplayID display);
  std::uint64_t now_ms();

  void monitor_tick(std::uint64_t generation);
  void execute_deferred_shutdown();
  void on_reconfiguration(CGDirectDisplayID display, macos_api::CGDisplayChangeSummaryFlags flags);
  macos_api::CGEventRef on_event(macos_api::CGEventType type, macos_api::CGEventRef event);

  static void display_reconfiguration_callback(CGDirectDisplayID display, macos_api::CGDisplayChangeSummaryFlags flags,
                                               void* user_info);
  static macos_api::CGEventRef privacy_event_tap_callback(macos_api::CGEventTapProxy proxy, macos_api::CGEventType type,
                                                          macos_api::CGEventRef event, void* user_info);

  macos_api::Api& api_;
  macos_api::MainQueue& main_queue_;
  mutable std::mutex mutex_;
  bool active_ = false;
  bool shutdown_requested_ = false;
  std::uint64_t monitor_start_ms_ = 0;
  bool monitor_running_ = false;
  /// Each tick chain carries the generation it was started with; a tick of an older chain ends.
  std::uint64_t monitor_generation_ = 0;
  /// Read by the tap callback on the main run loop without the lock; set only on the main thread.
  std::atomic<macos_api::CFMachPortRef> event_tap_{nullptr};
  macos_api::CFRunLoopSourceRef event_tap_source_ = nullptr;
  std::map<std::string, std::vector<float>> saved_gamma_tables_;
};

/// The display's UUID as canonical text; empty when the system has none (or any step fails).
std::string GetDisplayUuidString(macos_api::Api& api, CGDirectDisplayID display);

/// The online displays, read in two calls (the count, then the list; the second count rules).
/// Empty with `error` set when a read fails.
std::vector<CGDirectDisplayID> read_online_displays(macos_api::Api& api, macos_api::CGError& error);

/// Switches the process's privacy unit (over the system's call layer and main queue).
bool MacSetPrivacyMode(bool on);

}  // namespace privacy_mode
