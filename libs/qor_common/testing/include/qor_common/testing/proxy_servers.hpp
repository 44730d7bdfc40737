#pragma once
// Real proxy programs started by tests on loopback: each on a free port, with its own temporary
// configuration directory, stopped by its pid when the object goes.
#include "qor_common/testing/temp_dir.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor_common::testing {

/// A free TCP port on 127.0.0.1 at the moment of the call.
std::uint16_t free_port();

/// A program started from an absolute path, stopped with SIGTERM (then SIGKILL) on destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  /// Starts program with args; stdout and stderr go to log. False when it could not be started.
  bool start(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& log);
  /// Waits until 127.0.0.1:port accepts connections; false after timeout_ms or when the child exited.
  bool wait_listening(std::uint16_t port, int timeout_ms = 5000);
  void stop();
  /// Waits for the child to exit; its exit code, or -1 when it did not exit normally.
  int wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

/// A proxy program listening on 127.0.0.1:port. start() gives none when the program is missing
/// (the test then skips); a program that is present but fails to start is a test failure.
struct RunningProxy {
  std::unique_ptr<TempDir> dir;
  ChildProcess process;
  std::uint16_t port = 0;
  std::string log_text() const;
};

bool program_exists(const std::string& path);

/// microsocks, with user/password authentication when user is non-empty.
std::optional<RunningProxy> start_microsocks(const std::string& user = {}, const std::string& password = {});
/// tinyproxy, with Basic authentication when user is non-empty.
std::optional<RunningProxy> start_tinyproxy(const std::string& user = {}, const std::string& password = {});
/// stunnel4 with a fresh self-signed certificate for "localhost", forwarding to 127.0.0.1:target.
std::optional<RunningProxy> start_stunnel(std::uint16_t target);
/// TLS connections stunnel reported as accepted so far.
int stunnel_accepts(const RunningProxy& proxy);

inline constexpr const char* kMicrosocks = "/usr/bin/microsocks";
inline constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
inline constexpr const char* kStunnel = "/usr/bin/stunnel4";
inline constexpr const char* kOpenssl = "/usr/bin/openssl";

}  // namespace qor_common::testing
