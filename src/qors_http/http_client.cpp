/*
 * Performs HTTP requests with libcurl, on the calling thread or on a detached worker thread whose
 * result is posted back to an Asio executor. configure turns the TLS choice and the configured
 * SOCKS settings into a ClientSettings, which a Client holds and perform translates into curl
 * options. During a transfer the header, body and TLS callbacks write their findings into a
 * Transfer, and perform afterwards maps these and curl's result code to a Response or a
 * RequestError. Cancellation reaches a running transfer through a CancelState shared with the
 * worker. URLs pass through url_for_log before they enter error text.
 */
#include "qors_http/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/proxy.hpp"
#include "qors_http/body_decoder.hpp"

namespace libvexaloom::qors_http::http_client {

namespace asio = boost::asio;
using qor_common::Error;
using qor_common::Result;

// The options behind a Client. The methods that derive a client copy the whole struct and change
// the copy, so the client they start from keeps its behaviour. A zero duration means that perform
// does not set that limit.
struct ClientSettings {
  bool default_client = false;
  TlsType tls_type = TlsType::plain;
  bool accept_invalid = false;
  /// The profile's configuration (PlatformTls, BuiltinTls); null for Plain and the default client.
  std::shared_ptr<ssl_ctx_st> profile;
  std::string proxy;  // empty: no proxy at all
  std::string proxy_user, proxy_password;
  bool proxy_basic = false;
  bool https_only = false;
  std::size_t max_body = kDefaultMaxBody;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  std::chrono::seconds stall_limit{0};
};

namespace {

/// Live worker threads of send_async; beyond the bound a request fails at once.
constexpr int kMaxAsyncTransfers = 32;
// Raised before a worker starts and lowered when its transfer ends or is turned away.
std::atomic<int> g_async_transfers{0};

std::mutex& profiles_mutex() {
  // Allocated and not deleted, so the mutex remains usable for threads that still run while static
  // objects are being destroyed.
  static auto* m = new std::mutex();
  return *m;
}
TlsProfileSource& profiles_slot() {
  static auto* s = new TlsProfileSource();
  return *s;
}
// Hands out a copy, so the source itself is called without the lock. An empty slot stands for the
// default source, which means that setting an empty source returns to the defaults.
TlsProfileSource current_profiles() {
  std::lock_guard lock(profiles_mutex());
  return profiles_slot() ? profiles_slot() : default_tls_profiles();
}

void global_init() {
  // A static initializer runs once even when several threads arrive together; later calls just
  // pass it.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because tolower has undefined behaviour for negative values,
           // which a plain char above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The right side also loses CR and LF, since libcurl delivers header lines with their line
  // ending. The bare "\r\n" that closes a head thus becomes empty, which on_header relies on.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

/// Per-transfer state the callbacks see.
struct Transfer {
  CURL* easy = nullptr;
  const ClientSettings* settings = nullptr;
  const Request* request = nullptr;
  bool head_received = false;
  bool too_large = false;
  bool body_refused = false;  // a streamed request met a reply other than 2xx
  std::string decode_error;
  std::string sink_error;
  std::unique_ptr<BodyDecoder> decoder;  // made at the first byte of the last reply's body
  Response response;
};

// Collects the headers of the current reply. A status line starts a new list, so after redirects
// the headers of the last reply remain. Returning the full length tells libcurl to go on.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new reply (a redirect's or an interim one)
  } else if (trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim reply such as 103 ends with a blank line too but does not count as the answer.
    // perform uses this flag to tell a receive error from a send error.
    if (code >= 200) t->head_received = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // With a sink the bytes go out as they arrive, undecoded and unbounded. For a 404 the body is
  // refused instead, and perform returns the reply with its status and headers and an empty body.
  if (t->request->body_sink) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
      t->body_refused = true;
      return 0;
    }
    if (auto taken = t->request->body_sink(std::string_view(data, n)); !taken) {
      t->sink_error = taken.error().message;
      return 0;
    }
    return n;
  }
  // The encoding is known only once the head is complete, so the decoder is made here. A reply
  // without body bytes gets none, and perform then has nothing to finish.
  if (!t->decoder)
    t->decoder = std::make_unique<BodyDecoder>(t->response.header("Content-Encoding").value_or(""), t->response.body,
                                               t->settings->max_body);
  if (auto fed = t->decoder->feed(std::string_view(data, n)); !fed) {
    if (t->decoder->too_large())
      t->too_large = true;
    else
      t->decode_error = fed.error().message;
    return 0;  // aborts the transfer with a write error
  }
  return n;
}

/// Gives libcurl's TLS configuration the profile's trust store, minimum version and checks.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  // Runs when libcurl sets up a TLS context, before the handshake. The settings are those given to
  // perform, which outlive the transfer.
  const auto* settings = static_cast<const ClientSettings*>(user);
  if (!settings->profile) return CURLE_OK;
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  ssl_ctx_st* profile = settings->profile.get();
  if (X509_STORE* store = SSL_CTX_get_cert_store(profile)) {
    // SSL_CTX_set_cert_store takes over one reference. Without the extra one, freeing libcurl's
    // context would release the store that the profile still uses.
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(ctx, store);
  }
  // Zero means that the profile names no minimum, and libcurl's own choice is then left in place.
  if (const long min = SSL_CTX_get_min_proto_version(profile); min != 0) SSL_CTX_set_min_proto_version(ctx, min);
  if (settings->accept_invalid) SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return CURLE_OK;
}

/// Shared by a worker and the cancellation handler of its operation.
struct CancelState {
  std::mutex mutex;
  bool cancelled = false;
  CURLM* multi = nullptr;

  // Sets the flag and wakes the poll under one lock, so perform cannot destroy the multi handle
  // between the null test and the wakeup. A cancel that comes before the handle is published is
  // noticed through the flag in the loop's first pass.
  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    if (multi) curl_multi_wakeup(multi);
  }
};

std::string phase_text(RequestError::Code phase) {
  switch (phase) {
    case RequestError::Code::build:
      return "builder error";
    case RequestError::Code::send:
      return "error sending request";
    case RequestError::Code::receive:
      return "error reading response";
    case RequestError::Code::cancelled:
      return "request cancelled";
  }
  return "error";
}

// The URL is reduced by url_for_log first, so user information and query do not reach the message.
RequestError make_error(RequestError::Code phase, std::string_view url, std::string_view cause) {
  return RequestError{phase, phase_text(phase) + " for url (" + url_for_log(url) + "): " + std::string(cause)};
}

struct CurlEasy {
  CURL* h = curl_easy_init();
  ~CurlEasy() {
    if (h) curl_easy_cleanup(h);
  }
};
struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
};

// Runs one transfer to its end on the calling thread: set the options, drive a multi handle, then
// sort out the result. The multi interface is used because its poll can be woken by
// curl_multi_wakeup, which is how a cancel ends a wait early. cancel may be null, and the transfer
// then cannot be cancelled. request must stay unchanged meanwhile, since curl holds pointers into
// it.
RequestResult perform(const ClientSettings& s, const Request& request, CancelState* cancel) {
  global_init();
  CurlEasy easy;
  if (!easy.h) return make_error(RequestError::Code::build, request.url, "out of memory");
  Transfer t;
  t.easy = easy.h;
  t.settings = &s;
  t.request = &request;
  const bool streamed = static_cast<bool>(request.body_sink);
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlSlist headers;
  for (const auto& [name, value] : request.headers) {
    // libcurl reads "Name:" without a value as an order to drop that header; "Name;" is its form
    // for sending the header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers.list = curl_slist_append(headers.list, line.c_str());
  }
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Transfers also run on worker threads, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, s.https_only ? "https" : "http,https");
  // Redirects get the same list, so an https-only client cannot be led to an http address by a
  // reply.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, s.https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Asked for here, decoded by BodyDecoder (which bounds the size and notices a cut stream). A
  // streamed body is taken as it comes, without a size limit.
  if (!streamed) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, zstd");
    // This limit applies to the bytes on the wire. With a bound of 1000, a gzip body of 400 bytes
    // passes here, and BodyDecoder stops it if it unpacks to more than 1000.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s.max_body));
  }
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (headers.list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  // HEAD needs NOBODY, or curl would wait for a body that does not come. GET is curl's default and
  // sends no body even if the request has one.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    // The explicit size lets the body contain zero bytes, and POSTFIELDS keeps the pointer without
    // copying the data.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // Setting POSTFIELDS makes curl send a body, while CUSTOMREQUEST keeps the method name, for
      // example PUT, in the request line.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  // The request's own timeout wins over the client's, including a zero, which leaves the transfer
  // without a total limit.
  const auto total = request.timeout.value_or(s.total_timeout);
  if (total.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  if (s.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  if (s.stall_limit.count() > 0) {
    // Less than one byte a second over the whole limit counts as no progress.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.stall_limit.count()));
  }

  // The default client skips this whole block and keeps libcurl's own behaviour, including proxies
  // taken from the environment and its built-in trust settings.
  if (!s.default_client) {
    // The configured proxy or none; never one from the environment (NOPROXY "" also keeps the
    // environment's no_proxy from bypassing the configured one).
    curl_easy_setopt(h, CURLOPT_PROXY, s.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (!s.proxy.empty() && s.proxy_basic) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, s.proxy_user.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, s.proxy_password.c_str());
      // PROXYAUTH selects among HTTP authentication schemes. A SOCKS5 proxy takes the same name
      // and password in its own handshake.
      if (!s.proxy.starts_with("socks5://")) curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
    }
    if (s.profile) {
      // The profile's store replaces libcurl's own; nothing else is loaded.
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<ClientSettings*>(&s));
      const long verify = s.accept_invalid ? 0L : 1L;
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
      // The value 2 makes curl compare the certificate with the host name; 0 turns that check off.
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s.accept_invalid ? 0L : 2L);
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, s.accept_invalid ? 0L : 2L);
    }
  }

  CURLM* multi = curl_multi_init();
  if (!multi) return make_error(RequestError::Code::build, request.url, "out of memory");
  curl_multi_add_handle(multi, h);
  // From here on a cancel can wake the poll. The assignment takes the same lock that cancel holds
  // while it reads the pointer.
  if (cancel) {
    std::lock_guard lock(cancel->mutex);
    cancel->multi = multi;
  }
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  // Each pass looks for a cancel, lets curl do what it can without blocking, collects finished
  // messages and then sleeps until there is socket activity, a wakeup or one second has passed.
  for (;;) {
    if (cancel) {
      std::lock_guard lock(cancel->mutex);
      cancelled = cancel->cancelled;
    }
    if (cancelled) break;
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      // The multi handle's failure has no CURLcode of its own here, so this one stands in and
      // leads to the error return below.
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    int left = 0;
    bool done = false;
    // One easy handle is attached, so a DONE message can only be about this transfer.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  if (cancel) {
    std::lock_guard lock(cancel->mutex);
    // Must come before the cleanup: a late cancel then finds null instead of a destroyed handle.
    cancel->multi = nullptr;
  }
  // Curl wants the easy handle detached before either handle is cleaned up. The easy handle itself
  // lives on, and its status code is still read below.
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);

  // The order matters from here on. After a cancel, result is still CURLE_OK, and a callback that
  // returned 0 shows up as a plain write error, so these specific causes are tested before the
  // result code.
  if (cancelled) return make_error(RequestError::Code::cancelled, request.url, "the operation was cancelled");
  if (t.body_refused) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
    return std::move(t.response);
  }
  if (!t.sink_error.empty()) return RequestError::receive(t.sink_error);
  if (t.too_large || result == CURLE_FILESIZE_EXCEEDED)
    return make_error(RequestError::Code::receive, request.url,
                      "reply body exceeds " + std::to_string(s.max_body) + " bytes");
  if (!t.decode_error.empty())
    return make_error(RequestError::Code::receive, request.url, "error decoding response body: " + t.decode_error);
  // Checks for a cut compressed stream just when the transfer itself succeeded; otherwise curl's
  // own error explains the missing end.
  if (result == CURLE_OK && t.decoder) {
    if (auto done = t.decoder->finish(); !done)
      return make_error(RequestError::Code::receive, request.url,
                        "error decoding response body: " + done.error().message);
  }
  if (result != CURLE_OK) {
    const std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    // Without a received head the request counts as not sent, so a refused connection is a send
    // error, while a connection lost in the middle of the body is a receive error. A malformed
    // URL, an unsupported protocol or lack of memory before the head is a build error.
    RequestError::Code phase = t.head_received ? RequestError::Code::receive : RequestError::Code::send;
    if (!t.head_received &&
        (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_OUT_OF_MEMORY))
      phase = RequestError::Code::build;
    return make_error(phase, request.url, cause);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

// Carries over nothing but the timeout: no proxy, no profile and no acceptance of invalid
// certificates. configure falls back to it when a step fails.
std::shared_ptr<ClientSettings> default_settings(std::optional<std::chrono::milliseconds> timeout) {
  auto s = std::make_shared<ClientSettings>();
  s->default_client = true;
  if (timeout) s->total_timeout = *timeout;
  return s;
}

std::string proxy_url_of(const qor_common::proxy::Proxy& proxy) {
  using Kind = qor_common::proxy::ProxyScheme::Kind;
  const auto& scheme = proxy.scheme;
  auto with_port = [](std::string host, std::string_view port) {
    // A host without a port names the scheme's default port (libcurl's own default is 1080).
    const bool bracketed = host.starts_with('[');
    const auto colon = host.rfind(':');
    // Inside brackets colons belong to the address. "[::1]" has its last colon before the "]" and
    // becomes "[::1]:80" for http, while "[::1]:8080" has one after it and stays as it is.
    const bool has_port = colon != std::string::npos && (!bracketed || colon > host.rfind(']'));
    if (!has_port) host += ":" + std::string(port);
    return host;
  };
  switch (scheme.kind) {
    case Kind::http:
      return "http://" + with_port(scheme.host, "80");
    case Kind::https:
      return "https://" + with_port(scheme.host, "443");
    case Kind::socks5:
      return "socks5://" + proxy.server_address();
  }
  return {};
}

// Builds the settings with or without the configured proxy. Each failing step is logged and
// answered with the default client, so callers always get a usable Client and can tell the
// fallback by is_default.
Client configure(TlsType tls_type, bool accept_invalid_cert, std::optional<std::chrono::milliseconds> timeout) {
  auto settings = std::make_shared<ClientSettings>();
  settings->tls_type = tls_type;
  // For the plain type the wish to accept invalid certificates is dropped, because no profile is
  // made that could carry it.
  settings->accept_invalid = tls_type != TlsType::plain && accept_invalid_cert;
  if (timeout) settings->total_timeout = *timeout;
  auto build = [&]() -> qor_common::Status {
    if (tls_type == TlsType::plain) return {};
    auto ctx = current_profiles()(tls_type, settings->accept_invalid);
    if (!ctx) return ctx.error();
    // release gives up the pointer to the shared_ptr, whose deleter then frees the context when
    // the last client holding these settings is gone.
    settings->profile = std::shared_ptr<ssl_ctx_st>(ctx->release(), qor_common::tls::SslCtxDeleter{});
    return {};
  };
  const auto socks = qor_common::config::Config::get_socks();
  if (!socks) {
    if (auto built = build(); !built) {
      QLOG_INFO(kLogTarget, "Failed to create a client: {}", built.error().message);
      return Client(default_settings(timeout));
    }
    return Client(settings);
  }
  auto proxy = qor_common::proxy::Proxy::from_url(socks->proxy, 600);
  if (!proxy) {
    QLOG_INFO(kLogTarget, "Failed to configure proxy: {}", proxy.error().display());
    return Client(default_settings(timeout));
  }
  if (!socks->username.empty() && !socks->password.empty())
    proxy->scheme.set_basic_auth(socks->username, socks->password);
  settings->proxy = proxy_url_of(*proxy);
  {
    // libcurl takes the proxy text when a request is made; check here that it accepts it.
    global_init();
    CurlEasy probe;
    if (!probe.h || curl_easy_setopt(probe.h, CURLOPT_PROXY, settings->proxy.c_str()) != CURLE_OK) {
      QLOG_INFO(kLogTarget, "Failed to set up proxy: {}", "invalid proxy address " + settings->proxy);
      return Client(default_settings(timeout));
    }
  }
  // Credentials count only as a pair; with a name or password missing, the proxy is used without
  // them.
  if (const auto& auth = proxy->scheme.auth; auth && !auth->username.empty() && !auth->password.empty()) {
    settings->proxy_basic = true;
    settings->proxy_user = auth->username;
    settings->proxy_password = auth->password;
  }
  if (auto built = build(); !built) {
    QLOG_INFO(kLogTarget, "Failed to create a proxied client: {}", built.error().message);
    return Client(default_settings(timeout));
  }
  return Client(settings);
}

// Adapts the blocking perform to an Asio completion token. Client and request are moved into the
// worker, so nothing of the caller needs to outlive the call.
template <class Token>
auto async_transfer(Client client, Request request, Token&& token) {
  return asio::async_initiate<Token, void(RequestResult)>(
      [](auto handler, Client c, Request r) {
        // The guard keeps an io_context from running out of work while the transfer lives on a
        // thread it does not know about.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto state = std::make_shared<CancelState>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The slot's handler shares ownership of the state, so a cancel that arrives after the
        // worker has finished still touches valid memory.
        if (slot.is_connected()) slot.assign([state](asio::cancellation_type) { state->cancel(); });
        auto finish = [](auto h, auto w, RequestResult result) {
          auto ex = w.get_executor();
          // Posting makes the handler run on its own executor and not inside the initiating call,
          // even for the immediate failure below. The slot is cleared first, so that the handler
          // is free to use it for its next operation.
          asio::post(ex, [h = std::move(h), w = std::move(w), result = std::move(result)]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(std::move(result));
          });
        };
        // fetch_add returns the count before the addition: the 32nd transfer sees 31 and starts,
        // the 33rd sees 32, takes its increment back and fails.
        if (g_async_transfers.fetch_add(1) >= kMaxAsyncTransfers) {
          g_async_transfers.fetch_sub(1);
          finish(std::move(handler), std::move(work),
                 make_error(RequestError::Code::build, r.url, "too many HTTP transfers in flight"));
          return;
        }
        std::thread([state, c = std::move(c), r = std::move(r), handler = std::move(handler), work = std::move(work),
                     finish]() mutable {
          auto result = perform(c.settings(), r, state.get());
          // The place is given back before the handler is posted, so a handler that starts another
          // transfer does not compete with the one just finished.
          g_async_transfers.fetch_sub(1);
          finish(std::move(handler), std::move(work), std::move(result));
        }).detach();
      },
      token, std::move(client), std::move(request));
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  // The first match wins when a header occurs several times, and the value is returned as a copy.
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

TlsProfileSource default_tls_profiles() {
  return [](TlsType type, bool accept) { return qor_common::tls::client_context(type, accept); };
}

// Affects clients configured afterwards; existing ones keep the profile they were built with.
void set_tls_profiles(TlsProfileSource source) {
  std::lock_guard lock(profiles_mutex());
  profiles_slot() = std::move(source);
}

Client Client::default_client(std::optional<std::chrono::milliseconds> timeout) {
  return Client(default_settings(timeout));
}

std::optional<TlsType> Client::tls_type() const {
  // The default client uses no profile, so its stored plain value would be misleading and nullopt
  // is returned.
  if (settings_->default_client) return std::nullopt;
  return settings_->tls_type;
}
bool Client::accepts_invalid_certs() const { return settings_->accept_invalid; }
bool Client::is_default() const { return settings_->default_client; }
std::string Client::proxy_url() const { return settings_->proxy; }
bool Client::has_proxy_credentials() const { return settings_->proxy_basic; }

Client Client::strict() const {
  auto s = std::make_shared<ClientSettings>(*settings_);
  s->https_only = true;
  return Client(s);
}
Client Client::with_max_body(std::size_t bytes) const {
  auto s = std::make_shared<ClientSettings>(*settings_);
  s->max_body = bytes;
  return Client(s);
}
Client Client::with_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) const {
  auto s = std::make_shared<ClientSettings>(*settings_);
  s->connect_timeout = connect;
  s->total_timeout = total;
  return Client(s);
}

Client Client::with_stall_limit(std::chrono::seconds limit) const {
  auto s = std::make_shared<ClientSettings>(*settings_);
  // Zero or a negative limit turns the stall check off, since perform sets it for positive values
  // only.
  s->stall_limit = limit.count() > 0 ? std::max(limit, std::chrono::seconds(1)) : std::chrono::seconds(0);
  return Client(s);
}

// Blocks the calling thread until the transfer ends; without a CancelState, just the timeouts or
// an error can end it early.
RequestResult Client::send(const Request& request) const { return perform(*settings_, request, nullptr); }

// The parameters are taken by value because the coroutine body starts when it is awaited, possibly
// after the caller's own objects are gone.
asio::awaitable<RequestResult> send_async(Client client, Request request) {
  auto op = async_transfer(std::move(client), std::move(request), asio::use_awaitable);
  co_return co_await std::move(op);
}

Client create_http_client_async(TlsType tls_type, bool accept_invalid_cert) {
  // Sets no total timeout; a request may still bring its own.
  return configure(tls_type, accept_invalid_cert, std::nullopt);
}

Client build_blocking_client(TlsType tls_type, bool accept_invalid_cert) {
  return configure(tls_type, accept_invalid_cert, kBlockingTimeout);
}

namespace {

// Where the scheme that ends at `sep` (the position of its "://") begins.
std::size_t scheme_start(std::string_view text, std::size_t sep) {
  const auto in_scheme = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  while (sep > 0 && in_scheme(text[sep - 1])) --sep;
  return sep;
}

// Drops the user information of every further address in text ("http://h1,http://b:y@h2" is one
// reference to the parser): each "://" starts an authority that ends at the first of "/?#" or at
// the scheme of the next address.
std::string without_every_userinfo(std::string text) {
  for (std::size_t sep = text.find("://"); sep != std::string::npos; sep = text.find("://", sep + 3)) {
    const std::size_t from = sep + 3;
    const std::size_t next = text.find("://", from);
    const std::size_t end =
        std::min(text.find_first_of("/?#", from), next == std::string::npos ? text.size() : scheme_start(text, next));
    // The last "@" of the authority is the divider, so "u:p@q@h" shrinks to "h". The erased text
    // lies behind sep + 3, so the search position of the loop stays valid.
    const std::size_t at = std::string_view(text).substr(from, end - from).rfind('@');
    if (at != std::string_view::npos) text.erase(from, at + 1);
  }
  return text;
}

}  // namespace

// Keeps scheme, host and path and drops user information, query and fragment, whether or not the
// text parses as a URL. Both ways end in without_every_userinfo for texts that hold several
// addresses.
std::string url_for_log(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    // Not a URL: cut at the first of "?#" and drop the user information before an "@".
    std::string text(url.substr(0, url.find_first_of("?#")));
    const auto scheme_end = text.find("://");
    // Text without a scheme is searched from its start, so "user:pw@host" becomes "host".
    const std::size_t from = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    if (const auto at = text.find('@', from); at != std::string::npos) text.erase(from, at + 1 - from);
    return without_every_userinfo(std::move(text));
  }
  // The parse result is a view into the caller's text; the parts are removed from an owned copy.
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  return without_every_userinfo(std::string(u.buffer()));
}

}  // namespace libvexaloom::qors_http::http_client
