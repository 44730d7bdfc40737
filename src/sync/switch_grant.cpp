/*
 * Announces a switch code to the API server in a signed POST that carries a digest in place of the
 * code. The registration task derives the verifier once; each attempt then builds the message,
 * signs it, wraps the same values in JSON and classifies the reply. A refusal that brings the
 * server's clock leads to one more attempt with that time, and any other outcome ends the task.
 * Nothing is kept between calls.
 */
#include "sync/switch_grant.hpp"

#include <sodium.h>

#include <array>
#include <chrono>
#include <limits>

#include "common/api.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/json.hpp"
#include "qor_common/log.hpp"
#include "qor_common/password_security.hpp"
#include "ui_interface/ui_interface.hpp"

namespace libvexaloom::sync {

namespace config = qor_common::config;
namespace json = qor_common::json;
using qor_common::password_security::base64_encode;

namespace {

std::string sha256_base64(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), data.data(), data.size());
  return base64_encode(digest);
}

// Borrows the text's storage without copying, so the span must not outlive the text; the callers
// here hash it within the same expression.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string unix_seconds_now() {
  // A clock set before 1970 gives a negative count, which is reported as 0. Otherwise the division
  // drops the fraction: 1999 ms becomes "1".
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return std::to_string(ms < 0 ? 0 : ms / 1000);
}

/// The copy of the secret key, wiped when the task ends whichever way.
struct SecretKey {
  config::Bytes bytes;
  // As a local of the coroutine it is destroyed on each co_return, on an exception and when the
  // suspended task is dropped, so no exit path needs its own wipe.
  ~SecretKey() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

}  // namespace

std::string switch_code_verifier(std::string_view code) {
  std::string inner = "switch-grant-verifier";
  // The zero byte is pushed separately because a zero inside the literal would end its conversion
  // to std::string. What follows it is the 44-character Base64 text of the first digest, not the
  // 32 raw bytes.
  inner.push_back('\0');
  inner += sha256_base64(bytes_of(code));
  return sha256_base64(bytes_of(inner));
}

// The zero bytes keep the field borders unambiguous: without them id "ab" with verifier "c" would
// sign the same bytes as id "a" with verifier "bc". Changing the order or the separators changes
// what the signature covers.
std::vector<std::uint8_t> switch_grant_message(std::string_view id, std::string_view verifier,
                                               std::string_view timestamp) {
  std::vector<std::uint8_t> out;
  auto add = [&out](std::string_view part) { out.insert(out.end(), part.begin(), part.end()); };
  add("switch-grant");
  out.push_back(0);
  add(id);
  out.push_back(0);
  add(verifier);
  out.push_back(0);
  add(timestamp);
  return out;
}

std::string switch_grant_body(std::string_view id, std::string_view signature, std::string_view verifier,
                              std::string_view timestamp) {
  json::Object body;
  body.emplace_back("id", json::Value(id));
  body.emplace_back("signature", json::Value(signature));
  body.emplace_back("switch_code_verifier", json::Value(verifier));
  body.emplace_back("timestamp", json::Value(timestamp));
  return json::write(json::Value(std::move(body)));
}

SwitchGrantReply decode_switch_grant_reply(std::string_view body) {
  SwitchGrantReply reply;
  auto parsed = json::parse(body);
  if (!parsed) {
    reply.kind = SwitchGrantReply::Kind::invalid_json;
    reply.parse_error = parsed.error().message;
    return reply;
  }
  // The lookup runs only on an object; an array, a missing member and a non-boolean value all end
  // as missing_accepted.
  const auto* accepted = parsed->as_object() ? parsed->find("accepted") : nullptr;
  if (accepted == nullptr || accepted->as_bool() == nullptr) {
    reply.kind = SwitchGrantReply::Kind::missing_accepted;
    return reply;
  }
  if (*accepted->as_bool()) {
    reply.kind = SwitchGrantReply::Kind::accepted;
    return reply;
  }
  reply.kind = SwitchGrantReply::Kind::rejected;
  if (const auto* server_time = parsed->find("server_time")) {
    // The bound keeps the cast from overflowing. A value that neither reading accepts, such as a
    // string, leaves the kind at rejected, so no retry follows.
    if (const auto* u = server_time->as_u64();
        u != nullptr && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      reply.kind = SwitchGrantReply::Kind::retry_with_server_time;
      reply.server_time = static_cast<std::int64_t>(*u);
    } else if (const auto* i = server_time->as_i64()) {
      reply.kind = SwitchGrantReply::Kind::retry_with_server_time;
      reply.server_time = *i;
    }
  }
  return reply;
}

boost::asio::awaitable<void> register_switch_grant(std::string code) {
  const auto base = common::api_server_from_options();
  if (base.empty() || ui_interface::is_public_server_host(base)) co_return;
  const auto verifier = switch_code_verifier(code);
  auto timestamp = unix_seconds_now();
  const auto id = config::Config::get_id();
  SecretKey secret;
  secret.bytes = config::Config::get_key_pair().first;
  // The length must be checked before signing, which reads that many bytes from the pointer.
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (secret.bytes.size() != crypto_sign_SECRETKEYBYTES || sodium_init() < 0) {
    QLOG_ERROR(kSwitchGrantLogTarget, "Failed to register switch grant: no device key");
    co_return;
  }
  const std::string url = base + std::string(kSwitchGrantPath);
  // The timestamp is part of the signed bytes, so message, signature and body are rebuilt on each
  // pass, while id, verifier and URL stay the same.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto message = switch_grant_message(id, verifier, timestamp);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.bytes.data());
    auto body = switch_grant_body(id, base64_encode(signature), verifier, timestamp);
    auto posting = common::post_request(url, std::move(body), std::string());
    auto posted = co_await std::move(posting);
    if (!posted) {
      QLOG_ERROR(kSwitchGrantLogTarget, "Failed to register switch grant: {}", posted.error().message);
      co_return;
    }
    const auto reply = decode_switch_grant_reply(*posted);
    switch (reply.kind) {
      case SwitchGrantReply::Kind::accepted:
        co_return;
      case SwitchGrantReply::Kind::invalid_json:
        QLOG_ERROR(kSwitchGrantLogTarget, "Failed to register switch grant: invalid response: {}", reply.parse_error);
        co_return;
      case SwitchGrantReply::Kind::missing_accepted:
        QLOG_ERROR(kSwitchGrantLogTarget, "Failed to register switch grant: missing accepted response");
        co_return;
      case SwitchGrantReply::Kind::rejected:
        QLOG_ERROR(kSwitchGrantLogTarget, "Failed to register switch grant: rejected by server");
        co_return;
      case SwitchGrantReply::Kind::retry_with_server_time:
        // Only the first reply may correct the time; a second one of this kind ends the task, so a
        // server that keeps refusing gets two requests at most.
        if (attempt == 0) {
          QLOG_WARN(kSwitchGrantLogTarget, "Switch grant timestamp rejected, retrying with server time");
          timestamp = std::to_string(reply.server_time);
          continue;
        }
        QLOG_ERROR(kSwitchGrantLogTarget, "Failed to register switch grant after retrying with server time");
        co_return;
    }
  }
}

namespace {

class SystemSwitchGrant final : public SwitchGrant {
 public:
  boost::asio::awaitable<void> register_switch_grant(std::string code) override {
    // The qualifier selects the free function; the bare name would find this member and recurse.
    return sync::register_switch_grant(std::move(code));
  }
};

}  // namespace

// Built on the first call, which the language makes thread-safe. As it is never deleted, the
// reference stays usable even during static destruction at exit.
SwitchGrant& system_switch_grant() {
  static auto* grant = new SystemSwitchGrant();
  return *grant;
}

}  // namespace libvexaloom::sync
