/*
 * Runs a DTLS 1.2 session without touching a socket: received datagrams go in through a memory
 * BIO, and those to send collect in a queue. The order is create, expect, start, then input for
 * each datagram; expect must come before the far side's certificate arrives, or the handshake is
 * refused. Handshake steps, writes, timeouts and the closing alert can each add to the queue, so
 * the caller drains take_output after them. The first failure is kept, and after it input, write
 * and the timer calls do nothing.
 */
#include "webrtc/native/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include "tls/shared.hpp"

namespace qor_common::webrtc::native {

namespace {

/// The largest DTLS datagram we send; SCTP packets are kept below it (see the peer connection).
constexpr long kDtlsMtu = 1280;
/// Any record fits: DTLS records carry at most 2^14 bytes of plaintext.
constexpr std::size_t kRecordBuffer = 16384 + 2048;

// The local certificate holds an EC key, so as server only the ECDSA suites can be chosen; the RSA
// ones serve a far side that is server with an RSA certificate.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

using tls::openssl_error_text;

// The outgoing side is a BIO of our own: every write OpenSSL makes is one datagram, so a flight is
// never glued into a datagram larger than the MTU.
int out_write(BIO* bio, const char* data, int length) {
  auto* dtls = static_cast<Dtls*>(BIO_get_data(bio));
  if (length <= 0) return 0;
  // The bytes are copied, as OpenSSL reuses its buffer after the call. Reporting the full length
  // means a write never has to be retried.
  dtls->queue_output(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length));
  return length;
}

// OpenSSL flushes at the end of a handshake flight and takes a result of 0 or less as failure, so
// the flush must answer 1 though nothing is buffered here.
long out_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kDtlsMtu;
    default:
      return 0;
  }
}

int out_create(BIO* bio) {
  // BIO_write refuses a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* out_method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* method = BIO_meth_new(BIO_TYPE_SOURCE_SINK | BIO_get_new_index(), "webrtc-dtls-out");
    BIO_meth_set_write(method, out_write);
    BIO_meth_set_ctrl(method, out_ctrl);
    BIO_meth_set_create(method, out_create);
    return method;
  }();
  return m;
}

int ex_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Self-signed certificates are what both sides use; what counts is the digest the far side's
// description announced, checked here before the handshake can finish.
int verify(int, X509_STORE_CTX* store) {
  // Only the far side's own certificate, at depth 0, is judged; others it sends along are passed
  // over. OpenSSL's own verdict, the first argument, is ignored because a self-signed certificate
  // would fail it.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* dtls = static_cast<Dtls*>(SSL_get_ex_data(ssl, ex_index()));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!dtls || !cert) return 0;
  // The first call only measures. The second writes and moves its pointer past the end, hence the
  // separate p.
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return 0;
  Bytes der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return dtls->check_peer(der) ? 1 : 0;
}

// Matching ignores case, so "SHA-256" and "sha-256" are the same; an unknown name gives null,
// which expect turns into an error.
const EVP_MD* digest_named(const std::string& algorithm) {
  std::string a;
  for (char c : algorithm) a.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (a == "sha-1") return EVP_sha1();
  if (a == "sha-224") return EVP_sha224();
  if (a == "sha-256") return EVP_sha256();
  if (a == "sha-384") return EVP_sha384();
  if (a == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

struct Dtls::Handles {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;  // owned by ssl once set
  const EVP_MD* expected_md = nullptr;
  // Members are freed only if set, so create can return early at each step. Freeing ssl also frees
  // both BIOs given to it.
  ~Handles() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (cert) X509_free(cert);
    if (key) EVP_PKEY_free(key);
  }
};

// Defaulted here because unique_ptr needs the complete Handles type to delete it.
Dtls::~Dtls() = default;

Result<std::unique_ptr<Dtls>> Dtls::create() {
  std::unique_ptr<Dtls> d(new Dtls());
  d->h_ = std::make_unique<Handles>();
  Handles& h = *d->h_;
  h.key = EVP_EC_gen("P-256");
  if (!h.key) return qor_common::fail("DTLS key generation failed: " + openssl_error_text());
  h.cert = X509_new();
  if (!h.cert) return qor_common::fail("DTLS certificate failed: " + openssl_error_text());
  std::uint8_t serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit leaves 63 random bits, so the serial encodes as a positive number within
  // 8 bytes.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(h.cert));
  BN_free(bn);
  // Version numbers count from zero: 2 means X.509 v3.
  X509_set_version(h.cert, 2);
  // A start one day in the past (86400 seconds) tolerates a far side whose clock runs behind.
  X509_gmtime_adj(X509_getm_notBefore(h.cert), -86400);
  X509_gmtime_adj(X509_getm_notAfter(h.cert), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(h.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0);
  X509_set_issuer_name(h.cert, name);
  X509_set_pubkey(h.cert, h.key);
  // Signing has to follow all the field changes above, and the digest has to follow signing, since
  // it covers the signature too.
  if (X509_sign(h.cert, h.key, EVP_sha256()) <= 0)
    return qor_common::fail("DTLS certificate signing failed: " + openssl_error_text());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  X509_digest(h.cert, EVP_sha256(), md, &md_len);
  d->fingerprint_.assign(md, md + md_len);

  h.ctx = SSL_CTX_new(DTLS_method());
  if (!h.ctx) return qor_common::fail("DTLS context failed: " + openssl_error_text());
  SSL_CTX_set_min_proto_version(h.ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(h.ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(h.ctx, h.cert) != 1 || SSL_CTX_use_PrivateKey(h.ctx, h.key) != 1 ||
      SSL_CTX_set_cipher_list(h.ctx, kCiphers) != 1)
    return qor_common::fail("DTLS context setup failed: " + openssl_error_text());
  // No media travels, but peers that always ask for an SRTP profile find the usual one.
  if (SSL_CTX_set_tlsext_use_srtp(h.ctx, "SRTP_AES128_CM_SHA1_80") != 0)
    return qor_common::fail("DTLS context setup failed: " + openssl_error_text());
  // As server, a client that sends no certificate would otherwise get through without verify being
  // called.
  SSL_CTX_set_verify(h.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify);
  SSL_CTX_set_read_ahead(h.ctx, 1);
  return d;
}

Status Dtls::expect(const std::string& algorithm, Bytes digest) {
  const EVP_MD* md = digest_named(algorithm);
  if (!md) return qor_common::fail("unsupported fingerprint algorithm " + algorithm);
  // Catches a digest that could never match, such as 20 bytes for sha-256, which needs 32. Nothing
  // is stored on failure.
  if (digest.size() != static_cast<std::size_t>(EVP_MD_get_size(md)))
    return qor_common::fail("fingerprint of " + std::to_string(digest.size()) + " bytes for " + algorithm);
  h_->expected_md = md;
  expected_ = std::move(digest);
  return {};
}

bool Dtls::check_peer(const Bytes& der) const {
  // With no expected digest set, every certificate is refused.
  if (!h_->expected_md || expected_.empty()) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(der.data(), der.size(), md, &md_len, h_->expected_md, nullptr) != 1) return false;
  return md_len == expected_.size() && std::equal(expected_.begin(), expected_.end(), md);
}

bool Dtls::started() const { return h_->ssl != nullptr; }

Status Dtls::start(bool client) {
  Handles& h = *h_;
  if (h.ssl) return qor_common::fail("DTLS already started");
  h.ssl = SSL_new(h.ctx);
  if (!h.ssl) return qor_common::fail("DTLS session failed: " + openssl_error_text());
  // verify has only the SSL object to start from and finds this Dtls through this slot.
  SSL_set_ex_data(h.ssl, ex_index(), this);
  h.in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(out_method());
  if (!h.in || !out) {
    if (h.in) BIO_free(h.in);
    if (out) BIO_free(out);
    h.in = nullptr;
    return qor_common::fail("DTLS buffers failed");
  }
  // An empty memory BIO reports end of file by default; -1 makes it ask for a retry, which step
  // and input see as SSL_ERROR_WANT_READ.
  BIO_set_mem_eof_return(h.in, -1);
  BIO_set_data(out, this);
  // From here the session owns both BIOs; before this call they have to be freed by hand.
  SSL_set_bio(h.ssl, h.in, out);
  SSL_set_options(h.ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(h.ssl, kDtlsMtu);
  if (client)
    SSL_set_connect_state(h.ssl);
  else
    SSL_set_accept_state(h.ssl);
  // The client speaks first, so its opening flight is already queued when start returns. The
  // server waits for input.
  if (client) {
    const Event e = step();
    if (e == Event::failed) return qor_common::fail(failure_);
  }
  return {};
}

void Dtls::queue_output(const std::uint8_t* data, std::size_t length) { output_.emplace_back(data, data + length); }

std::vector<Bytes> Dtls::take_output() {
  std::vector<Bytes> out;
  out.swap(output_);
  return out;
}

Dtls::Event Dtls::failed_with(std::string why) {
  // Later errors are often consequences of the first, so only the first reason is kept.
  if (!failed_) {
    failed_ = true;
    failure_ = std::move(why);
  }
  return Event::failed;
}

Dtls::Event Dtls::step() {
  SSL* ssl = h_->ssl;
  const int r = SSL_do_handshake(ssl);
  if (r == 1) {
    connected_ = true;
    return Event::connected;
  }
  // SSL_get_error looks at the thread's error queue as well as r, so no other OpenSSL call may
  // come in between.
  const int err = SSL_get_error(ssl, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return Event::none;
  const long verify_result = SSL_get_verify_result(ssl);
  if (verify_result != X509_V_OK || ERR_peek_error() != 0) {
    std::string why = openssl_error_text();
    return failed_with("DTLS handshake failed: " + why);
  }
  return failed_with("DTLS handshake failed");
}

Dtls::Event Dtls::input(std::span<const std::uint8_t> datagram, std::vector<Bytes>& records) {
  if (!h_->ssl || failed_) return Event::none;
  if (datagram.empty() || datagram.size() > 65536) return Event::none;
  BIO_write(h_->in, datagram.data(), static_cast<int>(datagram.size()));
  Event result = Event::none;
  if (!connected_) {
    result = step();
    // A datagram that completes the handshake may also hold application records, so reading goes
    // on below and connected is returned along with them.
    if (result != Event::connected) return result;
  }
  if (read_buffer_.empty()) read_buffer_.resize(kRecordBuffer);
  // One datagram can hold several records and SSL_read returns data from one at a time, so it is
  // called until it wants more input.
  for (;;) {
    const int n = SSL_read(h_->ssl, read_buffer_.data(), static_cast<int>(read_buffer_.size()));
    if (n > 0) {
      records.emplace_back(read_buffer_.begin(), read_buffer_.begin() + n);
      continue;
    }
    const int err = SSL_get_error(h_->ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
    // Records read before the far side's close_notify stay in the caller's vector and still need
    // handling.
    if (err == SSL_ERROR_ZERO_RETURN) return Event::closed;
    return failed_with("DTLS read failed: " + openssl_error_text());
  }
  return result;
}

bool Dtls::write(std::span<const std::uint8_t> record) {
  if (!connected_ || failed_ || record.empty()) return false;
  return SSL_write(h_->ssl, record.data(), static_cast<int>(record.size())) > 0;
}

void Dtls::close_notify() {
  // This only queues the alert and does not wait for the far side's answer.
  if (h_->ssl && connected_ && !failed_) SSL_shutdown(h_->ssl);
}

std::optional<std::chrono::milliseconds> Dtls::timeout() const {
  if (!h_->ssl || connected_ || failed_) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(h_->ssl, &tv) != 1) return std::nullopt;
  // 1 s and 250000 µs give 1250 ms. Rounding down may wake the caller slightly early, which is
  // harmless: DTLSv1_handle_timeout does nothing before the timer has expired.
  return std::chrono::milliseconds(static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
}

Dtls::Event Dtls::on_timeout() {
  if (!h_->ssl || connected_ || failed_) return Event::none;
  // On expiry this sends the last flight again through the output queue; a negative result, as
  // after too many repeats, ends the session.
  if (DTLSv1_handle_timeout(h_->ssl) < 0) return failed_with("DTLS handshake timed out");
  return Event::none;
}

}  // namespace qor_common::webrtc::native
