/*
 * Darkens the online displays with all-zero gamma tables and drops local keyboard and mouse events
 * with a Core Graphics event tap, until it is told to undo both. A switch runs on the main thread
 * under mutex_: switch_on installs the tap, registers the reconfiguration callback, then saves and
 * zeroes one table per display UUID. Later display changes enter through on_reconfiguration, which
 * starts a chain of timed checks or queues a shutdown. The saved tables, the tap and the flags are
 * shared by these paths, so each way out removes callback and tap, restores the tables and then
 * clears them, in that order.
 */
#include "privacy_mode/privacy_unit.hpp"

#include "vantrel/macos/macos_impl.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace privacy_mode {

using namespace macos_api;

namespace {

// Converts the monitor's milliseconds to the nanoseconds passed to dispatch_after: 200 ms becomes
// 200 * 1'000'000 = 200'000'000 ns.
constexpr std::uint64_t kNsPerMs = 1'000'000;

/// A table of `capacity` zeros for each channel; answers the call's error.
CGError set_zero_table(Api& api, CGDirectDisplayID display, std::uint32_t capacity) {
  const std::vector<CGGammaValue> zeros(capacity, 0.0f);
  return api.CGSetDisplayTransferByTable(display, capacity, zeros.data(), zeros.data(), zeros.data());
}

}  // namespace

std::string GetDisplayUuidString(Api& api, CGDirectDisplayID display) {
  // Core Foundation "Create" calls hand over a reference the caller must release. The UUID can go
  // as soon as its text exists, the text once it is copied into the buffer; the early returns
  // happen where nothing is held any more.
  CFUUIDRef uuid = api.CGDisplayCreateUUIDFromDisplayID(display);
  if (uuid == nullptr) return {};
  CFStringRef text = api.CFUUIDCreateString(kCFAllocatorDefault, uuid);
  api.CFRelease(uuid);
  if (text == nullptr) return {};
  char buffer[128] = {};
  const bool ok = api.CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8);
  api.CFRelease(text);
  return ok ? std::string(buffer) : std::string();
}

std::vector<CGDirectDisplayID> read_online_displays(Api& api, CGError& error) {
  std::uint32_t count = 0;
  error = api.CGGetOnlineDisplayList(0, nullptr, &count);
  if (error != kCGErrorSuccess) return {};
  // Displays may come or go between the two calls. With a first count of 3 and a second of 2 the
  // vector shrinks to 2, so no zero id is left at its end; with a second count of 4 it stays at
  // the 3 it has room for.
  std::vector<CGDirectDisplayID> displays(count);
  std::uint32_t listed = 0;
  error = api.CGGetOnlineDisplayList(count, displays.empty() ? nullptr : displays.data(), &listed);
  if (error != kCGErrorSuccess) return {};
  displays.resize(std::min(listed, count));
  return displays;
}

PrivacyUnit::PrivacyUnit(Api& api, MainQueue& main_queue) : api_(api), main_queue_(main_queue) {}

PrivacyUnit::State PrivacyUnit::state() const {
  // The lock makes the copy consistent: a switch in progress on the main thread is seen either
  // before it began or after it ended.
  std::lock_guard lock(mutex_);
  return State{active_,          shutdown_requested_,          monitor_start_ms_,
               monitor_running_, event_tap_.load() != nullptr, saved_gamma_tables_};
}

bool PrivacyUnit::set_privacy_mode(bool on) {
  // A dispatch_sync to the main queue from the main thread would wait for itself, so this case
  // runs the switch directly.
  if (main_queue_.isMainThread()) {
    std::lock_guard lock(mutex_);
    return on ? switch_on() : switch_off();
  }
  // The tap is made and removed on the main thread, where the monitor and the shutdown also take
  // the lock: the whole switch runs there, so no lock is held while this thread waits.
  {
    std::lock_guard lock(mutex_);
    // This answer spares the trip to the main thread when nothing has to change. The state can
    // still change after the lock is released, which is why switch_on and switch_off test active_
    // again.
    if (active_ == on) return true;
  }
  bool result = false;
  // Capturing result by reference works because dispatch_sync returns after the block has
  // finished, while this stack frame still exists.
  main_queue_.dispatch_sync([this, on, &result] {
    std::lock_guard lock(mutex_);
    result = on ? switch_on() : switch_off();
  });
  return result;
}

// ---- switching

bool PrivacyUnit::switch_on() {
  if (active_) return true;
  if (!create_event_tap()) return false;
  api_.CGDisplayRegisterReconfigurationCallback(display_reconfiguration_callback, this);

  CGError error = kCGErrorSuccess;
  const std::vector<CGDirectDisplayID> displays = read_online_displays(api_, error);
  if (error != kCGErrorSuccess) {
    api_.NSLog("MacSetPrivacyMode: Failed to get online display list (error: %d)", error);
    undo_switch_on();
    return false;
  }
  // With no display online the mode still counts as on: the tap blocks input, and the registered
  // callback blacks out a display that is added later.
  if (displays.empty()) {
    active_ = true;
    return true;
  }

  // These count blackout writes, not displays. A display with zero capacity or an unreadable table
  // is logged and skipped: of three displays with one skipped, 2 of 2 writes turn the mode on,
  // while 1 of 2 rolls everything back.
  std::uint32_t attempted = 0;
  std::uint32_t succeeded = 0;
  for (CGDirectDisplayID display : displays) {
    const std::string uuid = GetDisplayUuidString(api_, display);
    if (uuid.empty()) {
      api_.NSLog("MacSetPrivacyMode: Failed to get UUID for display %u, privacy mode requires all displays", display);
      undo_switch_on();
      return false;
    }
    // The first table saved for a UUID is kept. Reading again after the blackout would store zeros
    // over the only copy of the real table.
    if (saved_gamma_tables_.count(uuid) == 0) {
      const std::uint32_t capacity = api_.CGDisplayGammaTableCapacity(display);
      if (capacity == 0) {
        api_.NSLog("MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity, not supported", display,
                   uuid.c_str());
      } else {
        std::vector<float> table;
        if (read_gamma_table(display, capacity, table))
          saved_gamma_tables_[uuid] = std::move(table);
        else
          api_.NSLog("MacSetPrivacyMode: Failed to get gamma table for display %u (UUID: %s)", display, uuid.c_str());
      }
    }
    // A display is darkened only if its table was saved, so there is something to put back
    // afterwards.
    if (saved_gamma_tables_.count(uuid) != 0) {
      const std::uint32_t capacity = api_.CGDisplayGammaTableCapacity(display);
      if (capacity == 0) {
        api_.NSLog("MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity for blackout", display,
                   uuid.c_str());
      } else {
        ++attempted;
        const CGError set = set_zero_table(api_, display, capacity);
        if (set == kCGErrorSuccess)
          ++succeeded;
        else
          api_.NSLog("MacSetPrivacyMode: Failed to blackout display (ID: %u, UUID: %s, error: %d)", display,
                     uuid.c_str(), set);
      }
    }
  }

  // No write attempted also counts as success; the mode is then on with input blocked.
  if (attempted == 0 || succeeded >= attempted) {
    active_ = true;
    return true;
  }
  api_.NSLog("MacSetPrivacyMode: Failed to blackout all displays (%u/%u succeeded)", succeeded, attempted);
  api_.CGDisplayRemoveReconfigurationCallback(display_reconfiguration_callback, this);
  remove_event_tap();
  if (!restore_saved_gamma_tables()) {
    api_.NSLog(
        "Some displays failed to restore gamma during cleanup, using CGDisplayRestoreColorSyncSettings as "
        "fallback");
    api_.CGDisplayRestoreColorSyncSettings();
  }
  saved_gamma_tables_.clear();
  return false;
}

// Takes back a switch_on that stopped before its end. The tables must be restored before the map
// is cleared, since the map holds the only copy; the ColorSync reset steps in when a restore
// failed.
void PrivacyUnit::undo_switch_on() {
  api_.CGDisplayRemoveReconfigurationCallback(display_reconfiguration_callback, this);
  remove_event_tap();
  if (!restore_saved_gamma_tables()) api_.CGDisplayRestoreColorSyncSettings();
  saved_gamma_tables_.clear();
}

// The mode is off after this call whatever the restore did; the result tells whether the saved
// tables could be written back. A saved display that is no longer online does not make it false.
bool PrivacyUnit::switch_off() {
  if (!active_) return true;
  api_.CGDisplayRemoveReconfigurationCallback(display_reconfiguration_callback, this);
  remove_event_tap();
  const bool restored = restore_saved_gamma_tables();
  api_.CGDisplayRestoreColorSyncSettings();
  saved_gamma_tables_.clear();
  active_ = false;
  // Clearing the request makes a shutdown block that is still queued do nothing, even if the mode
  // is switched on again before that block runs.
  shutdown_requested_ = false;
  monitor_start_ms_ = 0;
  monitor_running_ = false;
  ++monitor_generation_;  // a tick still pending ends
  return restored;
}

// ---- the tap

bool PrivacyUnit::create_event_tap() {
  if (event_tap_.load() != nullptr) return true;
  CFMachPortRef tap = api_.CGEventTapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                                            kBlockedEventMask, privacy_event_tap_callback, this);
  CFRunLoopSourceRef source = nullptr;
  if (tap != nullptr) {
    source = api_.CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
    if (source == nullptr) api_.CFRelease(tap);
  }
  if (tap == nullptr || source == nullptr) {
    api_.NSLog("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
    return false;
  }
  api_.CFRunLoopAddSource(api_.CFRunLoopGetMain(), source, CFRunLoopMode::kCFRunLoopCommonModes);
  api_.CGEventTapEnable(tap, true);
  event_tap_source_ = source;
  event_tap_.store(tap);
  return true;
}

// Works in the reverse order of the creation: events stop first, then the source leaves the run
// loop, then both references are released. Without a tap it returns at once, so a second call does
// not release twice.
void PrivacyUnit::remove_event_tap() {
  CFMachPortRef tap = event_tap_.load();
  if (tap == nullptr) return;
  api_.CGEventTapEnable(tap, false);
  api_.CFRunLoopRemoveSource(api_.CFRunLoopGetMain(), event_tap_source_, CFRunLoopMode::kCFRunLoopCommonModes);
  api_.CFRelease(event_tap_source_);
  api_.CFRelease(tap);
  event_tap_source_ = nullptr;
  event_tap_.store(nullptr);
}

CGEventRef PrivacyUnit::privacy_event_tap_callback(CGEventTapProxy, CGEventType type, CGEventRef event,
                                                   void* user_info) {
  return static_cast<PrivacyUnit*>(user_info)->on_event(type, event);
}

// Decides the fate of one event; returning nullptr drops it, returning the event lets it through.
// It takes no lock and reads just the atomic tap pointer, so input handling does not wait on
// mutex_.
CGEventRef PrivacyUnit::on_event(CGEventType type, CGEventRef event) {
  // The system reports a disabled tap through the callback itself, as a special event type.
  // Without enabling the tap again, local input would pass from then on.
  if (type == kCGEventTapDisabledByUserInput || type == kCGEventTapDisabledByTimeout) {
    api_.NSLog(type == kCGEventTapDisabledByUserInput ? "EventTap was disabled by user input, re-enabling"
                                                      : "EventTap was disabled by timeout, re-enabling");
    if (CFMachPortRef tap = event_tap_.load()) api_.CGEventTapEnable(tap, true);
    return event;
  }
  // The marker test must come before the source test: a marked event passes whatever its source
  // state is.
  if (static_cast<std::uint64_t>(api_.CGEventGetIntegerValueField(event, kCGEventSourceUserData)) ==
      vantrel::macos::macos_impl::kInjectedEventMarker)
    return event;
  // The HID system state identifies events that come from hardware; those are the ones dropped.
  // Events from another source state pass.
  if (api_.CGEventGetIntegerValueField(event, kCGEventSourceStateID) == kCGEventSourceStateHIDSystemState)
    return nullptr;
  return event;
}

// ---- gamma tables

bool PrivacyUnit::read_gamma_table(CGDirectDisplayID display, std::uint32_t capacity, std::vector<float>& table) {
  std::vector<CGGammaValue> red(capacity), green(capacity), blue(capacity);
  std::uint32_t samples = 0;
  if (api_.CGGetDisplayTransferByTable(display, capacity, red.data(), green.data(), blue.data(), &samples) !=
      kCGErrorSuccess)
    return false;
  // A count above what the arrays hold was not written: nothing beyond them is read.
  const std::size_t n = std::min(samples, capacity);
  table.clear();
  table.reserve(3 * n);
  table.insert(table.end(), red.begin(), red.begin() + static_cast<std::ptrdiff_t>(n));
  table.insert(table.end(), green.begin(), green.begin() + static_cast<std::ptrdiff_t>(n));
  table.insert(table.end(), blue.begin(), blue.begin() + static_cast<std::ptrdiff_t>(n));
  return true;
}

bool PrivacyUnit::apply_blackout_to_display(CGDirectDisplayID display) {
  const std::uint32_t capacity = api_.CGDisplayGammaTableCapacity(display);
  if (capacity == 0) {
    api_.NSLog("ApplyBlackoutToDisplay: Display %u has zero gamma table capacity, blackout not supported", display);
    return false;
  }
  const CGError error = set_zero_table(api_, display, capacity);
  if (error != kCGErrorSuccess)
    api_.NSLog("ApplyBlackoutToDisplay: Failed to set gamma for display %u (error %d)", display, error);
  return error == kCGErrorSuccess;
}

// Looks up the displays by UUID at the time of the restore, because the numeric id of a display
// may differ from the one it had when the table was saved. One failed entry does not stop the
// others; the result is false if any list read or table write failed.
bool PrivacyUnit::restore_saved_gamma_tables() {
  bool ok = true;
  for (const auto& [uuid, table] : saved_gamma_tables_) {
    CGError error = kCGErrorSuccess;
    const std::vector<CGDirectDisplayID> displays = read_online_displays(api_, error);
    if (error != kCGErrorSuccess) {
      api_.NSLog("Failed to get online display list to restore gamma for display with UUID %s (error: %d)",
                 uuid.c_str(), error);
      ok = false;
      continue;
    }
    CGDirectDisplayID found = 0;
    for (CGDirectDisplayID display : displays) {
      // Zero is the "not found" value of the search below, so a display with id 0 cannot be taken
      // as a match.
      if (display != 0 && GetDisplayUuidString(api_, display) == uuid) {
        found = display;
        break;
      }
    }
    if (found == 0) {
      api_.NSLog("Display with UUID %s no longer online, skipping gamma restore", uuid.c_str());
      continue;
    }
    // Recovers the sample count from the layout of read_gamma_table: 768 floats give n = 256, with
    // green at offset 256 and blue at 512.
    const std::size_t n = table.size() / 3;
    if (n == 0) continue;
    const CGError set = api_.CGSetDisplayTransferByTable(found, static_cast<std::uint32_t>(n), table.data(),
                                                         table.data() + n, table.data() + 2 * n);
    if (set != kCGErrorSuccess) {
      api_.NSLog("Failed to restore gamma for display (ID: %u, UUID: %s, error: %d)", found, uuid.c_str(), set);
      ok = false;
    }
  }
  return ok;
}

// ---- display changes

void PrivacyUnit::display_reconfiguration_callback(CGDirectDisplayID display, CGDisplayChangeSummaryFlags flags,
                                                   void* user_info) {
  static_cast<PrivacyUnit*>(user_info)->on_reconfiguration(display, flags);
}

void PrivacyUnit::on_reconfiguration(CGDirectDisplayID display, CGDisplayChangeSummaryFlags flags) {
  // Core Graphics calls back before and after a change. At the first call the new arrangement is
  // not in place yet, so the work waits for the second.
  if ((flags & kCGDisplayBeginConfigurationFlag) != 0) return;
  std::lock_guard lock(mutex_);
  if (!active_) return;
  // The flags are tested in order and one branch is taken, so a change that carries both the add
  // and the set-mode flag is handled as an added display.
  if ((flags & kCGDisplayAddFlag) != 0) {
    api_.NSLog("Display %u added during privacy mode, applying blackout", display);
    const std::string uuid = GetDisplayUuidString(api_, display);
    if (uuid.empty()) {
      api_.NSLog("Failed to get UUID for newly added display %u, exiting privacy mode", display);
      // The shutdown is queued instead of run here: mutex_ is held and not recursive, and the
      // shutdown would remove the very callback that is executing.
      request_shutdown("Failed to get UUID for newly added display");
      return;
    }
    // A display that was unplugged and comes back still has its entry, and the table saved first
    // stays the one to restore.
    if (saved_gamma_tables_.count(uuid) == 0) {
      const std::uint32_t capacity = api_.CGDisplayGammaTableCapacity(display);
      if (capacity == 0) {
        api_.NSLog(
            "DisplayReconfigurationCallback: Display %u (UUID: %s) has zero gamma table capacity, exiting "
            "privacy mode",
            display, uuid.c_str());
        request_shutdown("Newly added display has zero gamma table capacity");
        return;
      }
      std::vector<float> table;
      if (!read_gamma_table(display, capacity, table)) {
        api_.NSLog(
            "DisplayReconfigurationCallback: Failed to get gamma table for display %u (UUID: %s), exiting "
            "privacy mode",
            display, uuid.c_str());
        request_shutdown("Failed to get gamma table for newly added display");
        return;
      }
      saved_gamma_tables_[uuid] = std::move(table);
    }
    if (apply_blackout_to_display(display)) {
      start_blackout_monitor("after new display added");
    } else {
      api_.NSLog("DisplayReconfigurationCallback: Failed to blackout display %u (UUID: %s), exiting privacy mode",
                 display, uuid.c_str());
      request_shutdown("Failed to blackout newly added display");
    }
  } else if ((flags & kCGDisplayRemoveFlag) != 0) {
    api_.NSLog("Display %u removed during privacy mode", display);
    start_blackout_monitor("after display removal");
  } else if ((flags & kCGDisplaySetModeFlag) != 0) {
    api_.NSLog("Display %u mode changed during privacy mode, reapplying blackout", display);
    // No table is written here. The first tick, about 200 ms later, checks the displays and
    // reapplies the blackout if one shows a lit table.
    start_blackout_monitor("after display mode change");
  }
}

// ---- the monitor

std::uint64_t PrivacyUnit::now_ms() {
  const double ms = api_.CFAbsoluteTimeGetCurrent() * 1000.0;
  // Before the reference date (or not a number) counts as 0.
  if (!(ms > 0)) return 0;
  // The literal rounds to 2^64 as a double, so whatever gets past this test fits the integer type;
  // converting a larger double would be undefined behaviour.
  if (ms >= 18'446'744'073'709'551'615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// A start while a chain is running just moves the start time, and the pending ticks go on to the
// later deadline. Started at 10'000 ms and again at 12'000 ms, the one chain ends at the first
// tick at or after 17'000 ms.
void PrivacyUnit::start_blackout_monitor(const char* reason) {
  monitor_start_ms_ = now_ms();
  api_.NSLog("Starting blackout monitor: %s", reason);
  if (monitor_running_) return;
  monitor_running_ = true;
  schedule_tick(++monitor_generation_);
}

void PrivacyUnit::schedule_tick(std::uint64_t generation) {
  main_queue_.dispatch_after(kMonitorTickMs * kNsPerMs, [this, generation] { monitor_tick(generation); });
}

// Checks the displays once and schedules its successor until the deadline. The generation is
// compared before anything is touched, so a leftover tick cannot clear monitor_running_ for a
// newer chain.
void PrivacyUnit::monitor_tick(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != monitor_generation_) return;  // a chain that was ended or replaced
  if (!active_) {
    monitor_running_ = false;
    return;
  }
  const std::uint64_t now = now_ms();
  // The sum is capped at the largest value, since a wrapped deadline would lie in the past and end
  // the monitor at its first tick.
  const std::uint64_t deadline = monitor_start_ms_ > std::numeric_limits<std::uint64_t>::max() - kMonitorPeriodMs
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : monitor_start_ms_ + kMonitorPeriodMs;

  CGError error = kCGErrorSuccess;
  for (CGDirectDisplayID display : read_online_displays(api_, error)) {
    const std::uint32_t capacity = api_.CGDisplayGammaTableCapacity(display);
    if (capacity == 0) continue;
    std::vector<CGGammaValue> red(capacity), green(capacity), blue(capacity);
    std::uint32_t samples = 0;
    if (api_.CGGetDisplayTransferByTable(display, capacity, red.data(), green.data(), blue.data(), &samples) !=
        kCGErrorSuccess)
      continue;
    const std::uint32_t n = std::min(samples, capacity);
    bool restored = false;
    // One sample above the threshold in one channel is enough. The blackout writes zeros, so the
    // small margin tolerates values such as 0.005 that are read back for a dark table.
    for (std::uint32_t i = 0; i < n && !restored; ++i)
      restored = red[i] > kRestoredSampleThreshold || green[i] > kRestoredSampleThreshold ||
                 blue[i] > kRestoredSampleThreshold;
    if (restored) {
      api_.NSLog("Gamma was restored by system, reapplying blackout");
      CGError again = kCGErrorSuccess;
      for (CGDirectDisplayID each : read_online_displays(api_, again)) apply_blackout_to_display(each);
      // The inner loop has just gone over all online displays, so the remaining ones need no check
      // in this tick.
      break;
    }
  }

  if (now < deadline) {
    schedule_tick(generation);
  } else {
    api_.NSLog("Blackout monitoring period ended");
    monitor_running_ = false;
  }
}

// ---- the deferred shutdown

void PrivacyUnit::request_shutdown(const char* reason) {
  if (shutdown_requested_) return;
  shutdown_requested_ = true;
  api_.NSLog("Privacy mode shutdown requested: %s", reason);
  main_queue_.dispatch_async([this] { execute_deferred_shutdown(); });
}

// Does the work of switch_off from the main queue, with nobody to hand the restore result to. Both
// flags must hold: a switch-off in the meantime clears them and leaves nothing to do here.
void PrivacyUnit::execute_deferred_shutdown() {
  std::lock_guard lock(mutex_);
  if (shutdown_requested_ && active_) {
    api_.NSLog("Executing deferred privacy mode shutdown");
    api_.CGDisplayRemoveReconfigurationCallback(display_reconfiguration_callback, this);
    remove_event_tap();
    restore_saved_gamma_tables();
    api_.CGDisplayRestoreColorSyncSettings();
    saved_gamma_tables_.clear();
    active_ = false;
    monitor_start_ms_ = 0;
    monitor_running_ = false;
    ++monitor_generation_;
  }
  shutdown_requested_ = false;
}

// The local static is built once, even when several threads make the first call together, so all
// callers share one state and one lock.
bool MacSetPrivacyMode(bool on) {
  // Never destroyed: a switch at exit could wait for a main thread that no longer serves the queue.
  static auto* unit = new PrivacyUnit(system_api(), main_queue());
  return unit->set_privacy_mode(on);
}

}  // namespace privacy_mode
