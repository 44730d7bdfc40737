/*
 * Turns rendezvous messages into protobuf wire bytes and back, driven by compile-time schemas that
 * pair field numbers with struct members. Parsing moves a Reader over the input: a tag that fits
 * the schema is decoded by the type of its member, and other fields are kept as unknown, except
 * groups, which are skipped. Writing walks the same schema twice, first to size a message and then
 * to emit it, because an embedded message carries its length in front. The sizing and writing code
 * must therefore agree on every branch. Decode faults travel as DecodeError and become a failed
 * Result in the public parse functions.
 */
#include "qor_common/rendezvous.hpp"
#include "qor_common/utf8.hpp"

#include <cstring>
#include <limits>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qor_common::rendezvous {

// Values outside 0 to 2 are not an error: 7 gives the text "7".
std::string nat_type_name(std::int32_t value) {
  switch (value) {
    case 0:
      return "UNKNOWN_NAT";
    case 1:
      return "ASYMMETRIC";
    case 2:
      return "SYMMETRIC";
    default:
      return std::to_string(value);
  }
}

namespace {

// ---------------------------------------------------------------------------------------------
// Schema: one descriptor per field, in ascending field number.

template <std::uint32_t N, auto Member>
struct F {
  // The number and member pointer are compile-time constants, so a descriptor is used only as a
  // type and is never instantiated.
  static constexpr std::uint32_t number = N;
  static constexpr auto member = Member;
};

/// An inner union stored as variant<monostate, A, B>: field NA selects A, field NB selects B.
template <auto Member, std::uint32_t NA, std::uint32_t NB>
struct OneOf {
  static constexpr auto member = Member;
  // The order matters: numbers[0] belongs to variant index 1 and numbers[1] to index 2, while
  // index 0 (monostate) means that neither is set.
  static constexpr std::uint32_t numbers[2] = {NA, NB};
};

// Lets the field visitors and the decoder pick the union branch at compile time.
template <class T>
struct is_oneof : std::false_type {};
template <auto M, std::uint32_t A, std::uint32_t B>
struct is_oneof<OneOf<M, A, B>> : std::true_type {};

// Left undefined on purpose of the specialisations below: using a message type that has no schema
// fails to compile instead of losing its fields.
template <class M>
struct Schema;

// Variadic because the commas between and inside the descriptors split them into several macro
// arguments, which __VA_ARGS__ joins again. The closing semicolon comes from the place of use.
#define QOR_SCHEMA(T, ...)                  \
  template <>                               \
  struct Schema<T> {                        \
    using Self = T;                         \
    using fields = std::tuple<__VA_ARGS__>; \
  }

// A field takes part in decoding, sizing and writing through its one descriptor here; a member
// left out would be neither filled nor sent.
QOR_SCHEMA(SingleStringMessage, F<1, &SingleStringMessage::f1>);
QOR_SCHEMA(SingleVarintMessage, F<1, &SingleVarintMessage::f1>);
QOR_SCHEMA(HeaderEntry, F<1, &HeaderEntry::name>, F<2, &HeaderEntry::value>);
QOR_SCHEMA(ConfigUpdate, F<1, &ConfigUpdate::serial>, F<2, &ConfigUpdate::rendezvous_servers>);
QOR_SCHEMA(TestNatRequest, F<1, &TestNatRequest::serial>);
QOR_SCHEMA(TestNatResponse, F<1, &TestNatResponse::port>, F<2, &TestNatResponse::cu>);
QOR_SCHEMA(KeyExchange, F<1, &KeyExchange::keys>, F<2, &KeyExchange::version>, F<3, &KeyExchange::signed_params>);
QOR_SCHEMA(KeyExchangeParamsMessage, F<1, &KeyExchangeParamsMessage::public_key>,
           F<2, &KeyExchangeParamsMessage::version>);
QOR_SCHEMA(TcpProxyRequest, F<1, &TcpProxyRequest::method>, F<2, &TcpProxyRequest::path>,
           F<3, &TcpProxyRequest::headers>, F<4, &TcpProxyRequest::body>);
QOR_SCHEMA(TcpProxyResponse, F<1, &TcpProxyResponse::status>, F<2, &TcpProxyResponse::headers>,
           F<3, &TcpProxyResponse::body>, F<4, &TcpProxyResponse::error>);
QOR_SCHEMA(RendezvousArm6, F<1, &RendezvousArm6::f1>, F<2, &RendezvousArm6::f2>);
// Field 1 has no descriptor, so when it arrives with a kept wire type it lands in the unknown list
// and is written back from there.
QOR_SCHEMA(RendezvousArm7, F<2, &RendezvousArm7::f2>);
QOR_SCHEMA(RendezvousArm8, F<1, &RendezvousArm8::f1>, F<2, &RendezvousArm8::f2>, F<3, &RendezvousArm8::f3>,
           F<4, &RendezvousArm8::f4>, F<5, &RendezvousArm8::f5>, F<6, &RendezvousArm8::f6>, F<7, &RendezvousArm8::f7>,
           F<8, &RendezvousArm8::f8>, F<9, &RendezvousArm8::f9>, F<10, &RendezvousArm8::f10>,
           F<11, &RendezvousArm8::f11>, F<12, &RendezvousArm8::f12>);
QOR_SCHEMA(RendezvousArm9, F<1, &RendezvousArm9::f1>, F<2, &RendezvousArm9::f2>, F<3, &RendezvousArm9::f3>,
           F<4, &RendezvousArm9::f4>, F<5, &RendezvousArm9::f5>, F<6, &RendezvousArm9::f6>, F<7, &RendezvousArm9::f7>,
           F<8, &RendezvousArm9::f8>, F<9, &RendezvousArm9::f9>, F<10, &RendezvousArm9::f10>);
QOR_SCHEMA(RendezvousArm10, F<1, &RendezvousArm10::f1>, F<2, &RendezvousArm10::f2>, F<3, &RendezvousArm10::f3>,
           F<4, &RendezvousArm10::f4>, F<5, &RendezvousArm10::f5>, F<6, &RendezvousArm10::f6>,
           F<7, &RendezvousArm10::f7>, F<8, &RendezvousArm10::f8>);
// Fields 5 and 6 share one variant member, so setting one drops the other. They are written after
// field 12, because unions follow the ordinary fields.
QOR_SCHEMA(RendezvousArm11, F<1, &RendezvousArm11::f1>, F<2, &RendezvousArm11::f2>, F<3, &RendezvousArm11::f3>,
           F<4, &RendezvousArm11::f4>, OneOf<&RendezvousArm11::f5_f6, 5, 6>, F<7, &RendezvousArm11::f7>,
           F<8, &RendezvousArm11::f8>, F<9, &RendezvousArm11::f9>, F<10, &RendezvousArm11::f10>,
           F<11, &RendezvousArm11::f11>, F<12, &RendezvousArm11::f12>);
QOR_SCHEMA(RendezvousArm12, F<1, &RendezvousArm12::f1>, F<2, &RendezvousArm12::f2>, F<3, &RendezvousArm12::f3>,
           F<4, &RendezvousArm12::f4>, F<5, &RendezvousArm12::f5>);
QOR_SCHEMA(RendezvousArm13, F<1, &RendezvousArm13::f1>, F<2, &RendezvousArm13::f2>, F<3, &RendezvousArm13::f3>,
           F<4, &RendezvousArm13::f4>, F<5, &RendezvousArm13::f5>, F<6, &RendezvousArm13::f6>);
QOR_SCHEMA(RendezvousArm15, F<1, &RendezvousArm15::f1>, F<2, &RendezvousArm15::f2>, F<3, &RendezvousArm15::f3>,
           F<4, &RendezvousArm15::f4>, F<5, &RendezvousArm15::f5>);
QOR_SCHEMA(RendezvousArm16, F<1, &RendezvousArm16::f1>, F<2, &RendezvousArm16::f2>);
QOR_SCHEMA(RendezvousArm17, F<1, &RendezvousArm17::f1>);
QOR_SCHEMA(RendezvousArm18, F<1, &RendezvousArm18::f1>, F<2, &RendezvousArm18::f2>, F<3, &RendezvousArm18::f3>,
           F<4, &RendezvousArm18::f4>, F<5, &RendezvousArm18::f5>, F<6, &RendezvousArm18::f6>,
           F<7, &RendezvousArm18::f7>, F<8, &RendezvousArm18::f8>, F<9, &RendezvousArm18::f9>,
           F<10, &RendezvousArm18::f10>, F<11, &RendezvousArm18::f11>);
QOR_SCHEMA(RendezvousArm19, F<1, &RendezvousArm19::f1>, F<2, &RendezvousArm19::f2>, F<3, &RendezvousArm19::f3>,
           OneOf<&RendezvousArm19::f4_f5, 4, 5>, F<6, &RendezvousArm19::f6>, F<7, &RendezvousArm19::f7>,
           F<9, &RendezvousArm19::f9>, F<10, &RendezvousArm19::f10>, F<11, &RendezvousArm19::f11>,
           F<12, &RendezvousArm19::f12>);
QOR_SCHEMA(RendezvousArm22, F<1, &RendezvousArm22::f1>, F<2, &RendezvousArm22::f2>, F<3, &RendezvousArm22::f3>,
           F<4, &RendezvousArm22::f4>, F<5, &RendezvousArm22::f5>, F<6, &RendezvousArm22::f6>,
           F<7, &RendezvousArm22::f7>);
QOR_SCHEMA(RendezvousArm23, F<1, &RendezvousArm23::f1>, F<2, &RendezvousArm23::f2>);
QOR_SCHEMA(RendezvousArm24, F<1, &RendezvousArm24::f1>);
QOR_SCHEMA(RendezvousArm26, F<1, &RendezvousArm26::f1>);
QOR_SCHEMA(RendezvousArm29, F<1, &RendezvousArm29::f1>, F<2, &RendezvousArm29::f2>, F<3, &RendezvousArm29::f3>,
           F<4, &RendezvousArm29::f4>);

#undef QOR_SCHEMA

template <class P>
struct member_of;
// Matches a pointer to data member and extracts the member's type, so &HeaderEntry::name yields
// the type of name.
template <class C, class T>
struct member_of<T C::*> {
  using type = T;
};
template <auto P>
using member_t = typename member_of<std::remove_cv_t<decltype(P)>>::type;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// Wire type of one value of type T (an element, for repeated fields).
template <class T>
constexpr std::uint8_t wire_type_of() {
  // The integer types and bool travel as varints. A new scalar type must be added here and in
  // read_value, value_size and write_value, or it will be treated as an embedded message.
  if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                std::is_same_v<T, std::int64_t> || std::is_same_v<T, bool>)
    return 0;
  else
    return 2;  // string, bytes, embedded message
}

// Wire type expected for a whole member. Repeated and optional members count as length-delimited
// whatever they hold, so their elements must be strings, bytes or messages; a repeated integer
// would not be recognised by this rule.
template <class T>
constexpr std::uint8_t field_wire_type() {
  if constexpr (std::is_same_v<T, Bytes>)
    return 2;
  else if constexpr (is_vector<T>::value || is_optional<T>::value)
    return 2;
  else
    return wire_type_of<T>();
}

// ---------------------------------------------------------------------------------------------
// Reading.

struct DecodeError {
  // Holds a bare pointer, so it must be given text that outlives the throw, such as the string
  // literals used here.
  const char* text;
};

// A bounds-checked cursor over bytes it does not own; the input buffer must outlive it and each
// sub-reader made from it. Reads throw DecodeError when the input ends too early.
class Reader {
 public:
  Reader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}
  bool at_end() const { return p_ == end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // Collects seven bits per byte, lowest group first, until a byte without the high bit. AC 02
  // gives 0x2C + (2 << 7) = 44 + 256 = 300.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) throw DecodeError{"truncated message"};
      const std::uint8_t b = *p_++;
      // Nine bytes have supplied 63 bits, so the tenth may add only the last one; a larger value
      // would overflow 64 bits.
      if (i == 9 && b > 1) throw DecodeError{"malformed varint"};
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return v;
    }
    throw DecodeError{"malformed varint"};  // not reached: a tenth byte with the high bit set is > 1
  }

  // Assembles n little-endian bytes, so 01 02 00 00 gives 513. n must not exceed 8, the width of
  // the result.
  std::uint64_t fixed(int n) {
    if (remaining() < static_cast<std::size_t>(n)) throw DecodeError{"truncated message"};
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
    p_ += n;
    return v;
  }

  /// A length prefix and that many bytes.
  Reader delimited() {
    const std::uint64_t n = varint();
    // Compared as a count before any pointer is formed, because p_ + n with a huge n would be out
    // of bounds.
    if (n > remaining()) throw DecodeError{"length beyond the end of the message"};
    Reader sub(p_, p_ + n);
    // The parent moves past the whole block at once, so it stays in step however much of sub is
    // read.
    p_ += n;
    return sub;
  }

  // Gives a view of the unread bytes without consuming them.
  std::span<const std::uint8_t> rest() const { return {p_, remaining()}; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

struct Tag {
  std::uint32_t number;
  std::uint8_t wire_type;
};

// Splits a tag into field number and wire type: 0x32 is 50, so number 6 and wire type 2.
Tag read_tag(Reader& r) {
  const std::uint64_t tag = r.varint();
  // A tag must fit 32 bits, which keeps field numbers below 2^29 and makes the narrowing cast
  // lossless.
  if (tag > std::numeric_limits<std::uint32_t>::max()) throw DecodeError{"invalid tag"};
  const Tag t{static_cast<std::uint32_t>(tag >> 3), static_cast<std::uint8_t>(tag & 7)};
  if (t.number == 0 || t.wire_type == 6 || t.wire_type == 7) throw DecodeError{"invalid tag"};
  // skip_group consumes the end tags of the groups it opens, so one met here has no matching
  // start.
  if (t.wire_type == 4) throw DecodeError{"unexpected end-group tag"};
  return t;
}

// Skips a group whose start tag (at nesting depth `depth` of the enclosing message) was just read.
// Each nested group counts one level against the nesting limit.
void skip_group(Reader& r, std::uint32_t number, int depth) {
  if (depth >= kMaxNesting) throw DecodeError{"message nested too deeply"};
  // The numbers of the open groups, innermost last. An explicit stack takes the place of
  // recursion, and the loop ends when the group that started it is closed.
  std::vector<std::uint32_t> open{number};
  while (!open.empty()) {
    const std::uint64_t raw = r.varint();
    if (raw > std::numeric_limits<std::uint32_t>::max()) throw DecodeError{"invalid tag"};
    const auto num = static_cast<std::uint32_t>(raw >> 3);
    const auto wt = static_cast<std::uint8_t>(raw & 7);
    if (num == 0 || wt == 6 || wt == 7) throw DecodeError{"invalid tag"};
    switch (wt) {
      case 0:
        r.varint();
        break;
      case 1:
        r.fixed(8);
        break;
      case 2:
        r.delimited();
        break;
      case 5:
        r.fixed(4);
        break;
      case 3:
        // The enclosing message's depth plus the groups already open gives the level of the new
        // one, so groups and messages share one limit.
        if (depth + static_cast<int>(open.size()) >= kMaxNesting) throw DecodeError{"message nested too deeply"};
        open.push_back(num);
        break;
      case 4:
        // An end tag must carry the number of the innermost open group; groups may not overlap.
        if (open.back() != num) throw DecodeError{"mismatched end-group tag"};
        open.pop_back();
        break;
    }
  }
}

// Consumes the value behind a tag the schema did not take and stores it, so that write_unknown can
// emit it again. Numeric wire types fill value, length-delimited ones fill data.
void read_unknown(Reader& r, const Tag& t, UnknownFields& unknown, int depth) {
  UnknownField f;
  f.number = t.number;
  f.wire_type = t.wire_type;
  switch (t.wire_type) {
    case 0:
      f.value = r.varint();
      break;
    case 1:
      f.value = r.fixed(8);
      break;
    case 5:
      f.value = r.fixed(4);
      break;
    case 2: {
      auto sub = r.delimited();
      auto bytes = sub.rest();
      f.data.assign(bytes.begin(), bytes.end());
      break;
    }
    case 3:
      skip_group(r, t.number, depth);
      // Returns before the push_back, so a group leaves no trace and is lost when the message is
      // written again.
      return;  // groups are not kept
    default:
      throw DecodeError{"invalid tag"};
  }
  unknown.push_back(std::move(f));
}

template <class M>
void decode_message(Reader& r, M& m, int depth);

// One value of type T.
template <class T>
void read_value(Reader& r, T& out, int depth) {
  if constexpr (std::is_same_v<T, std::int32_t>) {
    // A negative int32 arrives sign-extended to 64 bits: nine FF bytes and 01 give -1. The five
    // bytes FF FF FF FF 0F give 4294967295, which is refused rather than wrapped to -1.
    const auto v = static_cast<std::int64_t>(r.varint());
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
      throw DecodeError{"int32 value out of range"};
    out = static_cast<std::int32_t>(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    const std::uint64_t v = r.varint();
    if (v > std::numeric_limits<std::uint32_t>::max()) throw DecodeError{"uint32 value out of range"};
    out = static_cast<std::uint32_t>(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    out = static_cast<std::int64_t>(r.varint());
  } else if constexpr (std::is_same_v<T, bool>) {
    // Any nonzero varint counts as true, not just 1.
    out = r.varint() != 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto bytes = r.delimited().rest();
    if (!utf8::valid(bytes)) throw DecodeError{"invalid UTF-8 in a string field"};
    out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else if constexpr (std::is_same_v<T, Bytes>) {
    auto bytes = r.delimited().rest();
    out.assign(bytes.begin(), bytes.end());
  } else {
    // An embedded message: a fresh value, one nesting level deeper.
    Reader sub = r.delimited();
    // depth is that of the enclosing message. Testing it before descending bounds the recursion on
    // hostile or broken input.
    if (depth >= kMaxNesting) throw DecodeError{"message nested too deeply"};
    // Starting from a fresh value means that a second occurrence of a single embedded message
    // replaces the first instead of merging with it.
    T fresh{};
    decode_message(sub, fresh, depth + 1);
    out = std::move(fresh);
  }
}

// Returns false without having read anything when the number or wire type does not fit, so the
// value is still there for the next descriptor or for read_unknown.
template <class Field, class M>
bool try_field(Reader& r, M& m, const Tag& t, int depth) {
  if constexpr (is_oneof<Field>::value) {
    auto& u = m.*(Field::member);
    using U = std::remove_reference_t<decltype(u)>;
    using A = std::variant_alternative_t<1, U>;
    using B = std::variant_alternative_t<2, U>;
    if (t.number == Field::numbers[0] && t.wire_type == wire_type_of<A>()) {
      A v{};
      read_value(r, v, depth);
      // Replaces whichever alternative was set before, so the last one on the wire wins.
      u.template emplace<1>(std::move(v));
      return true;
    }
    if (t.number == Field::numbers[1] && t.wire_type == wire_type_of<B>()) {
      B v{};
      read_value(r, v, depth);
      u.template emplace<2>(std::move(v));
      return true;
    }
    return false;
  } else {
    using T = member_t<Field::member>;
    // A known number with an unexpected wire type is not an error; the field is kept as unknown.
    if (t.number != Field::number || t.wire_type != field_wire_type<T>()) return false;
    auto& slot = m.*(Field::member);
    if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, std::string>) {
      read_value(r, slot, depth);
    } else if constexpr (is_vector<T>::value) {
      typename T::value_type v{};
      read_value(r, v, depth);
      // Each occurrence of the number adds one element, in order of arrival.
      slot.push_back(std::move(v));
    } else if constexpr (is_optional<T>::value) {
      typename T::value_type v{};
      read_value(r, v, depth);
      slot = std::move(v);
    } else {
      read_value(r, slot, depth);
    }
    return true;
  }
}

template <class M, class... Fs>
bool dispatch(Reader& r, M& m, const Tag& t, int depth, std::tuple<Fs...>*) {
  // The fold stops at the first descriptor that takes the field. The tuple pointer is null and
  // only carries the list of descriptor types.
  return (try_field<Fs>(r, m, t, depth) || ...);
}

// Reads fields until r is used up, in whatever order they come. It fills m as it goes, so a throw
// leaves m half filled; the callers here decode into a local value and drop it on failure.
template <class M>
void decode_message(Reader& r, M& m, int depth) {
  while (!r.at_end()) {
    const Tag t = read_tag(r);
    if (!dispatch(r, m, t, depth, static_cast<typename Schema<M>::fields*>(nullptr)))
      read_unknown(r, t, m.unknown, depth);
  }
}

template <std::size_t I>
void decode_arm_as(Reader& sub, RendezvousArm& arm, int depth) {
  std::variant_alternative_t<I, RendezvousArm> fresh{};
  decode_message(sub, fresh, depth);
  // The arm is replaced only once decoding has succeeded, and a later arm in the same input takes
  // the place of an earlier one.
  arm.template emplace<I>(std::move(fresh));
}

// Turns the runtime index into a compile-time one by comparing it with each alternative in turn. I
// + 1 skips monostate at index 0; an index that matches none leaves arm as it is.
template <std::size_t... I>
void decode_arm(std::size_t index, Reader& sub, RendezvousArm& arm, int depth, std::index_sequence<I...>) {
  ((index == I + 1 ? decode_arm_as<I + 1>(sub, arm, depth) : void()), ...);
}

// Number of real arms, with the empty monostate alternative left out.
constexpr std::size_t kArmCount = std::variant_size_v<RendezvousArm> - 1;

// ---------------------------------------------------------------------------------------------
// Writing.

std::size_t varint_size(std::uint64_t v) {
  // Starts at one because even 0 takes a byte; 127 still needs one byte and 128 needs two.
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The wire type can be ignored because it fills only the three low bits: number 15 gives at most
// 127, still one byte, while number 16 starts at 128 and takes two.
std::size_t tag_size(std::uint32_t number) { return varint_size(static_cast<std::uint64_t>(number) << 3); }

// Appends to a buffer it refers to but does not own. It keeps no count of its own, so length
// prefixes must be right before the payload is written.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      // The cast keeps the low eight bits, with the high one set to say that more follows. 300
      // gives AC, then 300 >> 7 = 2 gives 02.
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void tag(std::uint32_t number, std::uint8_t wire_type) {
    varint((static_cast<std::uint64_t>(number) << 3) | wire_type);
  }
  void fixed(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }

 private:
  Bytes& out_;
};

template <class M>
std::size_t message_size(const M& m);
template <class M>
void write_message(Writer& w, const M& m);

// Payload size of one value (without its tag).
template <class T>
std::size_t value_size(const T& v) {
  // These branches mirror write_value one for one. A size that differs from what is written there
  // would corrupt the length prefix of the enclosing message.
  if constexpr (std::is_same_v<T, std::int32_t>)
    return varint_size(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));  // negative: 10 bytes
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return varint_size(v);
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return varint_size(static_cast<std::uint64_t>(v));
  else if constexpr (std::is_same_v<T, bool>)
    return 1;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>)
    return varint_size(v.size()) + v.size();
  else {
    // Recurses through embedded messages, so the result includes their own prefixes and unknown
    // fields.
    const std::size_t n = message_size(v);
    return varint_size(n) + n;
  }
}

template <class T>
void write_value(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::int32_t>)
    w.varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    w.varint(v);
  else if constexpr (std::is_same_v<T, std::int64_t>)
    w.varint(static_cast<std::uint64_t>(v));
  else if constexpr (std::is_same_v<T, bool>)
    w.varint(v ? 1 : 0);
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    w.varint(v.size());
    w.raw(v.data(), v.size());
  } else {
    // The size is worked out again at every nesting level, so deeply nested content is measured
    // several times. The message must not change between the two calls.
    w.varint(message_size(v));
    write_message(w, v);
  }
}

// Tells whether a plain field may be left out of the output; the reader then gets the same value
// from its freshly initialised member.
template <class T>
bool is_default(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>)
    return v.empty();
  else if constexpr (is_optional<T>::value)
    return !v.has_value();
  else
    return v == T{};
}

// Visits every ordinary field (Oneofs = false) or every inner union (Oneofs = true) in order.
template <bool Oneofs, class M, class Fn, class... Fs>
void for_fields(const M& m, Fn&& fn, std::tuple<Fs...>*) {
  (
      [&] {
        // The constexpr test drops non-matching descriptors at compile time. The null pointer
        // passed to fn only names the descriptor type and must not be dereferenced.
        if constexpr (is_oneof<Fs>::value == Oneofs) fn(static_cast<Fs*>(nullptr), m);
      }(),
      ...);
}

// Adds up the encoded bytes of the fields it is shown. It has to skip and include the same fields
// as FieldWriter.
struct FieldSizer {
  std::size_t total = 0;
  template <class Field, class M>
  void operator()(Field*, const M& m) {
    if constexpr (is_oneof<Field>::value) {
      const auto& u = m.*(Field::member);
      // Index 0 matches neither test and adds nothing. A chosen alternative counts even when it
      // holds a default value, because its presence carries the choice.
      if (u.index() == 1) total += tag_size(Field::numbers[0]) + value_size(std::get<1>(u));
      if (u.index() == 2) total += tag_size(Field::numbers[1]) + value_size(std::get<2>(u));
    } else {
      using T = member_t<Field::member>;
      const auto& v = m.*(Field::member);
      if constexpr (is_vector<T>::value && !std::is_same_v<T, Bytes>) {
        // Elements are counted even when they are default, or the list would shrink in transit: an
        // empty string in field 1 costs two bytes, the tag and a zero length.
        for (const auto& e : v) total += tag_size(Field::number) + value_size(e);
      } else if constexpr (is_optional<T>::value) {
        // Presence decides here, not content, so a present but empty value survives a round trip.
        if (v) total += tag_size(Field::number) + value_size(*v);
      } else {
        if (!is_default(v)) total += tag_size(Field::number) + value_size(v);
      }
    }
  }
};

// Emits tag and value for the same cases that FieldSizer counts; change the two together.
struct FieldWriter {
  Writer& w;
  template <class Field, class M>
  void operator()(Field*, const M& m) {
    if constexpr (is_oneof<Field>::value) {
      using U = std::remove_cvref_t<decltype(m.*(Field::member))>;
      const auto& u = m.*(Field::member);
      if (u.index() == 1) {
        w.tag(Field::numbers[0], wire_type_of<std::variant_alternative_t<1, U>>());
        write_value(w, std::get<1>(u));
      }
      if (u.index() == 2) {
        w.tag(Field::numbers[1], wire_type_of<std::variant_alternative_t<2, U>>());
        write_value(w, std::get<2>(u));
      }
    } else {
      using T = member_t<Field::member>;
      const auto& v = m.*(Field::member);
      // Bytes is kept out of this branch so that it goes out as one length-prefixed value, not as
      // one tagged entry per byte.
      if constexpr (is_vector<T>::value && !std::is_same_v<T, Bytes>) {
        for (const auto& e : v) {
          w.tag(Field::number, wire_type_of<typename T::value_type>());
          write_value(w, e);
        }
      } else if constexpr (is_optional<T>::value) {
        if (v) {
          // The fixed wire type 2 relies on optional members holding strings, bytes or messages.
          w.tag(Field::number, 2);
          write_value(w, *v);
        }
      } else if (!is_default(v)) {
        w.tag(Field::number, field_wire_type<T>());
        write_value(w, v);
      }
    }
  }
};

// Must match write_unknown, including its fallback: any wire type other than 0, 1 or 5 is sized
// from data with a length prefix.
std::size_t unknown_size(const UnknownFields& unknown) {
  std::size_t n = 0;
  for (const auto& f : unknown) {
    n += tag_size(f.number);
    switch (f.wire_type) {
      case 0:
        n += varint_size(f.value);
        break;
      case 1:
        n += 8;
        break;
      case 5:
        n += 4;
        break;
      default:
        n += varint_size(f.data.size()) + f.data.size();
        break;
    }
  }
  return n;
}

void write_unknown(Writer& w, const UnknownFields& unknown) {
  for (const auto& f : unknown) {
    // Only the four kept wire types can be stored; anything else is written as length-delimited.
    const std::uint8_t wt = (f.wire_type == 0 || f.wire_type == 1 || f.wire_type == 5) ? f.wire_type : 2;
    w.tag(f.number, wt);
    switch (wt) {
      case 0:
        w.varint(f.value);
        break;
      case 1:
        w.fixed(f.value, 8);
        break;
      case 5:
        // Writes only the low four bytes of value, which is all that read_unknown put there for
        // this wire type.
        w.fixed(f.value, 4);
        break;
      default:
        w.varint(f.data.size());
        w.raw(f.data.data(), f.data.size());
        break;
    }
  }
}

template <class M>
std::size_t message_size(const M& m) {
  using Fields = typename Schema<M>::fields;
  FieldSizer sizer;
  // Two passes, ordinary fields and then unions, give the same walk as write_message.
  for_fields<false>(m, sizer, static_cast<Fields*>(nullptr));
  for_fields<true>(m, sizer, static_cast<Fields*>(nullptr));
  return sizer.total + unknown_size(m.unknown);
}

// Writes ordinary fields, then unions, then unknown fields. The bytes can therefore differ in
// order from those the message was parsed from, though a reader accepts fields in any order.
template <class M>
void write_message(Writer& w, const M& m) {
  using Fields = typename Schema<M>::fields;
  FieldWriter fw{w};
  for_fields<false>(m, fw, static_cast<Fields*>(nullptr));
  for_fields<true>(m, fw, static_cast<Fields*>(nullptr));
  write_unknown(w, m.unknown);
}

}  // namespace

// Reads the outer message by hand rather than through a schema, since its fields 6 to 29 all
// select an alternative of one variant. Empty input succeeds and leaves the message as
// constructed.
Result<RendezvousMessage> RendezvousMessage::parse_from_bytes(std::span<const std::uint8_t> bytes) {
  RendezvousMessage msg;
  try {
    Reader r(bytes.data(), bytes.data() + bytes.size());
    while (!r.at_end()) {
      const Tag t = read_tag(r);
      // Field 6 maps to variant index 1 and field 29 to index 24, hence the subtraction of 5
      // below. The same numbers with another wire type are kept as unknown.
      if (t.number >= 6 && t.number <= 29 && t.wire_type == 2) {
        Reader sub = r.delimited();
        // The top level is depth 0 (below the limit); an arm is one level below it.
        decode_arm(t.number - 5, sub, msg.arm, 1, std::make_index_sequence<kArmCount>());
      } else {
        read_unknown(r, t, msg.unknown, 0);
      }
    }
  } catch (const DecodeError& e) {
    // Only DecodeError is turned into a failed result; other exceptions, such as a failed
    // allocation, pass through to the caller.
    return fail(e.text);
  }
  return msg;
}

Result<KeyExchangeParamsMessage> KeyExchangeParamsMessage::parse_from_bytes(std::span<const std::uint8_t> bytes) {
  KeyExchangeParamsMessage msg;
  try {
    Reader r(bytes.data(), bytes.data() + bytes.size());
    // This message is the outermost one here, so it starts at depth 0 and its embedded messages
    // would be at depth 1.
    decode_message(r, msg, 0);
  } catch (const DecodeError& e) {
    return fail(e.text);
  }
  return msg;
}

// Writes the chosen arm, if there is one, followed by the unknown fields. With neither the result
// is empty.
Bytes RendezvousMessage::write_to_bytes() const {
  std::size_t arm_size = 0;
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (!std::is_same_v<A, std::monostate>) {
          const std::size_t n = message_size(a);
          // Tag, length prefix and payload, the same three parts that the second visit writes.
          arm_size = tag_size(arm_field()) + varint_size(n) + n;
        }
      },
      arm);
  Bytes out;
  // The exact size is reserved up front so that the appends below need not reallocate.
  out.reserve(arm_size + unknown_size(unknown));
  Writer w(out);
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (!std::is_same_v<A, std::monostate>) {
          // The tag is written even when all of the arm's fields are default. It is then followed
          // by a zero length, so the reader still learns which arm was chosen.
          w.tag(arm_field(), 2);
          write_value(w, a);
        }
      },
      arm);
  write_unknown(w, unknown);
  return out;
}

}  // namespace qor_common::rendezvous
