#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <string>

#include "qor_common/tls.hpp"
#include "qors_http/http_client.hpp"

namespace libvexaloom::qors_http::http_client {

qor_common::Result<Client> create_strict_client(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return qor_common::fail(parsed.error().message());
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "https") return qor_common::fail("Strict HTTP client requires HTTPS: " + url_for_log(url));

  // A remembered kind is reused only when it worked without accepting invalid certificates; a
  // domain remembered as needing them starts again from the built-in profile.
  const auto cached_type = qor_common::tls::get_cached_tls_type(url);
  const auto cached_invalid = qor_common::tls::get_cached_accept_invalid_cert(url);
  const bool from_cache = cached_type && cached_invalid && !*cached_invalid;
  const TlsType type = from_cache ? *cached_type : TlsType::builtin_tls;
  return detail::fallback_chain(url, url, type, from_cache, false, false, true);
}

}  // namespace libvexaloom::qors_http::http_client
