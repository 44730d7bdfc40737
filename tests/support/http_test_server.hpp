#pragma once
// Loopback HTTP(S) servers for the HTTP client tests (tests/qors_http/http_test_server.py) and the
// certificates they present, made at test time with the openssl command-line tool.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor_common/testing/proxy_servers.hpp"
#include "qor_common/testing/temp_dir.hpp"

namespace vexaloom::testing {

/// A server certificate and key (for "localhost" and 127.0.0.1) and the certificate that trusts it
/// (its CA, or itself when self-signed).
struct TestCertificate {
  std::filesystem::path cert, key, trust;
};

/// A directory of test certificates. Every method throws std::runtime_error when openssl fails.
class TestPki {
 public:
  TestPki();
  /// A CA named `name` and a server certificate it issued.
  TestCertificate issued_by_new_ca(const std::string& name);
  /// A self-signed server certificate.
  TestCertificate self_signed(const std::string& name);
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  void openssl(const std::vector<std::string>& args);
  qor_common::testing::TempDir dir_{"vexaloom_pki_"};
};

/// One request the server saw.
struct SeenRequest {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(const std::string& name) const;
};

class TestHttpServer {
 public:
  /// Plain HTTP when cert is none. Throws when the server does not come up.
  explicit TestHttpServer(const std::optional<TestCertificate>& cert = std::nullopt);
  std::uint16_t port() const { return port_; }
  /// "https://localhost:PORT" (or http://) followed by path.
  std::string url(const std::string& path = "/") const;
  std::vector<SeenRequest> requests() const;
  /// What "/reply" and "/version/..." answer.
  void set_reply(int status, const std::string& body) const;

 private:
  qor_common::testing::TempDir dir_{"vexaloom_http_"};
  qor_common::testing::ChildProcess process_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace vexaloom::testing
