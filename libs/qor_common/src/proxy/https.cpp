// HTTPS proxies: TLS to the proxy server, chosen and remembered per proxy, then CONNECT inside it.
//
// Attempts, by what the TLS-type cache remembers for "https://" + server address:
//   nothing, flag absent: built-in (checks on), built-in (accepting invalid), platform (checks on)
//   nothing, flag false:  built-in (checks on), platform (checks on)
//   built-in or platform: that one alone, accepting invalid certificates when the flag is true
//   plain:                none
// Every attempt but the first opens its own TCP connection; a timed-out attempt ends the chain.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include <mutex>

#include "qor_common/proxy/detail/proxy.hpp"
#include "https.hpp"
#include "qor_common/log.hpp"
#include "qor_common/timeout.hpp"
#include "qor_common/tls.hpp"
#include "qor_common/verifier.hpp"

namespace qor_common::proxy::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using ContextPtr = std::shared_ptr<ssl::context>;

// Reaches an HTTPS proxy by trying TLS variants in turn until one carries a CONNECT. connect_https
// reads the cache once and enters the chain at the built-in or the platform attempt;
// builtin_attempt may call itself once with checks off and then hand over to platform_attempt.
// Both run tls_attempt for the handshake and the CONNECT, and both record the variant after
// success, so the next connection starts with it. Cache and context creation go through the
// function objects set up here, one shared set for the whole process.
HttpsBackend& https_backend() {
  // Built once, on first use, and never deleted, so the reference stays valid even while other
  // static objects are being destroyed.
  static HttpsBackend* backend = [] {
    auto* b = new HttpsBackend;
    b->cached_type = [](const std::string& url) -> std::optional<TlsKind> {
      auto t = tls::get_cached_tls_type(url);
      if (!t) return std::nullopt;
      switch (*t) {
        case tls::TlsType::plain:
          return TlsKind::plain;
        case tls::TlsType::platform_tls:
          return TlsKind::platform_tls;
        case tls::TlsType::builtin_tls:
          return TlsKind::builtin_tls;
      }
      // A stored value outside the three named ones is treated as if nothing were remembered.
      return std::nullopt;
    };
    b->cached_accept_invalid = [](const std::string& url) { return tls::get_cached_accept_invalid_cert(url); };
    b->upsert = [](const std::string& url, TlsKind kind, bool accept) {
      // Every kind except platform_tls is stored as built-in; the callers below pass only those
      // two.
      tls::upsert_tls_cache(url, kind == TlsKind::platform_tls ? tls::TlsType::platform_tls : tls::TlsType::builtin_tls,
                            accept);
    };
    b->context = [](TlsKind kind, bool accept) -> Result<ContextPtr> {
      auto ctx = kind == TlsKind::platform_tls ? tls::platform_tls_context(accept) : verifier::build_root_store(accept);
      if (!ctx) return ctx.error();
      // ssl::context takes ownership of the native handle. The shared pointer lets the context
      // travel with the finished stream in ProxiedStream.
      return std::make_shared<ssl::context>(ctx->release());
    };
    return b;
  }();
  return *backend;
}

namespace {

// Needed only to call split_proxy_host, as server_name_of throws the port away.
constexpr std::uint16_t kHttpsPort = 443;

// Accepts labels of 1 to 63 letters, digits, '-' or '_', without a hyphen at either end, 253
// characters in total, and one trailing dot. "a..b" fails because its middle label is empty.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  std::size_t label = 0;
  // Runs one step past the last character, so the final label gets the same checks as those that
  // end in a dot.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63) return false;
      // At a label's end, i - 1 is its last character and i - label its first. For "ab-.c" at i =
      // 3, name[2] is '-' and the name is refused.
      if (name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = name[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    ++label;
  }
  return true;
}

bool is_ip_literal(const std::string& name) {
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

// The proxy host without its port (and without brackets), the name TLS checks.
std::string server_name_of(const Proxy& proxy) { return split_proxy_host(proxy.scheme.host, kHttpsPort).first; }

// Handshake (with the server name sent for DNS names and checked unless invalid certificates are
// accepted), then CONNECT inside the session. The bytes after the proxy's reply go to leftover.
asio::awaitable<Result<bool>> tls_attempt(TlsStream& tls, std::string server_name, bool accept_invalid, bool platform,
                                          ProxyScheme scheme, Destination dest, Bytes& leftover) {
  using R = Result<bool>;
  // Only the platform variant labels its failures as platform_tls_error; the built-in one passes
  // the plain text on.
  auto tls_error = [platform](std::string text) {
    return platform ? ProxyError::of(ProxyError::Kind::platform_tls_error, std::move(text)).to_error()
                    : Error(std::move(text));
  };
  // The server name extension carries DNS names, not addresses, and has to be set before the
  // handshake starts.
  if (!is_ip_literal(server_name)) SSL_set_tlsext_host_name(tls.native_handle(), server_name.c_str());
  if (!accept_invalid) {
    // verify_peer alone would check the chain but not whom the certificate was issued to; the
    // callback adds the match against server_name.
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(server_name));
  } else {
    tls.set_verify_mode(ssl::verify_none);
  }
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return R(tls_error(ec.message()));
  // Any reply other than 200 makes the whole attempt fail, although the handshake itself
  // succeeded.
  auto rest_op = http_connect(tls, std::move(scheme), std::move(dest));
  auto rest = co_await std::move(rest_op);
  if (!rest) co_return R(rest.error().to_error());
  leftover = std::move(*rest);
  co_return R(true);
}

// What stays the same through all attempts of one connect. The proxy is a reference and must
// outlive the chain; dest is copied into each attempt, because a later one may need it again.
struct Chain {
  const Proxy& proxy;
  std::string url;
  Endpoint server;
  Endpoint local;
  Destination dest;
};

// Last link of the chain: whatever goes wrong here is returned without another fallback. The
// timeout is given once to the TCP connect and once more to handshake plus CONNECT.
asio::awaitable<Result<ProxiedStream>> platform_attempt(const Chain& chain, bool accept_invalid) {
  using R = Result<ProxiedStream>;
  auto socket = co_await connect_with_timeout(chain.server, chain.local, chain.proxy.timeout);
  if (!socket) co_return R(socket.error());
  auto ctx = https_backend().context(TlsKind::platform_tls, accept_invalid);
  if (!ctx) co_return R(ProxyError::of(ProxyError::Kind::platform_tls_error, ctx.error().message).to_error());
  TlsStream tls(std::move(*socket), **ctx);
  Bytes leftover;
  // The operation refers to tls and leftover, so both are declared before it and kept in this
  // frame until it has been awaited.
  auto op =
      tls_attempt(tls, server_name_of(chain.proxy), accept_invalid, true, chain.proxy.scheme, chain.dest, leftover);
  auto done = co_await timeout::with_timeout(chain.proxy.timeout, std::move(op));
  if (!done) co_return R(done.error());
  // Recorded only after the CONNECT succeeded, so a remembered variant has carried a whole tunnel
  // and not just a handshake.
  https_backend().upsert(chain.url, TlsKind::platform_tls, accept_invalid);
  co_return R(ProxiedStream{std::move(tls), std::move(leftover), *ctx});
}

// accept has three states: empty means check certificates now and retry without checks on failure,
// while a set value is used as it is. initial keeps the cached flag for the platform fallback, and
// remembered stops the chain before that fallback. With nothing cached, the calls run with accept
// empty, then true, then go to the platform with false.
asio::awaitable<Result<ProxiedStream>> builtin_attempt(const Chain& chain, std::optional<TcpSocket> open,
                                                       bool remembered, std::optional<bool> accept,
                                                       std::optional<bool> initial) {
  using R = Result<ProxiedStream>;
  std::optional<TcpSocket> socket = std::move(open);
  if (!socket) {
    auto fresh = co_await connect_with_timeout(chain.server, chain.local, chain.proxy.timeout);
    // A failed TCP connect ends the chain at once; only failures after it lead to another variant.
    if (!fresh) co_return R(fresh.error());
    socket.emplace(std::move(*fresh));
  }
  const bool accept_invalid = accept.value_or(false);
  const std::string name = server_name_of(chain.proxy);
  // Collects the reason from any of the three branches below, so a bad name or a missing context
  // leads to the same fallbacks as a failed handshake.
  Error failure;
  Bytes leftover;
  if (!is_dns_name(name) && !is_ip_literal(name)) {
    failure = ProxyError::of(ProxyError::Kind::address_resolution_failed, "invalid dns name").to_error();
  } else if (auto ctx = https_backend().context(TlsKind::builtin_tls, accept_invalid); !ctx) {
    failure = ProxyError::io(ctx.error().message).to_error();
  } else {
    TlsStream tls(std::move(*socket), **ctx);
    auto op = tls_attempt(tls, name, accept_invalid, false, chain.proxy.scheme, chain.dest, leftover);
    auto done = co_await timeout::with_timeout(chain.proxy.timeout, std::move(op));
    if (done) {
      https_backend().upsert(chain.url, TlsKind::builtin_tls, accept_invalid);
      co_return R(ProxiedStream{std::move(tls), std::move(leftover), *ctx});
    }
    if (timeout::is_timeout(done.error())) co_return R(done.error());
    failure = done.error();
  }
  // Tests whether the flag is absent, not whether it is false. The retry passes true, so it cannot
  // come back here and the recursion stops after one level.
  if (!accept) {
    QLOG_WARN(kLogTarget,
              "The built-in TLS failed for the HTTPS proxy server {}, trying again accepting invalid certificates",
              chain.url);
    // The empty socket argument makes the retry open a new connection, since the first one was
    // used up by the failed attempt.
    auto again_op = builtin_attempt(chain, std::nullopt, remembered, true, initial);
    auto again = co_await std::move(again_op);
    co_return again;
  }
  if (remembered) {
    QLOG_ERROR(kLogTarget, "Failed to connect to the HTTPS proxy server {}: {}", chain.url, failure.message);
    co_return R(failure);
  }
  QLOG_WARN(kLogTarget, "The built-in TLS failed for the HTTPS proxy server {}, falling back to the platform TLS",
            chain.url);
  // Uses the cached flag and not accept, so the retry's true does not switch off the checks of the
  // platform attempt.
  auto platform_op = platform_attempt(chain, initial.value_or(false));
  auto platform = co_await std::move(platform_op);
  co_return platform;
}

}  // namespace

asio::awaitable<Result<ProxiedStream>> connect_https(const Proxy& proxy, TcpSocket first, Endpoint server,
                                                     Endpoint local, Destination dest) {
  using R = Result<ProxiedStream>;
  Chain chain{proxy, "https://" + proxy.server_address(), server, local, std::move(dest)};
  // Both lookups happen before any attempt, so the records written along the way do not influence
  // this chain.
  const std::optional<TlsKind> type = https_backend().cached_type(chain.url);
  const std::optional<bool> accept = https_backend().cached_accept_invalid(chain.url);
  if (type == TlsKind::platform_tls) {
    // platform_attempt opens its own connection, so the one handed in is not needed.
    first.close();
    // An absent flag counts as false here, which keeps the certificate checks on.
    auto r_op = platform_attempt(chain, accept == true);
    auto r = co_await std::move(r_op);
    co_return r;
  }
  if (type == TlsKind::plain) co_return R(fail("Unreachable, TlsType::plain in HTTPS proxy"));
  // The flag goes in twice: once to steer this attempt and once as the unchanged cached value for
  // the platform fallback.
  auto r_op = builtin_attempt(chain, std::move(first), type.has_value(), accept, accept);
  auto r = co_await std::move(r_op);
  co_return r;
}

}  // namespace qor_common::proxy::detail
