/*
 * Learns the address under which a STUN server sees a local UDP socket. The exchange builds one
 * request, sends it repeatedly on a timer and passes each datagram received to the response
 * reader. The reader's verdict steers the loop: an ignored datagram keeps it waiting, while an
 * address or an error ends it. Numbers are big-endian on the wire, and the small read helpers do
 * no bounds checks, so lengths must be tested before they are called.
 */
#include "common/stun.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>
#include <variant>

namespace libvexaloom::common::stun {

namespace asio = boost::asio;
using asio::ip::udp;
using qor_common::fail;
using qor_common::Result;

namespace {

constexpr std::size_t kHeaderSize = 20;

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(get16(b, at)) << 16) | get16(b, at + 2);
}

// The value of a (XOR-)MAPPED-ADDRESS attribute; with xor set the port and address are
// un-masked with the cookie (and, for IPv6, the transaction id).
std::optional<udp::endpoint> read_address(std::span<const std::uint8_t> value, bool xor_masked,
                                          const TransactionId& id) {
  // The family and the port lie in the first four bytes, so these must exist before the address
  // size can be judged.
  if (value.size() < 4) return std::nullopt;
  const std::uint8_t family = value[1];
  std::uint16_t port = get16(value, 2);
  // The port is masked with the upper half of the cookie, 0x2112: a received 0xA147 becomes
  // 0x8055, which is port 32853.
  if (xor_masked) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  std::array<std::uint8_t, 16> mask{};
  // The mask starts with the cookie bytes 21 12 A4 42, and the 12 bytes of the id follow. IPv4
  // uses just the first four, so a received first byte of 0xE1 becomes 0xC0, or 192.
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  // The size must fit the family exactly, 4 + 4 bytes here and 4 + 16 for IPv6. Any other
  // combination counts as no address.
  if (family == 0x01 && value.size() == 8) {
    asio::ip::address_v4::bytes_type a{};
    for (std::size_t i = 0; i < 4; ++i) a[i] = static_cast<std::uint8_t>(value[4 + i] ^ (xor_masked ? mask[i] : 0));
    return udp::endpoint(asio::ip::address_v4(a), port);
  }
  if (family == 0x02 && value.size() == 20) {
    asio::ip::address_v6::bytes_type a{};
    for (std::size_t i = 0; i < 16; ++i) a[i] = static_cast<std::uint8_t>(value[4 + i] ^ (xor_masked ? mask[i] : 0));
    return udp::endpoint(asio::ip::address_v6(a), port);
  }
  return std::nullopt;
}

}  // namespace

TransactionId new_transaction_id() {
  // One device per thread, so that concurrent callers do not share an object that has no locking
  // of its own.
  static thread_local std::random_device device;
  TransactionId id{};
  for (auto& b : id) b = static_cast<std::uint8_t>(device());
  return id;
}

Bytes binding_request(const TransactionId& id, std::string_view software) {
  // Rounds up to a multiple of four: 5 characters take 8 bytes, 8 stay 8.
  const std::size_t padded = (software.size() + 3) / 4 * 4;
  Bytes out;
  out.reserve(kHeaderSize + 4 + padded);
  put16(out, kBindingRequest);
  // The length field leaves out the 20-byte header but counts the attribute's own 4 bytes and its
  // padding. An 8-character name gives 12 in a request of 32 bytes.
  put16(out, static_cast<std::uint16_t>(software.empty() ? 0 : 4 + padded));
  put32(out, kMagicCookie);
  out.insert(out.end(), id.begin(), id.end());
  if (!software.empty()) {
    put16(out, kSoftware);
    // The attribute states its length without padding, unlike the message length above.
    put16(out, static_cast<std::uint16_t>(software.size()));
    out.insert(out.end(), software.begin(), software.end());
    out.resize(kHeaderSize + 4 + padded, 0);
  }
  return out;
}

Reading read_response(std::span<const std::uint8_t> datagram, const TransactionId& id) {
  Reading r;
  // The size test makes the fixed header offsets below readable. The two top bits of a STUN
  // message are zero, so other traffic is turned away here.
  if (datagram.size() < kHeaderSize || (datagram[0] & 0xc0) != 0) return r;
  const std::uint16_t type = get16(datagram, 0);
  const std::size_t length = get16(datagram, 2);
  // The declared length must account for the datagram exactly: one of 32 bytes has to say 12.
  if (get32(datagram, 4) != kMagicCookie || length % 4 != 0 || kHeaderSize + length != datagram.size()) return r;
  if (!std::equal(id.begin(), id.end(), datagram.begin() + 8)) return r;
  if (type != kBindingSuccess && type != kBindingError) return r;
  // From here on the datagram belongs to this request, so a defect in it becomes an error and no
  // longer leads to more waiting.
  r.ignored = false;

  std::optional<udp::endpoint> xor_mapped;
  std::optional<udp::endpoint> mapped;
  std::optional<std::string> error_text;
  std::size_t at = kHeaderSize;
  while (at + 4 <= datagram.size()) {
    const std::uint16_t attr = get16(datagram, at);
    const std::size_t len = get16(datagram, at + 2);
    // Without this test subspan would reach past the datagram. The error stands even if an address
    // was read before.
    if (at + 4 + len > datagram.size()) {
      r.error = "Malformed STUN response";
      return r;
    }
    const auto value = datagram.subspan(at + 4, len);
    // The first readable address wins; one that cannot be read leaves the slot empty for a later
    // attribute.
    if (attr == kXorMappedAddress && !xor_mapped) xor_mapped = read_address(value, true, id);
    if (attr == kMappedAddress && !mapped) mapped = read_address(value, false, id);
    if (attr == kErrorCode && value.size() >= 4 && !error_text) {
      // The hundreds digit is in the low three bits of the third byte and the rest in the fourth:
      // 4 and 1 give 401.
      const int code = (value[2] & 0x07) * 100 + value[3];
      std::string reason(value.begin() + 4, value.end());
      error_text = "STUN server returned error " + std::to_string(code) + (reason.empty() ? "" : " " + reason);
    }
    // Values are padded to four bytes but their length is not, so a length of 5 advances by 12.
    // The message length is a multiple of four, so the last step cannot pass the end.
    at += 4 + (len + 3) / 4 * 4;
  }
  // The message type decides first: an address inside an error response is not used.
  if (type == kBindingError) {
    r.error = error_text.value_or("STUN server returned an error response");
  } else if (xor_mapped) {
    r.mapped = xor_mapped;
  } else if (mapped) {
    r.mapped = mapped;
  } else {
    r.error = "STUN response carries no mapped address";
  }
  return r;
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  const auto& a = endpoint.address();
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

asio::awaitable<Result<udp::endpoint>> binding(udp::socket& socket, BindingTimes times) {
  using namespace asio::experimental::awaitable_operators;
  // All repeats share one id, so a late answer to an earlier send is still accepted.
  const auto id = new_transaction_id();
  const Bytes request = binding_request(id);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + times.give_up;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::array<std::uint8_t, 1500> buffer{};
  auto next_send = start;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Every continue below returns to this test, so a stream of ignored datagrams cannot extend
    // the wait.
    if (now >= deadline) co_return fail("STUN request to " + endpoint_text(socket.remote_endpoint()) + " timed out");
    if (now >= next_send) {
      auto sent = socket.async_send(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(sent);
      if (ec) co_return fail("Failed to send STUN request: " + ec.message());
      // With the default times the sends fall at about 0, 1, 2 and so on up to 9 seconds, and the
      // wake-up at 10 meets the deadline test.
      next_send = std::min(now + times.retransmit, deadline);
    }
    timer.expires_at(std::min(next_send, deadline));
    auto received = socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The first to finish cancels the other. Errors arrive as values through as_tuple, so a failed
    // receive also wins the race and is handled below; index 1 is the timer.
    auto race = std::move(received) || std::move(waited);
    auto either = co_await std::move(race);
    if (either.index() == 1) continue;
    auto [ec, n] = std::get<0>(either);
    if (ec == asio::error::connection_refused) continue;  // an ICMP error of an earlier send
    if (ec) co_return fail("Failed to receive STUN response: " + ec.message());
    const auto reading = read_response(std::span<const std::uint8_t>(buffer.data(), n), id);
    if (reading.ignored) continue;
    if (reading.error) co_return fail(*reading.error);
    // The reader sets either an error or an address once a datagram is not ignored, so the address
    // exists here.
    co_return *reading.mapped;
  }
}

}  // namespace libvexaloom::common::stun
