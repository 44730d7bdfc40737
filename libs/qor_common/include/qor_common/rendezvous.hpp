#pragma once
// Messages of the rendezvous protocol and their Protocol Buffers wire form (proto3 rules), with a
// reader and writer of our own for this one fixed schema.
//
// Reading: the later of two top-level arms wins whole; a singular field given twice keeps the
// last value; an embedded message given twice replaces the earlier one (never merged); a known
// field number with another wire type is kept as an unknown field; unknown fields of every message
// are kept and written back (groups are skipped, not kept). Nesting (embedded messages and groups)
// is limited to 100 levels. A string must be UTF-8, an int32 within its range (negative values
// arrive sign-extended to 64 bits), a uint32 at most 4294967295, a varint at most 10 bytes with a
// tenth byte of 0 or 1. Any failure discards the whole message.
//
// Writing: fields in ascending number, defaults (0, false, empty, absent) left out, each element of
// a repeated field as its own tag, the set member of an inner union after the ordinary fields (even
// when it holds its default), unknown fields last. The result is sized exactly.
//
// Arms that nothing here builds or acts on have their fields named by number (f1, f2, ...).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qor_common/result.hpp"

namespace qor_common::rendezvous {

using Bytes = std::vector<std::uint8_t>;

/// A field the schema does not know (or a known number with another wire type), kept as it came.
struct UnknownField {
  std::uint32_t number = 0;
  std::uint8_t wire_type = 0;  // 0 varint, 1 64-bit, 2 length-delimited, 5 32-bit
  std::uint64_t value = 0;     // wire types 0, 1 and 5
  Bytes data;                  // wire type 2
  friend bool operator==(const UnknownField&, const UnknownField&) = default;
};
using UnknownFields = std::vector<UnknownField>;

// ---- embedded messages

struct SingleStringMessage {
  std::string f1;
  UnknownFields unknown;
  friend bool operator==(const SingleStringMessage&, const SingleStringMessage&) = default;
};

/// f1 is a 64-bit varint read without any range check.
struct SingleVarintMessage {
  std::int64_t f1 = 0;
  UnknownFields unknown;
  friend bool operator==(const SingleVarintMessage&, const SingleVarintMessage&) = default;
};

struct HeaderEntry {
  std::string name;
  std::string value;
  UnknownFields unknown;
  friend bool operator==(const HeaderEntry&, const HeaderEntry&) = default;
};

// ---- the arms this program builds or acts on

/// Arm 14, and field 2 of TestNatResponse.
struct ConfigUpdate {
  std::int32_t serial = 0;
  std::vector<std::string> rendezvous_servers;
  UnknownFields unknown;
  friend bool operator==(const ConfigUpdate&, const ConfigUpdate&) = default;
};

/// Arm 20.
struct TestNatRequest {
  std::int32_t serial = 0;
  UnknownFields unknown;
  friend bool operator==(const TestNatRequest&, const TestNatRequest&) = default;
};

/// Arm 21.
struct TestNatResponse {
  std::int32_t port = 0;
  std::optional<ConfigUpdate> cu;
  UnknownFields unknown;
  friend bool operator==(const TestNatResponse&, const TestNatResponse&) = default;
};

/// Arm 25. From the server: one key, the signed ephemeral public key. From the client: its
/// ephemeral public key (32 bytes) and the sealed symmetric key (48 bytes).
struct KeyExchange {
  std::vector<Bytes> keys;
  std::uint32_t version = 0;
  Bytes signed_params;
  UnknownFields unknown;
  friend bool operator==(const KeyExchange&, const KeyExchange&) = default;
};

/// The server's signed key-exchange parameters, the message that follows their label. Read by the
/// same rules as a frame, as a message of its own (nesting starts at its top level).
struct KeyExchangeParamsMessage {
  Bytes public_key;
  std::uint32_t version = 0;
  UnknownFields unknown;
  friend bool operator==(const KeyExchangeParamsMessage&, const KeyExchangeParamsMessage&) = default;

  /// Decodes the whole of bytes; on any error nothing but the error is returned.
  static Result<KeyExchangeParamsMessage> parse_from_bytes(std::span<const std::uint8_t> bytes);
};

/// Arm 27.
struct TcpProxyRequest {
  std::string method;
  std::string path;
  std::vector<HeaderEntry> headers;
  Bytes body;
  UnknownFields unknown;
  friend bool operator==(const TcpProxyRequest&, const TcpProxyRequest&) = default;
};

/// Arm 28.
struct TcpProxyResponse {
  std::int32_t status = 0;
  std::vector<HeaderEntry> headers;
  Bytes body;
  std::string error;
  UnknownFields unknown;
  friend bool operator==(const TcpProxyResponse&, const TcpProxyResponse&) = default;
};

// ---- the other arms, fields by number

struct RendezvousArm6 {
  std::string f1;
  std::int32_t f2 = 0;
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm6&, const RendezvousArm6&) = default;
};
struct RendezvousArm7 {
  bool f2 = false;  // there is no field 1
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm7&, const RendezvousArm7&) = default;
};
struct RendezvousArm8 {
  std::string f1;
  std::int32_t f2 = 0;
  std::string f3;
  std::int32_t f4 = 0;
  std::string f5;
  std::string f6;
  std::int32_t f7 = 0;
  bool f8 = false;
  std::int32_t f9 = 0;
  Bytes f10;
  std::string f11;
  std::string f12;
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm8&, const RendezvousArm8&) = default;
};
struct RendezvousArm9 {
  Bytes f1;
  std::string f2;
  std::int32_t f3 = 0;
  std::int32_t f4 = 0;
  bool f5 = false;
  std::int32_t f6 = 0;
  Bytes f7;
  std::optional<SingleVarintMessage> f8;
  std::optional<SingleStringMessage> f9;
  std::string f10;
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm9&, const RendezvousArm9&) = default;
};
struct RendezvousArm10 {
  Bytes f1;
  std::string f2;
  std::string f3;
  std::int32_t f4 = 0;
  std::string f5;
  std::int32_t f6 = 0;
  Bytes f7;
  std::string f8;
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm10&, const RendezvousArm10&) = default;
};
struct RendezvousArm11 {
  Bytes f1;
  Bytes f2;
  std::int32_t f3 = 0;
  std::string f4;
  std::variant<std::monostate, std::int32_t, bool> f5_f6;  // inner union: field 5 (int32) or 6 (bool)
  std::string f7;
  std::int32_t f8 = 0;
  bool f9 = false;
  std::int32_t f10 = 0;
  Bytes f11;
  std::string f12;
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm11&, const RendezvousArm11&) = default;
};
struct RendezvousArm12 {
  Bytes f1;
  std::string f2;
  Bytes f3;
  std::optional<SingleVarintMessage> f4;
  std::optional<SingleStringMessage> f5;
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm12&, const RendezvousArm12&) = default;
};
struct RendezvousArm13 {
  Bytes f1;
  Bytes f2;
  std::string f3;
  std::string f4;
  std::string f5;
  Bytes f6;
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm13&, const RendezvousArm13&) = default;
};
struct RendezvousArm15 {
  std::string f1;
  Bytes f2;
  Bytes f3;
  std::string f4;
  bool f5 = false;
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm15&, const RendezvousArm15&) = default;
};
struct RendezvousArm16 {
  std::int32_t f1 = 0;
  std::int32_t f2 = 0;
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm16&, const RendezvousArm16&) = default;
};
struct RendezvousArm17 {  // the layout of SingleStringMessage
  std::string f1;
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm17&, const RendezvousArm17&) = default;
};
struct RendezvousArm18 {
  std::string f1;
  std::string f2;
  Bytes f3;
  std::string f4;
  bool f5 = false;
  std::string f6;
  std::int32_t f7 = 0;
  std::string f8;
  std::optional<SingleVarintMessage> f9;
  std::optional<SingleStringMessage> f10;
  std::string f11;
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm18&, const RendezvousArm18&) = default;
};
struct RendezvousArm19 {
  Bytes f1;
  std::string f2;
  std::string f3;
  std::variant<std::monostate, std::string, Bytes> f4_f5;  // inner union: field 4 (string) or 5 (bytes)
  std::string f6;
  std::string f7;
  std::int32_t f9 = 0;  // there is no field 8
  Bytes f10;
  std::int32_t f11 = 0;
  std::string f12;
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm19&, const RendezvousArm19&) = default;
};
struct RendezvousArm22 {
  std::string f1, f2, f3, f4, f5, f6, f7;
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm22&, const RendezvousArm22&) = default;
};
struct RendezvousArm23 {
  std::string f1;
  std::vector<std::string> f2;
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm23&, const RendezvousArm23&) = default;
};
struct RendezvousArm24 {
  Bytes f1;
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm24&, const RendezvousArm24&) = default;
};
struct RendezvousArm26 {  // the layout of SingleStringMessage
  std::string f1;
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm26&, const RendezvousArm26&) = default;
};
struct RendezvousArm29 {
  std::string f1;
  Bytes f2;
  std::string f3;
  std::string f4;
  UnknownFields unknown;
  friend bool operator==(const RendezvousArm29&, const RendezvousArm29&) = default;
};

/// The top-level union: alternative i (i >= 1) is the arm of field i + 5.
using RendezvousArm = std::variant<std::monostate, RendezvousArm6, RendezvousArm7, RendezvousArm8, RendezvousArm9,
                                   RendezvousArm10, RendezvousArm11, RendezvousArm12, RendezvousArm13, ConfigUpdate,
                                   RendezvousArm15, RendezvousArm16, RendezvousArm17, RendezvousArm18, RendezvousArm19,
                                   TestNatRequest, TestNatResponse, RendezvousArm22, RendezvousArm23, RendezvousArm24,
                                   KeyExchange, RendezvousArm26, TcpProxyRequest, TcpProxyResponse, RendezvousArm29>;

/// One frame of the rendezvous protocol: at most one arm, plus the unknown top-level fields.
struct RendezvousMessage {
  RendezvousArm arm;
  UnknownFields unknown;

  /// Decodes a whole frame body; on any error nothing but the error is returned.
  static Result<RendezvousMessage> parse_from_bytes(std::span<const std::uint8_t> bytes);
  /// The encoding, in a buffer of exactly its size. Never fails.
  Bytes write_to_bytes() const;

  /// Replaces whichever arm was set.
  template <class T>
  void set(T message) {
    arm = std::move(message);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&arm);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&arm);
  }
  bool has_arm() const { return arm.index() != 0; }
  /// Field number of the set arm (6 to 29), 0 when none is set.
  std::uint32_t arm_field() const { return arm.index() == 0 ? 0 : static_cast<std::uint32_t>(arm.index() + 5); }

  friend bool operator==(const RendezvousMessage&, const RendezvousMessage&) = default;
};

/// The protocol's NAT classification; the value names appear in log output.
enum class NatType : std::int32_t { UNKNOWN_NAT = 0, ASYMMETRIC = 1, SYMMETRIC = 2 };
/// "UNKNOWN_NAT", "ASYMMETRIC" or "SYMMETRIC"; a value outside the enumeration gives its number.
std::string nat_type_name(std::int32_t value);

/// Nesting limit of the reader.
inline constexpr int kMaxNesting = 100;

}  // namespace qor_common::rendezvous
