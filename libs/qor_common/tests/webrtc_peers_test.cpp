// The test peers and their loopback world checked against each other, without the stack of our
// own: if these fail, the interoperation tests cannot be trusted either.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qor_common/testing/run_program.hpp"
#include "qor_common/testing/webrtc_peers.hpp"

namespace qor_common::testing {
namespace {

using namespace std::chrono_literals;

// Copies the characters without a terminator, so the result compares equal to a message payload
// byte for byte, whether the peer sent it as text or as binary.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Starts a peer and records a non-fatal failure with the reason if that does not work. It still
// returns null then, because gtest's ASSERT macros cannot be used in a function that returns a
// value, so each caller has to assert the pointer before using it.
std::unique_ptr<ExternalPeer> start_peer(PeerKind kind) {
  std::string why;
  auto peer = ExternalPeer::start(kind, &why);
  if (peer == nullptr) ADD_FAILURE() << why;
  return peer;
}

// Adds 0 or 1 for each recorded event. It only reads the event list, so a test can still wait for
// the same channel_open events afterwards, as ConnectExchangeAndClose does.
std::size_t channels_open(const ExternalPeer& p) {
  std::size_t n = 0;
  for (const auto& e : p.events()) n += event_text(e, "event") == "channel_open";
  return n;
}

// Offer, answer, and every trickled candidate forwarded both ways until `done` (or `timeout`).
::testing::AssertionResult negotiate_until(ExternalPeer& offerer, ExternalPeer& answerer,
                                           const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // The order is fixed: the answerer can only produce its description once it has the offer, and
  // candidates are forwarded only after both descriptions were handed over. Each of these two
  // waits has its own 10 seconds, which do not count against `timeout`.
  auto offer = offerer.wait_for("local_description", 10s);
  if (!offer) return ::testing::AssertionFailure() << "no offer\n" << offerer.diagnostics();
  answerer.remote_description("offer", event_text(*offer, "sdp"));
  auto answer = answerer.wait_for("local_description", 10s);
  if (!answer) return ::testing::AssertionFailure() << "no answer\n" << answerer.diagnostics();
  offerer.remote_description("answer", event_text(*answer, "sdp"));
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Looked at after done(), so a condition that came true during the last round still counts as
    // success even if the deadline has passed by then.
    if (std::chrono::steady_clock::now() >= until)
      return ::testing::AssertionFailure() << "not done in time\n"
                                           << offerer.diagnostics() << "\n"
                                           << answerer.diagnostics();
    // The mid goes along with each candidate, since it names the media section of the description
    // that the candidate belongs to.
    for (const auto& c : offerer.take_all("local_candidate"))
      answerer.remote_candidate(event_text(c, "candidate"), event_text(c, "sdp_mid"));
    for (const auto& c : answerer.take_all("local_candidate"))
      offerer.remote_candidate(event_text(c, "candidate"), event_text(c, "sdp_mid"));
    // Both peers are polled in each round, so that events of either side can make done() true and
    // new candidates of either side are forwarded in the next round.
    offerer.poll(10ms);
    answerer.poll(10ms);
  }
  return ::testing::AssertionSuccess();
}

// Until each side saw `channels` channels open.
::testing::AssertionResult connect_peers(ExternalPeer& offerer, ExternalPeer& answerer, std::size_t channels,
                                         std::chrono::milliseconds timeout = 20s) {
  // Both sides are counted because one may report a channel open before the other does, and a test
  // that sent too early would depend on that gap. The captured references stay valid, as the
  // lambda is called only while negotiate_until runs.
  return negotiate_until(
      offerer, answerer, [&] { return channels_open(offerer) >= channels && channels_open(answerer) >= channels; },
      timeout);
}

// Waits for a message on one channel, so the order in which different channels deliver does not
// matter. A wait that runs out gives nullopt, which is unequal to any vector, even an empty one;
// callers can therefore compare the result directly and a timeout fails the comparison.
std::optional<std::vector<std::uint8_t>> next_message(ExternalPeer& peer, std::string_view label) {
  auto m = peer.wait_for("message", 10s, [&](const json::Value& e) { return event_text(e, "label") == label; });
  if (!m) return std::nullopt;
  return event_data(*m);
}

struct PeerPair {
  PeerKind offerer;
  PeerKind answerer;
  // gtest finds this by argument-dependent lookup and uses it to print the parameter; without it a
  // failing test would show the raw bytes of the struct.
  friend void PrintTo(const PeerPair& p, std::ostream* os) {
    *os << peer_kind_name(p.offerer) << " offers to " << peer_kind_name(p.answerer);
  }
};

// Makes the test name suffix. gtest accepts only letters, digits and underscores there, so the
// text of PrintTo with its spaces would not do.
std::string pair_name(const ::testing::TestParamInfo<PeerPair>& info) {
  return std::string(peer_kind_name(info.param.offerer)) + "_offers_to_" +
         std::string(peer_kind_name(info.param.answerer));
}

class WebrtcPeersTest : public ::testing::TestWithParam<PeerPair> {};

// Two channels (ordered reliable, and unordered without retransmission) carry messages both ways;
// a channel closed on one side is closed at once on the other; nothing left the loopback.
TEST_P(WebrtcPeersTest, ConnectExchangeAndClose) {
  QOR_ENTER_LOOPBACK_NETWORK(net);
  const PeerPair pair = GetParam();
  // A machine without the peers skips the test instead of failing it. The check comes before
  // start_peer, which would record a failure.
  if (!ExternalPeer::available(pair.offerer) || !ExternalPeer::available(pair.answerer))
    GTEST_SKIP() << "test peers unavailable";
  auto offerer = start_peer(pair.offerer);
  auto answerer = start_peer(pair.answerer);
  ASSERT_TRUE(offerer && answerer);
  PeerSession offering;
  // The first channel is ordered with no retransmission limit, the second unordered with a limit
  // of 0, so a lost message is not sent again. Two different settings show that the options are
  // carried per channel.
  offering.channels = {{"reliable", true, std::nullopt}, {"unordered", false, std::uint16_t{0}}};
  ASSERT_TRUE(offerer->start_session(offering));
  // The answering session names no channels: it has to learn of both, with their options, from the
  // offerer.
  ASSERT_TRUE(answerer->start_session({.offerer = false}));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(connect_peers(*offerer, *answerer, 2));
  const auto connect_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Only recorded in the gtest report, with no limit checked. The time includes the exchange of
  // offer and answer, since the clock is started before connect_peers.
  RecordProperty("connect_ms", static_cast<int>(connect_ms));

  // The channel options reached the answering side.
  auto unordered = answerer->wait_for("channel_open", 1s,
                                      [](const json::Value& e) { return event_text(e, "label") == "unordered"; });
  ASSERT_TRUE(unordered);
  EXPECT_EQ(*unordered->find("ordered"), json::Value(false));
  EXPECT_EQ(*unordered->find("max_retransmits"), json::Value(0));

  // 60000 bytes exceed the 16384 a single DTLS record can hold, so the message must be split and
  // put together again, yet it stays below the 65536 that aiortc announces as its maximum message
  // size.
  const std::vector<std::uint8_t> big(60000, 0xA5);
  // The two messages on "reliable" must arrive in the order sent, which the receiving side checks
  // below. The unordered channel gets just one message each way, as nothing would fix the order of
  // two.
  offerer->send("reliable", bytes_of("from the offerer"));
  offerer->send_text("unordered", "text one way");
  offerer->send("reliable", big);
  answerer->send("reliable", bytes_of("from the answerer"));
  answerer->send_text("unordered", "text the other way");
  EXPECT_EQ(next_message(*answerer, "reliable"), bytes_of("from the offerer"));
  EXPECT_EQ(next_message(*answerer, "unordered"), bytes_of("text one way"));
  EXPECT_EQ(next_message(*answerer, "reliable"), big);
  EXPECT_EQ(next_message(*offerer, "reliable"), bytes_of("from the answerer"));
  EXPECT_EQ(next_message(*offerer, "unordered"), bytes_of("text the other way"));
  EXPECT_FALSE(offerer->seen("error")) << offerer->diagnostics();
  EXPECT_FALSE(answerer->seen("error")) << answerer->diagnostics();

  const auto closing = std::chrono::steady_clock::now();
  offerer->close_channel("reliable");
  EXPECT_TRUE(answerer->wait_for("channel_close", 5s, [](const json::Value& e) {
    return event_text(e, "label") == "reliable";
  })) << answerer->diagnostics();
  // The wait above allows 5 seconds but the close must take less than 2. A close that comes after
  // 3 seconds thus fails here as late, while one that never comes fails above as missing.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
  offerer->close_all();
  EXPECT_TRUE(offerer->wait_for("closed", 10s)) << offerer->diagnostics();
  EXPECT_TRUE(net.check_nothing_left());
}

// Both directions are run, so each kind of peer is tested once as offerer and once as answerer.
INSTANTIATE_TEST_SUITE_P(Pairs, WebrtcPeersTest,
                         ::testing::Values(PeerPair{PeerKind::aiortc, PeerKind::webrtcbin},
                                           PeerPair{PeerKind::webrtcbin, PeerKind::aiortc}),
                         pair_name);

// The peers' empty messages: aiortc sends one (webrtcbin cannot, and says so).
TEST(WebrtcPeers, EmptyMessages) {
  QOR_ENTER_LOOPBACK_NETWORK(net);
  if (!ExternalPeer::available(PeerKind::aiortc) || !ExternalPeer::available(PeerKind::webrtcbin))
    GTEST_SKIP() << "test peers unavailable";
  auto offerer = start_peer(PeerKind::aiortc);
  auto answerer = start_peer(PeerKind::webrtcbin);
  ASSERT_TRUE(offerer && answerer);
  // The default session offers the one channel "data", which is why a single open channel is
  // awaited below.
  ASSERT_TRUE(offerer->start_session({}));
  ASSERT_TRUE(answerer->start_session({.offerer = false}));
  ASSERT_TRUE(connect_peers(*offerer, *answerer, 1));
  offerer->send("data", {});
  offerer->send("data", bytes_of("after the empty one"));
  auto first = next_message(*answerer, "data");
  ASSERT_TRUE(first);
  // If the first message is not the empty one, the second has probably been taken already, so
  // another wait would only cost its 10 seconds; the failure is recorded and the wait left out.
  if (!first->empty()) {
    ADD_FAILURE() << "the empty message did not arrive first";
  } else {
    EXPECT_EQ(next_message(*answerer, "data"), bytes_of("after the empty one"));
  }
  // The other direction: webrtcbin has to report an error that mentions "empty" rather than drop
  // the message silently.
  answerer->send("data", {});
  EXPECT_TRUE(answerer->wait_for(
      "error", 5s, [](const json::Value& e) { return event_text(e, "message").find("empty") != std::string::npos; }));
  EXPECT_TRUE(net.check_nothing_left());
}

// Both peers relay-only through coturn: they hand out relay candidates only, each selected pair
// joins two relay addresses of the server, and the data flows.
TEST(WebrtcPeers, RelayOnlyThroughTurn) {
  QOR_ENTER_LOOPBACK_NETWORK(net);
  if (!ExternalPeer::available(PeerKind::aiortc) || !ExternalPeer::available(PeerKind::webrtcbin))
    GTEST_SKIP() << "test peers unavailable";
  std::string why;
  auto turn = TurnServer::start(&why);
  // Skips only if the server could not start because its program is absent. If the program is
  // there and still did not start, the assertion below fails with the reason.
  if (turn == nullptr && !have_program(kTurnserver)) GTEST_SKIP() << why;
  ASSERT_TRUE(turn) << why;
  auto offerer = start_peer(PeerKind::aiortc);
  auto answerer = start_peer(PeerKind::webrtcbin);
  ASSERT_TRUE(offerer && answerer);
  PeerSession session{.ice_servers = {turn->ice_server()}, .relay_only = true};
  ASSERT_TRUE(offerer->start_session(session));
  // The same settings serve both sides, server and relay-only included; only the role changes
  // before the second start.
  session.offerer = false;
  ASSERT_TRUE(answerer->start_session(session));
  ASSERT_TRUE(connect_peers(*offerer, *answerer, 1));
  offerer->send("data", bytes_of("relayed"));
  EXPECT_EQ(next_message(*answerer, "data"), bytes_of("relayed"));
  answerer->send("data", bytes_of("relayed back"));
  EXPECT_EQ(next_message(*offerer, "data"), bytes_of("relayed back"));

  for (ExternalPeer* peer : {offerer.get(), answerer.get()}) {
    for (const auto& c : peer->events()) {
      // Runs after data has flowed, so it covers the candidates the connection was built from. The
      // leading space makes the search match the type field of the candidate line, not the end of
      // some longer word.
      if (event_text(c, "event") == "local_candidate") {
        EXPECT_NE(event_text(c, "candidate").find(" typ relay"), std::string::npos) << event_text(c, "candidate");
      }
    }
    ASSERT_TRUE(peer->request_selected_pair());
    auto selected = peer->wait_for("selected_pair", 5s);
    ASSERT_TRUE(selected) << peer->diagnostics();
    EXPECT_EQ(event_text(*selected, "local_type"), "relay");
    // The event's type is compared for the local end only, so the remote end is judged by its
    // address: both must be relay addresses of this server.
    EXPECT_TRUE(turn->is_relay_address(event_text(*selected, "local_address"))) << json::write(*selected);
    EXPECT_TRUE(turn->is_relay_address(event_text(*selected, "remote_address"))) << json::write(*selected);
  }
  // Each peer needs an allocation of its own, hence at least 2; a peer may make more, so the
  // number is not fixed.
  EXPECT_GE(turn->allocations(), 2) << turn->log_text();
  EXPECT_TRUE(net.check_nothing_left());
}

// The tampering option changes only the fingerprint: aiortc refuses webrtcbin's tampered offer,
// while webrtcbin (which checks no fingerprint) still connects with aiortc's tampered answer, so
// the tampered description is otherwise sound.
TEST(WebrtcPeers, TamperedFingerprint) {
  QOR_ENTER_LOOPBACK_NETWORK(net);
  if (!ExternalPeer::available(PeerKind::aiortc) || !ExternalPeer::available(PeerKind::webrtcbin))
    GTEST_SKIP() << "test peers unavailable";
  {
    auto offerer = start_peer(PeerKind::webrtcbin);
    auto answerer = start_peer(PeerKind::aiortc);
    ASSERT_TRUE(offerer && answerer);
    ASSERT_TRUE(offerer->start_session({.tamper_fingerprint = true}));
    ASSERT_TRUE(answerer->start_session({.offerer = false}));
    // Used as the `done` condition, so here negotiate_until succeeds when the answerer reports a
    // failed connection, and running out of the 20 seconds is the error.
    auto failed = [&] {
      return answerer->seen("connection_state",
                            [](const json::Value& e) { return event_text(e, "state") == "failed"; });
    };
    EXPECT_TRUE(negotiate_until(*offerer, *answerer, failed, 20s));
    EXPECT_FALSE(answerer->seen("channel_open"));
  }
  {
    auto offerer = start_peer(PeerKind::webrtcbin);
    auto answerer = start_peer(PeerKind::aiortc);
    ASSERT_TRUE(offerer && answerer);
    ASSERT_TRUE(offerer->start_session({}));
    // Now the answer is tampered with instead of the offer. The block above has ended, so its
    // peers are destroyed before these start and do not mix with them.
    ASSERT_TRUE(answerer->start_session({.offerer = false, .tamper_fingerprint = true}));
    EXPECT_TRUE(connect_peers(*offerer, *answerer, 1));
  }
  EXPECT_TRUE(net.check_nothing_left());
}

// The namespace holds lo alone; a test that left it would be seen.
TEST(WebrtcPeers, LoopbackNetworkHoldsOnlyLo) {
  QOR_ENTER_LOOPBACK_NETWORK(net);
  // No peer has run here, so a failure points to the network setup itself.
  EXPECT_TRUE(net.check_nothing_left());
  LoopbackNetwork again;  // a second object is the same namespace
  EXPECT_TRUE(again.ready());
  EXPECT_TRUE(again.check_nothing_left());
}

}  // namespace
}  // namespace qor_common::testing
