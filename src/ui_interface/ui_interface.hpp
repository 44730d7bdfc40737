#pragma once
// Local options as the session processes read them, and the test whether a server belongs to the
// product's public service. Module libvexaloom::ui_interface.
#include <string>
#include <string_view>

namespace libvexaloom::ui_interface {

/// PUBLIC_SERVER_DOMAIN: the domain of the product's public rendezvous service.
inline constexpr std::string_view PUBLIC_SERVER_DOMAIN = "vexaloom.net";

/// The local option `key`, with "pt" and "br" for "lang" read as "pt-br", and the punch and WebRTC
/// switches "N" when unset while the current rendezvous server is not a public one.
std::string get_local_option_with_defaults(std::string_view key);

/// True when the host of `address` (a URL, or host[:port]) is PUBLIC_SERVER_DOMAIN or a name
/// under it; one trailing dot is ignored.
bool is_public_server_host(std::string_view address);

/// The option from the UI-side options cache: a copy of the merged options (Config::get_options)
/// taken on the first call and never refreshed; "" when absent.
std::string get_option(std::string_view key);
/// Test aid: forgets the cache so that the next read takes a fresh copy.
void reset_options_cache_for_testing();

/// LocalConfig's option, and its change (the empty value removes it).
std::string local_option(std::string_view key);
void set_local_option(std::string key, std::string value);

}  // namespace libvexaloom::ui_interface
