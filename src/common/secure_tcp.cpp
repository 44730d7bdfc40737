/*
 * Performs the client's part of a key exchange on a fresh stream. The handshake first checks the
 * caller's long-term key, then takes one frame from the server and verifies the ephemeral key in
 * it, together with the signed parameters when they apply. Only then is a new symmetric key made,
 * sealed to that ephemeral key and sent back. The stream gets the key last, because sealing any
 * earlier would make the reply unreadable to a server that still has to learn the key from it.
 */
#include "common/secure_tcp.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "qor_common/log.hpp"
#include "qor_common/password_security.hpp"
#include "qor_common/rendezvous.hpp"
#include "qor_common/stream.hpp"
#include "qor_common/timeout.hpp"

namespace libvexaloom::common {

namespace {

namespace rv = qor_common::rendezvous;
using qor_common::fail;
using qor_common::Result;

constexpr std::string_view kParamsLabel = "vemq-params";

// The server's first message as a KeyExchange, or none when it is anything else.
std::optional<rv::KeyExchange> key_exchange_of(const qor_common::stream::Stream::Item& item) {
  // The item has two layers: the outer one is empty on a read error, the inner one when the stream
  // has ended.
  if (!item || !item->has_value()) return std::nullopt;
  auto message = rv::RendezvousMessage::parse_from_bytes(**item);
  if (!message) return std::nullopt;
  auto* exchange = message->get<rv::KeyExchange>();
  if (exchange == nullptr) return std::nullopt;
  return std::move(*exchange);
}

// crypto_sign_open of a combined signed message; none when the signature does not verify.
std::optional<Bytes> sign_open(const Bytes& signed_message, const Bytes& public_key) {
  // The signature stands in front of the content, so a shorter input cannot hold one, and the test
  // keeps the subtraction below from wrapping. A signed 32-byte key arrives as 96 bytes and opens
  // to 32.
  if (signed_message.size() < crypto_sign_BYTES) return std::nullopt;
  Bytes opened(signed_message.size() - crypto_sign_BYTES);
  unsigned long long opened_len = 0;
  // libsodium gets no length for the public key and reads 32 bytes, so the caller must have
  // checked its size.
  if (crypto_sign_open(opened.data(), &opened_len, signed_message.data(), signed_message.size(), public_key.data()) !=
      0)
    return std::nullopt;
  opened.resize(static_cast<std::size_t>(opened_len));
  return opened;
}

}  // namespace

std::optional<KeyExchangeParams> KeyExchangeParams::parse(const std::optional<Bytes>& opened) {
  // The length is tested before memcmp so that the comparison stays inside the buffer. The label
  // tells signed parameters from a signed bare key, since both are verified with the same
  // long-term key.
  if (!opened || opened->size() < kParamsLabel.size() ||
      std::memcmp(opened->data(), kParamsLabel.data(), kParamsLabel.size()) != 0)
    return std::nullopt;
  auto message = rv::KeyExchangeParamsMessage::parse_from_bytes(
      std::span<const std::uint8_t>(*opened).subspan(kParamsLabel.size()));
  if (!message) return std::nullopt;
  KeyExchangeParams params;
  params.public_key = std::move(message->public_key);
  params.version = message->version;
  return params;
}

Result<SymmetricKeyMsg> create_symmetric_key_msg(std::span<const std::uint8_t> server_ephemeral_key) {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure.
  if (sodium_init() < 0 || server_ephemeral_key.size() != crypto_box_PUBLICKEYBYTES)
    return fail(std::string(kSealFailed));
  SymmetricKeyMsg msg;
  msg.client_public_key.resize(crypto_box_PUBLICKEYBYTES);
  std::array<std::uint8_t, crypto_box_SECRETKEYBYTES> secret{};
  crypto_box_keypair(msg.client_public_key.data(), secret.data());

  std::array<std::uint8_t, qor_common::tcp::kKeyBytes> raw{};
  randombytes_buf(raw.data(), raw.size());
  // The nonce is constant, which works because the client key pair is new on each call and seals
  // just this one message. Keeping a pair across calls would repeat the nonce under the same
  // shared key.
  const std::array<std::uint8_t, crypto_box_NONCEBYTES> nonce{};
  msg.sealed_key.resize(crypto_box_MACBYTES + raw.size());
  const int rc = crypto_box_easy(msg.sealed_key.data(), raw.data(), raw.size(), nonce.data(),
                                 server_ephemeral_key.data(), secret.data());
  // The result code is examined only after both wipes, so the failure path clears the secrets too.
  sodium_memzero(secret.data(), secret.size());
  msg.key = qor_common::tcp::SecretKey(std::span<const std::uint8_t, qor_common::tcp::kKeyBytes>(raw));
  sodium_memzero(raw.data(), raw.size());
  if (rc != 0) return fail(std::string(kSealFailed));  // msg.key wipes itself
  return msg;
}

boost::asio::awaitable<Result<bool>> secure_tcp_handshake_within(qor_common::stream::Stream& stream,
                                                                 std::string server_key_text, bool log,
                                                                 std::uint64_t timeout_ms) {
  auto server_key = qor_common::password_security::base64_decode(server_key_text);
  // Checked before the first read, so a bad key fails without taking a frame from the stream.
  if (!server_key || server_key->size() != crypto_sign_PUBLICKEYBYTES) co_return fail(std::string(kInvalidServerKey));
  if (sodium_init() < 0) co_return fail(std::string(kInvalidServerKey));

  auto receive = stream.next();
  qor_common::stream::Stream::Item item = co_await qor_common::timeout::with_timeout(timeout_ms, std::move(receive));
  if (!item && item.error().is_timeout()) co_return item.error();
  auto exchange = key_exchange_of(item);
  if (!exchange) co_return false;  // the server does not seal; its frame is dropped

  if (exchange->keys.size() != 1) co_return fail(std::string(kInvalidKeyExchange));
  auto their_key = sign_open(exchange->keys.front(), *server_key);
  if (!their_key) co_return fail(std::string(kSignatureMismatch));
  if (their_key->size() != crypto_box_PUBLICKEYBYTES) co_return fail(std::string(kWrongPublicLength));

  // A set top bit marks a server that signs its parameters; without them the version could be
  // rewritten on the way.
  if ((their_key->back() & 0x80) != 0 || !exchange->signed_params.empty()) {
    // A last key byte of 0xA5 has the top bit set and makes the parameters mandatory; with 0x25
    // they are checked only if they were sent. When they are mandatory but empty, sign_open fails
    // on the length and the result is the missing-parameters error.
    auto params = KeyExchangeParams::parse(sign_open(exchange->signed_params, *server_key));
    if (!params) co_return fail(std::string(kMissingParams));
    // The whole key is compared, top bit included, which ties the parameters to this exchange. The
    // version in the outer message is not signed itself, so it must equal the signed one.
    if (params->public_key != *their_key || params->version != exchange->version)
      co_return fail(std::string(kParamsMismatch));
  }

  auto msg = create_symmetric_key_msg(*their_key);
  if (!msg) co_return msg.error();
  // The client answers 1 to any nonzero version: a server version of 3 gives 1, and 0 gives 0.
  const std::uint32_t client_version = exchange->version != 0 ? 1 : 0;

  rv::KeyExchange reply;
  reply.keys = {msg->client_public_key, msg->sealed_key};
  reply.version = client_version;
  rv::RendezvousMessage out;
  out.set(std::move(reply));
  auto send = stream.send(out);
  qor_common::Status sent = co_await qor_common::timeout::with_timeout(timeout_ms, std::move(send));
  if (!sent) co_return sent.error();

  // Holds the values as they were exchanged, with the server's key still carrying its top bit.
  const qor_common::tcp::KeyExchangeTranscript transcript{msg->client_public_key, *their_key, exchange->version,
                                                          client_version};
  auto installed = stream.set_exchanged_key(std::move(msg->key), true, transcript);
  if (!installed) co_return installed.error();
  if (log) QLOG_INFO("libvexaloom::common", "Connection secured");
  co_return true;
}

boost::asio::awaitable<Result<bool>> secure_tcp_handshake(qor_common::stream::Stream& stream,
                                                          std::string server_key_text, bool log) {
  // The limit applies to each of the two waits, so a handshake can take nearly 36 seconds in all.
  return secure_tcp_handshake_within(stream, std::move(server_key_text), log, kHandshakeTimeoutMs);
}

}  // namespace libvexaloom::common
