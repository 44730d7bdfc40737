// The release page URL the version endpoint names, through the derivation of the image's URL and
// the allowlist, and the input itself through the allowlist. Whatever the allowlist accepts must be
// exactly "https://releases.vexaloom.net/vexaloom/vexaloom/releases/download/<tag>/<file>" with tag
// and file plain tokens other than "." and "..", and every text of that form must be accepted; a
// derived URL it accepts is the image of the version the derivation named.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/download.hpp"
#include "updater/scheduler.hpp"

using namespace libvexaloom::updater;

namespace {

bool plain_token(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (const char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The tag and file of a URL of the release form, or false.
bool release_form(std::string_view url, std::string_view& tag, std::string_view& file) {
  const std::string prefix = "https://" + std::string(kReleaseHost) + "/vexaloom/vexaloom/releases/download/";
  if (!url.starts_with(prefix)) return false;
  url.remove_prefix(prefix.size());
  const auto slash = url.find('/');
  if (slash == std::string_view::npos) return false;
  tag = url.substr(0, slash);
  file = url.substr(slash + 1);
  return plain_token(tag) && plain_token(file);
}

void check(std::string_view url) {
  std::string_view tag, file;
  const bool accepted = check_update_url_allowlist(url);
  if (accepted != release_form(url, tag, file)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);
  const ReleaseDownload release = derive_download(text);
  check(release.url);
  std::string_view tag, file;
  if (release_form(release.url, tag, file)) {
    if (tag != release.version || file != "vexaloom-" + release.version + "-" + std::string(kImageArch) + ".dmg")
      std::abort();
  }
  // Every "tag" of the page URL was replaced, and none can form across a replacement.
  if (release.url.find("tag") != std::string::npos) std::abort();
  return 0;
}
