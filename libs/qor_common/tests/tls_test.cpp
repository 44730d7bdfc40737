/*
 * Covers the cache of TLS choices per host, then the trust roots and the client contexts built
 * from them. The cache is shared by the whole process and keyed by the host part of a URL, so the
 * tests reset it around their use. The second half creates a self-signed certificate in memory,
 * writes it out as a platform bundle and runs real handshakes against a local server thread. Those
 * handshakes show which mix of trusted roots, host name and accept-invalid flag lets a connection
 * through.
 */
#include "qor_common/tls.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "qor_common/verifier.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "qor_common/log.hpp"
#include "qor_common/testing/config2_env.hpp"

namespace qor_common::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The port is part of the key, so h1:8443 and h1 are separate entries, and letter case is kept.
// The scheme ends at the first "://", which is why the last case yields "b:". A URL without a host
// gives an empty key.
TEST(TlsCache, UrlDomain) {
  struct Case {
    const char* url;
    const char* key;
  } cases[] = {
      {"https://user@h1:8443/a?b", "h1:8443"},
      {"wss://rshost/ws/id", "rshost"},
      {"https://rshost?x=1", "rshost"},
      {"rshost/path", "rshost"},
      {"https://h1/p@q1/r", "q1"},
      {"https://", ""},
      {"", ""},
      {"HTTPS://H1:443", "H1:443"},
      {"a://b://c/d", "b:"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_domain(c.url), c.key) << c.url;
}

class TlsCacheWithOptions : public qor_common::testing::Config2Env {
 protected:
  // The cache outlives a single test, so it is emptied after the base has set up its options and
  // again before the base takes them down.
  void SetUp() override {
    Config2Env::SetUp();
    reset_tls_type_cache();
  }
  void TearDown() override {
    reset_tls_type_cache();
    Config2Env::TearDown();
  }
  // Replaces the whole set of option layers with one that holds just this override, so values from
  // an earlier call do not linger.
  static void allow_insecure(const char* value) {
    config::OptionLayers layers;
    layers.override_settings[std::string(kAllowInsecureOption)] = value;
    use_layers(layers);
  }
};

TEST_F(TlsCacheWithOptions, LookupsRecordsAndReset) {
  allow_insecure("Y");
  // Nothing recorded is reported as nullopt, which differs from a recorded false: the caller can
  // tell "unknown" from "known and refused".
  EXPECT_EQ(get_cached_tls_type("https://h1:443/"), std::nullopt);
  EXPECT_EQ(get_cached_accept_invalid_cert("https://h1:443/"), std::nullopt);

  upsert_tls_cache("https://h1:443/", TlsType::platform_tls, true);
  // The path differs from the recorded URL, but the key h1:443 is the same, so the entry is found.
  EXPECT_EQ(get_cached_tls_type("https://h1:443/other"), TlsType::platform_tls);
  EXPECT_EQ(get_cached_accept_invalid_cert("https://h1:443/other"), true);
  EXPECT_EQ(get_cached_tls_type("https://h1/"), std::nullopt);  // another key

  // The option gates the flag, whatever the cache holds; only exactly "Y" opens it.
  for (const char* off : {"y", "Yes", "YY", "N", ""}) {
    // The cached flag is still true here. The lookup answers false because the option is read at
    // each call, so changing it takes effect without a reset.
    allow_insecure(off);
    EXPECT_EQ(get_cached_accept_invalid_cert("https://h1:443/other"), false) << off;
  }
  allow_insecure("Y");

  // A second record replaces both values.
  upsert_tls_cache("wss://h1:443/ws/id", TlsType::builtin_tls, false);
  EXPECT_EQ(get_cached_tls_type("https://h1:443/"), TlsType::builtin_tls);
  EXPECT_EQ(get_cached_accept_invalid_cert("https://h1:443/"), false);

  // Plain URLs: never looked up nor recorded (exact lower-case prefixes only).
  upsert_tls_cache("https://h2/x", TlsType::builtin_tls, true);
  EXPECT_EQ(get_cached_tls_type("ws://h2/x"), TlsType::plain);
  EXPECT_EQ(get_cached_tls_type("http://h2/x"), TlsType::plain);
  EXPECT_EQ(get_cached_accept_invalid_cert("ws://h2/x"), false);
  // The entry for h2 was recorded through https and is found through wss, since the scheme is not
  // part of the key.
  EXPECT_EQ(get_cached_tls_type("wss://h2/x"), TlsType::builtin_tls);
  upsert_tls_cache("http://h3/", TlsType::platform_tls, true);
  EXPECT_EQ(get_cached_tls_type("https://h3/"), std::nullopt);
  // The upper-case scheme does not match the plain prefixes, so this is recorded under h3, and
  // both lookups below find it.
  upsert_tls_cache("HTTP://h3/", TlsType::platform_tls, true);
  EXPECT_EQ(get_cached_tls_type("https://h3/"), TlsType::platform_tls);
  EXPECT_EQ(get_cached_tls_type("HTTP://h3/"), TlsType::platform_tls);

  reset_tls_type_cache();
  for (const char* url : {"https://h1:443/", "wss://h2/x", "https://h3/"}) {
    EXPECT_EQ(get_cached_tls_type(url), std::nullopt) << url;
    EXPECT_EQ(get_cached_accept_invalid_cert(url), std::nullopt) << url;
  }
  // A plain URL gets its answer from the prefix alone, so the reset does not change it.
  EXPECT_EQ(get_cached_tls_type("ws://h2/x"), TlsType::plain);
}

// Eight threads mix writes, reads and resets over seven shared hosts. Values race, so only facts
// that hold in any order are checked: an https host never reads as plain, and a ws URL always
// does. A fixed record at the end shows that the cache still works afterwards.
TEST(TlsCache, ConcurrentUse) {
  reset_tls_type_cache();
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 3000; ++i) {
        const std::string url = "https://host" + std::to_string(i % 7) + ":443/p";
        // Adding t shifts the cycle, so at the same i the threads do different operations.
        switch ((i + t) % 5) {
          case 0:
            upsert_tls_cache(url, (i & 1) ? TlsType::builtin_tls : TlsType::platform_tls, i & 2);
            break;
          case 1:
            if (get_cached_tls_type(url) == TlsType::plain) bad = true;
            break;
          case 2:
            (void)get_cached_accept_invalid_cert(url, "Y");
            break;
          case 3:
            // Only thread 0 resets, at i = 3, 503 and so on up to 2503. That is six times, so the
            // cache is mostly filled while the others read.
            if (t == 0 && i % 500 == 3) reset_tls_type_cache();
            break;
          default:
            if (get_cached_tls_type("ws://" + url.substr(8)) != TlsType::plain) bad = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  upsert_tls_cache("https://last/", TlsType::builtin_tls, true);
  EXPECT_EQ(get_cached_tls_type("https://last/"), TlsType::builtin_tls);
  EXPECT_EQ(get_cached_accept_invalid_cert("https://last/", "Y"), true);
  reset_tls_type_cache();
}

// ---- trust roots and profiles

// A fresh directory for one test.
struct TempDir : qor_common::testing::TempDir {
  TempDir() : qor_common::testing::TempDir("qor_tls_") {}
};

// A self-signed certificate for "localhost" and 127.0.0.1, with its key.
struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Builds the certificate field by field and signs it last, because the signature covers
  // everything set before it.
  TestCert() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which is required for extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    // Valid from an hour ago to an hour ahead, so it is current whenever the test runs.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Using its own subject as issuer makes it self-signed, so trusting this one certificate
    // completes the chain.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject in the context used to build the extensions.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // The alternative names are what the host checks match, so "localhost" and the loopback
    // address pass and "otherhost" does not. CA:TRUE lets the certificate serve as a root.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      // X509_add_ext stores its own copy, so this one still has to be freed.
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
  }
  // The struct owns both handles. Pass it by reference, as handshake does, so that they are freed
  // once.
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data points into the BIO's own memory, so the text is copied before the BIO is
    // freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }
};

// Counts the objects held by the context's certificate store, with 0 if there is no store.
std::size_t store_size(ssl_ctx_st* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  return store ? static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store))) : 0;
}

TEST(TrustRoots, AnchorsAndPlatformStore) {
  const auto anchors = builtin_trust_anchors();
  EXPECT_GT(anchors.size(), 100u);
  // Every built-in anchor must parse as a certificate. A failed parse gives null, which X509_free
  // accepts, so the loop goes on to the others.
  for (auto pem : anchors) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    EXPECT_NE(cert, nullptr);
    X509_free(cert);
    BIO_free(bio);
  }

  TempDir dir;
  TestCert good;
  // The bundle holds a good certificate followed by one whose body cannot be decoded. The good one
  // must still load, and the error must name "certificate 2", counted from one.
  const auto bundle = dir.write(
      "bundle.pem", good.pem() + "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  auto roots = load_platform_roots(bundle);
  EXPECT_EQ(roots.certificates.size(), 1u);
  ASSERT_EQ(roots.errors.size(), 1u);
  EXPECT_NE(roots.errors[0].find("certificate 2"), std::string::npos) << roots.errors[0];

  auto missing = load_platform_roots(dir.path() / "none.pem");
  EXPECT_TRUE(missing.certificates.empty());
  EXPECT_EQ(missing.errors.size(), 1u);

  // The built-in profile's store: anchors plus what loaded; the errors logged as one warning.
  {
    log::CaptureLog cap;
    auto ctx = verifier::build_root_store(false, bundle);
    ASSERT_TRUE(ctx);
    // Peer verification is on, the store holds at least the built-in anchors and TLS 1.2 is the
    // lowest version offered. The bad bundle entry leads to a warning, not a failure.
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->get()), SSL_VERIFY_PEER);
    EXPECT_GE(store_size(ctx->get()), anchors.size());
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), TLS1_2_VERSION);
    EXPECT_TRUE(cap.contains("native root CA certificate loading errors: [\"")) << cap.all_text();
  }
  // Accepting invalid certificates: no roots, and the platform store is not even read.
  {
    log::CaptureLog cap;
    auto ctx = verifier::build_root_store(true, bundle);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->get()), SSL_VERIFY_NONE);
    EXPECT_EQ(store_size(ctx->get()), 0u);
    EXPECT_FALSE(cap.contains("native root CA"));
  }
  // A plain connection has no TLS context, so asking for one is an error.
  EXPECT_FALSE(client_context(TlsType::plain, false));
}

// Handshake of a client configuration against a local server with the self-signed certificate.
// Returns the client's error text, empty on success.
std::string handshake(const TestCert& server_cert, SslContextPtr client_ctx, const std::string& host,
                      bool accept_invalid) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  SSL_CTX_use_certificate(server_ctx.native_handle(), server_cert.cert);
  SSL_CTX_use_PrivateKey(server_ctx.native_handle(), server_cert.key);
  // The server uses blocking calls on its own thread, since both sides of a handshake have to run
  // at once. Its errors are ignored because only the client's verdict is tested.
  std::thread server([&] {
    asio::ssl::stream<tcp::socket> s(io, server_ctx);
    boost::system::error_code ec;
    acceptor.accept(s.next_layer(), ec);
    if (!ec) s.handshake(asio::ssl::stream_base::server, ec);
  });
  // The asio context takes ownership of the released pointer, so the client context is used up by
  // one call.
  asio::ssl::context ctx(client_ctx.release());
  asio::ssl::stream<tcp::socket> c(io, ctx);
  boost::system::error_code ec;
  // Connects before preparing the client, so that the server's accept returns even if the
  // preparation fails.
  c.next_layer().connect(acceptor.local_endpoint(), ec);
  std::string error;
  if (auto prepared = prepare_client(c.native_handle(), host, accept_invalid); !prepared)
    error = prepared.error().message;
  if (error.empty()) {
    c.handshake(asio::ssl::stream_base::client, ec);
    if (ec) error = ec.message();
  }
  // Closing before the join ends a server handshake that is still waiting for a client that gave
  // up.
  c.next_layer().close();
  server.join();
  return error;
}

TEST(TlsProfiles, HandshakesCheckChainAndName) {
  TestCert cert;
  TempDir dir;
  const auto trusted = dir.write("trusted.pem", cert.pem());
  // Builds a new context on each call, because handshake consumes the one it is given. The bundle
  // makes the test certificate a trusted root.
  auto builtin_trusting = [&](bool accept_invalid) { return *verifier::build_root_store(accept_invalid, trusted); };

  EXPECT_EQ(handshake(cert, builtin_trusting(false), "localhost", false), "");
  EXPECT_EQ(handshake(cert, builtin_trusting(false), "127.0.0.1", false), "");
  EXPECT_NE(handshake(cert, builtin_trusting(false), "otherhost", false), "");             // name does not match
  EXPECT_NE(handshake(cert, *verifier::build_root_store(false), "localhost", false), "");  // not a trusted root
  // With invalid certificates accepted, neither the missing root nor the wrong name stops the
  // handshake.
  EXPECT_EQ(handshake(cert, *verifier::build_root_store(true), "otherhost", true), "");
  // The platform profile does not know the test certificate and refuses it, until the flag in the
  // next line turns the check off.
  EXPECT_NE(handshake(cert, *platform_tls_context(false), "localhost", false), "");
  EXPECT_EQ(handshake(cert, *platform_tls_context(true), "localhost", true), "");
}

}  // namespace
}  // namespace qor_common::tls
