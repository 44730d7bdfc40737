#pragma once
// What the request handler asks of privacy mode. Not part of this build yet: the stand-in has no
// implementation current, so nothing is switched or turned off. Module libvexaloom::privacy_mode.
#include "qor_common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace libvexaloom::privacy_mode {

/// The privacy-mode state the handler passes when it turns privacy mode off.
enum class PrivacyOff : std::uint8_t { off_by_peer };

class PrivacyMode {
 public:
  virtual ~PrivacyMode() = default;
  /// Absent when no privacy-mode implementation is current, else its outcome.
  virtual std::optional<qor_common::Status> turn_off_current(std::int32_t conn_id, PrivacyOff state) = 0;
  /// Makes the implementation named `key` the current one.
  virtual void switch_impl(std::string key) = 0;
};

/// The stand-in of this build. Never destroyed.
PrivacyMode& stand_in_privacy_mode();

}  // namespace libvexaloom::privacy_mode
