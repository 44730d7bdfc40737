#pragma once
// Privacy mode as the program sees it: implementations chosen by key from a registry, the current
// one (created on first use, the key read from the UI-side options cache), and the macOS one, which
// records which connection owns privacy mode and switches the native privacy unit.
// Module libvexaloom::privacy_mode.
//
// Lock order: the current implementation's lock, then the registry's, then the unit's.
#include "qor_common/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace libvexaloom::privacy_mode {

/// The state passed when privacy mode is turned off.
enum class PrivacyOff : std::uint8_t { off_succeeded = 0, off_by_peer = 1, off_unknown = 2 };

/// The one registered implementation key, also the default one.
inline constexpr std::string_view kMacImplKey = "privacy_mode_impl_macos";
/// The option that names the implementation made current on first use.
inline constexpr std::string_view kImplKeyOption = "privacy-mode-impl-key";

inline constexpr std::string_view kOccupiedError = "Privacy occupied by another one.";
inline constexpr std::string_view kTurnOnError = "Failed to turn on privacy mode";
inline constexpr std::string_view kTurnOffError = "Failed to turn off privacy mode";
inline constexpr std::string_view kNotOwnerError = "Failed to turn off privacy mode that belongs to someone else.";

/// What the request handler asks of privacy mode.
class PrivacyMode {
 public:
  virtual ~PrivacyMode() = default;
  /// Absent when no privacy-mode implementation is current, else its outcome.
  virtual std::optional<qor_common::Status> turn_off_current(std::int32_t conn_id, PrivacyOff state) = 0;
  /// Makes the implementation named `key` the current one; an unknown or the current key changes
  /// nothing.
  virtual void switch_impl(std::string key) = 0;
};

/// One privacy-mode implementation. Destroying it switches privacy mode off.
class PrivacyModeImpl {
 public:
  virtual ~PrivacyModeImpl() = default;
  virtual qor_common::Status init() = 0;
  virtual bool query_flag() = 0;
  virtual void clear() = 0;
  virtual qor_common::Result<bool> turn_on(std::int32_t conn_id) = 0;
  virtual qor_common::Status turn_off(std::int32_t conn_id, PrivacyOff state) = 0;
  virtual std::int32_t owner_conn_id() = 0;
  virtual const std::string& impl_key() = 0;
  virtual qor_common::Result<bool> check_on_conn_id(std::int32_t conn_id) = 0;
  virtual qor_common::Status check_off_conn_id(std::int32_t conn_id) = 0;
};

/// Switches the native unit: true when privacy mode is in the requested state afterwards.
using SetPrivacyMode = std::function<bool(bool on)>;

/// The macOS implementation. The owner is the connection id that turned privacy mode on, 0 for
/// nobody; a connection id of 0 stands for any connection when turning off. Not locked itself:
/// the registry's lock guards it.
class MacPrivacyMode final : public PrivacyModeImpl {
 public:
  /// Switches nothing.
  MacPrivacyMode(std::string impl_key, SetPrivacyMode set_privacy_mode);
  ~MacPrivacyMode() override;
  MacPrivacyMode(const MacPrivacyMode&) = delete;
  MacPrivacyMode& operator=(const MacPrivacyMode&) = delete;

  /// The factory registered under kMacImplKey, over the process's privacy unit.
  static std::unique_ptr<PrivacyModeImpl> new_boxed(std::string_view key);

  qor_common::Status init() override;
  bool query_flag() override;
  void clear() override;
  qor_common::Result<bool> turn_on(std::int32_t conn_id) override;
  qor_common::Status turn_off(std::int32_t conn_id, PrivacyOff state) override;
  std::int32_t owner_conn_id() override;
  const std::string& impl_key() override;
  qor_common::Result<bool> check_on_conn_id(std::int32_t conn_id) override;
  qor_common::Status check_off_conn_id(std::int32_t conn_id) override;

 private:
  std::string impl_key_;
  std::int32_t conn_id_ = 0;
  SetPrivacyMode set_privacy_mode_;
};

using ImplFactory = std::function<std::unique_ptr<PrivacyModeImpl>(std::string_view key)>;
using ImplCreators = std::unordered_map<std::string, ImplFactory>;

/// The registry and the current implementation. The process has one (process_privacy_mode());
/// tests build their own. Everything is created on first use: the current implementation by the
/// first call, reading the key option first, then the registry.
class Registry final : public PrivacyMode {
 public:
  Registry(std::function<std::string(std::string_view)> read_option, std::function<ImplCreators()> make_creators);

  std::optional<qor_common::Status> turn_off_current(std::int32_t conn_id, PrivacyOff state) override;
  void switch_impl(std::string key) override;

  /// The current implementation's key, "" when there is none (creates it on first use).
  std::string current_impl_key();

 private:
  // With current_mutex_ held.
  void ensure_current();

  std::function<std::string(std::string_view)> read_option_;
  std::function<ImplCreators()> make_creators_;
  std::mutex current_mutex_;
  bool current_created_ = false;
  std::unique_ptr<PrivacyModeImpl> current_;
  std::mutex creators_mutex_;
  std::optional<ImplCreators> creators_;
};

/// The registry of this process: the macOS implementation, its key read through the UI-side
/// options cache. Never destroyed.
PrivacyMode& process_privacy_mode();

}  // namespace libvexaloom::privacy_mode
