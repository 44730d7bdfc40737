#pragma once
// The JSON text of a `Data` value, written in one pass straight into the output buffer: compact,
// "t" first and "c" second, record members in declaration order, absent optional values as null,
// byte strings as arrays of byte values, tuples as arrays, maps as objects.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/wire/data.hpp"
#include "qor_common/fields.hpp"
#include "ipc/wire/union.hpp"
#include "qor_common/json.hpp"

namespace libvexaloom::ipc::codec {

/// The JSON text (UTF-8) of one message. Never fails: every value has a text.
std::string encode_data(const wire::Data& d);
/// The same text written into out, replacing its contents (and reusing its capacity).
void encode_data_to(const wire::Data& d, std::string& out);

/// Writers of the value kinds, for the writers of nested payload types. Each appends the value's
/// JSON form to out.
namespace encode {

void write(std::string& out, bool b);
void write(std::string& out, std::string_view s);
void write(std::string& out, const std::string& s);
void write(std::string& out, float f);
void write(std::string& out, const wire::BytesOrError& r);
/// About the length of a record's text (escapes aside), so that an output grows once instead of
/// doubling its way up from a first guess.
std::size_t text_room(const qor_common::config::Config& c);
std::size_t text_room(const qor_common::config::Config2& c);
/// Bytes as an array of byte values, written in one pass.
void write(std::string& out, const std::vector<std::uint8_t>& v);
/// A map of texts (the option maps): as the map writer below, a member in one piece where
/// neither its name nor its value needs an escape.
void write(std::string& out, const wire::OptionMap& m);
// Values of the input vocabulary (ipc/codec/encode_input.cpp): the key and the mouse button are
// name-tagged (the bare name, or {"Name": payload}); a cursor is its record after a leading "t"
// naming it; the switch-sides mode is its name.
void write(std::string& out, const vantrel::Key& k);
void write(std::string& out, vantrel::MouseButton b);
void write(std::string& out, const wire::Cursor& c);
void write(std::string& out, const wire::SwitchSidesUuidMode& v);
// Nested unions, each written by write_tagged below.
void write(std::string& out, const wire::FS& v);
void write(std::string& out, const wire::DataKeyboard& v);
void write(std::string& out, const wire::DataKeyboardResponse& v);
void write(std::string& out, const wire::DataMouse& v);
void write(std::string& out, const wire::DataControl& v);
void write(std::string& out, const wire::DataPortableService& v);
void write(std::string& out, const wire::PrivacyModeState& v);
void write(std::string& out, const wire::CustomEvent& v);

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) void write(std::string& out, I n);
/// A record: an object of the members of its field list, in list order.
template <qor_common::fields::Record T>
void write(std::string& out, const T& v);
template <class T>
void write(std::string& out, const std::optional<T>& v);
template <class T>
void write(std::string& out, const wire::OptionalBox<T>& v);
template <class T>
void write(std::string& out, const std::vector<T>& v);
template <class A, class B>
void write(std::string& out, const std::pair<A, B>& p);
template <class... T>
void write(std::string& out, const std::tuple<T...>& t);
template <class T>
void write(std::string& out, const std::map<std::string, T>& m);
/// A tagged union (ipc/wire/union.hpp), `Data` and every nested one: {"t": name} for a variant
/// without payload, {"t": name, "c": payload} otherwise, the payload a record alternative itself
/// or the alternative's `value`.
template <class V>
void write_tagged(std::string& out, const V& v);

/// Members of one JSON object: member(name) writes the separator and the name; the caller then
/// writes the value. close() writes the closing brace.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  std::string& member(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    qor_common::json::write_string(out_, name);
    out_.push_back(':');
    return out_;
  }
  template <class T>
  void field(std::string_view name, const T& value) {
    write(member(name), value);
  }
  /// The members of a record's field list, in list order (an omit_empty member only when it is
  /// not empty).
  template <qor_common::fields::Record T>
  void fields(const T& v) {
    std::apply(
        [&](const auto&... f) { ((qor_common::fields::written(f, v) ? field(f.name, v.*f.member) : void()), ...); },
        T::field_list());
  }
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) void write(std::string& out, I n) {
  if constexpr (std::is_signed_v<I>)
    qor_common::json::write_i64(out, n);
  else
    qor_common::json::write_u64(out, n);
}

template <qor_common::fields::Record T>
void write(std::string& out, const T& v) {
  ObjectWriter o(out);
  o.fields(v);
  o.close();
}

template <class T>
void write(std::string& out, const std::optional<T>& v) {
  if (v)
    write(out, *v);
  else
    out.append("null");
}

template <class T>
void write(std::string& out, const wire::OptionalBox<T>& v) {
  if (v)
    write(out, *v);
  else
    out.append("null");
}

template <class T>
void write(std::string& out, const std::vector<T>& v) {
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    write(out, v[i]);
  }
  out.push_back(']');
}

template <class A, class B>
void write(std::string& out, const std::pair<A, B>& p) {
  out.push_back('[');
  write(out, p.first);
  out.push_back(',');
  write(out, p.second);
  out.push_back(']');
}

template <class... T>
void write(std::string& out, const std::tuple<T...>& t) {
  out.push_back('[');
  std::apply(
      [&](const auto&... e) {
        bool first = true;
        ((first ? void(first = false) : out.push_back(','), write(out, e)), ...);
      },
      t);
  out.push_back(']');
}

template <class T>
void write(std::string& out, const std::map<std::string, T>& m) {
  ObjectWriter o(out);
  for (const auto& [k, v] : m) o.field(k, v);
  o.close();
}

template <class V>
void write_tagged(std::string& out, const V& v) {
  ObjectWriter o(out);
  o.field("t", wire::name_of_variant(v));
  std::visit(
      [&](const auto& alt) {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        if constexpr (!wire::is_unit<Alt>) write(o.member("c"), wire::payload_of(alt));
      },
      v);
  o.close();
}

}  // namespace encode
}  // namespace libvexaloom::ipc::codec
