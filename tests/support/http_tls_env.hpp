#pragma once
// Fixture of the HTTP client tests: a temporary HOME with fresh configuration, and four loopback
// servers shared by the suite: one trusted only by the platform store of the test, one only by
// the built-in list of the test, one self-signed, and one plain HTTP. While a test runs, the TLS
// profiles trust those test roots instead of the machine's.
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "qor_common/testing/config2_env.hpp"
#include "qors_http/http_client.hpp"
#include "support/http_test_server.hpp"

namespace vexaloom::testing {

class HttpTlsEnv : public qor_common::testing::Config2Env {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  /// Sets the option "allow-insecure-tls-fallback" (and clears the TLS-type cache).
  static void allow_insecure(bool yes);

  /// Every TLS profile built since the test began: kind and whether it accepts invalid certificates.
  static std::vector<std::pair<libvexaloom::qors_http::http_client::TlsType, bool>> profiles_built();

  /// The CA file that the platform profile of the test trusts.
  static std::filesystem::path platform_roots();

  static const TestHttpServer& platform_server();
  static const TestHttpServer& builtin_server();
  static const TestHttpServer& self_signed_server();
  static const TestHttpServer& plain_server();

 private:
  struct Servers;
  static Servers* servers_;
};

}  // namespace vexaloom::testing
