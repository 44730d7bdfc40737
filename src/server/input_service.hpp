#pragma once
// What the request handler asks of the input service. Not part of this build yet: the stand-in has
// no key held down to release. Module libvexaloom::server::input_service.

namespace libvexaloom::server::input_service {

class InputService {
 public:
  virtual ~InputService() = default;
  /// Releases every key the input side still holds down; returns at once.
  virtual void fix_key_down_timeout_at_exit() = 0;
};

/// The stand-in of this build. Never destroyed.
InputService& stand_in_input_service();

}  // namespace libvexaloom::server::input_service
