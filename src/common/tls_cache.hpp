#pragma once
// The per-server TLS knowledge the option side effects forget. Module libvexaloom::common.

namespace libvexaloom::common {

class TlsCache {
 public:
  virtual ~TlsCache() = default;
  /// Forgets every TLS kind and invalid-certificate flag learnt per server.
  virtual void reset() = 0;
};

/// The process's real cache. Never destroyed.
TlsCache& system_tls_cache();

}  // namespace libvexaloom::common
