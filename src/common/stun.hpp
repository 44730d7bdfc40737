#pragma once
// A STUN binding client (RFC 5389): the request, the reading of a response and one binding
// exchange over a connected UDP socket. Module libvexaloom::common.
//
// A reply counts only when it comes from the queried server (the socket is connected to it, so
// the system drops datagrams from anyone else) and carries the request's transaction id; every
// other datagram is ignored and the wait goes on.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_common/result.hpp"

namespace libvexaloom::common::stun {

using Bytes = std::vector<std::uint8_t>;
using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kSoftware = 0x8022;
/// The value of the software attribute of our requests.
inline constexpr std::string_view kSoftwareName = "Vexaloom";

/// A fresh random transaction id.
TransactionId new_transaction_id();

/// A binding request with the software attribute (padded to four bytes).
Bytes binding_request(const TransactionId& id, std::string_view software = kSoftwareName);

/// What one datagram says about the exchange with the given id.
struct Reading {
  /// The datagram is no STUN response to this request (other id, not STUN, a request): ignore it.
  bool ignored = true;
  /// A success response's mapped address (XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS).
  std::optional<boost::asio::ip::udp::endpoint> mapped;
  /// Set for an error response or a success response without a usable address.
  std::optional<std::string> error;
};
Reading read_response(std::span<const std::uint8_t> datagram, const TransactionId& id);

/// Socket-address text: "[v6]:port" or "a.b.c.d:port".
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

struct BindingTimes {
  /// The request is sent again after each interval without an answer.
  std::chrono::milliseconds retransmit{1000};
  /// No answer within this time since the first send fails the exchange.
  std::chrono::milliseconds give_up{10'000};
};

/// Sends a binding request on socket, which must be connected to the server, and waits for its
/// answer. Fails on a send or receive error, an error response, or when give_up has passed.
boost::asio::awaitable<qor_common::Result<boost::asio::ip::udp::endpoint>> binding(boost::asio::ip::udp::socket& socket,
                                                                                   BindingTimes times);

}  // namespace libvexaloom::common::stun
