// The stack of our own against independent implementations (aiortc and webrtcbin, as test peers in
// processes of their own), on loopback only, in a network namespace holding only lo: connecting as
// offerer and as answerer, messages both ways, a description whose fingerprint is not its
// certificate's, relay-only through coturn, and closing from either side.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "qor_common/log.hpp"
#include "qor_common/testing/run_program.hpp"
#include "qor_common/testing/webrtc_peers.hpp"
#include "qor_common/webrtc/native_stack.hpp"
#include "qor_common/webrtc/stack.hpp"
#include "qor_common/webrtc/stream.hpp"

namespace qor_common::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using webrtc::PeerConnectionState;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Runs task on the WebRTC I/O runtime and waits for its value; none when it did not end within bound.
template <class T>
std::optional<T> on_runtime(asio::awaitable<T> task, std::chrono::milliseconds bound = 20s) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(
      *webrtc::io_runtime(),
      [task = std::move(task), promise]() mutable -> asio::awaitable<void> {
        promise->set_value(co_await std::move(task));
      },
      [promise](std::exception_ptr e) {
        if (e) promise->set_exception(e);
      });
  if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return future.get();
}

asio::awaitable<Result<Bytes>> read_message(std::shared_ptr<webrtc::DetachedChannel> channel) {
  Bytes buffer(300 * 1024);  // owned by the frame: a read given up by the test stays valid
  auto n = co_await channel->read(buffer);
  if (!n) co_return n.error();
  buffer.resize(*n);
  co_return buffer;
}

asio::awaitable<Result<std::size_t>> write_message(std::shared_ptr<webrtc::DetachedChannel> channel, Bytes data) {
  co_return co_await channel->write(std::move(data));
}

// The first fingerprint of the description changed in its first byte.
std::string tamper_fingerprint(const std::string& sdp) {
  static const std::regex fingerprint("(a=fingerprint:\\S+ )([0-9A-Fa-f]{2})");
  std::smatch m;
  if (!std::regex_search(sdp, m, fingerprint)) return sdp;
  const std::string first = m[2].str() == "00" ? "01" : "00";
  return m.prefix().str() + m[1].str() + first + m.suffix().str();
}

// Our side of a session: one peer connection of the native stack and what its handlers reported.
class OurPeer {
 public:
  ~OurPeer() {
    if (!pc_) return;
    on_runtime(pc_->close(), 10s);
    // The handlers hold our state, which holds the channels: break that ring.
    pc_->on_ice_candidate([](std::optional<webrtc::IceCandidate>) {});
    pc_->on_connection_state_change([](PeerConnectionState) {});
    pc_->on_data_channel([](std::shared_ptr<webrtc::DataChannel>) {});
    const std::lock_guard lock(state_->mutex);
    state_->channels.clear();
  }

  ::testing::AssertionResult create(const webrtc::Configuration& configuration) {
    auto stack = webrtc::native_stack();
    if (!stack) return ::testing::AssertionFailure() << "no native stack";
    webrtc::EngineSettings settings;
    settings.address_filter = [](const asio::ip::address& a) { return a.is_loopback(); };
    auto pc = stack->create_peer_connection(settings, configuration);
    if (!pc) return ::testing::AssertionFailure() << "create_peer_connection: " << pc.error().message;
    pc_ = *pc;
    auto self = state_;
    pc_->on_ice_candidate([self](std::optional<webrtc::IceCandidate> c) {
      const std::lock_guard lock(self->mutex);
      if (c)
        self->candidates.push_back(c->attribute);
      else
        self->gathering_done = true;
      self->changed.notify_all();
    });
    pc_->on_connection_state_change([self](PeerConnectionState s) {
      const std::lock_guard lock(self->mutex);
      self->states.push_back(s);
      self->changed.notify_all();
    });
    pc_->on_data_channel([self](std::shared_ptr<webrtc::DataChannel> channel) { watch(self, std::move(channel)); });
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult add_channel(const std::string& label, webrtc::DataChannelOptions options = {}) {
    auto channel = on_runtime(webrtc::create_data_channel(*pc_, label, std::move(options)));
    if (!channel || !*channel) return ::testing::AssertionFailure() << "create_data_channel " << label;
    watch(state_, **channel);
    return ::testing::AssertionSuccess();
  }

  std::optional<webrtc::SessionDescription> offer() {
    auto offer = on_runtime(pc_->create_offer());
    if (!offer || !*offer) return std::nullopt;
    auto set = on_runtime(pc_->set_local_description(**offer));
    if (!set || !*set) return std::nullopt;
    return **offer;
  }

  std::optional<webrtc::SessionDescription> answer(const std::string& remote_offer) {
    auto set = on_runtime(pc_->set_remote_description({webrtc::SdpType::offer, remote_offer}));
    if (!set || !*set) return std::nullopt;
    auto answer = on_runtime(pc_->create_answer());
    if (!answer || !*answer) return std::nullopt;
    auto local = on_runtime(pc_->set_local_description(**answer));
    if (!local || !*local) return std::nullopt;
    return **answer;
  }

  bool accept_answer(const std::string& sdp) {
    auto set = on_runtime(pc_->set_remote_description({webrtc::SdpType::answer, sdp}));
    return set && *set;
  }

  void add_remote_candidate(const std::string& candidate) {
    auto pc = pc_;
    on_runtime([](std::shared_ptr<webrtc::PeerConnection> p, std::string c) -> asio::awaitable<Status> {
      co_return webrtc::add_remote_candidate(*p, c);
    }(pc, candidate));
  }

  // Our candidates not handed on yet; "" for the end of gathering.
  std::vector<std::string> take_candidates() {
    const std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (; state_->candidates_taken < state_->candidates.size(); ++state_->candidates_taken)
      out.push_back(state_->candidates[state_->candidates_taken]);
    if (state_->gathering_done && !state_->end_taken) {
      state_->end_taken = true;
      out.emplace_back();
    }
    return out;
  }

  std::vector<std::string> all_candidates() const {
    const std::lock_guard lock(state_->mutex);
    return state_->candidates;
  }
  std::vector<PeerConnectionState> states() const {
    const std::lock_guard lock(state_->mutex);
    return state_->states;
  }
  bool ever(PeerConnectionState s) const {
    for (auto x : states())
      if (x == s) return true;
    return false;
  }
  std::string states_text() const {
    std::string text;
    for (auto s : states()) text += std::string(webrtc::state_name(s)) + " ";
    return text;
  }
  // Waits until one of `wanted` was reported.
  bool wait_state(std::initializer_list<PeerConnectionState> wanted, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {
      for (auto s : state_->states)
        for (auto w : wanted)
          if (s == w) return true;
      return false;
    });
  }
  std::size_t open_channels() const {
    const std::lock_guard lock(state_->mutex);
    return state_->opened.size();
  }
  bool has_channel(const std::string& label) const {
    const std::lock_guard lock(state_->mutex);
    return state_->channels.contains(label);
  }

  std::shared_ptr<webrtc::DetachedChannel> detach(const std::string& label) {
    std::shared_ptr<webrtc::DataChannel> channel;
    {
      const std::lock_guard lock(state_->mutex);
      auto it = state_->channels.find(label);
      if (it == state_->channels.end()) return nullptr;
      channel = it->second;
    }
    auto detached = on_runtime(channel->detach());
    if (!detached || !*detached) return nullptr;
    return **detached;
  }
  std::shared_ptr<webrtc::DataChannel> channel(const std::string& label) const {
    const std::lock_guard lock(state_->mutex);
    auto it = state_->channels.find(label);
    return it == state_->channels.end() ? nullptr : it->second;
  }

  webrtc::PeerConnection& pc() { return *pc_; }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> candidates;
    std::size_t candidates_taken = 0;
    bool gathering_done = false, end_taken = false;
    std::vector<PeerConnectionState> states;
    std::map<std::string, std::shared_ptr<webrtc::DataChannel>> channels;
    std::set<std::string> opened;
  };

  static void watch(const std::shared_ptr<State>& self, std::shared_ptr<webrtc::DataChannel> channel) {
    const std::string label = channel->label();
    {
      const std::lock_guard lock(self->mutex);
      self->channels[label] = channel;
    }
    channel->on_open([self, label] {
      const std::lock_guard lock(self->mutex);
      self->opened.insert(label);
      self->changed.notify_all();
    });
  }

  std::shared_ptr<webrtc::PeerConnection> pc_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::size_t count_events(const ExternalPeer& peer, std::string_view name) {
  std::size_t n = 0;
  for (const auto& e : peer.events()) n += event_text(e, "event") == name;
  return n;
}

// Hands every trickled candidate on, both ways, until `done` or `timeout`.
bool exchange_candidates(OurPeer& ours, ExternalPeer& theirs, const std::function<bool()>& done,
                         std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= until) return false;
    for (const auto& c : ours.take_candidates())
      theirs.remote_candidate(c.empty() ? std::string() : "candidate:" + c, "0");
    for (const auto& c : theirs.take_all("local_candidate")) ours.add_remote_candidate(event_text(c, "candidate"));
    if (theirs.take_all("gathering_complete").size() > 0) ours.add_remote_candidate("");
    theirs.poll(10ms);
  }
  return true;
}

enum class OurRole : std::uint8_t { offerer, answerer };

struct Case {
  PeerKind peer;
  OurRole role;
  friend void PrintTo(const Case& c, std::ostream* os) {
    *os << "ours " << (c.role == OurRole::offerer ? "offers to " : "answers ") << peer_kind_name(c.peer);
  }
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.role == OurRole::offerer ? "OursOffersTo_" : "OursAnswers_") +
         std::string(peer_kind_name(info.param.peer));
}

struct Options {
  std::vector<webrtc::IceServer> ice_servers;
  bool relay_only = false;
  bool tamper_theirs = false;  // the far side hands out a fingerprint that is not its certificate's
  bool tamper_ours = false;    // we hand the far side such a fingerprint
};

// The channels each side opens when it offers.
const std::vector<std::string> kLabels = {"data", "unordered"};

class WebrtcInteropTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!ExternalPeer::available(GetParam().peer)) GTEST_SKIP() << "test peer unavailable";
  }

  // Starts both sides and runs the offer and answer; channels opening is left to connect().
  ::testing::AssertionResult negotiate(const Options& options) {
    std::string why;
    theirs_ = ExternalPeer::start(GetParam().peer, &why);
    if (!theirs_) return ::testing::AssertionFailure() << why;
    ours_ = std::make_unique<OurPeer>();
    webrtc::Configuration configuration{
        options.ice_servers, options.relay_only ? webrtc::IceTransportPolicy::relay : webrtc::IceTransportPolicy::all};
    if (auto made = ours_->create(configuration); !made) return made;
    PeerSession session{.offerer = GetParam().role == OurRole::answerer,
                        .ice_servers = options.ice_servers,
                        .relay_only = options.relay_only,
                        .channels = {{"data", true, std::nullopt}, {"unordered", false, std::uint16_t{0}}},
                        .tamper_fingerprint = options.tamper_theirs};
    theirs_->start_session(session);
    if (GetParam().role == OurRole::offerer) {
      if (auto a = ours_->add_channel("data"); !a) return a;
      if (auto a = ours_->add_channel("unordered", {.ordered = false, .max_retransmits = 0}); !a) return a;
      auto offer = ours_->offer();
      if (!offer) return ::testing::AssertionFailure() << "no offer of ours";
      theirs_->remote_description("offer", options.tamper_ours ? tamper_fingerprint(offer->sdp) : offer->sdp);
      auto answer = theirs_->wait_for("local_description", 15s);
      if (!answer) return ::testing::AssertionFailure() << "no answer\n" << theirs_->diagnostics();
      if (!ours_->accept_answer(event_text(*answer, "sdp")))
        return ::testing::AssertionFailure() << "answer refused:\n" << event_text(*answer, "sdp");
    } else {
      auto offer = theirs_->wait_for("local_description", 15s);
      if (!offer) return ::testing::AssertionFailure() << "no offer\n" << theirs_->diagnostics();
      auto answer = ours_->answer(event_text(*offer, "sdp"));
      if (!answer) return ::testing::AssertionFailure() << "no answer of ours to:\n" << event_text(*offer, "sdp");
      theirs_->remote_description("answer", options.tamper_ours ? tamper_fingerprint(answer->sdp) : answer->sdp);
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult connect(const Options& options = {}) {
    if (auto n = negotiate(options); !n) return n;
    const auto started = Clock::now();
    const bool open = exchange_candidates(
        *ours_, *theirs_,
        [&] {
          return ours_->open_channels() >= kLabels.size() && count_events(*theirs_, "channel_open") >= kLabels.size();
        },
        20s);
    if (!open)
      return ::testing::AssertionFailure() << "channels did not open; our states: " << ours_->states_text() << "\n"
                                           << theirs_->diagnostics();
    connect_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    RecordProperty("connect_ms", static_cast<int>(connect_ms_));
    return ::testing::AssertionSuccess();
  }

  std::optional<Bytes> their_next_message(std::string_view label, std::chrono::milliseconds timeout = 10s) {
    auto m =
        theirs_->wait_for("message", timeout, [&](const json::Value& e) { return event_text(e, "label") == label; });
    if (!m) return std::nullopt;
    return event_data(*m);
  }

  std::unique_ptr<ExternalPeer> theirs_;
  std::unique_ptr<OurPeer> ours_;
  long long connect_ms_ = 0;
};

// Both channels carry messages both ways (text and binary from the far side, a message near the
// 64 KiB that aiortc announces as its largest,
// an empty one where the far side can send it); then our close (channel, then connection, as the
// transport closes) is seen by the far side at once.
TEST_P(WebrtcInteropTest, MessagesBothWaysThenOurClose) {
  QOR_ENTER_LOOPBACK_NETWORK(net);
  ASSERT_TRUE(connect());
  EXPECT_TRUE(ours_->ever(PeerConnectionState::connected)) << ours_->states_text();
  auto data = ours_->detach("data");
  auto unordered = ours_->detach("unordered");
  ASSERT_TRUE(data && unordered);
  auto their_unordered =
      theirs_->wait_for("channel_open", 1s, [](const json::Value& e) { return event_text(e, "label") == "unordered"; });
  ASSERT_TRUE(their_unordered);
  EXPECT_EQ(*their_unordered->find("ordered"), json::Value(false));
  if (auto ch = ours_->channel("unordered")) {
    EXPECT_FALSE(ch->ordered());
    EXPECT_EQ(ch->max_retransmits(), std::optional<std::uint16_t>(0));
  }

  // Ours to theirs.
  const Bytes big(64000, 0x5A);
  for (const auto& [channel, message] : std::vector<std::pair<std::shared_ptr<webrtc::DetachedChannel>, Bytes>>{
           {data, bytes_of("first from ours")}, {unordered, bytes_of("unordered from ours")}, {data, big}}) {
    auto written = on_runtime(write_message(channel, message));
    ASSERT_TRUE(written) << "write of " << message.size() << " bytes did not end";
    ASSERT_TRUE(*written) << "write of " << message.size() << " bytes: " << written->error().message;
    EXPECT_EQ(**written, message.size());
  }
  EXPECT_EQ(their_next_message("data"), bytes_of("first from ours"));
  EXPECT_EQ(their_next_message("unordered"), bytes_of("unordered from ours"));
  EXPECT_EQ(their_next_message("data"), big);

  // Theirs to ours, in order on the ordered channel.
  theirs_->send("data", bytes_of("binary from theirs"));
  theirs_->send_text("data", "text from theirs");
  if (GetParam().peer == PeerKind::aiortc) theirs_->send("data", {});  // webrtcbin cannot send one
  theirs_->send("data", bytes_of("last from theirs"));
  theirs_->send("unordered", bytes_of("unordered from theirs"));
  std::vector<Bytes> expected{bytes_of("binary from theirs"), bytes_of("text from theirs")};
  if (GetParam().peer == PeerKind::aiortc) expected.emplace_back();
  expected.push_back(bytes_of("last from theirs"));
  for (const auto& want : expected) {
    auto got = on_runtime(read_message(data), 10s);
    ASSERT_TRUE(got && *got) << "read on data; " << theirs_->diagnostics();
    EXPECT_EQ(**got, want);
  }
  auto got = on_runtime(read_message(unordered), 10s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, bytes_of("unordered from theirs"));
  EXPECT_FALSE(theirs_->seen("error")) << theirs_->diagnostics();

  const auto closing = Clock::now();
  for (const auto& label : kLabels) {
    auto closed = on_runtime(ours_->channel(label)->close(), 10s);
    EXPECT_TRUE(closed && *closed) << label;
  }
  auto closed = on_runtime(ours_->pc().close(), 10s);
  EXPECT_TRUE(closed && *closed);
  for (const auto& label : kLabels) {
    EXPECT_TRUE(
        theirs_->wait_for("channel_close", 10s, [&](const json::Value& e) { return event_text(e, "label") == label; }))
        << label << "\n"
        << theirs_->diagnostics();
  }
  const auto seen_after = Clock::now() - closing;
  RecordProperty("their_close_seen_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(seen_after).count()));
  EXPECT_LT(seen_after, 5s);  // at once, not after a 30-second wait
  EXPECT_TRUE(ours_->wait_state({PeerConnectionState::closed}, 5s)) << ours_->states_text();
  EXPECT_TRUE(net.check_nothing_left());
}

// The far side closing everything: our connection ends in a state the transport closes the session
// on (failed or closed), and our reads end.
class WebrtcInteropFarCloseTest : public WebrtcInteropTest {};

TEST_P(WebrtcInteropFarCloseTest, FarSideCloseReported) {
  QOR_ENTER_LOOPBACK_NETWORK(net);
  ASSERT_TRUE(connect());
  auto data = ours_->detach("data");
  ASSERT_TRUE(data);
  const auto closing = Clock::now();
  theirs_->close_all();
  ASSERT_TRUE(theirs_->wait_for("closed", 10s)) << theirs_->diagnostics();
  auto end = on_runtime(read_message(data), 30s);
  ASSERT_TRUE(end) << "our read did not end; states " << ours_->states_text();
  if (*end) {
    EXPECT_TRUE(end->value().empty()) << "a message after the far side closed";
  }
  const auto ms_since = [&] {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closing).count());
  };
  RecordProperty("far_close_read_end_ms", ms_since());
  // A far side that only stops (sending no end of the association) is found by ICE consent
  // freshness, which gives up after 30 seconds without an answer.
  EXPECT_TRUE(ours_->wait_state({PeerConnectionState::failed, PeerConnectionState::closed}, 45s))
      << ours_->states_text();
  RecordProperty("far_close_state_ms", ms_since());
  RecordProperty("our_states", ours_->states_text());
  EXPECT_FALSE(ours_->ever(PeerConnectionState::unspecified));
  EXPECT_TRUE(net.check_nothing_left());
}

// The far side's description carries a fingerprint that is not its certificate's: our side never
// reports connected, opens no channel, and the far side receives no application byte.
class WebrtcInteropRefusalTest : public WebrtcInteropTest {};

TEST_P(WebrtcInteropRefusalTest, TheirWrongFingerprintRefused) {
  QOR_ENTER_LOOPBACK_NETWORK(net);
  ASSERT_TRUE(negotiate({.tamper_theirs = true}));
  const bool failed = exchange_candidates(
      *ours_, *theirs_,
      [&] { return ours_->ever(PeerConnectionState::failed) || ours_->ever(PeerConnectionState::closed); }, 15s);
  // Whatever the far side does meanwhile, give it time to deliver anything we might have sent.
  theirs_->poll(1s);
  EXPECT_TRUE(failed) << "our states: " << ours_->states_text();
  EXPECT_FALSE(ours_->ever(PeerConnectionState::connected)) << ours_->states_text();
  EXPECT_EQ(ours_->open_channels(), 0u);
  EXPECT_EQ(count_events(*theirs_, "channel_open"), 0u) << theirs_->diagnostics();
  EXPECT_EQ(count_events(*theirs_, "message"), 0u) << theirs_->diagnostics();
  EXPECT_TRUE(net.check_nothing_left());
}

// Relay-only on both sides through coturn: we hand out relay candidates only, the far side's
// selected pair joins two of the server's relay addresses, data flows both ways, and neither the
// TURN user nor its password appears in any log line of ours.
TEST_P(WebrtcInteropTest, RelayOnlyThroughTurn) {
  QOR_ENTER_LOOPBACK_NETWORK(net);
  std::string why;
  auto turn = TurnServer::start(&why);
  if (!turn && !have_program(kTurnserver)) GTEST_SKIP() << why;
  ASSERT_TRUE(turn) << why;
  log::CaptureLog capture(log::Level::trace);
  ASSERT_TRUE(connect({.ice_servers = {turn->ice_server()}, .relay_only = true}));
  auto data = ours_->detach("data");
  ASSERT_TRUE(data);
  auto written = on_runtime(write_message(data, bytes_of("through the relay")));
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(their_next_message("data"), bytes_of("through the relay"));
  theirs_->send("data", bytes_of("back through the relay"));
  auto got = on_runtime(read_message(data), 10s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, bytes_of("back through the relay"));

  const auto ours = ours_->all_candidates();
  EXPECT_FALSE(ours.empty());
  for (const auto& c : ours) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
  ASSERT_TRUE(theirs_->request_selected_pair());
  auto selected = theirs_->wait_for("selected_pair", 5s);
  ASSERT_TRUE(selected) << theirs_->diagnostics();
  EXPECT_EQ(event_text(*selected, "local_type"), "relay") << json::write(*selected);
  EXPECT_TRUE(turn->is_relay_address(event_text(*selected, "local_address"))) << json::write(*selected);
  EXPECT_TRUE(turn->is_relay_address(event_text(*selected, "remote_address"))) << json::write(*selected);
  EXPECT_GE(turn->allocations(), 2) << turn->log_text();

  on_runtime(ours_->pc().close(), 10s);
  const std::string logged = capture.all_text();
  EXPECT_FALSE(logged.empty()) << "nothing of ours was logged: the check below would prove nothing";
  EXPECT_EQ(logged.find(turn->password()), std::string::npos) << "TURN password in our log";
  EXPECT_EQ(logged.find(turn->username()), std::string::npos) << "TURN user in our log";
  EXPECT_TRUE(net.check_nothing_left());
}

const auto kAiortcCases =
    ::testing::Values(Case{PeerKind::aiortc, OurRole::offerer}, Case{PeerKind::aiortc, OurRole::answerer});
const auto kWebrtcbinCases =
    ::testing::Values(Case{PeerKind::webrtcbin, OurRole::offerer}, Case{PeerKind::webrtcbin, OurRole::answerer});

INSTANTIATE_TEST_SUITE_P(Aiortc, WebrtcInteropTest, kAiortcCases, case_name);
INSTANTIATE_TEST_SUITE_P(Webrtcbin, WebrtcInteropTest, kWebrtcbinCases, case_name);
INSTANTIATE_TEST_SUITE_P(Aiortc, WebrtcInteropFarCloseTest, kAiortcCases, case_name);
INSTANTIATE_TEST_SUITE_P(Webrtcbin, WebrtcInteropFarCloseTest, kWebrtcbinCases, case_name);
INSTANTIATE_TEST_SUITE_P(Aiortc, WebrtcInteropRefusalTest, kAiortcCases, case_name);
INSTANTIATE_TEST_SUITE_P(Webrtcbin, WebrtcInteropRefusalTest, kWebrtcbinCases, case_name);

// aiortc checks the fingerprint it is given: handed ours with a changed fingerprint it never
// connects (webrtcbin 1.22 checks none, so only our own refusal is tested with it, above).
class WebrtcInteropTamperOursTest : public WebrtcInteropTest {};

TEST_P(WebrtcInteropTamperOursTest, AiortcRefusesOurWrongFingerprint) {
  QOR_ENTER_LOOPBACK_NETWORK(net);
  ASSERT_TRUE(negotiate({.tamper_ours = true}));
  const bool refused = exchange_candidates(
      *ours_, *theirs_,
      [&] {
        return theirs_->seen("connection_state",
                             [](const json::Value& e) { return event_text(e, "state") == "failed"; });
      },
      20s);
  EXPECT_TRUE(refused) << theirs_->diagnostics();
  EXPECT_FALSE(theirs_->seen("connection_state", [](const json::Value& e) {
    return event_text(e, "state") == "connected";
  })) << theirs_->diagnostics();
  EXPECT_EQ(count_events(*theirs_, "channel_open"), 0u) << theirs_->diagnostics();
  EXPECT_TRUE(net.check_nothing_left());
}

INSTANTIATE_TEST_SUITE_P(Aiortc, WebrtcInteropTamperOursTest, kAiortcCases, case_name);

}  // namespace
}  // namespace qor_common::testing
