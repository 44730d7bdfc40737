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

namespace {

// The plain members of an option map as the one-pass reading hands them over (views into the text
// or the tape, which stay put while the decoder runs), passed on to the builder in runs: the first
// run gives the entries their room, so a map of up to kRun members read from the text (where no
// count is known) allocates its entries once.
class PlainMembers {
 public:
  explicit PlainMembers(wire::OptionMap::Builder& out) : out_(out) {}
  void operator()(std::string_view name, std::string_view value) {
    if (n_ == kRun) flush();
    run_[n_++] = {name, value};
  }
  void flush() {
    if (first_) out_.reserve(n_);
    first_ = false;
    for (std::size_t i = 0; i < n_; ++i) out_.append(run_[i].first, run_[i].second);
    n_ = 0;
  }

 private:
  static constexpr std::size_t kRun = 64;
  wire::OptionMap::Builder& out_;
  std::array<std::pair<std::string_view, std::string_view>, kRun> run_;
  std::size_t n_ = 0;
  bool first_ = true;
};

}  // namespace

template <class R>
Result<wire::OptionMap> StringMapDe::operator()(R& r) const {
  if (auto s = r.begin_object("a map"); !s) return s.error();
  // Gathered in wire order (ours is ascending, which the builder only checks); a repeated name
  // keeps the later value. Plain string members in one pass first.
  wire::OptionMap::Builder out;
  if constexpr (!R::kFromText) out.reserve(r.remaining_members());
  PlainMembers plain(out);
  const bool whole = r.plain_string_members(plain);
  plain.flush();
  if (!whole) {
    for (;;) {
      auto key = r.next_key();
      if (!key) return key.error();
      if (!*key) break;
      std::string name(**key);
      auto v = Str{}(r);
      if (!v) return v.error();
      out.append(std::move(name), std::move(*v));
    }
  }
  return std::move(out).build(wire::OptionMap::Repeated::last_stays);
}

template <class R>
Result<std::pair<wire::Bytes, wire::Bytes>> KeyPairDe::operator()(R& r) const {
  return Pair<BytesDe, BytesDe>{}(r);
}

QOR_DE_BOTH(wire::OptionMap, StringMapDe)
QOR_DE_BOTH(qor_common::config::KeyPair, KeyPairDe)

}  // namespace decode
}  // namespace libvexaloom::ipc::codec
