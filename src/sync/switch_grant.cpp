#include "sync/switch_grant.hpp"

namespace libvexaloom::sync {
namespace {

class StandIn final : public SwitchGrant {
 public:
  void register_switch_grant(std::string) override {}
};

}  // namespace

SwitchGrant& stand_in_switch_grant() {
  static auto* s = new StandIn();
  return *s;
}

}  // namespace libvexaloom::sync
