/*
 * Keeps track of which connection owns privacy mode and switches the native unit to match. Calls
 * reach the current implementation through the registry, which creates it on first use and holds
 * one mutex for the whole call, so the owner id needs no lock of its own. The owner changes only
 * after the unit reports success, except on clear and destruction, which forget it whatever the
 * unit answers.
 */
#include "privacy_mode/privacy_mode.hpp"

#include "privacy_mode/privacy_unit.hpp"
#include "ui_interface/ui_interface.hpp"

#include <utility>

namespace libvexaloom::privacy_mode {

using qor_common::fail;

MacPrivacyMode::MacPrivacyMode(std::string impl_key, SetPrivacyMode set_privacy_mode)
    : impl_key_(std::move(impl_key)), set_privacy_mode_(std::move(set_privacy_mode)) {}

MacPrivacyMode::~MacPrivacyMode() {
  (void)set_privacy_mode_(false);
  conn_id_ = 0;
}

std::unique_ptr<PrivacyModeImpl> MacPrivacyMode::new_boxed(std::string_view key) {
  return std::make_unique<MacPrivacyMode>(std::string(key),
                                          [](bool on) { return ::privacy_mode::MacSetPrivacyMode(on); });
}

qor_common::Status MacPrivacyMode::init() { return {}; }

bool MacPrivacyMode::query_flag() { return false; }

void MacPrivacyMode::clear() {
  (void)set_privacy_mode_(false);
  conn_id_ = 0;
}

qor_common::Result<bool> MacPrivacyMode::turn_on(std::int32_t conn_id) {
  // The owner asking again succeeds without switching the unit a second time.
  if (conn_id == conn_id_) return true;
  if (conn_id_ != 0) return fail(std::string(kOccupiedError));
  if (!set_privacy_mode_(true)) return fail(std::string(kTurnOnError));
  conn_id_ = conn_id;
  return true;
}

qor_common::Status MacPrivacyMode::turn_off(std::int32_t conn_id, PrivacyOff) {
  // With owner 7, a call from 7 or 0 goes on and 9 is refused; with no owner, every caller gets
  // through to the unit.
  if (conn_id != conn_id_ && conn_id != 0 && conn_id_ != 0) return fail(std::string(kNotOwnerError));
  if (!set_privacy_mode_(false)) return fail(std::string(kTurnOffError));
  conn_id_ = 0;
  return {};
}

std::int32_t MacPrivacyMode::owner_conn_id() { return conn_id_; }

const std::string& MacPrivacyMode::impl_key() { return impl_key_; }

// With owner 7, connection 7 gets true and 9 an error; with no owner, 9 gets false.
qor_common::Result<bool> MacPrivacyMode::check_on_conn_id(std::int32_t conn_id) {
  if (conn_id == conn_id_) return true;
  if (conn_id_ == 0) return false;
  return fail(std::string(kOccupiedError));
}

qor_common::Status MacPrivacyMode::check_off_conn_id(std::int32_t conn_id) {
  if (conn_id != conn_id_ && conn_id != 0 && conn_id_ != 0) return fail(std::string(kNotOwnerError));
  return {};
}

Registry::Registry(std::function<std::string(std::string_view)> read_option,
                   std::function<ImplCreators()> make_creators)
    : read_option_(std::move(read_option)), make_creators_(std::move(make_creators)) {}

// The option callback runs under current_mutex_, which is not recursive, so it must not call back
// into this registry.
void Registry::ensure_current() {
  if (current_created_) return;
  // Set before the work, so creation is tried once: if no creator fits, there is no current
  // implementation until switch_impl sets one.
  current_created_ = true;
  // The option is read before the registry's lock is taken.
  std::string key = read_option_(kImplKeyOption);
  if (key != kMacImplKey) key = std::string(kMacImplKey);
  std::lock_guard lock(creators_mutex_);
  if (!creators_) creators_ = make_creators_();
  auto it = creators_->find(key);
  if (it != creators_->end()) current_ = it->second(key);
}

std::optional<qor_common::Status> Registry::turn_off_current(std::int32_t conn_id, PrivacyOff state) {
  std::lock_guard lock(current_mutex_);
  ensure_current();
  if (!current_) return std::nullopt;
  return current_->turn_off(conn_id, state);
}

void Registry::switch_impl(std::string key) {
  std::lock_guard lock(current_mutex_);
  ensure_current();
  // Switching to the key already in use keeps the implementation, and with it the recorded owner
  // and the unit's state.
  if (current_ && current_->impl_key() == key) return;
  std::lock_guard creators_lock(creators_mutex_);
  if (!creators_) creators_ = make_creators_();
  auto it = creators_->find(key);
  if (it == creators_->end()) return;
  // If the factory throws here, the old implementation stays current.
  auto replacement = it->second(key);
  // The old one switches privacy mode off as it goes, after the new one exists.
  current_.reset();
  current_ = std::move(replacement);
}

std::string Registry::current_impl_key() {
  std::lock_guard lock(current_mutex_);
  ensure_current();
  return current_ ? current_->impl_key() : std::string();
}

PrivacyMode& process_privacy_mode() {
  // Construction only stores the two callbacks; the option and the creators are fetched by the
  // first call that needs them.
  static auto* registry = new Registry([](std::string_view key) { return ui_interface::get_option(key); },
                                       [] {
                                         return ImplCreators{{std::string(kMacImplKey), &MacPrivacyMode::new_boxed}};
                                       });
  return *registry;
}

}  // namespace libvexaloom::privacy_mode
