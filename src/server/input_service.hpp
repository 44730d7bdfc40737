#pragma once
// Release of keys left pressed by remote input: the keys that are down with the instant each went
// down, and release passes that post their key-up events on the main dispatch queue (at exit every
// key, otherwise those down for six minutes or more). The releases run only while the main thread
// serves that queue, which the service's main thread never does. Module
// libvexaloom::server::input_service.
#include "macos_api/api.hpp"
#include "macos_api/main_queue.hpp"
#include "vantrel/key.hpp"
#include "vantrel/macos/macos_impl.hpp"

#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace libvexaloom::server::input_service {

inline constexpr std::string_view kLogTarget = "libvexaloom::server::input_service";

/// A key down this long (milliseconds) is released by a pass without the at-exit flag.
inline constexpr std::uint64_t kKeyDownTimeoutMs = 360000;
/// Library key ids from this one on stand for the character id - kLayoutKeyIdBase.
inline constexpr std::uint64_t kLayoutKeyIdBase = 9999;

/// A key of the keyboard and mouse event simulator: its platform key code.
struct RawKey {
  std::uint32_t code = 0;
  friend auto operator<=>(const RawKey&, const RawKey&) = default;
};
/// A library key id: 0 to 9998 a code of the key-code table, from 9999 on a character.
struct LibraryKeyId {
  std::uint64_t id = 0;
  friend auto operator<=>(const LibraryKeyId&, const LibraryKeyId&) = default;
};
using KeysDownKey = std::variant<RawKey, LibraryKeyId>;

/// The key a library key id releases: the key-code table's key for 0 to 9998 (none without an
/// entry); Layout of the character id - 9999 (taken modulo 2^32, U+0000 when that is no Unicode
/// scalar value) from 9999 on.
std::optional<vantrel::Key> key_for_library_id(std::uint64_t id);

/// The key-code table: codes 1 to 75 (45 gives Alt, as 1 does). Built on first use, never destroyed.
const std::unordered_map<std::int32_t, vantrel::Key>& key_code_map();

/// An event of the keyboard and mouse event simulator (only key releases are made here).
struct SimulatedEvent {
  RawKey key;
  bool key_down = false;
};

/// The input service's state: the keys that are down, the shared input simulator, the at-exit flag
/// and the event simulator's posting set-up. input_service() is the process's instance; tests build
/// their own over the recording backend and a served queue.
class InputService {
 public:
  InputService(macos_api::Api& api, macos_api::MainQueue& main_queue);
  InputService(const InputService&) = delete;
  InputService& operator=(const InputService&) = delete;

  /// Records a press (the key with the current instant, replacing an earlier entry) or a release
  /// (the entry is removed, if any).
  void update_key_down(KeysDownKey key, bool down);
  /// A copy of the keys that are down, with the instant each went down.
  std::map<KeysDownKey, macos_api::Timespec> keys_down() const;

  /// One release pass: each key that is due (every key at exit, else those down for
  /// kKeyDownTimeoutMs or more) is removed and its release queued on the main queue. Returns at once.
  void fix_key_down_timeout(bool at_exit);
  /// The at-exit pass, once per instance: later calls do nothing. Logs
  /// "fix_key_down_timeout_at_exit" after the pass.
  void fix_key_down_timeout_at_exit();

  /// What the main queue runs for one key: posts its key-up event and (for a library key) logs
  /// "Fixed <key> timeout".
  void release_key_block(KeysDownKey key);
  /// Posts through the event simulator: only when a post location is configured, which nothing here
  /// does, so nothing is posted.
  void post_simulated_event(const SimulatedEvent& event);

  /// The shared simulator, created on first use. Every use holds `lock`.
  struct SharedSimulator {
    std::mutex lock;
    std::unique_ptr<vantrel::macos::macos_impl::InputSimulator> simulator;
  };
  /// Creates the shared simulator unless it exists; the caller holds shared_simulator().lock.
  vantrel::macos::macos_impl::InputSimulator& init_input_simulator();
  SharedSimulator& shared_simulator() { return shared_; }

 private:
  macos_api::Api& api_;
  macos_api::MainQueue& main_queue_;

  mutable std::mutex keys_down_lock_;
  std::map<KeysDownKey, macos_api::Timespec> keys_down_;

  SharedSimulator shared_;
  std::atomic<bool> at_exit_done_{false};

  // The event simulator: its own lock and the post location nothing configures.
  std::mutex event_simulator_lock_;
  std::optional<macos_api::CGEventTapLocation> post_location_;
};

/// The process's input service, on the system backend and the process's main queue. Never destroyed.
InputService& input_service();

/// What the request handler asks of the input service.
class KeyRelease {
 public:
  virtual ~KeyRelease() = default;
  /// Releases every key still held down; returns at once.
  virtual void fix_key_down_timeout_at_exit() = 0;
};

/// The process's input service (`input_service()`) as a `KeyRelease`. Never destroyed.
KeyRelease& process_key_release();

/// Releases every key still down, once per process: the request handler calls this for Close.
void fix_key_down_timeout_at_exit();

}  // namespace libvexaloom::server::input_service
