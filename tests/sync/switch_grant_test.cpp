/*
 * Tests the switch grant at two levels. The SwitchGrantForms tests check the verifier, the signed
 * message, the JSON body and the decoding of replies without a network. The SwitchGrant fixture
 * runs the whole registration against the suite's plain HTTP server, then looks at the requests
 * that server logged and at the lines written under the service's log target. Expected hashes and
 * signatures are worked out with libsodium directly.
 */
#include "sync/switch_grant.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qor_common/config/config.hpp"
#include "qor_common/json.hpp"
#include "qor_common/log.hpp"
#include "qor_common/testing/asio_run.hpp"
#include "qor_common/config/detail/seams.hpp"
#include "qor_common/testing/proxy_servers.hpp"
#include "support/http_tls_env.hpp"
#include "ui_interface/ui_interface.hpp"

namespace {

namespace sync = libvexaloom::sync;
namespace config = qor_common::config;
using qor_common::log::CaptureLog;
using Kind = sync::SwitchGrantReply::Kind;

// Standard padded Base64 straight from libsodium, apart from the codec the service uses.
std::string b64(const unsigned char* data, std::size_t n) {
  // The macro counts the terminating zero, which the resize below drops: 32 bytes give a buffer of
  // 45 and a text of 44.
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}
std::string sha_b64(const std::string& s) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return b64(d, sizeof d);
}
std::vector<unsigned char> unb64(const std::string& s) {
  // Decoded data is never longer than its Base64 text, so this size is enough. Bad input gives an
  // empty vector, which the callers' size check catches.
  std::vector<unsigned char> out(s.size());
  std::size_t n = 0;
  if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  out.resize(n);
  return out;
}

TEST(SwitchGrantForms, VerifierMessageAndBody) {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  const std::string code = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const auto verifier = sync::switch_code_verifier(code);
  // The zero byte is added as a char because a string built from a literal stops at the first
  // zero. The code is hashed and encoded first, and that text goes into the outer hash.
  EXPECT_EQ(verifier, sha_b64(std::string("switch-grant-verifier") + '\0' + sha_b64(code)));
  // 32 bytes make 11 groups of three, the last one padded, and so 11 * 4 = 44 characters.
  EXPECT_EQ(verifier.size(), 44u);
  EXPECT_EQ(sync::switch_code_verifier(code), verifier);
  EXPECT_NE(sync::switch_code_verifier("other"), verifier);

  const auto message = sync::switch_grant_message("123", "V=", "1700000000");
  // The length is given because the text holds zero bytes: 12 + 1 + 3 + 1 + 2 + 1 + 10 = 30. The
  // literal is split after each \0 that a digit follows, since "\0123" would be read as the octal
  // escape \012 and a "3".
  EXPECT_EQ(std::string(message.begin(), message.end()), std::string("switch-grant\0"
                                                                     "123\0V=\0"
                                                                     "1700000000",
                                                                     30));

  // The quote in the id must be escaped, while the slash in the signature stays as it is.
  EXPECT_EQ(sync::switch_grant_body("12\"3", "S/+=", "V=", "17"),
            R"({"id":"12\"3","signature":"S/+=","switch_code_verifier":"V=","timestamp":"17"})");
}

TEST(SwitchGrantForms, ReplyKinds) {
  struct Case {
    const char* body;
    Kind kind;
    std::int64_t server_time;
  };
  // The time has to be a JSON integer that fits 64 signed bits: 9223372036854775807 still asks for
  // a retry, one more is a plain rejection. Whitespace may follow the object but other text may
  // not, and valid JSON without a boolean "accepted" is a kind of its own.
  const Case cases[] = {
      {R"({"accepted":true,"x":[1]})", Kind::accepted, 0},
      {"{\"accepted\":true} \t\r\n", Kind::accepted, 0},
      {R"({"accepted":false,"server_time":1700000000})", Kind::retry_with_server_time, 1700000000},
      {R"({"accepted":false,"server_time":-5})", Kind::retry_with_server_time, -5},
      {R"({"accepted":false,"server_time":9223372036854775807})", Kind::retry_with_server_time, INT64_MAX},
      {R"({"accepted":false,"server_time":9223372036854775808})", Kind::rejected, 0},
      {R"({"accepted":false,"server_time":1.5})", Kind::rejected, 0},
      {R"({"accepted":false,"server_time":"17"})", Kind::rejected, 0},
      {R"({"accepted":false})", Kind::rejected, 0},
      {R"({"accepted":"true"})", Kind::missing_accepted, 0},
      {R"([true])", Kind::missing_accepted, 0},
      {R"({})", Kind::missing_accepted, 0},
      {"{\"accepted\":true} x", Kind::invalid_json, 0},
      {"<html>bad gateway</html>", Kind::invalid_json, 0},
  };
  for (const auto& c : cases) {
    const auto reply = sync::decode_switch_grant_reply(c.body);
    EXPECT_EQ(reply.kind, c.kind) << c.body;
    // The time is compared only for a retry; the zeros in the other rows are fillers.
    if (c.kind == Kind::retry_with_server_time) {
      EXPECT_EQ(reply.server_time, c.server_time) << c.body;
    }
    if (c.kind == Kind::invalid_json) {
      EXPECT_FALSE(reply.parse_error.empty()) << c.body;
    }
  }
}

// ---- the registration against a fake API server

class SwitchGrant : public vexaloom::testing::HttpTlsEnv {
 protected:
  void SetUp() override {
    // The base fixture comes first because it sets up the temporary HOME that the configuration
    // below is written to.
    HttpTlsEnv::SetUp();
    config::Config::reset_for_testing();
    base_ = "http://127.0.0.1:" + std::to_string(plain_server().port());
    config::Config::set_option("api-server", base_);
    // A server error would try the rendezvous server: nothing listens there.
    config::Config::set_option("custom-rendezvous-server",
                               "127.0.0.1:" + std::to_string(qor_common::testing::free_port()));
    // Drops options cached earlier, so that the addresses just set are the ones read.
    libvexaloom::ui_interface::reset_options_cache_for_testing();
    // The server and its log outlive a single test, so the count up to now marks where this test's
    // requests begin.
    before_ = plain_server().requests().size();
  }
  void TearDown() override {
    // Leaves neither cached options nor loaded configuration of this test to the next one, before
    // the base fixture takes its own set-up down.
    libvexaloom::ui_interface::reset_options_cache_for_testing();
    config::Config::reset_for_testing();
    HttpTlsEnv::TearDown();
  }
  static void run(const std::string& code) {
    boost::asio::io_context io;
    qor_common::testing::run(io, sync::register_switch_grant(code));
  }
  std::vector<vexaloom::testing::SeenRequest> grants() const {
    // Reads the whole log again on each call and drops the first before_ entries: with before_ = 3
    // and five requests logged, the last two are returned.
    auto all = plain_server().requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(before_), all.end()};
  }
  static std::vector<std::string> lines(const CaptureLog& cap) {
    std::vector<std::string> out;
    // Keeps only the service's own log target, so that lines from the HTTP client or the
    // configuration do not upset the exact counts.
    for (const auto& r : cap.records())
      if (r.target == sync::kSwitchGrantLogTarget) out.push_back(r.message);
    return out;
  }
  // Checks the body's members and its signature with the public key of the stored record.
  static void expect_signed(const std::string& body, const std::string& code, const std::string& timestamp) {
    auto v = qor_common::json::parse(body);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(v) << body;
    const auto* members = v->as_object();
    // The count protects the four index accesses below, which also fix the order of the members.
    ASSERT_TRUE(members != nullptr && members->size() == 4) << body;
    EXPECT_EQ((*members)[0].first, "id");
    EXPECT_EQ((*members)[1].first, "signature");
    EXPECT_EQ((*members)[2].first, "switch_code_verifier");
    EXPECT_EQ((*members)[3].first, "timestamp");
    const auto id = *v->find("id")->as_string();
    const auto verifier = *v->find("switch_code_verifier")->as_string();
    const auto ts = *v->find("timestamp")->as_string();
    EXPECT_EQ(id, config::Config::get_id());
    EXPECT_EQ(verifier, sha_b64(std::string("switch-grant-verifier") + '\0' + sha_b64(code)));
    // An empty timestamp means that any value will do, for requests stamped by the device's own
    // clock.
    if (!timestamp.empty()) {
      EXPECT_EQ(ts, timestamp);
    }
    const auto signature = unb64(*v->find("signature")->as_string());
    // libsodium reads a fixed 64 bytes of signature and 32 of key through bare pointers, so both
    // sizes are asserted before the check.
    ASSERT_EQ(signature.size(), crypto_sign_BYTES);
    // The message is rebuilt from the values in the body, so the signature must cover exactly what
    // was sent.
    const auto message = sync::switch_grant_message(id, verifier, ts);
    config::Config::reset_for_testing();  // waits for the key pair's store
    // Loaded after the reset, so the signature is checked against the stored key and not one held
    // in memory.
    const auto stored = config::Config::load().key_pair.second;
    ASSERT_EQ(stored.size(), crypto_sign_PUBLICKEYBYTES);
    EXPECT_EQ(crypto_sign_verify_detached(signature.data(), message.data(), message.size(), stored.data()), 0);
    // Only the verifier may travel; the code itself must not appear in the body.
    EXPECT_EQ(body.find(code), std::string::npos);
  }

  std::string base_;
  std::size_t before_ = 0;
};

TEST_F(SwitchGrant, AcceptedGrantIsSignedByTheDevice) {
  plain_server().set_reply(200, R"({"accepted":true})");
  const std::string code = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  // The capture has to exist before the run whose lines it collects.
  CaptureLog cap;
  run(code);
  const auto seen = grants();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/switch-grant");
  EXPECT_EQ(seen[0].path.find(code), std::string::npos);
  expect_signed(seen[0].body, code, "");
  // A grant that is accepted leaves no line under the service's target.
  EXPECT_TRUE(lines(cap).empty()) << cap.all_text();
}

TEST_F(SwitchGrant, RetriesOnceWithTheServerTime) {
  // The server gives this reply to each request, so the retry is refused too; two requests and no
  // third show that there is only one retry.
  plain_server().set_reply(200, R"({"accepted":false,"server_time":1234567890})");
  CaptureLog cap;
  run("code-1");
  const auto seen = grants();
  ASSERT_EQ(seen.size(), 2u);
  // Only the second request carries the server's time, and its signature must be made anew over
  // that time.
  expect_signed(seen[1].body, "code-1", "1234567890");
  EXPECT_EQ(lines(cap), (std::vector<std::string>{"Switch grant timestamp rejected, retrying with server time",
                                                  "Failed to register switch grant after retrying with server time"}));
}

TEST_F(SwitchGrant, EachRefusalIsLoggedOnce) {
  struct Case {
    int status;
    const char* reply;
    const char* line;  // the start of the one line
  };
  // In the first two rows the offered time is unusable, one a fraction and one too large for 64
  // bits, so no retry follows. In the last row the body is not JSON, and the line reports that
  // rather than the status 503.
  const Case cases[] = {
      {200, R"({"accepted":false,"server_time":1.5})", "Failed to register switch grant: rejected by server"},
      {200, R"({"accepted":false,"server_time":99999999999999999999})",
       "Failed to register switch grant: rejected by server"},
      {200, R"({"accepted":"true"})", "Failed to register switch grant: missing accepted response"},
      {503, "<html>down</html>", "Failed to register switch grant: invalid response: "},
  };
  for (const auto& c : cases) {
    plain_server().set_reply(c.status, c.reply);
    // Requests pile up over the loop, so each case counts from its own start: the second begins at
    // 1 and must end at 2.
    const auto before = grants().size();
    // A new capture for each case keeps the earlier cases' lines out of the count.
    CaptureLog cap;
    run("code-2");
    EXPECT_EQ(grants().size(), before + 1) << c.reply;
    const auto got = lines(cap);
    ASSERT_EQ(got.size(), 1u) << c.reply;
    EXPECT_TRUE(got[0].starts_with(c.line)) << got[0];
  }
}

TEST_F(SwitchGrant, FailedPostIsLogged) {
  // Points the API at a port with no listener, so the POST itself fails. The cache is reset again
  // because the address from SetUp may already be held there.
  config::Config::set_option("api-server", "http://127.0.0.1:" + std::to_string(qor_common::testing::free_port()));
  libvexaloom::ui_interface::reset_options_cache_for_testing();
  CaptureLog cap;
  run("code-3");
  const auto got = lines(cap);
  ASSERT_EQ(got.size(), 1u) << cap.all_text();
  EXPECT_TRUE(got[0].starts_with("Failed to register switch grant: ")) << got[0];
  // Searches the lines of all targets, since the code must not leak through another component's
  // log either.
  EXPECT_EQ(cap.all_text().find("code-3"), std::string::npos);
}

TEST_F(SwitchGrant, ShortDeviceKeyIsRefused) {
  const auto file = config::Config::file_path("");
  // The temporary HOME may not have the configuration directory yet, and ofstream does not create
  // one.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "id = \"123456789\"\nkey_pair = [[1, 2, 3], [4, 5]]\n";
  // Without this reset the configuration already in memory could be used and the short key would
  // go unseen; it has parts of 3 and 2 bytes where Ed25519 needs 64 and 32.
  config::Config::reset_for_testing();
  // The server would accept, so an empty request list shows that the refusal came before anything
  // was sent.
  plain_server().set_reply(200, R"({"accepted":true})");
  CaptureLog cap;
  run("code-5");
  EXPECT_TRUE(grants().empty());
  EXPECT_EQ(lines(cap), std::vector<std::string>{"Failed to register switch grant: no device key"});
}

TEST_F(SwitchGrant, NothingIsSentWithoutAnApiBase) {
  config::OptionLayers layers;
  // With "register-device" set to "N" the registration finds no API base, although SetUp stored an
  // "api-server" option.
  layers.builtin_settings = {{"register-device", "N"}};
  config::detail::replace_option_layers_for_test(std::move(layers));
  plain_server().set_reply(200, R"({"accepted":true})");
  CaptureLog cap;
  run("code-4");
  EXPECT_TRUE(grants().empty());
  // This case ends without a log line, unlike a refusal or a failed POST.
  EXPECT_TRUE(lines(cap).empty());
}

}  // namespace
