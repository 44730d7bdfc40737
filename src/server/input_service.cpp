/*
 * Tracks which keys are down and since when, and releases those left pressed. A release pass
 * copies the map, takes each due key out of it and queues a block on the main queue; that block
 * later posts the key-up event. Raw keys go through the event simulator, library keys are first
 * translated to a Key and go through the shared input simulator. The key map, the shared simulator
 * and the event simulator each have their own lock, and no method here holds two of them at once.
 */
#include "server/input_service.hpp"

#include "qor_common/log.hpp"

#include <utility>

namespace libvexaloom::server::input_service {

namespace mi = vantrel::macos::macos_impl;
using vantrel::Key;

namespace {

/// Whole milliseconds from `then` to `now`, 0 when `now` reads earlier.
std::uint64_t elapsed_ms(const macos_api::Timespec& then, const macos_api::Timespec& now) {
  // The nanosecond part may be negative and borrows from the seconds: from 10 s 900,000,000 ns to
  // 12 s 100,000,000 ns is 1,200,000,000 ns, so 1200 ms.
  const std::int64_t ns = (now.tv_sec - then.tv_sec) * 1'000'000'000 + (now.tv_nsec - then.tv_nsec);
  if (ns <= 0) return 0;
  return static_cast<std::uint64_t>(ns) / 1'000'000;
}

bool is_scalar_value(std::uint32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

}  // namespace

// The position in the array decides the code, index plus one: Return at index 26 has code 27.
// Inserting an entry in the middle would shift every later code.
const std::unordered_map<std::int32_t, Key>& key_code_map() {
  static const auto* map = [] {
    static constexpr Key::Id kByCode[] = {
        Key::Alt,        Key::Backspace,    Key::CapsLock, Key::Control,    Key::Delete,  Key::DownArrow,
        Key::End,        Key::Escape,       Key::F1,       Key::F10,        Key::F11,     Key::F12,
        Key::F2,         Key::F3,           Key::F4,       Key::F5,         Key::F6,      Key::F7,
        Key::F8,         Key::F9,           Key::Home,     Key::LeftArrow,  Key::Meta,    Key::Option,
        Key::PageDown,   Key::PageUp,       Key::Return,   Key::RightArrow, Key::Shift,   Key::Space,
        Key::Tab,        Key::UpArrow,      Key::Numpad0,  Key::Numpad1,    Key::Numpad2, Key::Numpad3,
        Key::Numpad4,    Key::Numpad5,      Key::Numpad6,  Key::Numpad7,    Key::Numpad8, Key::Numpad9,
        Key::Cancel,     Key::Clear,        Key::Alt,      Key::Pause,      Key::Kana,    Key::Hangul,
        Key::Junja,      Key::Final,        Key::Hanja,    Key::Kanji,      Key::Convert, Key::Select,
        Key::Print,      Key::Execute,      Key::Snapshot, Key::Insert,     Key::Help,    Key::Sleep,
        Key::Separator,  Key::Scroll,       Key::NumLock,  Key::RWin,       Key::Apps,    Key::Multiply,
        Key::Add,        Key::Subtract,     Key::Decimal,  Key::Divide,     Key::Equals,  Key::NumpadEnter,
        Key::RightShift, Key::RightControl, Key::RightAlt,
    };
    static_assert(std::size(kByCode) == 75);
    auto* m = new std::unordered_map<std::int32_t, Key>();
    m->reserve(75);
    for (std::size_t i = 0; i < std::size(kByCode); ++i) m->emplace(static_cast<std::int32_t>(i + 1), Key(kByCode[i]));
    return m;
  }();
  return *map;
}

std::optional<Key> key_for_library_id(std::uint64_t id) {
  if (id < kLayoutKeyIdBase) {
    const auto& map = key_code_map();
    auto it = map.find(static_cast<std::int32_t>(id));
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
  // An id of 10096 gives 97, the character "a". An id of 65295 gives 0xD800, a surrogate, and so
  // U+0000.
  const auto code = static_cast<std::uint32_t>(id - kLayoutKeyIdBase);
  return Key::layout(is_scalar_value(code) ? static_cast<char32_t>(code) : U'\0');
}

InputService::InputService(macos_api::Api& api, macos_api::MainQueue& main_queue)
    : api_(api), main_queue_(main_queue) {}

void InputService::update_key_down(KeysDownKey key, bool down) {
  // The clock is read before the lock: the lock guards only the map.
  std::optional<macos_api::Timespec> now;
  if (down) now = api_.clock_gettime_uptime_raw();
  std::lock_guard lock(keys_down_lock_);
  // A repeated press stores a new instant, so the timeout counts from the latest press.
  if (down)
    keys_down_.insert_or_assign(key, *now);
  else
    keys_down_.erase(key);
}

std::map<KeysDownKey, macos_api::Timespec> InputService::keys_down() const {
  std::lock_guard lock(keys_down_lock_);
  return keys_down_;
}

void InputService::fix_key_down_timeout(bool at_exit) {
  std::map<KeysDownKey, macos_api::Timespec> copy;
  {
    // The pass works on a copy because update_key_down takes this same mutex, which must not be
    // locked twice by one thread.
    std::lock_guard lock(keys_down_lock_);
    if (keys_down_.empty()) return;
    copy = keys_down_;
  }
  for (const auto& [key, down_at] : copy) {
    // A key down for exactly 360000 ms is released, one at 359999 ms stays for a later pass.
    if (!at_exit && elapsed_ms(down_at, api_.clock_gettime_uptime_raw()) < kKeyDownTimeoutMs) continue;
    update_key_down(key, false);
    // The block gets its own copy of the key, as the map copied above is gone once the pass
    // returns. It also keeps `this`, so the service must outlive the queued blocks.
    main_queue_.dispatch_async([this, key = key] { release_key_block(key); });
  }
}

void InputService::fix_key_down_timeout_at_exit() {
  // The exchange lets one caller through even when several arrive together.
  if (at_exit_done_.exchange(true)) return;
  fix_key_down_timeout(true);
  QLOG_INFO(kLogTarget, "fix_key_down_timeout_at_exit");
}

mi::InputSimulator& InputService::init_input_simulator() {
  if (!shared_.simulator) shared_.simulator = std::make_unique<mi::InputSimulator>(api_);
  return *shared_.simulator;
}

void InputService::release_key_block(KeysDownKey key) {
  if (const auto* raw = std::get_if<RawKey>(&key)) {
    post_simulated_event(SimulatedEvent{*raw, false});
    return;
  }
  const std::optional<Key> k = key_for_library_id(std::get<LibraryKeyId>(key).id);
  if (!k) return;
  {
    // The lock covers creation, key lookup and posting, since all of them use the shared
    // simulator.
    std::lock_guard lock(shared_.lock);
    mi::InputSimulator& sim = init_input_simulator();
    const mi::CGKeyCode code = mi::key_to_keycode(sim, *k);
    if (macos_api::CGEventSourceRef source = sim.event_source()) {
      if (macos_api::CGEventRef event = api_.CGEventCreateKeyboardEvent(source, code, false))
        mi::post_event_with_flags(api_, sim.modifier_flags, sim.ignore_flags, event, code);
    }
  }
  QLOG_DEBUG(kLogTarget, "Fixed {} timeout", k->fmt_debug());
}

void InputService::post_simulated_event(const SimulatedEvent& event) {
  std::lock_guard lock(event_simulator_lock_);
  if (!post_location_) return;
  // A configured location: the simulator's key event, from no particular source, posted there.
  if (macos_api::CGEventRef e =
          api_.CGEventCreateKeyboardEvent(nullptr, static_cast<mi::CGKeyCode>(event.key.code), event.key_down)) {
    api_.CGEventPost(*post_location_, e);
    // The create call hands over a reference, which is given back after posting.
    api_.CFRelease(e);
  }
}

InputService& input_service() {
  static auto* service = new InputService(macos_api::system_api(), macos_api::main_queue());
  return *service;
}

void fix_key_down_timeout_at_exit() { input_service().fix_key_down_timeout_at_exit(); }

namespace {

class ProcessKeyRelease final : public KeyRelease {
 public:
  // The qualified name reaches the namespace function; the bare name would find this method and
  // call itself without end.
  void fix_key_down_timeout_at_exit() override { input_service::fix_key_down_timeout_at_exit(); }
};

}  // namespace

KeyRelease& process_key_release() {
  static auto* release = new ProcessKeyRelease();
  return *release;
}

}  // namespace libvexaloom::server::input_service
