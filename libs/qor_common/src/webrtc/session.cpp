// The I/O runtime, the session cache, connect and the setup task, the stack's event handlers and
// the background closes.
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <thread>

#include "qor_common/config/config.hpp"
#include "qor_common/json.hpp"
#include "qor_common/log.hpp"
#include "qor_common/webrtc/stream.hpp"

namespace qor_common::webrtc {

namespace asio = boost::asio;

namespace {

// The work guard keeps run() from returning while no handler is pending, so the threads stay alive
// between sessions. It is built from io, so io has to be declared first.
struct Runtime {
  asio::io_context io{kRuntimeThreads};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
};

// Starts kRuntimeThreads detached threads that all run the same io_context, so handlers and
// coroutines may resume on different threads. Each thread captures the raw pointer, which stays
// valid because the Runtime is leaked on purpose. An exception is logged and becomes a null
// result.
Runtime* build_io_runtime() {
  try {
    auto* rt = new Runtime();  // never shut down, never destroyed
    for (int i = 0; i < kRuntimeThreads; ++i) {
      std::thread t([rt] {
        pthread_setname_np(pthread_self(), std::string(kRuntimeThreadName).c_str());
        rt->io.run();
      });
      t.detach();
    }
    return rt;
  } catch (const std::exception& e) {
    QLOG_ERROR(kLogTarget, "failed to build the WebRTC I/O runtime: {}", e.what());
    return nullptr;
  }
}

struct OptionSource {
  std::mutex lock;
  OptionReader reader;
};

OptionSource& option_source() {
  static auto* s = new OptionSource();
  return *s;
}

// The reader is copied under the lock and called after it is released, so a slow reader blocks
// nobody and one that calls set_option_reader does not deadlock. With no reader set, the value
// comes from the config.
std::string read_option(std::string_view key) {
  OptionReader reader;
  {
    auto& s = option_source();
    std::lock_guard lock(s.lock);
    reader = s.reader;
  }
  if (reader) return reader(key);
  return config::Config::get_option(std::string(key));
}

// Without a runtime the task is destroyed before it has run a single line. Callers whose task
// carries something that must be given back have to check io_runtime() first, as
// spawn_close_peer_on_send does with its permit.
void spawn(asio::awaitable<void> task) {
  if (auto* rt = io_runtime()) asio::co_spawn(*rt, std::move(task), asio::detached);
}

// The shared pointer is taken by value so the coroutine frame keeps the peer alive until its close
// has finished.
asio::awaitable<void> close_peer_task(std::shared_ptr<PeerConnection> pc) {
  auto op = pc->close();
  Status closed = co_await std::move(op);
  if (!closed) QLOG_DEBUG(kLogTarget, "WebRTC close failed: {}", closed.error().message);
}

// Same close as above, but the permit stays held until the close has ended, whether it succeeded
// or not, so whoever waits for that permit continues only afterwards.
asio::awaitable<void> close_peer_task_on_send(std::shared_ptr<PeerConnection> pc, async::Semaphore::Permit permit) {
  auto op = pc->close();
  Status closed = co_await std::move(op);
  if (!closed) QLOG_DEBUG(kLogTarget, "WebRTC close failed: {}", closed.error().message);
  permit.release();
}

// Closes a peer whose last waiting connect went away. Time passes between drop() and this task, so
// the decision is made again under the cache lock. stream_connect_task raises the count under the
// same lock: either it came first and the close is called off, or the flag is set first and
// usable() turns the record down.
asio::awaitable<void> close_abandoned_peer_task(WebRtcStream record) {
  {
    auto& cache = peer_cache();
    auto guard_op = cache.lock.lock();
    auto guard = co_await std::move(guard_op);
    if (!guard) co_return;
    // The count has to be read before delivered. connect() stores delivered and then lowers the
    // count, so a zero left by a successful connect implies that delivered is already visible.
    // Read the other way round, a connect finishing between the two loads would have its live peer
    // closed.
    if (record.handover->count.load() != 0 || record.handover->delivered.load()) co_return;
    record.handover->abandoned_close.store(true);
  }
  auto op = record.peer_connection->close();
  Status closed = co_await std::move(op);
  if (!closed) QLOG_DEBUG(kLogTarget, "WebRTC close of an abandoned peer failed: {}", closed.error().message);
}

asio::awaitable<void> close_rejected_task(std::shared_ptr<DataChannel> channel) {
  auto op = channel->close();
  Status closed = co_await std::move(op);
  if (!closed) QLOG_DEBUG(kLogTarget, "failed to close rejected data channel: {}", closed.error().message);
}

// Cleanup after a peer has failed or closed: close the channel, silence the candidate handler,
// then forget the cache entries. It holds the peer weakly, so when the peer is already gone the
// work ends after the channel.
asio::awaitable<void> close_session_body(std::shared_ptr<ChannelSlot> slot, std::weak_ptr<PeerConnection> weak,
                                         std::string state) {
  QLOG_DEBUG(kLogTarget, "WebRTC session closing due to {}", state);
  std::shared_ptr<DataChannel> channel;
  {
    // Only the pointer is copied under the slot lock. The close below may suspend for long, and
    // holding the lock across it would stall other users of the slot.
    auto guard_op = slot->lock.lock();
    auto guard = co_await std::move(guard_op);
    if (guard) channel = slot->channel;
  }
  if (channel) {
    auto op = channel->close();
    Status ignored = co_await std::move(op);
    (void)ignored;
  }
  QLOG_DEBUG(kLogTarget, "WebRTC session stream closed");
  std::shared_ptr<PeerConnection> pc = weak.lock();
  if (!pc) co_return;
  pc->on_ice_candidate([](std::optional<IceCandidate>) {});
  auto& cache = peer_cache();
  auto guard_op = cache.lock.lock();
  auto guard = co_await std::move(guard_op);
  if (!guard) co_return;
  // Entries are matched by peer identity, not by key, so a newer session stored under the same key
  // survives the cleanup of the old one. Keys are collected first because erasing inside the range
  // loop would invalidate its iterator.
  std::vector<std::string> keys;
  for (const auto& [key, record] : cache.map)
    if (record.peer_connection.get() == pc.get()) keys.push_back(key);
  for (const auto& key : keys) {
    cache.map.erase(key);
    QLOG_DEBUG(kLogTarget, "WebRTC session removed key: {}", key);
  }
}

// The slot is filled before the open handler is registered. Whoever sees the connected state
// published by that handler therefore finds the remote channel in the slot, not the placeholder.
asio::awaitable<void> store_remote_channel(std::shared_ptr<StateWatch::Sender> sender,
                                           std::shared_ptr<ChannelSlot> slot, std::shared_ptr<DataChannel> channel) {
  {
    auto guard_op = slot->lock.lock();
    auto guard = co_await std::move(guard_op);
    if (!guard) co_return;
    slot->channel = channel;
  }
  channel->on_open([sender] { on_remote_channel_open(sender); });
}

/// One setup and its result handed to the connect that waits for it.
struct SetupOutcome {
  // connect() looks at this first and takes the hand-off only when no error is set.
  std::optional<Error> error;
  StreamHandoff handoff;
};

// Runs the setup and turns any exception into an Error, so the waiting connect gets an outcome
// instead of a broken channel. A successful record is wrapped in a StreamHandoff at once, which
// ties the count raised by stream_connect_task to an owner that can lower it.
asio::awaitable<void> run_setup(async::OneShot<SetupOutcome>::Sender tx, std::string endpoint, std::uint64_t timeout_ms,
                                bool relay_only) {
  SetupOutcome outcome;
  std::optional<std::string> crashed;
  try {
    auto task = stream_connect_task(std::move(endpoint), timeout_ms, relay_only);
    Result<WebRtcStream> record = co_await std::move(task);
    if (record)
      outcome.handoff = StreamHandoff(std::move(*record));
    else
      outcome.error = record.error();
  } catch (const std::exception& e) {
    crashed = e.what();
  } catch (...) {
    crashed = "unknown failure";
  }
  if (crashed) outcome.error = Error(std::string(kSetupFailed) + *crashed);
  // When the connect is gone the outcome comes back and is dropped here, with its hand-off.
  std::optional<SetupOutcome> back = tx.send(std::move(outcome));
}

// Closes a half-built peer and hands the original error back. The result of the close is ignored
// so that it cannot hide the cause of the failed setup.
asio::awaitable<Error> close_then(std::shared_ptr<PeerConnection> pc, Error error) {
  auto op = pc->close();
  Status ignored = co_await std::move(op);
  (void)ignored;
  co_return error;
}

}  // namespace

// The first call builds the runtime and static initialization makes that happen once, even with
// concurrent callers. A failed build is remembered too: later calls keep returning null without
// another attempt.
asio::io_context* io_runtime() {
  static Runtime* rt = build_io_runtime();
  return rt ? &rt->io : nullptr;
}

// Leaked on purpose, since the detached runtime threads may still touch the cache while the
// process exits.
PeerCache& peer_cache() {
  static auto* cache = new PeerCache();
  return *cache;
}

void set_option_reader(OptionReader reader) {
  auto& s = option_source();
  std::lock_guard lock(s.lock);
  s.reader = std::move(reader);
}

// Decides whether a cached session can serve a new connect. The relay setting must match exactly:
// a live relay-only peer is refused when relay_only is false, and the reverse. A disconnected peer
// is refused only while its flag is set, as the flag is cleared on reconnect.
bool usable(const WebRtcStream& cached, bool relay_only) {
  if (cached.relay_only != relay_only) return false;
  if (cached.handover->abandoned_close.load()) return false;
  if (cached.disconnected->load()) return false;
  return cached.connection_state().kind != ConnectionState::Kind::closed;
}

// Gives up a record that no connect has taken. It is moved out first, so a second call does
// nothing. fetch_sub returns the old value: with two pending hand-offs the first drop sees 2 and
// leaves the peer alone, the second sees 1 and schedules the close, unless some connect has
// already received the session.
void StreamHandoff::drop() {
  if (!record_) return;
  WebRtcStream record = std::move(*record_);
  record_.reset();
  const std::uint64_t before = record.handover->count.fetch_sub(1);
  if (before == 1 && !record.handover->delivered.load() && io_runtime())
    spawn(close_abandoned_peer_task(std::move(record)));
}

void spawn_close_peer(std::shared_ptr<PeerConnection> pc) {
  if (!pc) return;
  spawn(close_peer_task(std::move(pc)));
}

void spawn_close_peer_on_send(std::shared_ptr<PeerConnection> pc, async::Semaphore::Permit permit) {
  // When no close can be started the permit is released right here, so its waiters are not held up
  // by work that will not run.
  if (!io_runtime() || !pc) {
    permit.release();
    return;
  }
  spawn(close_peer_task_on_send(std::move(pc), std::move(permit)));
}

void close_rejected_data_channel(std::shared_ptr<DataChannel> channel) {
  spawn(close_rejected_task(std::move(channel)));
}

void WebRtcStream::close_in_background() const {
  if (peer_connection && io_runtime()) spawn(close_peer_task(peer_connection));
}

void publish_connection_state(const std::shared_ptr<StateWatch::Sender>& sender, ConnectionState state) {
  sender->send(std::move(state));
}

// A disconnected peer may recover, so that state only sets a flag that connected clears again.
// Failed and closed are final: the watch is told first, then the cleanup is spawned. Reaching
// connected publishes nothing here, because the watch reports connected only once a data channel
// opens.
void on_peer_connection_state_change(std::shared_ptr<ChannelSlot> slot, std::shared_ptr<StateWatch::Sender> sender,
                                     std::weak_ptr<PeerConnection> pc, std::shared_ptr<std::atomic<bool>> disconnected,
                                     PeerConnectionState state) {
  QLOG_DEBUG(kLogTarget, "WebRTC session peer connection state: {}", state_name(state));
  if (state == PeerConnectionState::disconnected) disconnected->store(true);
  if (state == PeerConnectionState::connected) disconnected->store(false);
  if (state != PeerConnectionState::failed && state != PeerConnectionState::closed) return;
  std::string reason(state_name(state));
  publish_connection_state(sender, ConnectionState::closed(reason));
  spawn(close_session_body(std::move(slot), std::move(pc), std::move(reason)));
}

// Accepts the first reliable, ordered channel from the remote side and closes the others once they
// open. The close handler holds its channel weakly, because a strong pointer stored in the
// channel's own handler would keep it alive forever.
void on_data_channel(std::shared_ptr<StateWatch::Sender> sender, std::shared_ptr<ChannelSlot> slot,
                     std::shared_ptr<std::atomic<bool>> taken, std::shared_ptr<DataChannel> channel) {
  const std::string label = channel->label();
  const bool reliable = channel->ordered() && !channel->max_retransmits() && !channel->max_packet_lifetime();
  std::weak_ptr<DataChannel> weak = channel;
  auto close_on_open = [weak] {
    if (auto ch = weak.lock()) close_rejected_data_channel(ch);
  };
  if (!reliable) {
    QLOG_WARN(kLogTarget, "Rejecting WebRTC data channel {}: not ordered and fully reliable", label);
    channel->on_open(close_on_open);
    return;
  }
  // The exchange lets exactly one channel win, even if two arrive at the same time. It comes after
  // the reliability check so that a rejected channel does not use up the single place.
  if (taken->exchange(true)) {
    QLOG_WARN(kLogTarget, "Ignoring extra WebRTC data channel {}", label);
    channel->on_open(close_on_open);
    return;
  }
  QLOG_DEBUG(kLogTarget, "Remote data channel {} ready", label);
  spawn(store_remote_channel(std::move(sender), std::move(slot), std::move(channel)));
}

void on_bootstrap_channel_open(std::shared_ptr<StateWatch::Sender> sender) {
  QLOG_DEBUG(kLogTarget, "Local data channel bootstrap open.");
  publish_connection_state(sender, ConnectionState::connected());
}

void on_remote_channel_open(std::shared_ptr<StateWatch::Sender> sender) {
  publish_connection_state(sender, ConnectionState::connected());
}

// Builds the JSON by hand in a fixed field order. Attribute "1 1 udp", mid "0", index 0 and no
// fragment give {"candidate":"candidate:1 1
// udp","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}. The attribute must come without
// the "candidate:" prefix, which is added here.
std::string candidate_json(const IceCandidate& candidate) {
  std::string out = "{\"candidate\":";
  json::write_string(out, "candidate:" + candidate.attribute);
  out += ",\"sdpMid\":";
  json::write_string(out, candidate.sdp_mid);
  out += ",\"sdpMLineIndex\":";
  json::write_u64(out, candidate.sdp_mline_index);
  out += ",\"usernameFragment\":";
  if (candidate.username_fragment)
    json::write_string(out, *candidate.username_fragment);
  else
    out += "null";
  out += "}";
  return out;
}

// An empty candidate marks the end of gathering and drops the sender, so anything arriving later
// is ignored. The push happens outside the lock, on a copy of the sender pointer.
void on_ice_candidate(const std::shared_ptr<CandidateHandlerState>& state, std::optional<IceCandidate> candidate) {
  std::shared_ptr<CandidateSender> sender;
  {
    std::lock_guard lock(state->lock);
    if (!candidate) {
      state->sender.reset();
      return;
    }
    sender = state->sender;
  }
  if (!sender) return;
  sender->queue.push(candidate_json(*candidate));
}

// Without a remote description this side offers, otherwise it answers. It first tries the cache,
// then builds a peer, installs the handlers, negotiates, and stores the record under the cache
// lock. A returned record has its handover count raised by one, and the receiver must lower it
// again.
asio::awaitable<Result<WebRtcStream>> stream_connect_task(std::string endpoint, std::uint64_t timeout_ms,
                                                          bool relay_only) {
  using R = Result<WebRtcStream>;
  QLOG_DEBUG(kLogTarget, "New webrtc stream (remote endpoint: {} bytes)", endpoint.size());
  std::shared_ptr<Stack> api = stack();
  if (!api) co_return R(fail(std::string(kWebRtcUnavailable)));

  std::optional<SessionDescription> remote;
  std::string remote_fingerprint;
  std::string payload;
  if (!endpoint.empty()) {
    auto decoded = decode_endpoint(endpoint);
    if (!decoded) co_return R(decoded.error());
    payload = std::move(*decoded);
    // An endpoint that decodes to an empty payload counts as no remote description, so this side
    // makes the offer.
    if (!payload.empty()) {
      auto description = parse_description(payload);
      if (!description) co_return R(description.error());
      auto fp = sdp_fingerprint(description->sdp);
      if (!fp) co_return R(fp.error());
      remote = std::move(*description);
      remote_fingerprint = std::move(*fp);
    }
  }
  const bool offering = !remote;
  auto& cache = peer_cache();

  // Only the answering side can look up early, since its key is the remote fingerprint. An
  // offering side learns its key from the offer it has yet to create.
  if (!remote_fingerprint.empty()) {
    auto guard_op = cache.lock.lock();
    auto guard = co_await std::move(guard_op);
    if (!guard) co_return R(guard.error());
    auto it = cache.map.find(cache_key(false, remote_fingerprint));
    if (it != cache.map.end()) {
      if (usable(it->second, relay_only)) {
        WebRtcStream copy = it->second;
        // Raised before the lock is released, so a pending abandoned close of this peer sees the
        // new user and backs off.
        copy.handover->count.fetch_add(1);
        guard->unlock();
        QLOG_DEBUG(kLogTarget, "Start webrtc with cached peer");
        co_return R(std::move(copy));
      }
      QLOG_DEBUG(kLogTarget, "Ignoring cached webrtc peer (relay_only {}, wanted {})", it->second.relay_only,
                 relay_only);
    }
  }

  EngineSettings settings;
  settings.address_filter = default_address_filter;
  settings.mdns_disabled = true;
  settings.detach_data_channels = true;
  settings.binding_request_limit = endpoint.empty() ? 7 : 74;
  // The switch receives false only when the option is exactly "Y"; an empty or different value
  // passes true.
  api->set_congestion_switch(read_option("allow-webrtc-congestion-control") != "Y");
  Configuration configuration;
  configuration.ice_servers = parse_ice_servers(read_option("ice-servers"));
  configuration.policy = relay_only ? IceTransportPolicy::relay : IceTransportPolicy::all;
  auto created = api->create_peer_connection(settings, configuration);
  if (!created) co_return R(created.error());
  std::shared_ptr<PeerConnection> pc = std::move(*created);

  // The queue and its handler have to exist before the local description is set, because that step
  // starts ICE gathering and early candidates would otherwise be lost.
  async::Queue<std::string> candidates;
  auto candidate_state = std::make_shared<CandidateHandlerState>();
  candidate_state->sender = std::make_shared<CandidateSender>(candidates);
  pc->on_ice_candidate(
      [candidate_state](std::optional<IceCandidate> c) { on_ice_candidate(candidate_state, std::move(c)); });

  auto [watch_tx, watch_rx] = StateWatch::make(ConnectionState::connecting());
  auto sender = std::make_shared<StateWatch::Sender>(std::move(watch_tx));
  auto slot = std::make_shared<ChannelSlot>();
  if (offering) {
    // The channel is created before the offer so that the offer's SDP has a data section to
    // negotiate.
    auto channel_op = pc->create_data_channel("bootstrap");
    auto channel = co_await std::move(channel_op);
    if (!channel) {
      auto closing = close_then(pc, channel.error());
      Error e = co_await std::move(closing);
      co_return R(std::move(e));
    }
    (*channel)->on_open([sender] { on_bootstrap_channel_open(sender); });
    slot->channel = std::move(*channel);
  } else {
    // Keeps the slot filled until store_remote_channel swaps in the channel opened by the remote
    // side.
    slot->channel = api->placeholder_channel();
    auto taken = std::make_shared<std::atomic<bool>>(false);
    pc->on_data_channel([sender, slot, taken](std::shared_ptr<DataChannel> ch) {
      on_data_channel(sender, slot, taken, std::move(ch));
    });
  }
  auto disconnected = std::make_shared<std::atomic<bool>>(false);
  // The peer stores this handler, so capturing it strongly would form a cycle and the peer would
  // never be freed.
  std::weak_ptr<PeerConnection> weak = pc;
  pc->on_connection_state_change([slot, sender, weak, disconnected](PeerConnectionState s) {
    on_peer_connection_state_change(slot, sender, weak, disconnected, s);
  });

  std::string local_endpoint;
  std::string fingerprint;
  // Negotiation errors are collected here instead of returning at once, so that every one of them
  // passes the single exit below that closes the peer.
  std::optional<Error> failed;
  if (offering) {
    auto offer_op = pc->create_offer();
    auto offer = co_await std::move(offer_op);
    if (!offer) failed = offer.error();
    if (!failed) {
      auto written = encode_endpoint(*offer, relay_only);
      if (!written) failed = written.error();
      if (!failed) local_endpoint = std::move(*written);
    }
    if (!failed) {
      // Size and fingerprint are taken now because the offer is moved into set_local_description
      // on the next step.
      const std::size_t sdp_size = offer->sdp.size();
      auto fp = sdp_fingerprint(offer->sdp);
      auto set_op = pc->set_local_description(std::move(*offer));
      Status set = co_await std::move(set_op);
      if (!set) failed = set.error();
      if (!failed) {
        QLOG_DEBUG(kLogTarget, "local offer SDP built ({} bytes, endpoint {} bytes)", sdp_size, local_endpoint.size());
        if (!fp) failed = fp.error();
        if (!failed) {
          fingerprint = std::move(*fp);
          QLOG_DEBUG(kLogTarget, "Start webrtc with local key: {}", fingerprint);
        }
      }
    }
  } else {
    auto again = parse_description(payload);
    if (!again) failed = again.error();
    if (!failed) {
      const std::size_t remote_size = again->sdp.size();
      // The remote offer has to be applied before create_answer, which builds its reply from it.
      auto set_op = pc->set_remote_description(std::move(*again));
      Status set = co_await std::move(set_op);
      if (!set) failed = set.error();
      if (!failed) {
        auto answer_op = pc->create_answer();
        auto answer = co_await std::move(answer_op);
        if (!answer) failed = answer.error();
        if (!failed) {
          auto written = encode_endpoint(*answer, relay_only);
          if (!written) failed = written.error();
          if (!failed) {
            local_endpoint = std::move(*written);
            auto local_op = pc->set_local_description(std::move(*answer));
            Status local = co_await std::move(local_op);
            if (!local) failed = local.error();
          }
        }
      }
      if (!failed) {
        QLOG_DEBUG(kLogTarget, "remote offer SDP received ({} bytes), local answer endpoint {} bytes", remote_size,
                   local_endpoint.size());
        fingerprint = remote_fingerprint;
        QLOG_DEBUG(kLogTarget, "Start webrtc with remote key: {}", fingerprint);
      }
    }
  }
  if (failed) {
    auto closing = close_then(pc, *failed);
    Error e = co_await std::move(closing);
    co_return R(std::move(e));
  }
  check_udp_budget(local_endpoint);

  // Most fields are shared pointers, so the cached copy and the copies handed to callers work on
  // the same channel slot, buffers, flags and handover count.
  WebRtcStream record;
  record.session_fingerprint = fingerprint;
  record.peer_connection = pc;
  record.channel_slot = slot;
  record.state.emplace(std::move(watch_rx));
  record.local_candidates = std::make_shared<CandidateReceiver>();
  record.local_candidates->queue.emplace(std::move(candidates));
  record.detached = std::make_shared<DetachedSlot>();
  record.send_gate = std::make_shared<async::Semaphore>(1);
  record.receive_buffers = std::make_shared<ReceiveBuffers>();
  record.handover = std::make_shared<Handover>();
  record.local_endpoint = std::make_shared<const std::string>(std::move(local_endpoint));
  record.bytes_received = std::make_shared<std::atomic<std::uint64_t>>(0);
  record.disconnected = disconnected;
  record.max_message_size = std::make_shared<const std::uint64_t>(kMaxMessageSize);
  record.stream_timeout_ms = timeout_ms;
  record.relay_only = relay_only;
  // An offer is keyed by the local fingerprint and an answer by the remote one. The role is part
  // of the key call, matching the early lookup, which passes false.
  const std::string key = cache_key(offering, fingerprint);

  auto guard_op = cache.lock.lock();
  auto guard = co_await std::move(guard_op);
  if (!guard) co_return R(guard.error());
  auto it = cache.map.find(key);
  // The setup suspended several times without the lock, so another one may have stored a session
  // under this key. If that one is usable it wins, and the peer built here is closed in the
  // background. Otherwise the new record replaces whatever was there.
  if (it != cache.map.end() && usable(it->second, relay_only)) {
    WebRtcStream copy = it->second;
    copy.handover->count.fetch_add(1);
    guard->unlock();
    spawn_close_peer(pc);
    co_return R(std::move(copy));
  }
  cache.map.insert_or_assign(key, record);
  record.handover->count.fetch_add(1);
  guard->unlock();
  co_return R(std::move(record));
}

// Runs the setup as its own task on the I/O runtime and waits for its outcome. If this coroutine
// goes away meanwhile, the setup still finishes and its hand-off is dropped on the other side.
asio::awaitable<Result<WebRtcStream>> WebRtcStream::connect(std::string endpoint, std::uint64_t timeout_ms,
                                                            bool relay_only) {
  using R = Result<WebRtcStream>;
  // The runtime first: a stack cannot be built without it, so its absence is the cause to report.
  asio::io_context* rt = io_runtime();
  if (!rt) co_return R(fail(std::string(kRuntimeUnavailable)));
  if (!stack()) co_return R(fail(std::string(kWebRtcUnavailable)));
  auto [tx, rx] = async::OneShot<SetupOutcome>::make();
  asio::co_spawn(*rt, run_setup(std::move(tx), std::move(endpoint), timeout_ms, relay_only), asio::detached);
  auto wait = rx.receive();
  Result<SetupOutcome> outcome = co_await std::move(wait);
  if (!outcome) co_return R(outcome.error());
  if (outcome->error) co_return R(*outcome->error);
  std::optional<WebRtcStream> record = outcome->handoff.take();
  if (!record) co_return R(fail(std::string(kHandoffEmpty)));
  // Delivered is set before the count is lowered. In the reverse order a concurrent drop() or
  // abandoned close could find the count at zero with nothing delivered, and close the session now
  // being returned.
  record->handover->delivered.store(true);
  record->handover->count.fetch_sub(1);
  co_return R(std::move(*record));
}

}  // namespace qor_common::webrtc
