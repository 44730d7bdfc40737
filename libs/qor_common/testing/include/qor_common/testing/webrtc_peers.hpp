#pragma once
// Independent WebRTC implementations as test peers, and the loopback world they run in:
//   ExternalPeer     a peer program (tests/webrtc_peer_aiortc.py or webrtc_peer_gst.py) driven by
//                    JSON lines on its stdin and stdout, stopped by its pid;
//   TurnServer       coturn on a free loopback port with a temporary database, stopped by its pid;
//   LoopbackNetwork  the test process in a network namespace of its own holding only lo.
// Test-only.
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_common/json.hpp"
#include "qor_common/testing/proxy_servers.hpp"
#include "qor_common/testing/temp_dir.hpp"
#include "qor_common/webrtc/ice_servers.hpp"

namespace qor_common::testing {

inline constexpr const char* kPython3 = "/usr/bin/python3";
inline constexpr const char* kTurnserver = "/usr/bin/turnserver";

/// The implementation behind a peer program.
enum class PeerKind : std::uint8_t { aiortc, webrtcbin };
std::string_view peer_kind_name(PeerKind kind);

/// A channel the peer opens when it offers.
struct PeerChannel {
  std::string label;
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
};

/// How the peer starts its session.
struct PeerSession {
  bool offerer = true;
  std::vector<webrtc::IceServer> ice_servers;
  bool relay_only = false;
  /// Opened by an offerer; none means one channel "data".
  std::vector<PeerChannel> channels;
  /// The description the peer hands out carries a fingerprint that is not its certificate's.
  bool tamper_fingerprint = false;
};

/// A test peer program. Its events are JSON objects with a member "event" (see the programs);
/// every event read is kept, and each wait takes the first matching event not taken before.
class ExternalPeer {
 public:
  using Clock = std::chrono::steady_clock;
  using Predicate = std::function<bool(const json::Value&)>;

  /// Starts the program for kind and waits for its "ready" event; none with *why set when the
  /// program is missing (the test then skips) or did not become ready (a failure).
  static std::unique_ptr<ExternalPeer> start(PeerKind kind, std::string* why,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// True when the interpreter and the GStreamer or aiortc modules can be used.
  static bool available(PeerKind kind);

  ExternalPeer(const ExternalPeer&) = delete;
  ExternalPeer& operator=(const ExternalPeer&) = delete;
  /// Closes its input, then stops it by its pid; shows its standard error when the test failed.
  ~ExternalPeer();

  PeerKind kind() const { return kind_; }
  pid_t pid() const { return pid_; }

  /// One command line. False when the peer's input is closed.
  bool command(const json::Value& command);
  bool start_session(const PeerSession& session);
  bool remote_description(std::string_view type, std::string_view sdp);
  /// An empty candidate marks the end of candidates.
  bool remote_candidate(std::string_view candidate, std::string_view sdp_mid = "0");
  bool send(std::string_view label, std::span<const std::uint8_t> data, bool binary = true);
  bool send_text(std::string_view label, std::string_view text);
  bool close_channel(std::string_view label);
  bool request_selected_pair();
  /// Closes every channel and the connection; the peer then emits "closed" and exits.
  bool close_all();

  /// The first untaken event named `name` that satisfies `pred`, reading more until `timeout`;
  /// none when it did not come.
  std::optional<json::Value> wait_for(std::string_view name, std::chrono::milliseconds timeout,
                                      const Predicate& pred = {});
  /// Every untaken event named `name` read so far (after reading what is available now), taken.
  std::vector<json::Value> take_all(std::string_view name);
  /// Reads what is available within `timeout` (0: only what is there).
  void poll(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  /// Every event read so far, taken or not.
  const std::vector<json::Value>& events() const { return events_; }
  /// True when some event read so far is named `name` and satisfies `pred`.
  bool seen(std::string_view name, const Predicate& pred = {}) const;
  /// The peer's standard error so far.
  std::string stderr_text() const;
  /// Kind, pid, the events' names and the standard error, for a failure message.
  std::string diagnostics() const;

 private:
  ExternalPeer(PeerKind kind, pid_t pid, int in, int out, std::unique_ptr<TempDir> dir);
  bool read_some(Clock::time_point until);

  PeerKind kind_;
  pid_t pid_;
  int in_;
  int out_;
  std::unique_ptr<TempDir> dir_;
  std::string pending_;
  std::vector<json::Value> events_;
  std::vector<bool> taken_;
  bool eof_ = false;
};

/// The event's member `name` as text; "" when absent or not text.
std::string event_text(const json::Value& event, std::string_view name);
/// The payload of a "message" event.
std::vector<std::uint8_t> event_data(const json::Value& event);

/// coturn as a STUN/TURN server on 127.0.0.1, long-term credentials, relaying to loopback peers.
class TurnServer {
 public:
  /// Started and listening; none with *why set when coturn is missing (skip) or did not start.
  static std::unique_ptr<TurnServer> start(std::string* why);
  ~TurnServer() = default;

  std::uint16_t port() const { return port_; }
  /// "turn:127.0.0.1:<port>" with the user and password.
  webrtc::IceServer ice_server() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  /// The relay ports allocations take their addresses from.
  std::uint16_t min_relay_port() const { return min_port_; }
  std::uint16_t max_relay_port() const { return max_port_; }
  bool is_relay_address(std::string_view host_port) const;
  /// coturn's log so far (it names the user in its own lines).
  std::string log_text() const;
  /// Allocations coturn granted so far.
  int allocations() const;

 private:
  TurnServer() = default;
  std::unique_ptr<TempDir> dir_;
  ChildProcess process_;
  std::uint16_t port_ = 0, min_port_ = 0, max_port_ = 0;
  std::string username_, password_;
};

/// The test process in a network namespace of its own that holds only lo (brought up), entered
/// once per process by the first object and never left; peers, coturn and the stack's threads
/// started afterwards are inside it. Root unshares the network alone; others also make a user
/// namespace, which needs a single-threaded process. A thread of the WebRTC I/O runtime started
/// before would stay outside, so entering then fails.
class LoopbackNetwork {
 public:
  LoopbackNetwork();
  /// True once inside; else reason() says why (skip when no namespace can be made).
  bool ready() const { return ready_; }
  /// True when it could not be entered for a reason that is a fault of the test, not the host.
  bool fault() const { return fault_; }
  const std::string& reason() const { return reason_; }
  /// Fails when an interface other than lo exists or counted a packet.
  ::testing::AssertionResult check_nothing_left() const;

 private:
  bool ready_ = false;
  bool fault_ = false;
  std::string reason_;
};

/// The usual opening of a test in the namespace: skips when none can be made, fails when entering
/// was refused for a fault.
#define QOR_ENTER_LOOPBACK_NETWORK(net)       \
  ::qor_common::testing::LoopbackNetwork net; \
  if (!(net).ready()) {                       \
    if ((net).fault()) {                      \
      FAIL() << (net).reason();               \
    }                                         \
    GTEST_SKIP() << (net).reason();           \
  }

}  // namespace qor_common::testing
