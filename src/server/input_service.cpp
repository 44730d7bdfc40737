#include "server/input_service.hpp"

namespace libvexaloom::server::input_service {
namespace {

class StandIn final : public InputService {
 public:
  void fix_key_down_timeout_at_exit() override {}
};

}  // namespace

InputService& stand_in_input_service() {
  static auto* s = new StandIn();
  return *s;
}

}  // namespace libvexaloom::server::input_service
