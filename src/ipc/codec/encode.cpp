/*
 * Turns a `Data` value into JSON text by appending to one string that the caller owns or that
 * encode_data returns. The output is cleared, given room from a size estimate, then filled by
 * write_tagged, which picks a write overload for each payload and nested value. The estimate
 * affects only how often the string grows, never the text. The writers share no state beyond that
 * string, so the order of their appends is the order of the JSON.
 */
#include "ipc/codec/encode.hpp"

#include <algorithm>

namespace libvexaloom::ipc::codec {
namespace encode {

void write(std::string& out, bool b) { out.append(b ? "true" : "false"); }
void write(std::string& out, std::string_view s) { qor_common::json::write_string(out, s); }
void write(std::string& out, const std::string& s) { qor_common::json::write_string(out, s); }
void write(std::string& out, float f) { qor_common::json::write_f32(out, f); }
// Being no template, this overload wins over the one for std::vector<T>, so bytes skip the
// element-by-element loop.
void write(std::string& out, const std::vector<std::uint8_t>& v) { qor_common::json::write_byte_array(out, v); }

void write(std::string& out, const wire::OptionMap& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    char piece[256];
    // The 6 is the comma, the colon and four quotes: 250 bytes of name and value fill the 256-byte
    // piece exactly. Text that needs escapes can't be copied raw, so it takes the slower branch,
    // as do longer members.
    if (k.size() + v.size() <= sizeof piece - 6 && qor_common::json::needs_no_escape(k) &&
        qor_common::json::needs_no_escape(v)) {
      // ,"name":"value"
      char* p = piece;
      if (!first) *p++ = ',';
      *p++ = '"';
      p = std::copy(k.begin(), k.end(), p);
      *p++ = '"';
      *p++ = ':';
      *p++ = '"';
      p = std::copy(v.begin(), v.end(), p);
      *p++ = '"';
      out.append(piece, static_cast<std::size_t>(p - piece));
    } else {
      if (!first) out.push_back(',');
      qor_common::json::write_string(out, k);
      out.push_back(':');
      qor_common::json::write_string(out, v);
    }
    first = false;
  }
  out.push_back('}');
}

void write(std::string& out, const wire::BytesOrError& r) {
  ObjectWriter o(out);
  if (const wire::Bytes* ok = std::get_if<0>(&r))
    o.field("Ok", *ok);
  else
    o.field("Err", std::get<1>(r));
  o.close();
}

void write(std::string& out, const wire::FS& v) { write_tagged(out, v); }
void write(std::string& out, const wire::DataKeyboard& v) { write_tagged(out, v); }
void write(std::string& out, const wire::DataKeyboardResponse& v) { write_tagged(out, v); }
void write(std::string& out, const wire::DataMouse& v) { write_tagged(out, v); }
void write(std::string& out, const wire::DataControl& v) { write_tagged(out, v); }
void write(std::string& out, const wire::DataPortableService& v) { write_tagged(out, v); }
void write(std::string& out, const wire::PrivacyModeState& v) { write_tagged(out, v); }
void write(std::string& out, const wire::CustomEvent& v) { write_tagged(out, v); }

std::size_t text_room(const qor_common::config::Config& c) {
  std::size_t n = 128 + c.id.size() + c.enc_id.size() + c.password.size() + c.salt.size();
  // A byte takes at most four characters in an array, as in "255,".
  n += 4 * (c.key_pair.first.size() + c.key_pair.second.size());
  // Nine covers two quotes, a colon, a comma and "false".
  for (const auto& [k, v] : c.keys_confirmed) n += k.size() + 9;
  return n;
}

std::size_t text_room(const qor_common::config::Config2& c) {
  std::size_t n = 160 + c.rendezvous_server.size() + c.unlock_pin.size() + c.trusted_devices.size();
  if (c.socks) n += 48 + c.socks->proxy.size() + c.socks->username.size() + c.socks->password.size();
  for (const auto& [k, v] : c.options) n += k.size() + v.size() + 6;
  return n;
}

}  // namespace encode

namespace {

std::size_t text_room(const wire::Data& d) {
  constexpr std::size_t kSmall = 128;
  // An absent value is written as null, so the small room is enough for it.
  if (const auto* sync = std::get_if<wire::data::SyncConfig>(&d); sync && sync->value)
    return kSmall + encode::text_room(sync->value->first) + encode::text_room(sync->value->second);
  if (const auto* options = std::get_if<wire::data::Options>(&d); options && options->value) {
    std::size_t n = kSmall;
    for (const auto& [k, v] : *options->value) n += k.size() + v.size() + 6;
    return n;
  }
  return kSmall;
}

}  // namespace

// `out` must not be a string held inside `d`, because it is emptied before `d` is read.
void encode_data_to(const wire::Data& d, std::string& out) {
  out.clear();
  out.reserve(text_room(d));
  encode::write_tagged(out, d);
}

std::string encode_data(const wire::Data& d) {
  std::string out;
  encode_data_to(d, out);
  return out;
}

}  // namespace libvexaloom::ipc::codec
