#pragma once
// A deterministic in-memory WebRTC stack for tests: peer connections that report the states a test
// scripts, data channels whose far side the test drives (messages in, the end of the channel, the
// messages written), and failures injected per step. Handlers run on the executor given to the
// stack, as the real stack runs them on the WebRTC I/O runtime: those of one peer connection and
// its channels one at a time, in the order of their events.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qor_common/async.hpp"
#include "qor_common/webrtc/stack.hpp"

namespace qor_common::testing {

using Bytes = std::vector<std::uint8_t>;

struct FakeChannelOptions {
  std::string label;
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::uint16_t> max_packet_lifetime;
};

class FakeDataChannel : public webrtc::DataChannel, public std::enable_shared_from_this<FakeDataChannel> {
 public:
  FakeDataChannel(FakeChannelOptions options, boost::asio::any_io_executor executor);

  std::string label() const override { return options_.label; }
  bool ordered() const override { return options_.ordered; }
  std::optional<std::uint16_t> max_retransmits() const override { return options_.max_retransmits; }
  std::optional<std::uint16_t> max_packet_lifetime() const override { return options_.max_packet_lifetime; }
  void on_open(std::function<void()> handler) override;
  boost::asio::awaitable<Status> close() override;
  boost::asio::awaitable<Result<std::shared_ptr<webrtc::DetachedChannel>>> detach() override;

  // The test's side.
  /// Opens the channel: every open handler runs on the executor.
  void open();
  bool is_open() const;
  bool is_closed() const;
  int close_count() const { return closes_.load(); }
  int detach_count() const { return detaches_.load(); }
  /// One message from the far side.
  void far_send(Bytes message);
  /// The far side ends the channel: reads give 0 once the queued messages are read.
  void far_end();
  /// The messages the near side wrote, in order.
  std::vector<Bytes> written() const;
  std::size_t written_count() const;
  /// The write with this index (0 = the first write of the channel) fails with text.
  void fail_write_at(std::size_t index, std::string text);
  /// While stalled, writes wait (until released or cancelled).
  void stall_writes(bool stalled);
  /// Writes that are waiting at the stall right now.
  int stalled_writers() const { return stalled_writers_.load(); }
  void fail_detach(std::string text);
  void fail_close(std::string text);

 private:
  friend class FakeDetached;
  boost::asio::awaitable<Result<std::size_t>> write(Bytes message);
  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer);

  FakeChannelOptions options_;
  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  bool open_ = false;
  bool closed_ = false;
  std::vector<std::function<void()>> open_handlers_;
  std::vector<Bytes> written_;
  std::size_t writes_started_ = 0;
  std::map<std::size_t, std::string> write_failures_;
  std::optional<std::string> detach_failure_;
  std::optional<std::string> close_failure_;
  async::Queue<Bytes> incoming_;
  std::shared_ptr<async::Watch<bool>::Sender> stall_tx_ptr_;
  std::shared_ptr<async::Watch<bool>::Receiver> stall_rx_ptr_;
  bool stall_rx_valid_ = false;
  std::atomic<int> closes_{0};
  std::atomic<int> detaches_{0};
  std::atomic<int> stalled_writers_{0};
};

class FakePeerConnection : public webrtc::PeerConnection, public std::enable_shared_from_this<FakePeerConnection> {
 public:
  FakePeerConnection(int id, webrtc::EngineSettings settings, webrtc::Configuration configuration,
                     boost::asio::any_io_executor executor, async::Watch<bool>::Receiver hold);

  boost::asio::awaitable<Result<std::shared_ptr<webrtc::DataChannel>>> create_data_channel(std::string label) override;
  boost::asio::awaitable<Result<webrtc::SessionDescription>> create_offer() override;
  boost::asio::awaitable<Result<webrtc::SessionDescription>> create_answer() override;
  boost::asio::awaitable<Status> set_local_description(webrtc::SessionDescription description) override;
  boost::asio::awaitable<Status> set_remote_description(webrtc::SessionDescription description) override;
  boost::asio::awaitable<Status> close() override;
  void on_ice_candidate(std::function<void(std::optional<webrtc::IceCandidate>)> handler) override;
  void on_connection_state_change(std::function<void(webrtc::PeerConnectionState)> handler) override;
  void on_data_channel(std::function<void(std::shared_ptr<webrtc::DataChannel>)> handler) override;

  // The test's side.
  int id() const { return id_; }
  /// The fingerprint of this connection's certificate: "sha-256 " + hex pairs made from the id.
  std::string fingerprint() const;
  const webrtc::EngineSettings& settings() const { return settings_; }
  const webrtc::Configuration& configuration() const { return configuration_; }
  /// Reports a state to the registered handler (on the executor).
  void report_state(webrtc::PeerConnectionState state);
  /// Reports a local candidate, or the end of gathering.
  void report_candidate(std::optional<webrtc::IceCandidate> candidate);
  /// The far side opens a channel; the data-channel handler gets it (on the executor).
  std::shared_ptr<FakeDataChannel> far_open_channel(FakeChannelOptions options);
  /// Channels made by create_data_channel, in order.
  std::vector<std::shared_ptr<FakeDataChannel>> local_channels() const;
  int close_count() const { return closes_.load(); }
  bool closed() const;
  std::optional<webrtc::SessionDescription> local_description() const;
  std::optional<webrtc::SessionDescription> remote_description() const;
  /// The named step ("create_data_channel", "create_offer", "create_answer", "set_local_description",
  /// "set_remote_description", "close") fails with text.
  void fail_step(std::string step, std::string text);
  /// The connection reports closed on its own close (default), as a real stack does.
  void report_closed_on_close(bool on) { report_closed_on_close_ = on; }

 private:
  std::optional<std::string> failure(const std::string& step) const;

  int id_;
  webrtc::EngineSettings settings_;
  webrtc::Configuration configuration_;
  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::function<void(std::optional<webrtc::IceCandidate>)> candidate_handler_;
  std::function<void(webrtc::PeerConnectionState)> state_handler_;
  std::function<void(std::shared_ptr<webrtc::DataChannel>)> channel_handler_;
  std::vector<std::shared_ptr<FakeDataChannel>> local_channels_;
  std::map<std::string, std::string> failures_;
  std::optional<webrtc::SessionDescription> local_;
  std::optional<webrtc::SessionDescription> remote_;
  bool closed_ = false;
  bool report_closed_on_close_ = true;
  async::Watch<bool>::Receiver hold_;
  std::atomic<int> closes_{0};
};

class FakeStack : public webrtc::Stack {
 public:
  explicit FakeStack(boost::asio::any_io_executor executor);

  Result<std::shared_ptr<webrtc::PeerConnection>> create_peer_connection(
      const webrtc::EngineSettings& settings, const webrtc::Configuration& configuration) override;
  void set_congestion_switch(bool set) override { congestion_switch_ = set ? 1 : 0; }
  std::shared_ptr<webrtc::DataChannel> placeholder_channel() override;

  // The test's side.
  std::vector<std::shared_ptr<FakePeerConnection>> peer_connections() const;
  std::size_t peer_connection_count() const;
  /// -1 before any setup set it, else 0 (clear) or 1 (set).
  int congestion_switch() const { return congestion_switch_.load(); }
  void fail_create(std::string text);
  /// Applied to every peer connection created from now on.
  void fail_step(std::string step, std::string text);
  /// While held, create_offer and create_answer wait (the setup stalls there).
  void hold_descriptions(bool held) { hold_tx_->send(held); }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<async::Watch<bool>::Sender> hold_tx_;
  std::optional<async::Watch<bool>::Receiver> hold_rx_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakePeerConnection>> pcs_;
  std::optional<std::string> create_failure_;
  std::map<std::string, std::string> step_failures_;
  std::atomic<int> congestion_switch_{-1};
};

/// Registers a fake stack for the life of the object, and removes it afterwards.
class ScopedFakeStack {
 public:
  explicit ScopedFakeStack(boost::asio::any_io_executor executor);
  ~ScopedFakeStack();
  FakeStack& operator*() { return *stack_; }
  FakeStack* operator->() { return stack_.get(); }
  std::shared_ptr<FakeStack> get() const { return stack_; }

 private:
  std::shared_ptr<FakeStack> stack_;
};

}  // namespace qor_common::testing
