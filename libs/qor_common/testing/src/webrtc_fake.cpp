/*
 * Implements the WebRTC stack interface in memory, so that tests can play the far side and script
 * failures. FakeStack makes numbered FakePeerConnections, which make FakeDataChannels; written
 * messages are recorded, and messages from the far side pass through a queue to read. The objects
 * guard their state with a mutex of their own. Event handlers are taken out under that lock and
 * posted to the executor, so they run neither inside the reporting call nor with the lock held.
 * ScopedFakeStack installs a stack for as long as it lives.
 */
#include "qor_common/testing/webrtc_fake.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qor_common::testing {

namespace asio = boost::asio;
using webrtc::PeerConnectionState;
using webrtc::SdpType;
using webrtc::SessionDescription;

// Passes reads and writes on to the channel it was detached from. Its shared pointer keeps that
// channel alive even when the connection has let go of it.
class FakeDetached : public webrtc::DetachedChannel {
 public:
  explicit FakeDetached(std::shared_ptr<FakeDataChannel> channel) : channel_(std::move(channel)) {}
  asio::awaitable<Result<std::size_t>> write(std::vector<std::uint8_t> message) override {
    auto op = channel_->write(std::move(message));
    auto r = co_await std::move(op);
    co_return r;
  }
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    auto op = channel_->read(buffer);
    auto r = co_await std::move(op);
    co_return r;
  }

 private:
  std::shared_ptr<FakeDataChannel> channel_;
};

FakeDataChannel::FakeDataChannel(FakeChannelOptions options, asio::any_io_executor executor)
    : options_(std::move(options)), executor_(std::move(executor)) {}

// A handler that arrives after the channel opened is posted right away; an earlier one waits in
// open_handlers_ for open(). Checking and storing under one lock means that an open() in between
// cannot lose the handler.
void FakeDataChannel::on_open(std::function<void()> handler) {
  std::unique_lock lock(mutex_);
  if (open_) {
    lock.unlock();
    asio::post(executor_, std::move(handler));
    return;
  }
  open_handlers_.push_back(std::move(handler));
}

// Marks the channel closed even when a failure was scripted. In that case it returns before
// incoming_ is closed, so a waiting read is not ended by the failed close.
asio::awaitable<Status> FakeDataChannel::close() {
  ++closes_;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    failure = close_failure_;
    closed_ = true;
    open_ = false;
    // Wakes stalled writers, which then find closed_ set and fail instead of waiting for a
    // release.
    if (stall_tx_ptr_) stall_tx_ptr_->send(false);
  }
  if (failure) co_return Status(fail(*failure));
  incoming_.close();
  co_return Status();
}

// Counts the attempt before any check, so failed ones are included. A scripted failure comes ahead
// of the check for an open channel. The channel must be owned by a shared_ptr, as shared_from_this
// needs one.
asio::awaitable<Result<std::shared_ptr<webrtc::DetachedChannel>>> FakeDataChannel::detach() {
  using R = Result<std::shared_ptr<webrtc::DetachedChannel>>;
  ++detaches_;
  std::lock_guard lock(mutex_);
  if (detach_failure_) co_return R(fail(*detach_failure_));
  if (!open_) co_return R(fail("data channel is not open"));
  co_return R(std::make_shared<FakeDetached>(shared_from_this()));
}

void FakeDataChannel::open() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    // The swap empties the list, so a second open() does not run the same handlers again.
    handlers.swap(open_handlers_);
  }
  for (auto& h : handlers) asio::post(executor_, std::move(h));
}

bool FakeDataChannel::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool FakeDataChannel::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void FakeDataChannel::far_send(Bytes message) { incoming_.push(std::move(message)); }
// Ends the incoming queue without setting closed_, so the near side can still write after the far
// side has finished sending.
void FakeDataChannel::far_end() { incoming_.close(); }

std::vector<Bytes> FakeDataChannel::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::size_t FakeDataChannel::written_count() const {
  std::lock_guard lock(mutex_);
  return written_.size();
}

// The index counts write calls from zero: index 2 fails the third one. Calls refused because the
// channel was closed take no number, while calls that stall or fail do.
void FakeDataChannel::fail_write_at(std::size_t index, std::string text) {
  std::lock_guard lock(mutex_);
  write_failures_[index] = std::move(text);
}

// The watch is made on first use and then kept, so later calls just change its value. A write that
// began before the first call holds no receiver and is not stalled by it.
void FakeDataChannel::stall_writes(bool stalled) {
  std::lock_guard lock(mutex_);
  if (!stall_rx_valid_) {
    auto [tx, rx] = async::Watch<bool>::make(false);
    stall_tx_ptr_ = std::make_shared<async::Watch<bool>::Sender>(std::move(tx));
    stall_rx_ptr_ = std::make_shared<async::Watch<bool>::Receiver>(std::move(rx));
    stall_rx_valid_ = true;
  }
  stall_tx_ptr_->send(stalled);
}

void FakeDataChannel::fail_detach(std::string text) {
  std::lock_guard lock(mutex_);
  detach_failure_ = std::move(text);
}

void FakeDataChannel::fail_close(std::string text) {
  std::lock_guard lock(mutex_);
  close_failure_ = std::move(text);
}

// Takes its number and its scripted failure when it starts, then waits out a stall without the
// lock, and records the message last. A failure scripted for this index during the stall therefore
// comes too late.
asio::awaitable<Result<std::size_t>> FakeDataChannel::write(Bytes message) {
  using R = Result<std::size_t>;
  std::optional<async::Watch<bool>::Receiver> stall;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return R(fail("data channel closed"));
    const std::size_t index = writes_started_++;
    if (auto it = write_failures_.find(index); it != write_failures_.end()) failure = it->second;
    // Copies the receiver, so that this writer follows the changes on its own and can wait after
    // the lock is released.
    if (stall_rx_valid_) stall.emplace(*stall_rx_ptr_);
  }
  if (stall) {
    ++stalled_writers_;
    // Looks at the value again after a change, because the new value may also be true. If waiting
    // itself fails, the write returns that error.
    while (stall->borrow_and_update()) {
      auto wait = stall->changed();
      Status changed = co_await std::move(wait);
      if (!changed) {
        --stalled_writers_;
        co_return R(changed.error());
      }
    }
    --stalled_writers_;
  }
  if (failure) co_return R(fail(*failure));
  std::lock_guard lock(mutex_);
  // close() may have run while this write was stalled, so the check made at the start no longer
  // holds.
  if (closed_) co_return R(fail("data channel closed"));
  // The size is read before the move, which may leave the message empty.
  const std::size_t n = message.size();
  written_.push_back(std::move(message));
  co_return R(n);
}

asio::awaitable<Result<std::size_t>> FakeDataChannel::read(std::span<std::uint8_t> buffer) {
  return webrtc::read_queued_message(incoming_, buffer);
}

FakePeerConnection::FakePeerConnection(int id, webrtc::EngineSettings settings, webrtc::Configuration configuration,
                                       asio::any_io_executor executor, async::Watch<bool>::Receiver hold)
    : id_(id),
      settings_(std::move(settings)),
      configuration_(std::move(configuration)),
      // One strand per connection: its events and its channels' run one at a time, in the order
      // they happened, as the stack's own deliver them.
      executor_(asio::make_strand(std::move(executor))),
      hold_(std::move(hold)) {}

namespace {
// Returns once the value is false, or when waiting for a change fails, so a lost sender cannot
// hold the caller for good.
asio::awaitable<void> wait_released(async::Watch<bool>::Receiver hold) {
  while (hold.borrow_and_update()) {
    auto wait = hold.changed();
    Status changed = co_await std::move(wait);
    if (!changed) co_return;
  }
}
}  // namespace

// Spreads the low 24 bits of the id over three bytes, so connections have different fingerprints.
// Id 258 is 0x000102 and gives 00:01:02.
std::string FakePeerConnection::fingerprint() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "sha-256 %02X:%02X:%02X", (id_ >> 16) & 0xFF, (id_ >> 8) & 0xFF, id_ & 0xFF);
  return buf;
}

// Returns a copy of the scripted text for a step, or nothing when the step should succeed. It
// takes the mutex itself, so callers ask before they lock.
std::optional<std::string> FakePeerConnection::failure(const std::string& step) const {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(step);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

void FakePeerConnection::fail_step(std::string step, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[std::move(step)] = std::move(text);
}

// The new channel shares the connection's strand, so its handlers keep their order with the
// connection's events. It is also kept in local_channels_, where a test can find it to open it or
// send from the far side.
asio::awaitable<Result<std::shared_ptr<webrtc::DataChannel>>> FakePeerConnection::create_data_channel(
    std::string label) {
  using R = Result<std::shared_ptr<webrtc::DataChannel>>;
  if (auto f = failure("create_data_channel")) co_return R(fail(*f));
  auto ch = std::make_shared<FakeDataChannel>(FakeChannelOptions{std::move(label)}, executor_);
  std::lock_guard lock(mutex_);
  local_channels_.push_back(ch);
  co_return R(std::shared_ptr<webrtc::DataChannel>(ch));
}

// Waits for the hold before looking up a failure, so one scripted while the offer is held still
// takes effect. The id and the fingerprint in the text make offers of different connections
// distinguishable.
asio::awaitable<Result<SessionDescription>> FakePeerConnection::create_offer() {
  using R = Result<SessionDescription>;
  auto held = wait_released(hold_);
  co_await std::move(held);
  if (auto f = failure("create_offer")) co_return R(fail(*f));
  co_return R(SessionDescription{SdpType::offer, "v=0\r\no=- " + std::to_string(id_) +
                                                     " 1 IN IP4 0.0.0.0\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP "
                                                     "webrtc-datachannel\r\na=fingerprint:" +
                                                     fingerprint() +
                                                     "\r\na=candidate:1 1 UDP 1 127.0.0.1 9 typ host\r\n"});
}

// Follows the same order as create_offer, hold first and failure second, and then needs a stored
// remote offer. The lock is taken after the wait, so it is not held while the coroutine is
// suspended.
asio::awaitable<Result<SessionDescription>> FakePeerConnection::create_answer() {
  using R = Result<SessionDescription>;
  auto held = wait_released(hold_);
  co_await std::move(held);
  if (auto f = failure("create_answer")) co_return R(fail(*f));
  {
    std::lock_guard lock(mutex_);
    if (!remote_ || remote_->type != SdpType::offer) co_return R(fail("no remote offer to answer"));
  }
  co_return R(SessionDescription{SdpType::answer, "v=0\r\no=- " + std::to_string(id_) +
                                                      " 1 IN IP4 0.0.0.0\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP "
                                                      "webrtc-datachannel\r\na=fingerprint:" +
                                                      fingerprint() + "\r\n"});
}

asio::awaitable<Status> FakePeerConnection::set_local_description(SessionDescription description) {
  if (auto f = failure("set_local_description")) co_return Status(fail(*f));
  std::lock_guard lock(mutex_);
  local_ = std::move(description);
  co_return Status();
}

// A refused description leaves remote_ as it was. For example, an answer on a new connection
// fails, but succeeds once set_local_description has stored an offer.
asio::awaitable<Status> FakePeerConnection::set_remote_description(SessionDescription description) {
  if (auto f = failure("set_remote_description")) co_return Status(fail(*f));
  std::lock_guard lock(mutex_);
  // As a stack does: without a local offer only an offer can be the remote description.
  if (description.type != SdpType::offer && !(local_ && local_->type == SdpType::offer))
    co_return Status(fail("invalid remote description type " + std::string(webrtc::sdp_type_name(description.type))));
  remote_ = std::move(description);
  co_return Status();
}

asio::awaitable<Status> FakePeerConnection::close() {
  ++closes_;
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    // closed_ still has its old value here, so the closed state is reported for the first close
    // alone, and then just if the test asked for it.
    report = !closed_ && report_closed_on_close_;
    closed_ = true;
  }
  // Done after the lock is released, because report_state locks the same mutex.
  if (report) report_state(PeerConnectionState::closed);
  // A scripted failure changes the result, not the effect: the connection is already closed.
  if (auto f = failure("close")) co_return Status(fail(*f));
  co_return Status();
}

void FakePeerConnection::on_ice_candidate(std::function<void(std::optional<webrtc::IceCandidate>)> handler) {
  std::lock_guard lock(mutex_);
  candidate_handler_ = std::move(handler);
}

void FakePeerConnection::on_connection_state_change(std::function<void(PeerConnectionState)> handler) {
  std::lock_guard lock(mutex_);
  state_handler_ = std::move(handler);
}

void FakePeerConnection::on_data_channel(std::function<void(std::shared_ptr<webrtc::DataChannel>)> handler) {
  std::lock_guard lock(mutex_);
  channel_handler_ = std::move(handler);
}

// Posts to the handler that is set at this moment; replacing it later does not redirect the event.
// Without a handler the event is dropped, not kept, so code under test must register first.
void FakePeerConnection::report_state(PeerConnectionState state) {
  std::function<void(PeerConnectionState)> h;
  {
    std::lock_guard lock(mutex_);
    h = state_handler_;
  }
  if (h) asio::post(executor_, [h, state] { h(state); });
}

void FakePeerConnection::report_candidate(std::optional<webrtc::IceCandidate> candidate) {
  std::function<void(std::optional<webrtc::IceCandidate>)> h;
  {
    std::lock_guard lock(mutex_);
    h = candidate_handler_;
  }
  if (h) asio::post(executor_, [h, candidate] { h(candidate); });
}

// The channel is returned even when no handler was there to receive it, and it does not appear in
// local_channels(), which holds those made by create_data_channel.
std::shared_ptr<FakeDataChannel> FakePeerConnection::far_open_channel(FakeChannelOptions options) {
  auto ch = std::make_shared<FakeDataChannel>(std::move(options), executor_);
  std::function<void(std::shared_ptr<webrtc::DataChannel>)> h;
  {
    std::lock_guard lock(mutex_);
    h = channel_handler_;
  }
  if (h) asio::post(executor_, [h, ch] { h(ch); });
  return ch;
}

std::vector<std::shared_ptr<FakeDataChannel>> FakePeerConnection::local_channels() const {
  std::lock_guard lock(mutex_);
  return local_channels_;
}

bool FakePeerConnection::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<SessionDescription> FakePeerConnection::local_description() const {
  std::lock_guard lock(mutex_);
  return local_;
}

std::optional<SessionDescription> FakePeerConnection::remote_description() const {
  std::lock_guard lock(mutex_);
  return remote_;
}

Result<std::shared_ptr<webrtc::PeerConnection>> FakeStack::create_peer_connection(
    const webrtc::EngineSettings& settings, const webrtc::Configuration& configuration) {
  using R = Result<std::shared_ptr<webrtc::PeerConnection>>;
  std::lock_guard lock(mutex_);
  if (create_failure_) return R(fail(*create_failure_));
  // Ids are the position in creation order, starting at 1. The connection gets its own copy of the
  // hold receiver, so one sender can hold back the offers and answers of several connections.
  auto pc = std::make_shared<FakePeerConnection>(static_cast<int>(pcs_.size()) + 1, settings, configuration, executor_,
                                                 *hold_rx_);
  // Hands over the failures scripted so far before anyone else can use the connection.
  for (const auto& [step, text] : step_failures_) pc->fail_step(step, text);
  pcs_.push_back(pc);
  return R(std::shared_ptr<webrtc::PeerConnection>(pc));
}

// The hold starts as false, so offers and answers go through unless a test holds them.
FakeStack::FakeStack(asio::any_io_executor executor) : executor_(std::move(executor)) {
  auto [tx, rx] = async::Watch<bool>::make(false);
  hold_tx_ = std::make_shared<async::Watch<bool>::Sender>(std::move(tx));
  hold_rx_.emplace(std::move(rx));
}

// Belongs to no connection: it runs on the stack's executor directly, not on a connection's
// strand.
std::shared_ptr<webrtc::DataChannel> FakeStack::placeholder_channel() {
  return std::make_shared<FakeDataChannel>(FakeChannelOptions{"placeholder"}, executor_);
}

std::vector<std::shared_ptr<FakePeerConnection>> FakeStack::peer_connections() const {
  std::lock_guard lock(mutex_);
  return pcs_;
}

std::size_t FakeStack::peer_connection_count() const {
  std::lock_guard lock(mutex_);
  return pcs_.size();
}

void FakeStack::fail_create(std::string text) {
  std::lock_guard lock(mutex_);
  create_failure_ = std::move(text);
}

// Applies to connections created afterwards. One that already exists has its own copy and is
// changed through its own fail_step.
void FakeStack::fail_step(std::string step, std::string text) {
  std::lock_guard lock(mutex_);
  step_failures_[std::move(step)] = std::move(text);
}

ScopedFakeStack::ScopedFakeStack(asio::any_io_executor executor)
    : stack_(std::make_shared<FakeStack>(std::move(executor))) {
  webrtc::set_stack(stack_);
}

// Clears the installed stack and does not bring back an earlier one, so these scopes must not be
// nested.
ScopedFakeStack::~ScopedFakeStack() { webrtc::set_stack(nullptr); }

}  // namespace qor_common::testing
