/*
 * Decodes the login, chat and permission records, plus the string map and the byte-vector pair
 * that other decoders reuse. The records hand de_record a name table and a callback: it reports
 * which field it met, and the callback reads the value into the matching member of a local result.
 * The map walks its members itself, since its names are not known beforehand. The explicit
 * instantiations at the end supply each decoder for both readers.
 */
#include "ipc/decode_session.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "ipc/decode_transfer.hpp"

namespace libvexaloom::ipc {

namespace {

// The order is a contract: login_field_index returns these positions, and LoginDe uses them for
// its switch and its flag table.
constexpr std::string_view kLoginFields[] = {
    "id",         "is_file_transfer", "is_view_camera", "is_terminal",  "peer_id",    "name", "avatar",
    "authorized", "port_forward",     "keyboard",       "clipboard",    "audio",      "file", "file_transfer_enabled",
    "restart",    "recording",        "block_input",    "privacy_mode", "from_switch"};
// Catches an added or dropped name, but not two swapped ones.
static_assert(std::size(kLoginFields) == 19);

}  // namespace

// Plain linear search: "id" gives 0, "from_switch" gives 18, and an unknown name gives nullopt.
std::optional<std::size_t> login_field_index(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kLoginFields); ++i)
    if (kLoginFields[i] == name) return i;
  return std::nullopt;
}

namespace de {

template <class R>
Result<data::Login> LoginDe::operator()(R& r) const {
  data::Login out;
  // Maps a field index to its flag, so the 14 bool members share one switch branch. The null
  // entries at 0, 4, 5, 6 and 8 hold the places of the members that are not flags.
  bool* flags[] = {nullptr,
                   &out.is_file_transfer,
                   &out.is_view_camera,
                   &out.is_terminal,
                   nullptr,
                   nullptr,
                   nullptr,
                   &out.authorized,
                   nullptr,
                   &out.keyboard,
                   &out.clipboard,
                   &out.audio,
                   &out.file,
                   &out.file_transfer_enabled,
                   &out.restart,
                   &out.recording,
                   &out.block_input,
                   &out.privacy_mode,
                   &out.from_switch};
  auto s = de_record(r, "struct variant Data::Login", kLoginFields, all_fields(19), [&](std::size_t f) -> Status {
    switch (f) {
      case 0:
        return into(out.id, Int<std::int32_t>{}, r);
      case 4:
        return into(out.peer_id, Str{}, r);
      case 5:
        return into(out.name, Str{}, r);
      case 6:
        return into(out.avatar, Str{}, r);
      case 8:
        return into(out.port_forward, Str{}, r);
      default:
        // Dereferencing is valid only because each null position has its own case above. Index 9,
        // for example, lands here and sets out.keyboard.
        return into(*flags[f], Bool{}, r);
    }
  });
  if (!s) return s.error();
  return out;
}

template <class R>
Result<data::ChatMessage> ChatMessageDe::operator()(R& r) const {
  static constexpr std::string_view kFields[] = {"text"};
  data::ChatMessage out;
  // The callback ignores the index because 0 is the only one possible.
  auto s = de_record(r, "struct variant Data::ChatMessage", kFields, all_fields(1),
                     [&](std::size_t) { return into(out.text, Str{}, r); });
  if (!s) return s.error();
  return out;
}

template <class R>
Result<data::SwitchPermission> SwitchPermissionDe::operator()(R& r) const {
  static constexpr std::string_view kFields[] = {"name", "enabled"};
  data::SwitchPermission out;
  auto s = de_record(r, "struct variant Data::SwitchPermission", kFields, all_fields(2), [&](std::size_t f) -> Status {
    if (f == 0) return into(out.name, Str{}, r);
    return into(out.enabled, Bool{}, r);
  });
  if (!s) return s.error();
  return out;
}

template <class R>
Result<OptionMap> StringMapDe::operator()(R& r) const {
  if (auto s = r.begin_object("a map"); !s) return s.error();
  OptionMap out;
  for (;;) {
    auto key = r.next_key();
    if (!key) return key.error();
    if (!*key) return out;
    // The name is copied into its own string before the next read advances the reader.
    std::string name(**key);
    auto v = Str{}(r);
    if (!v) return v.error();
    // Our writer sends names in ascending order: the hint makes each insert constant time.
    out.insert_or_assign(out.end(), std::move(name), std::move(*v));
  }
}

template <class R>
Result<std::pair<Bytes, Bytes>> KeyPairDe::operator()(R& r) const {
  return Pair<BytesDe, BytesDe>{}(r);
}

// The template bodies live in this source file, so other translation units can link only against
// the reader types instantiated here.
#define QOR_DE_BOTH(T, D)                                          \
  template Result<T> D::operator()<TextReader>(TextReader&) const; \
  template Result<T> D::operator()<TreeReader>(TreeReader&) const;
QOR_DE_BOTH(data::Login, LoginDe)
QOR_DE_BOTH(data::ChatMessage, ChatMessageDe)
QOR_DE_BOTH(data::SwitchPermission, SwitchPermissionDe)
QOR_DE_BOTH(OptionMap, StringMapDe)
QOR_DE_BOTH(qor_common::config::KeyPair, KeyPairDe)
#undef QOR_DE_BOTH

}  // namespace de
}  // namespace libvexaloom::ipc
