/*
 * Picks a blocking client by trying TLS settings against a server until one gets a reply. A single
 * loop builds a client from the current kind and flag, probes with it, and on failure changes one
 * of the two before going round again. The flag stays optional throughout, because an absent value
 * permits the retry that a present one rules out.
 */
#include "qor_common/log.hpp"
#include "qors_http/http_client.hpp"

#include <string>

namespace libvexaloom::qors_http::http_client {

namespace detail {

Client fallback_chain(std::string_view url, std::string_view tls_url, TlsType tls_type, bool tls_type_cached,
                      std::optional<bool> accept_invalid_cert, std::optional<bool> initial_accept_invalid_cert,
                      bool strict) {
  const std::string shown = url_for_log(tls_url);
  // Each failed probe either ends the chain or moves to the next combination; at most four.
  for (;;) {
    auto client = build_blocking_client(tls_type, accept_invalid_cert.value_or(false));
    if (strict) client = client.strict();
    // Tested after the strict step, so a client returned without a probe still has the strict
    // form.
    if (initial_accept_invalid_cert && tls_type_cached) return client;
    Request probe;
    probe.method = "HEAD";
    probe.url = std::string(url);
    const auto outcome = client.send(probe);
    const auto name = qor_common::tls::tls_type_name(tls_type);
    if (outcome) {
      QLOG_INFO(kLogTarget, "Successfully connected to server {} with {}", shown, name);
      qor_common::tls::upsert_tls_cache(tls_url, tls_type, accept_invalid_cert.value_or(false));
      return client;
    }
    const auto& error = outcome.error().message;
    // Another TLS setting is tried only for failures before the reply head; other errors end the
    // chain with nothing recorded.
    if (!outcome.error().while_sending()) {
      QLOG_WARN(kLogTarget, "Failed to connect to server {} with {}, err: {}.", shown, name, error);
      return client;
    }
    // Tests for an absent flag, not a false one: an explicit false is kept and never raised to
    // true here.
    if (tls_type != TlsType::plain && !accept_invalid_cert) {
      QLOG_WARN(kLogTarget, "Failed to connect to server {} with {}: {}, trying accept invalid cert", shown, name,
                error);
      accept_invalid_cert = true;
      continue;
    }
    if (tls_type == TlsType::builtin_tls && !tls_type_cached) {
      QLOG_WARN(kLogTarget, "Failed to connect to server {} with {}: {}, trying {}", shown, name, error,
                qor_common::tls::tls_type_name(TlsType::platform_tls));
      tls_type = TlsType::platform_tls;
      // Drops the true set by the previous step. With no initial flag, builtin_tls runs false,
      // true, then platform_tls false, true; with one, platform_tls gets a single try.
      accept_invalid_cert = initial_accept_invalid_cert;
      continue;
    }
    QLOG_ERROR(kLogTarget, "Failed to connect to server {} with {}, err: {}.", shown, name, error);
    return client;
  }
}

}  // namespace detail

Client create_http_client_with_fallback(std::string_view url, std::string_view tls_url, TlsType tls_type,
                                        bool tls_type_cached, std::optional<bool> accept_invalid_cert,
                                        std::optional<bool> initial_accept_invalid_cert) {
  return detail::fallback_chain(url, tls_url, tls_type, tls_type_cached, accept_invalid_cert,
                                initial_accept_invalid_cert, false);
}

}  // namespace libvexaloom::qors_http::http_client
