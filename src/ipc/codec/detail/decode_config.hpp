#pragma once
// Readers of the configuration records carried by `Data::SyncConfig`: a `Config` and a `Config2`,
// each an object of its members or an array of its member values in declaration order.
//
// The records are read leniently: a missing member or a value of the wrong type gives the
// member's default, unknown members are skipped, and only a member given twice (or an array
// longer than the record) refuses. `Config2.socks` alone is strict. From the text a value is
// either read over whole or refuses: a value that fails part-way (or an array or object where a
// scalar belongs, left unread) refuses the payload instead of resuming inside it.
#include <utility>

#include "ipc/wire/data.hpp"
#include "ipc/codec/detail/decode_detail.hpp"

namespace libvexaloom::ipc::codec {
namespace decode {

/// D read leniently: a value D refuses gives the default T{} when it was read over whole. From a
/// tree every refusal gives the default. From the text a value left unread gives the default too
/// but the reader stays before it (so the caller's next separator check refuses); a value
/// refused part-way refuses.
template <class D>
struct Lenient {
  template <class R>
  Result<decoded_t<D>> operator()(R& r) const {
    using T = decoded_t<D>;
    if constexpr (R::kFromText) {
      TextReader before = r;
      auto v = D{}(r);
      if (v) return v;
      TextReader probe = before;
      auto k = probe.peek();
      if (!k) return k.error();
      const std::size_t start = probe.position();
      if (auto s = probe.skip(); !s) return s.error();
      if (r.position() == probe.position()) {
        r = std::move(probe);
        return Result<T>(boost::system::in_place_value, T{});
      }
      if (r.position() == start) {
        r = std::move(before);
        return Result<T>(boost::system::in_place_value, T{});
      }
      return v.error();
    } else {
      auto sub = r.buffer();
      if (!sub) return sub.error();
      auto v = D{}(*sub);
      if (!v) return Result<T>(boost::system::in_place_value, T{});
      return v;
    }
  }
};

struct ConfigDe {
  template <class R>
  Result<qor_common::config::Config> operator()(R& r) const;
  /// The same, read into `out` (a default record), which a refusal leaves partly read.
  template <class R>
  Status fill(R& r, qor_common::config::Config& out) const;
};
struct Config2De {
  template <class R>
  Result<qor_common::config::Config2> operator()(R& r) const;
  /// The same, read into `out` (a default record), which a refusal leaves partly read.
  template <class R>
  Status fill(R& r, qor_common::config::Config2& out) const;
};

using SyncConfigPayload = wire::OptionalBox<std::pair<qor_common::config::Config, qor_common::config::Config2>>;
/// null (the request form), or [Config, Config2].
struct SyncConfigDe {
  template <class R>
  Result<SyncConfigPayload> operator()(R& r) const;
};

}  // namespace decode

}  // namespace libvexaloom::ipc::codec
