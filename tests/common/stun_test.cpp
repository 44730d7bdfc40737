/*
 * Exercises the STUN message code on raw bytes, with no socket. sample_response() builds a success
 * reply around a given address attribute, and ReadResponse passes it to read_response() either as
 * built or with a few bytes changed first, so those byte offsets depend on the order in which the
 * helper appends its parts. A datagram must end in one of three ways: ignored, mapped to an
 * endpoint, or refused with an error text. The remaining tests compare a request byte for byte and
 * check how endpoints are printed.
 */
#include "common/stun.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace stun = libvexaloom::common::stun;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// The transaction id of the published sample responses.
const stun::TransactionId kSampleId{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// Software "test vector", an attribute (message integrity, contents irrelevant here), fingerprint.
Bytes sample_response(const Bytes& xor_attribute) {
  // Bytes 2 and 3 hold the message length and stay zero until all attributes are appended.
  Bytes b{0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  b.insert(b.end(), kSampleId.begin(), kSampleId.end());
  // Starts at offset 20, so its length field is at 22 and 23; the 11 text bytes are padded to 12,
  // as attributes end on a four-byte boundary.
  const Bytes software{0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20};
  b.insert(b.end(), software.begin(), software.end());
  b.insert(b.end(), xor_attribute.begin(), xor_attribute.end());
  b.insert(b.end(), {0x00, 0x08, 0x00, 0x14});
  b.insert(b.end(), 20, 0x5a);
  b.insert(b.end(), {0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c});
  // The length leaves out the 20-byte header: with kSampleXorV4 the reply has 80 bytes and the
  // field says 60.
  const auto length = b.size() - 20;
  b[2] = static_cast<std::uint8_t>(length >> 8);
  b[3] = static_cast<std::uint8_t>(length & 0xff);
  return b;
}
// The port is masked with the upper half of the cookie, 0xa147 ^ 0x2112 = 0x8055 = 32853, and the
// address with all of it, 0xe112a643 ^ 0x2112a442 = 192.0.2.1.
const Bytes kSampleXorV4{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
// Only the first four address bytes are masked with the cookie; the other twelve use the
// transaction id, so this constant fits kSampleId alone.
const Bytes kSampleXorV6{0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
                         0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9};
// MAPPED-ADDRESS [2001:db8::5]:7 and 10.1.2.3:9, not masked.
const Bytes kMappedV6{0x00, 0x01, 0x00, 0x14, 0x00, 0x02, 0x00, 0x07, 0x20, 0x01, 0x0d, 0xb8,
                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    5};
const Bytes kMappedV4{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x09, 10, 1, 2, 3};

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(StunMessage, BindingRequestLayout) {
  const stun::TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Five name bytes need three of padding: the attribute says 5, while the message length counts 4
  // + 8 = 12.
  const Bytes request = stun::binding_request(id, "abcde");
  const Bytes expected{0x00, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42, 1,   2,   3,   4,   5,   6, 7, 8,
                       9,    10,   11,   12,   0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
  EXPECT_EQ(request, expected);
  // Our own name, and a different id every time.
  const Bytes ours = stun::binding_request(id);
  ASSERT_EQ(ours.size(), 20u + 4 + 8);
  EXPECT_EQ(std::string(ours.begin() + 24, ours.end()), "Vexaloom");
  EXPECT_NE(stun::new_transaction_id(), stun::new_transaction_id());
}

TEST(StunMessage, ReadResponse) {
  struct Case {
    const char* name;
    Bytes datagram;
    bool ignored;
    std::optional<std::string> mapped;
    std::optional<std::string> error;
  };
  Bytes wrong_id = sample_response(kSampleXorV6);
  // Offset 19 is the last byte of the transaction id, so a comparison that stops early would miss
  // it.
  wrong_id[19] ^= 1;
  Bytes wrong_cookie = sample_response(kSampleXorV6);
  wrong_cookie[5] = 0x13;
  Bytes request_type = sample_response(kSampleXorV6);
  request_type[1] = 0x01;
  request_type[0] = 0x00;
  Bytes long_length = sample_response(kSampleXorV6);
  // Declares 76 bytes where 72 follow the header.
  long_length[3] += 4;
  Bytes truncated = sample_response(kSampleXorV6);
  truncated[22] = 0x00, truncated[23] = 0x40;  // the software attribute runs past the end
  Bytes error_reply = sample_response(
      Bytes{0x00, 0x09, 0x00, 0x10, 0, 0, 4, 1, 'U', 'n', 'a', 'u', 't', 'h', 'o', 'r', 'i', 'z', 'e', 'd'});
  // Turns the type into 0x0111, a binding error; the code is sent as class 4 and number 1, read as
  // 4 * 100 + 1 = 401.
  error_reply[1] = 0x11;
  // In the case with both addresses the plain one comes first, so a reader that takes the first
  // address it meets fails.
  const std::vector<Case> cases{
      {"xor ipv6", sample_response(kSampleXorV6), false, "[2001:db8:1234:5678:11:2233:4455:6677]:32853", {}},
      {"xor ipv4", sample_response(kSampleXorV4), false, "192.0.2.1:32853", {}},
      {"mapped only", sample_response(kMappedV6), false, "[2001:db8::5]:7", {}},
      {"mapped ipv4 only", sample_response(kMappedV4), false, "10.1.2.3:9", {}},
      {"xor wins over mapped",
       sample_response(concat(kMappedV6, kSampleXorV6)),
       false,
       "[2001:db8:1234:5678:11:2233:4455:6677]:32853",
       {}},
      {"no address", sample_response({}), false, {}, "STUN response carries no mapped address"},
      {"error response", error_reply, false, {}, "STUN server returned error 401 Unauthorized"},
      {"truncated attribute", truncated, false, {}, "Malformed STUN response"},
      {"other transaction", wrong_id, true, {}, {}},
      {"no cookie", wrong_cookie, true, {}, {}},
      {"a request", request_type, true, {}, {}},
      {"length beyond the datagram", long_length, true, {}, {}},
      {"short", Bytes{0x01, 0x01, 0x00}, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = stun::read_response(c.datagram, kSampleId);
    EXPECT_EQ(r.ignored, c.ignored);
    EXPECT_EQ(r.mapped ? std::optional(stun::endpoint_text(*r.mapped)) : std::nullopt, c.mapped);
    EXPECT_EQ(r.error, c.error);
  }
}

// IPv6 needs the brackets to keep its colons apart from the port's, and port 0 is still printed.
TEST(StunMessage, EndpointText) {
  EXPECT_EQ(stun::endpoint_text(udp::endpoint(make_address("::1"), 0)), "[::1]:0");
  EXPECT_EQ(stun::endpoint_text(udp::endpoint(make_address("192.0.2.7"), 3478)), "192.0.2.7:3478");
}

}  // namespace
