/*
 * Provides one process-wide object, never destroyed, whose reset is passed straight to the TLS
 * module's cache.
 */
#include "common/tls_cache.hpp"

#include "qor_common/tls.hpp"

namespace libvexaloom::common {
namespace {

class System final : public TlsCache {
 public:
  void reset() override { qor_common::tls::reset_tls_type_cache(); }
};

}  // namespace

TlsCache& system_tls_cache() {
  static auto* s = new System();
  return *s;
}

}  // namespace libvexaloom::common
