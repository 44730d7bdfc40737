#pragma once
// The WebRTC stack as the transport uses it: peer connections, data channels read and written as a
// raw message stream once detached, session descriptions, local candidates, state events and
// close. The transport is written against this interface only; an implementation registers itself
// with set_stack. A build without one has no WebRTC transport. Module qor_common::webrtc.
//
// Handlers registered on a peer connection or channel are called by the stack on the WebRTC I/O
// runtime, never while the caller of a registering or closing operation holds a lock of the stack;
// those of one peer connection and its channels one at a time, in the order of their events.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_common/async.hpp"
#include "qor_common/result.hpp"
#include "qor_common/webrtc/endpoint.hpp"
#include "qor_common/webrtc/ice_servers.hpp"

namespace qor_common::webrtc {

/// The peer-connection states as the stack reports them.
enum class PeerConnectionState : std::uint8_t {
  unspecified,
  created,
  connecting,
  connected,
  disconnected,
  failed,
  closed
};

/// "Unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view state_name(PeerConnectionState state);

/// A local ICE candidate: the candidate attribute value ("foundation component ..."), and the
/// stack's mid, line index and user fragment for it.
struct IceCandidate {
  std::string attribute;
  std::string sdp_mid;
  std::uint16_t sdp_mline_index = 0;
  std::optional<std::string> username_fragment;
};

/// A data channel turned into a raw message stream.
class DetachedChannel {
 public:
  virtual ~DetachedChannel() = default;
  /// Writes one binary message; the number of bytes written.
  virtual boost::asio::awaitable<Result<std::size_t>> write(std::vector<std::uint8_t> message) = 0;
  /// Reads one message into buffer; its length, 0 when the channel has ended or the message was
  /// empty. A read that is cancelled takes no message.
  virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;
};

/// DetachedChannel::read over the queue a stack fills with a channel's messages (an empty one
/// there marks the end): the next message into buffer, 0 at the end, an error for a message that
/// does not fit. A read that is cancelled takes no message.
boost::asio::awaitable<Result<std::size_t>> read_queued_message(async::Queue<std::vector<std::uint8_t>>& queue,
                                                                std::span<std::uint8_t> buffer);

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  virtual bool ordered() const = 0;
  virtual std::optional<std::uint16_t> max_retransmits() const = 0;
  virtual std::optional<std::uint16_t> max_packet_lifetime() const = 0;
  /// handler runs when the channel opens, at once when it is open already.
  virtual void on_open(std::function<void()> handler) = 0;
  /// Closes the channel; closing a closed channel succeeds.
  virtual boost::asio::awaitable<Status> close() = 0;
  /// The channel as a message stream; fails when detaching is off or the channel is not open.
  virtual boost::asio::awaitable<Result<std::shared_ptr<DetachedChannel>>> detach() = 0;
};

/// Per-peer-connection engine settings.
struct EngineSettings {
  /// Which local addresses candidates may use.
  std::function<bool(const boost::asio::ip::address&)> address_filter;
  bool mdns_disabled = true;
  bool detach_data_channels = true;
  /// ICE binding requests per candidate pair before it counts as failed.
  std::uint32_t binding_request_limit = 7;
};

enum class IceTransportPolicy : std::uint8_t { all, relay };

struct Configuration {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy policy = IceTransportPolicy::all;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  /// An ordered, fully reliable, negotiated-in-band channel.
  virtual boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(std::string label) = 0;
  virtual boost::asio::awaitable<Result<SessionDescription>> create_offer() = 0;
  virtual boost::asio::awaitable<Result<SessionDescription>> create_answer() = 0;
  virtual boost::asio::awaitable<Status> set_local_description(SessionDescription description) = 0;
  virtual boost::asio::awaitable<Status> set_remote_description(SessionDescription description) = 0;
  /// Closes the connection; the stack then reports the closed state. Closing twice is allowed.
  virtual boost::asio::awaitable<Status> close() = 0;
  /// Replaces the handler; none means gathering ended.
  virtual void on_ice_candidate(std::function<void(std::optional<IceCandidate>)> handler) = 0;
  virtual void on_connection_state_change(std::function<void(PeerConnectionState)> handler) = 0;
  virtual void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual Result<std::shared_ptr<PeerConnection>> create_peer_connection(const EngineSettings& settings,
                                                                         const Configuration& configuration) = 0;
  /// The process-wide switch read when an association is created: set selects the stack's
  /// alternative congestion handling.
  virtual void set_congestion_switch(bool set) = 0;
  /// A data channel connected to nothing (the answering side's placeholder).
  virtual std::shared_ptr<DataChannel> placeholder_channel() = 0;
};

/// The process's stack; none until one is registered.
std::shared_ptr<Stack> stack();
/// Registers the stack (none removes it).
void set_stack(std::shared_ptr<Stack> s);

/// Link-local IPv6 (fe80::/10) is refused, every other address accepted.
bool default_address_filter(const boost::asio::ip::address& address);

}  // namespace qor_common::webrtc
