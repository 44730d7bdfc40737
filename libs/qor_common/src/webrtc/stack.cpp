#include "qor_common/webrtc/stack.hpp"

#include <mutex>

namespace qor_common::webrtc {

namespace {

struct Registered {
  std::mutex mutex;
  std::shared_ptr<Stack> stack;
};

Registered& registered() {
  static auto* r = new Registered();  // never destroyed: no destructor races a late user
  return *r;
}

}  // namespace

std::string_view state_name(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::created:
      return "new";
    case PeerConnectionState::connecting:
      return "connecting";
    case PeerConnectionState::connected:
      return "connected";
    case PeerConnectionState::disconnected:
      return "disconnected";
    case PeerConnectionState::failed:
      return "failed";
    case PeerConnectionState::closed:
      return "closed";
    case PeerConnectionState::unspecified:
      break;
  }
  return "Unspecified";
}

std::shared_ptr<Stack> stack() {
  auto& r = registered();
  std::lock_guard lock(r.mutex);
  return r.stack;
}

void set_stack(std::shared_ptr<Stack> s) {
  auto& r = registered();
  std::lock_guard lock(r.mutex);
  r.stack = std::move(s);
}

bool default_address_filter(const boost::asio::ip::address& address) {
  if (!address.is_v6()) return true;
  auto bytes = address.to_v6().to_bytes();
  return !(bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80);
}

}  // namespace qor_common::webrtc
