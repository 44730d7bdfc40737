/*
 * Decodes byte vectors, byte strings, Ok/Err results and proxy settings, the pieces that
 * file-transfer and proxy payloads are built from. Results and proxy settings build on the simpler
 * readers, and SocksWsDe in turn wraps the proxy decoder in a nullable pair. The result decoder
 * takes separate paths for text and tree, because the two refuse malformed input differently. The
 * functions at the end expose the proxy decoder to callers that hold a JSON value or a text
 * reader.
 */
#include "ipc/codec/detail/decode_transfer.hpp"
#include "ipc/codec/detail/decode_union.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace libvexaloom::ipc::codec {
namespace decode {

namespace {

using qor_common::json::Value;

constexpr std::string_view kResultVariants = "`Ok` or `Err`";

// Limits on the room reserved up front, not on the length accepted.
constexpr std::size_t kBytesReserveCap = 1048576;
constexpr std::size_t kByteStringReserveCap = 4096;

}  // namespace

template <class R>
Result<wire::Bytes> BytesDe::operator()(R& r) const {
  return ByteVec<kBytesReserveCap>{}(r);
}

template <class R>
Result<wire::Bytes> ByteStringDe::operator()(R& r) const {
  return ByteString<kByteStringReserveCap>{}(r);
}

namespace {

// The value of the member named `name` of a one-member result object.
template <class R>
Result<wire::BytesOrError> read_result_value(R& r, std::string_view name) {
  // The alternative is picked by index: 0 holds the bytes, 1 the error text.
  if (name == "Ok") {
    auto b = BytesDe{}(r);
    if (!b) return b.error();
    return wire::BytesOrError(std::in_place_index<0>, std::move(*b));
  }
  if (name == "Err") {
    auto e = Str{}(r);
    if (!e) return e.error();
    return wire::BytesOrError(std::in_place_index<1>, std::move(*e));
  }
  return qor_common::json::unknown_variant(name, kResultVariants);
}

// A bare string names a variant without its value.
Error bare_variant(std::string_view name) {
  // "Ok" alone is a known variant lacking its value, so it is refused as a wrong type; a string
  // such as "Maybe" is refused as an unknown variant.
  if (name == "Ok" || name == "Err") return qor_common::json::invalid_type("unit variant", "newtype variant");
  return qor_common::json::unknown_variant(name, kResultVariants);
}

}  // namespace

template <class R>
Result<wire::BytesOrError> BytesOrErrorDe::operator()(R& r) const {
  auto k = r.peek();
  if (!k) return k.error();
  if (*k == Kind::string) {
    auto name = r.string_view(kResultVariants);
    if (!name) return name.error();
    return bare_variant(*name);
  }
  if constexpr (R::kFromText) {
    if (*k != Kind::object) return Error("expected value");
    if (auto s = r.begin_object(kResultVariants); !s) return s.error();
    // Checked before asking for a key, so an empty object {} is refused here as a wrong type.
    if (r.peek_char() != '"') return r.invalid_type(kResultVariants);
    auto key = r.next_key();
    if (!key) return key.error();
    const std::string name(**key);
    auto v = read_result_value(r, name);
    if (!v) return v;
    // A second member is refused at its comma: after the array in {"Ok":[1],"Err":"x"} the next
    // character is not a closing brace.
    if (r.peek_char() != '}') return Error("expected value");
    // Steps past the closing brace, so the caller's reader continues after the object.
    if (auto end = r.next_key(); !end) return end.error();
    return v;
  } else {
    if (*k != Kind::object) return r.invalid_type("string or map");
    auto tree = r.read_value();
    if (!tree) return tree.error();
    auto& members = *tree->as_object();
    // The count is checked before the name or value, so an empty object and one with two members
    // get the same refusal.
    if (members.size() != 1) return qor_common::json::invalid_value("map", "map with a single key");
    // Only the value moves into the inner reader; the name stays in tree, which outlives the call
    // below.
    TreeReader inner(std::move(members[0].second));
    return read_result_value(inner, members[0].first);
  }
}

namespace {

// One lenient text member: empty when the value is not a text.
template <class R>
Status lenient_into(std::string& dst, R& r) {
  // Two levels: a failed read is returned as an error, while a value that is not text leaves dst
  // as it was, which is empty for a fresh Socks5Server.
  auto s = r.lenient_string();
  if (!s) return s.error();
  if (*s) dst = std::move(**s);
  return {};
}

}  // namespace

template <class R>
Result<wire::Socks5Server> Socks5ServerDe::operator()(R& r) const {
  wire::Socks5Server out;
  auto s = de_described(r, out, ElementTexts<3>::surplus, [&](std::string& member) { return lenient_into(member, r); });
  if (!s) return s.error();
  return out;
}

template <class R>
Result<SocksWsPayload> SocksWsDe::operator()(R& r) const {
  using Payload = std::pair<std::optional<wire::Socks5Server>, std::string>;
  // Null is allowed at two depths: a null payload yields an empty box, while [null, "x"] yields a
  // pair without proxy settings.
  auto v = Opt<Pair<Opt<Socks5ServerDe>, Str, ElementTexts<2>>>{}(r);
  if (!v) return v.error();
  if (!*v) return wire::OptionalBox<Payload>();
  return wire::OptionalBox<Payload>(std::move(**v));
}

QOR_DE_BOTH(wire::Bytes, BytesDe)
QOR_DE_BOTH(wire::Bytes, ByteStringDe)
QOR_DE_BOTH(wire::BytesOrError, BytesOrErrorDe)
QOR_DE_BOTH(wire::Socks5Server, Socks5ServerDe)
QOR_DE_BOTH(SocksWsPayload, SocksWsDe)

}  // namespace decode

qor_common::Result<wire::Socks5Server> de_content_socks5_server(qor_common::json::Value v) {
  qor_common::json::TreeReader r(std::move(v));
  return decode::Socks5ServerDe{}(r);
}

qor_common::Result<std::optional<wire::Socks5Server>> de_json_opt_socks5_server(qor_common::json::TextReader& r) {
  return decode::Opt<decode::Socks5ServerDe>{}(r);
}

// The outer optional tells whether the array had another element, the inner one whether that
// element was null. For [null], the first call returns a filled outer with an empty inner, and the
// next returns an empty outer.
qor_common::Result<std::optional<std::optional<wire::Socks5Server>>> de_json_next_opt_socks5_server(
    qor_common::json::TextReader& r) {
  auto more = r.next_element();
  if (!more) return more.error();
  if (!*more) return std::optional<std::optional<wire::Socks5Server>>();
  auto v = de_json_opt_socks5_server(r);
  if (!v) return v.error();
  return std::optional<std::optional<wire::Socks5Server>>(std::move(*v));
}

}  // namespace libvexaloom::ipc::codec
