#pragma once
// The stack of our own behind the Stack interface. Module qor_common::webrtc.
//
// Remote candidates: the interface takes them as "a=candidate:" lines inside the remote
// description; candidates the far side trickles later go in through add_remote_candidate below (a
// free function, so the Stack interface and its fake stay as they are). Candidates given before the
// remote description are kept and applied with it. ".local" candidates are dropped in both ways.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor_common/result.hpp"
#include "qor_common/webrtc/stack.hpp"

namespace qor_common::webrtc {

/// The stack of our own: ICE through libnice, DTLS 1.2 through OpenSSL, SCTP through usrsctp,
/// data channels (RFC 8832), everything on io_runtime(). One per process is enough; creating a
/// second returns the same shared state. None when the runtime cannot be built. Built into the
/// module "vexaloom_webrtc.so" too, which a process loads on first use (stack_module.hpp).
std::shared_ptr<Stack> native_stack();

/// Adds one remote candidate to a peer connection made by native_stack(). candidate is the
/// attribute value with or without its "a=" / "candidate:" prefix ("1 1 UDP 2122 127.0.0.1 5000
/// typ host"); an empty text or "end-of-candidates" marks the end of the far side's gathering.
/// Fails for a connection of another stack and for a text that is no candidate; a ".local"
/// candidate is dropped without error.
Status add_remote_candidate(PeerConnection& connection, std::string_view candidate);

/// How a channel of create_data_channel below delivers: PeerConnection::create_data_channel makes
/// the ordered, fully reliable kind; at most one of the two limits may be set.
struct DataChannelOptions {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::uint16_t> max_packet_lifetime;  // milliseconds
  std::string protocol;
};

/// A channel negotiated in band with these options, on a peer connection made by native_stack().
boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(PeerConnection& connection,
                                                                                 std::string label,
                                                                                 DataChannelOptions options);

}  // namespace qor_common::webrtc
