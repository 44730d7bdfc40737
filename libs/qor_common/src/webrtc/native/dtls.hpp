#pragma once
// DTLS 1.2 of one peer connection over the selected ICE pair: a fresh self-signed EC P-256
// certificate, records in and out through memory, the far side's certificate checked against the
// fingerprint of its description inside the handshake. Used on the stack's strand only. Module
// qor_common::webrtc::native.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor_common/result.hpp"

namespace qor_common::webrtc::native {

using Bytes = std::vector<std::uint8_t>;

class Dtls {
 public:
  enum class Event : std::uint8_t { none, connected, failed, closed };

  /// A new certificate and context; fails when OpenSSL cannot make them.
  static Result<std::unique_ptr<Dtls>> create();
  ~Dtls();
  Dtls(const Dtls&) = delete;
  Dtls& operator=(const Dtls&) = delete;

  /// SHA-256 of the local certificate.
  const Bytes& fingerprint() const { return fingerprint_; }
  /// The digest the far side's certificate must have ("sha-256" and the like).
  Status expect(const std::string& algorithm, Bytes digest);
  /// Starts the handshake as client (active) or server (passive).
  Status start(bool client);
  bool started() const;
  bool connected() const { return connected_; }

  /// One datagram from the far side; the application records it held go to records.
  Event input(std::span<const std::uint8_t> datagram, std::vector<Bytes>& records);
  /// Sends one application record; false when the session is not connected.
  bool write(std::span<const std::uint8_t> record);
  /// Sends close_notify.
  void close_notify();
  /// The datagrams to send, in order.
  std::vector<Bytes> take_output();
  /// When the handshake's retransmission timer runs out; none when none is running.
  std::optional<std::chrono::milliseconds> timeout() const;
  Event on_timeout();
  /// Why the session failed.
  const std::string& failure() const { return failure_; }

  // The write side of the record layer (called by OpenSSL).
  void queue_output(const std::uint8_t* data, std::size_t length);
  bool check_peer(const Bytes& der) const;

 private:
  Dtls() = default;
  Event step();
  Event failed_with(std::string why);

  struct Handles;
  std::unique_ptr<Handles> h_;
  Bytes fingerprint_;
  Bytes expected_;
  std::vector<Bytes> output_;
  Bytes read_buffer_;  // what SSL_read fills, made once
  bool connected_ = false;
  bool failed_ = false;
  std::string failure_;
};

}  // namespace qor_common::webrtc::native
