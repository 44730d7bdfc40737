#include "ipc/codec/detail/decode_session.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "ipc/codec/detail/decode_transfer.hpp"

namespace libvexaloom::ipc::codec {

std::optional<std::size_t> login_field_index(std::string_view name) {
  static constexpr auto kFields = wire::data::Login::field_list();
  std::optional<std::size_t> found;
  std::size_t i = 0;
  std::apply([&](const auto&... f) { (void)((f.name == name ? (found = i, true) : (++i, false)) || ...); }, kFields);
  return found;
}

qor_common::Result<wire::data::SwitchPermission> decode_switch_permission(qor_common::json::TextReader& r) {
  return decode::SwitchPermissionDe{}(r);
}
qor_common::Result<wire::data::SwitchPermission> decode_switch_permission(qor_common::json::TreeReader& r) {
  return decode::SwitchPermissionDe{}(r);
}

namespace decode {

template <class R>
Result<wire::OptionMap> StringMapDe::operator()(R& r) const {
  if (auto s = r.begin_object("a map"); !s) return s.error();
  wire::OptionMap out;
  {
    // Our writer sends names in ascending order, so the end is the place of each new one; a
    // repeated name keeps the later value, as below. Plain string members in one pass first.
    auto add = [&out](std::string_view name, std::string_view value) {
      const std::size_t before = out.size();
      auto at = out.emplace_hint(out.end(), name, value);
      if (out.size() == before) at->second.assign(value);
    };
    if (r.plain_string_members(add)) return out;
  }
  for (;;) {
    auto key = r.next_key();
    if (!key) return key.error();
    if (!*key) return out;
    std::string name(**key);
    auto v = Str{}(r);
    if (!v) return v.error();
    // Our writer sends names in ascending order: the hint makes each insert constant time.
    out.insert_or_assign(out.end(), std::move(name), std::move(*v));
  }
}

template <class R>
Result<std::pair<wire::Bytes, wire::Bytes>> KeyPairDe::operator()(R& r) const {
  return Pair<BytesDe, BytesDe>{}(r);
}

QOR_DE_BOTH(wire::OptionMap, StringMapDe)
QOR_DE_BOTH(qor_common::config::KeyPair, KeyPairDe)

}  // namespace decode
}  // namespace libvexaloom::ipc::codec
