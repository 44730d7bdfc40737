#pragma once
// The WebRTC data-channel transport: the session record, the process-wide I/O runtime and session
// cache, connect, the fragment framing of send and next, the stack's event handlers and the
// background closes. Module qor_common::webrtc.
//
// A WebRtcStream is a record of shared handles: a copy is a second handle on the same session.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qor_common/async.hpp"
#include "qor_common/result.hpp"
#include "qor_common/timeout.hpp"
#include "qor_common/webrtc/endpoint.hpp"
#include "qor_common/webrtc/stack.hpp"

namespace qor_common::webrtc {

using Bytes = std::vector<std::uint8_t>;

/// Text of every operation in a build or process without a WebRTC stack.
inline constexpr std::string_view kWebRtcUnavailable = "WebRTC transport is not available in this build";
inline constexpr std::string_view kRuntimeUnavailable = "WebRTC I/O runtime unavailable";
inline constexpr std::string_view kHandoffEmpty = "WebRTC setup handoff was empty";
inline constexpr std::string_view kSetupFailed = "WebRTC setup task failed: ";
inline constexpr std::string_view kRuntimeThreadName = "webrtc-io";
inline constexpr int kRuntimeThreads = 2;

inline constexpr std::uint8_t FRAG_END = 0;
inline constexpr std::uint8_t FRAG_MORE = 1;
inline constexpr std::size_t kFragmentPayload = 60000;
inline constexpr std::size_t kReadSize = 0x10000;
inline constexpr std::size_t kReadBufferSize = 0x40000;
/// Messages of this length or longer are refused by send.
inline constexpr std::uint64_t kSendLimit = 0x40000000;
inline constexpr std::uint64_t kMaxMessageSize = 0x3FFFFFFF;

/// The connection state of a session: connecting, connected, or closed with a reason.
struct ConnectionState {
  enum class Kind : std::uint8_t { connecting, connected, closed };
  Kind kind = Kind::connecting;
  std::string reason;
  static ConnectionState connecting() { return {}; }
  static ConnectionState connected() { return {Kind::connected, {}}; }
  static ConnectionState closed(std::string why) { return {Kind::closed, std::move(why)}; }
  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

using StateWatch = async::Watch<ConnectionState>;

/// Hand-over state of one session.
struct Handover {
  std::atomic<std::uint64_t> count{0};
  std::atomic<bool> delivered{false};
  std::atomic<bool> abandoned_close{false};
};

struct ChannelSlot {
  async::Mutex lock;
  std::shared_ptr<DataChannel> channel;  // under lock
};

struct DetachedSlot {
  async::Mutex lock;
  std::shared_ptr<DetachedChannel> channel;  // under lock
};

struct ReceiveBuffers {
  async::Mutex lock;
  Bytes reassembly;  // under lock
  Bytes read;        // under lock
};

/// The receiving end of the local-candidate channel.
struct CandidateReceiver {
  std::mutex lock;
  std::optional<async::Queue<std::string>> queue;
};

/// I/O errors of send and next carry their kind.
using SendResult = Status;
using NextResult = Result<std::optional<Bytes>>;

class WebRtcStream {
 public:
  /// A record without a session: every operation fails with kWebRtcUnavailable.
  WebRtcStream() = default;

  /// Sets up a session through the registered stack on the I/O runtime and takes it. An empty
  /// endpoint makes this side offer; an endpoint string makes it answer. A caller that gives up
  /// does not stop the setup; its session is then closed as abandoned.
  static boost::asio::awaitable<Result<WebRtcStream>> connect(std::string endpoint, std::uint64_t timeout_ms,
                                                              bool relay_only);

  /// Sends one message as fragments. message must stay valid until the send completes.
  boost::asio::awaitable<SendResult> send(std::span<const std::uint8_t> message);
  /// The next whole message, none at the end of the stream. A call cancelled while it waits
  /// fails with async::kCancelled and loses nothing: a partly received message stays buffered.
  boost::asio::awaitable<NextResult> next();
  /// As next, but none when no whole message arrived within timeout_ms.
  boost::asio::awaitable<NextResult> next_timeout(std::uint64_t timeout_ms);
  boost::asio::awaitable<Status> wait_connected();
  boost::asio::awaitable<Result<std::shared_ptr<DetachedChannel>>> detached_channel();
  boost::asio::awaitable<SendResult> write_fragments(std::span<const std::uint8_t> message,
                                                     std::shared_ptr<std::atomic<bool>> close_flag);

  /// Starts the background close of the peer connection (the release of a Stream).
  void close_in_background() const;

  bool has_session() const { return peer_connection != nullptr; }
  const std::shared_ptr<std::atomic<bool>>& exchanged_key_flag() const { return secured; }
  ConnectionState connection_state() const;

  // The record's parts.
  std::string session_fingerprint;
  std::shared_ptr<PeerConnection> peer_connection;
  std::shared_ptr<ChannelSlot> channel_slot;
  std::optional<StateWatch::Receiver> state;
  std::shared_ptr<CandidateReceiver> local_candidates;
  std::shared_ptr<DetachedSlot> detached;
  std::shared_ptr<async::Semaphore> send_gate;
  std::shared_ptr<ReceiveBuffers> receive_buffers;
  std::shared_ptr<std::atomic<bool>> secured = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Handover> handover;
  std::shared_ptr<const std::string> local_endpoint;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_received;
  std::shared_ptr<std::atomic<bool>> disconnected;
  std::shared_ptr<const std::uint64_t> max_message_size;
  std::uint64_t stream_timeout_ms = 0;
  bool relay_only = false;
};

/// The setup result as connect receives it; dropping it while it holds a record runs the
/// abandoned-session rule.
class StreamHandoff {
 public:
  StreamHandoff() = default;
  explicit StreamHandoff(WebRtcStream record) : record_(std::move(record)) {}
  StreamHandoff(StreamHandoff&& o) noexcept : record_(std::move(o.record_)) { o.record_.reset(); }
  StreamHandoff& operator=(StreamHandoff&& o) noexcept {
    if (this != &o) {
      drop();
      record_ = std::move(o.record_);
      o.record_.reset();
    }
    return *this;
  }
  ~StreamHandoff() { drop(); }
  std::optional<WebRtcStream> take() {
    std::optional<WebRtcStream> r = std::move(record_);
    record_.reset();
    return r;
  }
  bool empty() const { return !record_; }

 private:
  void drop();
  std::optional<WebRtcStream> record_;
};

/// The process-wide session cache.
struct PeerCache {
  async::Mutex lock;
  std::unordered_map<std::string, WebRtcStream> map;  // under lock
};
PeerCache& peer_cache();

/// The I/O runtime, built on first use; none when building it failed.
boost::asio::io_context* io_runtime();

/// The option reader of the setup task (the configuration store by default).
using OptionReader = std::function<std::string(std::string_view key)>;
void set_option_reader(OptionReader reader);

/// The setup task; the record's hand-over count is raised for the caller.
boost::asio::awaitable<Result<WebRtcStream>> stream_connect_task(std::string endpoint, std::uint64_t timeout_ms,
                                                                 bool relay_only);

/// Usable for a connect with this relay-only flag.
bool usable(const WebRtcStream& cached, bool relay_only);

/// The stack's event handlers, as the setup task registers them.
void publish_connection_state(const std::shared_ptr<StateWatch::Sender>& sender, ConnectionState state);
void on_peer_connection_state_change(std::shared_ptr<ChannelSlot> slot, std::shared_ptr<StateWatch::Sender> sender,
                                     std::weak_ptr<PeerConnection> pc, std::shared_ptr<std::atomic<bool>> disconnected,
                                     PeerConnectionState state);
void on_data_channel(std::shared_ptr<StateWatch::Sender> sender, std::shared_ptr<ChannelSlot> slot,
                     std::shared_ptr<std::atomic<bool>> taken, std::shared_ptr<DataChannel> channel);
void on_bootstrap_channel_open(std::shared_ptr<StateWatch::Sender> sender);
void on_remote_channel_open(std::shared_ptr<StateWatch::Sender> sender);

/// The sending end of the candidate channel; the channel ends when the last holder lets it go.
struct CandidateSender {
  explicit CandidateSender(async::Queue<std::string> q) : queue(std::move(q)) {}
  ~CandidateSender() { queue.close(); }
  async::Queue<std::string> queue;
};
struct CandidateHandlerState {
  std::mutex lock;
  std::shared_ptr<CandidateSender> sender;  // none once given up
};
void on_ice_candidate(const std::shared_ptr<CandidateHandlerState>& state, std::optional<IceCandidate> candidate);
/// The candidate as compact JSON: candidate, sdpMid, sdpMLineIndex, usernameFragment.
std::string candidate_json(const IceCandidate& candidate);

/// Background closes on the I/O runtime; nothing (the permit released at once) without it.
void spawn_close_peer(std::shared_ptr<PeerConnection> pc);
void spawn_close_peer_on_send(std::shared_ptr<PeerConnection> pc, async::Semaphore::Permit permit);
void close_rejected_data_channel(std::shared_ptr<DataChannel> channel);

}  // namespace qor_common::webrtc
