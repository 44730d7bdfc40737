#pragma once
// The switch grant registered with the API server when the sides of a session switch. Not part of
// this build yet: the stand-in registers nothing. Module libvexaloom::sync.
#include <string>

namespace libvexaloom::sync {

class SwitchGrant {
 public:
  virtual ~SwitchGrant() = default;
  /// Registers a switch grant for `code` with the API server; failures only in its own records.
  virtual void register_switch_grant(std::string code) = 0;
};

/// The stand-in of this build. Never destroyed.
SwitchGrant& stand_in_switch_grant();

}  // namespace libvexaloom::sync
