/*
 * Holds the process-wide WebRTC stack and a few helpers for its users. set_stack swaps the shared
 * pointer under a mutex and stack() returns a copy, so a caller keeps its stack alive across a
 * later swap and gets null before one is set. The helpers name peer states, filter addresses and
 * read queued messages.
 */
#include "qor_common/webrtc/stack.hpp"

#include <algorithm>
#include <mutex>
#include <string>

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
  // Rejects IPv6 link-local addresses, fe80::/10. The mask keeps the top two bits of the second
  // byte: febf::1 gives 0x80 and is refused, fec0::1 gives 0xC0 and passes.
  return !(bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80);
}

boost::asio::awaitable<Result<std::size_t>> read_queued_message(async::Queue<std::vector<std::uint8_t>>& queue,
                                                                std::span<std::uint8_t> buffer) {
  using R = Result<std::size_t>;
  auto pop = queue.pop();
  auto next = co_await std::move(pop);
  if (!next) co_return R(next.error());
  // No message reads as 0 bytes, just like an empty one. An oversized message has already left the
  // queue when the error is returned.
  if (!*next) co_return R(std::size_t{0});
  const std::vector<std::uint8_t>& m = **next;
  if (m.size() > buffer.size()) co_return R(fail("message of " + std::to_string(m.size()) + " bytes too long"));
  std::copy(m.begin(), m.end(), buffer.begin());
  co_return R(m.size());
}

}  // namespace qor_common::webrtc
