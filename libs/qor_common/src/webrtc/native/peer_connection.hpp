#pragma once
// One peer connection of the native stack and its data channels. Module qor_common::webrtc::native.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_common/result.hpp"
#include "qor_common/webrtc/native_stack.hpp"
#include "qor_common/webrtc/stack.hpp"

namespace qor_common::webrtc::native {

/// A STUN or TURN server with its address resolved.
struct RelayServer {
  std::string ip;
  unsigned port = 0;
  std::string username, credential;
  bool tls = false;
};

struct ResolvedConfiguration {
  std::optional<RelayServer> stun;
  std::vector<RelayServer> turn;
  bool relay_only = false;
  std::vector<boost::asio::ip::address> local_addresses;
};

/// The STUN server, TURN servers and local addresses a new peer connection uses; fails when no
/// local address passes the filter.
Result<ResolvedConfiguration> resolve_configuration(const EngineSettings& settings, const Configuration& configuration);

/// The process-wide congestion switch, as Stack::set_congestion_switch last set it.
bool congestion_switch();

Result<std::shared_ptr<PeerConnection>> make_peer_connection(EngineSettings settings, ResolvedConfiguration config);
std::shared_ptr<DataChannel> make_placeholder_channel();
boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_channel(PeerConnection& connection,
                                                                            std::string label,
                                                                            DataChannelOptions options);
Status add_candidate(PeerConnection& connection, std::string_view candidate);

}  // namespace qor_common::webrtc::native
