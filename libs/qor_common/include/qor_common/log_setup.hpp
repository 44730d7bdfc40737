#pragma once
// The service's file logger behind the logging facade (qor_common/log.hpp): the filter, the log
// directory and file names, rotation, retention and the line format. Module qor_common.
#include "qor_common/log.hpp"
#include "qor_common/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qor_common {

namespace log_setup {

/// The environment variable that replaces the built-in filter.
inline constexpr std::string_view kFilterVariable = "VEXALOOM_LOG";

/// Targets under which our bridges forward the records of third-party components (libcurl's
/// verbose output, OpenSSL, the WebRTC stack). The built-in filter keeps them quiet; records of our
/// own modules (such as libvexaloom::qors_http::http_client or qor_common::webrtc) are not affected.
inline constexpr std::string_view kHttpLibraryTarget = "libvexaloom::qors_http::http_client::curl";
inline constexpr std::string_view kTlsLibraryTarget = "qor_common::tls::openssl";
inline constexpr std::string_view kWebRtcStackTarget = "qor_common::webrtc::stack";
inline constexpr std::string_view kSctpTarget = "qor_common::webrtc::stack::sctp";
inline constexpr std::string_view kIceAgentTarget = "qor_common::webrtc::stack::ice";
inline constexpr std::string_view kPeerConnectionTarget = "qor_common::webrtc::stack::peer_connection";

/// Debug for every target, warn for the HTTP library, the TLS library, the WebRTC stack and its SCTP
/// layer, error for the ICE agent and the peer-connection module.
log::Filter builtin_filter();

/// The filter to use for a value of the filter variable (nullptr: unset): the parsed value when it is
/// UTF-8 and every entry parses, else the built-in filter as a whole.
log::Filter choose_filter(const char* value);
/// The filter the filter variable of this process's environment chooses.
log::Filter filter_from_environment();

/// One log line, "\n" included:
/// "[2025-02-03 14:05:06.250000 +01:00] INFO [src/x.cpp:795] message" (local time).
std::string format_line(const log::Record& record, std::chrono::system_clock::time_point when);

/// How the file logger names, rotates and keeps its files.
struct FileSettings {
  std::filesystem::path directory;
  /// Files are base_name + "_rCURRENT.log" and base_name + "_r" + time + ".log".
  std::string base_name;
  /// A record that would take the current file past this size goes to a new file.
  std::uint64_t max_bytes = 16u * 1024u * 1024u;
  /// Rotated files kept; older ones are deleted at each rotation.
  std::size_t keep = 90;
  /// The wall clock; empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

/// Creates the directory when missing, moves a current file of an earlier run to its rotated name
/// and opens a new current file. Records are written synchronously under the backend's lock.
Result<std::shared_ptr<log::Backend>> open_file_backend(FileSettings settings);

}  // namespace log_setup

/// What the set-up returns: releasing it flushes the file writer. The logger stays installed.
class LogHandle {
 public:
  explicit LogHandle(std::shared_ptr<log::Backend> backend) : backend_(std::move(backend)) {}
  LogHandle(LogHandle&&) noexcept = default;
  LogHandle& operator=(LogHandle&&) noexcept = default;
  ~LogHandle() {
    if (backend_) backend_->flush();
  }

 private:
  std::shared_ptr<log::Backend> backend_;
};

/// Sets up the file logger under Config::log_path() / process_name, once per process: the first call
/// returns the handle when a logger was installed; a failure leaves every level off; later calls
/// do nothing and return none. Without a home directory (an empty log path) no logger is installed.
std::optional<LogHandle> init_log(std::string_view process_name);

}  // namespace qor_common
