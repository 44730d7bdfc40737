#include "privacy_mode/privacy_mode.hpp"

namespace libvexaloom::privacy_mode {
namespace {

class StandIn final : public PrivacyMode {
 public:
  std::optional<qor_common::Status> turn_off_current(std::int32_t, PrivacyOff) override { return std::nullopt; }
  void switch_impl(std::string) override {}
};

}  // namespace

PrivacyMode& stand_in_privacy_mode() {
  static auto* s = new StandIn();
  return *s;
}

}  // namespace libvexaloom::privacy_mode
