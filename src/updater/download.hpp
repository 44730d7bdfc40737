#pragma once
// Fetching a release image: the allowlist a download URL must pass, and the download into a
// private root-owned directory that is removed again when the download fails. Module
// libvexaloom::updater.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/command_runner.hpp"
#include "platform/layout.hpp"
#include "qor_common/result.hpp"

namespace libvexaloom::updater {

inline constexpr std::string_view kLogTarget = "libvexaloom::updater";

/// The host releases are downloaded from.
inline constexpr std::string_view kReleaseHost = "releases.vexaloom.net";

/// True for one path segment that names a file in a directory: not empty, none of "/", "\" and
/// ":", and not "." or "..".
bool is_safe_path_segment(std::string_view segment);

/// True only for "https://" + release host + "/vexaloom/vexaloom/releases/download/<tag>/<file>"
/// exactly as the URL standard writes it (no port, user information, query or fragment; nothing
/// the parser would change), with tag and file name plain tokens ([A-Za-z0-9._+-]) and the file
/// name a safe path segment.
bool check_update_url_allowlist(std::string_view url);

/// The private directory of one download and the image inside it; the caller removes the
/// directory when it has finished with the image.
struct DownloadedImage {
  std::filesystem::path directory;
  std::filesystem::path image;
};

/// Where the download runs its tools and how long it waits.
struct DownloadEnv {
  const platform::Layout* layout = &platform::system_layout();
  platform::CommandRunner* runner = &platform::system_command_runner();
  /// For the connection and the HEAD probe.
  std::chrono::milliseconds connect_timeout{30'000};
  /// The body may go this long without a byte; there is no limit on the whole transfer.
  std::chrono::seconds stall_limit{30};
};

/// Downloads `url` with the strict client into a new file in a fresh directory made by
/// "mktemp -d /tmp/.vexaloomdownload-XXXXXX" (mode 0700), streaming the body in pieces of at
/// most 8 KiB. Every failure after the directory was made removes it. Errors carry the client's
/// or the system's text, or "[root-update] Failed to download: " + status and reason phrase.
qor_common::Result<DownloadedImage> download_update_image(const std::string& url, const DownloadEnv& env);
qor_common::Result<DownloadedImage> download_update_image(const std::string& url);

/// "404 Not Found": the status code with its standard reason phrase (the code alone when it has
/// none).
std::string status_text(long status);

}  // namespace libvexaloom::updater
