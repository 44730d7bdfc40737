// The WebRTC transport on the stack of our own, inside a network namespace that holds only lo:
// the answering side against raw offerers (aiortc, and a peer connection of our own stack), the
// offering side without an answer, the session cache, relay-only sessions through coturn and the
// certificate of each session.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qor_common/json.hpp"
#include "qor_common/password_security.hpp"
#include "qor_common/rendezvous.hpp"
#include "qor_common/socket_client.hpp"
#include "qor_common/stream.hpp"
#include "qor_common/testing/run_program.hpp"
#include "qor_common/testing/webrtc_peers.hpp"
#include "qor_common/webrtc/native_stack.hpp"
#include "qor_common/webrtc/stream.hpp"

namespace qor_common::webrtc {
namespace {

namespace asio = boost::asio;
using qor_common::testing::event_data;
using qor_common::testing::event_text;
using qor_common::testing::ExternalPeer;
using qor_common::testing::PeerKind;
using qor_common::testing::PeerSession;
using qor_common::testing::TurnServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// Runs one awaitable on io until it completes or `bound` passes (then none).
template <class T>
std::optional<T> finish(asio::io_context& io, asio::awaitable<T> task, Clock::duration bound = 20s) {
  auto out = std::make_shared<std::optional<T>>();
  auto failure = std::make_shared<std::exception_ptr>();
  auto body = [](asio::awaitable<T> t, std::shared_ptr<std::optional<T>> o) -> asio::awaitable<void> {
    o->emplace(co_await std::move(t));
  };
  asio::co_spawn(io, body(std::move(task), out), [failure](std::exception_ptr e) { *failure = e; });
  io.restart();
  const auto until = Clock::now() + bound;
  while (!*out && !*failure && Clock::now() < until) io.run_one_for(until - Clock::now());
  if (*failure) std::rethrow_exception(*failure);
  return std::move(*out);
}

/// An endpoint for a description as a raw peer hands it out, candidate lines kept.
std::string endpoint_of(std::string_view type, std::string_view sdp) {
  const std::string payload = json::write(json::Object{{"sdp", sdp}, {"type", type}});
  return "webrtc://" + password_security::base64_encode(
                           std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

/// The description inside an endpoint string the transport wrote.
SessionDescription description_of(std::string_view endpoint) {
  auto payload = decode_endpoint(endpoint);
  EXPECT_TRUE(payload) << endpoint;
  if (!payload) return {};
  auto d = parse_description(*payload);
  EXPECT_TRUE(d) << *payload;
  return d ? *d : SessionDescription{};
}

std::string member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m && m->as_string() ? *m->as_string() : std::string();
}

/// Hands every candidate the record has given out so far (JSON text) to apply.
void forward_candidates(const WebRtcStream& record, const std::function<void(const json::Value&)>& apply) {
  std::optional<async::Queue<std::string>> queue;
  {
    std::lock_guard lock(record.local_candidates->lock);
    queue = record.local_candidates->queue;
  }
  if (!queue) return;
  while (auto text = queue->try_pop()) {
    auto candidate = json::parse(*text);
    EXPECT_TRUE(candidate) << *text;
    if (candidate) apply(*candidate);
  }
}

/// Forwards the record's candidates to the peer as they come until the peer saw its channel open;
/// the candidate texts forwarded.
std::optional<std::vector<std::string>> join_peer(ExternalPeer& peer, const WebRtcStream& record) {
  std::vector<std::string> forwarded;
  const auto until = Clock::now() + 15s;
  while (!peer.seen("channel_open")) {
    if (Clock::now() > until) return std::nullopt;
    forward_candidates(record, [&](const json::Value& c) {
      forwarded.push_back(member(c, "candidate"));
      peer.remote_candidate(member(c, "candidate"), member(c, "sdpMid"));
    });
    peer.poll(5ms);
  }
  return forwarded;
}

rendezvous::RendezvousMessage request_with_body(std::size_t n) {
  rendezvous::TcpProxyRequest request;
  request.method = "POST";
  request.path = "/api/echo";
  request.body.resize(n);
  for (std::size_t i = 0; i < n; ++i) request.body[i] = static_cast<std::uint8_t>(i * 13 + i / 509);
  rendezvous::RendezvousMessage m;
  m.set(std::move(request));
  return m;
}

/// Candidate gathering of a raw peer connection of our own stack.
struct Gathering {
  std::mutex lock;
  std::vector<std::string> lines;  // "a=candidate:..."
  bool done = false;
  bool wait(Clock::duration bound) {
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
      {
        std::lock_guard g(lock);
        if (done) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

class WebRtcTransportRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.emplace();
    if (!net_->ready()) {
      if (net_->fault()) FAIL() << net_->reason();
      GTEST_SKIP() << net_->reason();
    }
    auto native = native_stack();
    ASSERT_TRUE(native) << "the native stack could not be built";
    set_stack(native);
    // Nothing is looked up by name: the STUN server is a loopback port nobody answers on unless a
    // test starts coturn.
    options_["ice-servers"] = "stun:127.0.0.1:9";
    set_option_reader([this](std::string_view key) {
      std::lock_guard g(options_lock_);
      auto it = options_.find(std::string(key));
      return it == options_.end() ? std::string() : it->second;
    });
  }
  void TearDown() override {
    set_option_reader({});
    if (net_ && net_->ready()) {
      EXPECT_TRUE(net_->check_nothing_left());
    }
  }

  void set_option(const std::string& key, std::string value) {
    std::lock_guard g(options_lock_);
    options_[key] = std::move(value);
  }

  std::unique_ptr<ExternalPeer> start_peer(PeerKind kind) {
    std::string why;
    auto peer = ExternalPeer::start(kind, &why);
    if (!peer) ADD_FAILURE() << why;
    return peer;
  }

  /// The Stream of connect_tcp for endpoint, the executable's connect path.
  std::optional<stream::Stream> connect_tcp(const std::string& endpoint, std::uint64_t timeout_ms) {
    auto connected = finish(io_, socket_client::connect_tcp(endpoint, timeout_ms));
    if (!connected) {
      ADD_FAILURE() << "connect did not finish";
      return std::nullopt;
    }
    if (!*connected) {
      ADD_FAILURE() << "connect failed: " << connected->error().message;
      return std::nullopt;
    }
    return std::move(**connected);
  }

  asio::io_context io_;
  std::optional<qor_common::testing::LoopbackNetwork> net_;
  std::mutex options_lock_;
  std::map<std::string, std::string> options_;
};

// aiortc offers; the transport answers through the executable's connect path. The answer and the
// local candidates come out of the record and go to aiortc; messages cross both ways with the
// fragment headers on aiortc's side; a second connect with the same offer gets the same session;
// releasing the stream closes aiortc's channel at once.
TEST_F(WebRtcTransportRealTest, AnswersAnAiortcOffer) {
  if (!ExternalPeer::available(PeerKind::aiortc)) GTEST_SKIP() << "aiortc unavailable";
  auto peer = start_peer(PeerKind::aiortc);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->start_session({}));
  auto offer = peer->wait_for("local_description", 10s);
  ASSERT_TRUE(offer) << peer->diagnostics();
  const std::string endpoint = endpoint_of("offer", event_text(*offer, "sdp"));

  const auto started = Clock::now();
  auto stream = connect_tcp(endpoint, 10000);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->is_webrtc());
  const WebRtcStream record = *stream->get<WebRtcStream>();
  auto fp = sdp_fingerprint(event_text(*offer, "sdp"));
  ASSERT_TRUE(fp);
  EXPECT_EQ(record.session_fingerprint, *fp);

  const SessionDescription answer = description_of(*record.local_endpoint);
  ASSERT_EQ(answer.type, SdpType::answer);
  EXPECT_EQ(answer.sdp.find("a=candidate:"), std::string::npos) << "the endpoint carries no candidates";
  ASSERT_TRUE(peer->remote_description("answer", answer.sdp));
  const auto candidates = join_peer(*peer, record);
  ASSERT_TRUE(candidates) << peer->diagnostics();
  ASSERT_FALSE(candidates->empty());
  for (const auto& c : *candidates) {
    EXPECT_TRUE(c.starts_with("candidate:")) << c;
    EXPECT_EQ(c.find(".local"), std::string::npos) << c;
  }

  // Transport to aiortc: a frame over one fragment's payload arrives as two messages.
  const auto request = request_with_body(100000);
  const Bytes wire = request.write_to_bytes();
  auto sent = finish(io_, stream->send(request));
  ASSERT_TRUE(sent && *sent) << (sent ? sent->error().message : "send did not finish");
  const auto first_message = Clock::now();
  auto one = peer->wait_for("message", 10s);
  auto two = peer->wait_for("message", 10s);
  ASSERT_TRUE(one && two) << peer->diagnostics();
  const Bytes a = event_data(*one), b = event_data(*two);
  ASSERT_EQ(a.size(), 1 + kFragmentPayload);
  EXPECT_EQ(a[0], FRAG_MORE);
  ASSERT_EQ(b.size(), 1 + wire.size() - kFragmentPayload);
  EXPECT_EQ(b[0], FRAG_END);
  Bytes joined(a.begin() + 1, a.end());
  joined.insert(joined.end(), b.begin() + 1, b.end());
  EXPECT_EQ(joined, wire);
  RecordProperty(
      "connect_to_first_message_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(first_message - started).count()));

  // aiortc to the transport: its own fragments (cut elsewhere than ours) are put together; a
  // one-fragment frame too.
  Bytes head{FRAG_MORE}, tail{FRAG_END};
  head.insert(head.end(), wire.begin(), wire.begin() + 50000);
  tail.insert(tail.end(), wire.begin() + 50000, wire.end());
  peer->send("data", head);
  peer->send("data", tail);
  peer->send("data", Bytes{FRAG_END, 'o', 'k'});
  auto got = finish(io_, stream->next());
  ASSERT_TRUE(got && *got && **got) << (got && !*got ? got->error().message : "no frame");
  EXPECT_EQ(***got, wire);
  got = finish(io_, stream->next());
  ASSERT_TRUE(got && *got && **got);
  EXPECT_EQ(***got, (Bytes{'o', 'k'}));

  // The same offer again: the running session, with its local endpoint.
  auto again = finish(io_, WebRtcStream::connect(endpoint, 10000, false));
  ASSERT_TRUE(again && *again) << (again ? again->error().message : "connect did not finish");
  EXPECT_EQ((*again)->peer_connection, record.peer_connection);
  EXPECT_EQ(*(*again)->local_endpoint, *record.local_endpoint);

  // Releasing the stream closes the session for every holder, and aiortc's channel at once.
  const auto dropped = Clock::now();
  stream.reset();
  EXPECT_TRUE(peer->wait_for("channel_close", 5s)) << peer->diagnostics();
  EXPECT_LT(Clock::now() - dropped, 2s);
  // The closed session leaves the cache, so the offer is not answered by it again.
  const std::string key = cache_key(false, record.session_fingerprint);
  bool gone = false;
  for (const auto until = Clock::now() + 5s; !gone && Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    auto& cache = peer_cache();
    if (auto guard = cache.lock.try_lock()) gone = !cache.map.contains(key);
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(peer->seen("error")) << peer->diagnostics();
}

// A peer connection of our own stack offers, trickling its candidates, which go into the
// endpoint's description; the answer and the transport's candidates go back to it; messages cross
// both ways on its raw detached channel with the fragment headers; releasing the stream closes the
// raw side at once.
TEST_F(WebRtcTransportRealTest, AnswersAnOfferOfOurOwnStack) {
  EngineSettings settings;
  settings.address_filter = default_address_filter;
  auto created = stack()->create_peer_connection(settings, Configuration{});
  ASSERT_TRUE(created) << created.error().message;
  std::shared_ptr<PeerConnection> raw = *created;
  auto gathering = std::make_shared<Gathering>();
  raw->on_ice_candidate([gathering](std::optional<IceCandidate> c) {
    std::lock_guard g(gathering->lock);
    if (c)
      gathering->lines.push_back("a=candidate:" + c->attribute);
    else
      gathering->done = true;
  });
  auto closed = std::make_shared<std::atomic<bool>>(false);
  raw->on_connection_state_change([closed](PeerConnectionState s) {
    if (s == PeerConnectionState::closed || s == PeerConnectionState::failed) closed->store(true);
  });
  auto channel = finish(io_, raw->create_data_channel("raw"));
  ASSERT_TRUE(channel && *channel);
  auto opened = std::make_shared<std::atomic<bool>>(false);
  (**channel)->on_open([opened] { opened->store(true); });
  auto offer = finish(io_, raw->create_offer());
  ASSERT_TRUE(offer && *offer);
  const SessionDescription offered = **offer;
  auto set = finish(io_, raw->set_local_description(offered));
  ASSERT_TRUE(set && *set);
  ASSERT_TRUE(gathering->wait(10s)) << "the raw offerer's gathering did not end";
  std::string sdp = strip_candidates(offered.sdp);
  {
    std::lock_guard g(gathering->lock);
    ASSERT_FALSE(gathering->lines.empty());
    for (const auto& line : gathering->lines) sdp += line + "\r\n";
  }

  auto stream = connect_tcp(endpoint_of("offer", sdp), 10000);
  ASSERT_TRUE(stream);
  const WebRtcStream record = *stream->get<WebRtcStream>();
  const SessionDescription answer = description_of(*record.local_endpoint);
  ASSERT_EQ(answer.type, SdpType::answer);
  auto applied = finish(io_, raw->set_remote_description(answer));
  ASSERT_TRUE(applied && *applied) << (applied ? applied->error().message : "");
  const auto until = Clock::now() + 15s;
  while (!opened->load() && Clock::now() < until) {
    forward_candidates(record, [&](const json::Value& c) {
      Status added = add_remote_candidate(*raw, member(c, "candidate"));
      EXPECT_TRUE(added) << json::write(c) << ": " << (added ? "" : added.error().message);
    });
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(opened->load()) << "the raw channel did not open";
  auto detached = finish(io_, (**channel)->detach());
  ASSERT_TRUE(detached && *detached) << (detached ? detached->error().message : "");
  std::shared_ptr<DetachedChannel> wire_side = **detached;
  Bytes buffer(0x40000);
  auto read_raw = [&]() -> std::optional<Bytes> {
    auto n = finish(io_, wire_side->read(buffer), 10s);
    if (!n || !*n) return std::nullopt;
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**n));
  };

  const auto request = request_with_body(130000);
  const Bytes wire = request.write_to_bytes();
  auto sent = finish(io_, stream->send(request));
  ASSERT_TRUE(sent && *sent) << (sent ? sent->error().message : "send did not finish");
  Bytes joined;
  for (std::size_t offset = 0; offset < wire.size(); offset += kFragmentPayload) {
    auto fragment = read_raw();
    ASSERT_TRUE(fragment);
    const bool last = offset + kFragmentPayload >= wire.size();
    ASSERT_EQ(fragment->size(), 1 + std::min(kFragmentPayload, wire.size() - offset));
    EXPECT_EQ((*fragment)[0], last ? FRAG_END : FRAG_MORE);
    joined.insert(joined.end(), fragment->begin() + 1, fragment->end());
  }
  EXPECT_EQ(joined, wire);

  for (Bytes m : {Bytes{FRAG_MORE, 'a', 'b'}, Bytes{FRAG_MORE, 'c'}, Bytes{FRAG_END, 'd'}}) {
    auto w = finish(io_, wire_side->write(std::move(m)));
    ASSERT_TRUE(w && *w);
  }
  auto got = finish(io_, stream->next());
  ASSERT_TRUE(got && *got && **got) << (got && !*got ? got->error().message : "no frame");
  EXPECT_EQ(***got, (Bytes{'a', 'b', 'c', 'd'}));

  const auto dropped = Clock::now();
  stream.reset();
  while (!closed->load() && Clock::now() - dropped < 5s) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(closed->load()) << "the raw side did not see the close";
  EXPECT_LT(Clock::now() - dropped, 2s);
  auto end = finish(io_, wire_side->read(buffer), 5s);
  EXPECT_TRUE(end && (!*end || **end == 0)) << "the raw channel is still readable after the close";
  (void)finish(io_, raw->close());
}

// The offering side: the connect ends after the setup, with an offer endpoint and no candidates;
// with no answer ever given, the first send ends with the connect time-out. Every session has a
// certificate of its own.
TEST_F(WebRtcTransportRealTest, OffersWithoutAnAnswerAndOneCertificatePerSession) {
  const auto started = Clock::now();
  auto first = connect_tcp("webrtc://", 400);
  ASSERT_TRUE(first);
  EXPECT_LT(Clock::now() - started, 5s);
  const WebRtcStream record = *first->get<WebRtcStream>();
  const SessionDescription offer = description_of(*record.local_endpoint);
  EXPECT_EQ(offer.type, SdpType::offer);
  EXPECT_EQ(offer.sdp.find("a=candidate:"), std::string::npos);
  auto fp = sdp_fingerprint(offer.sdp);
  ASSERT_TRUE(fp);
  EXPECT_EQ(record.session_fingerprint, *fp);
  EXPECT_TRUE(fp->starts_with("sha-256 ")) << *fp;

  auto second = finish(io_, WebRtcStream::connect("", 400, false));
  ASSERT_TRUE(second && *second) << (second ? second->error().message : "connect did not finish");
  EXPECT_NE((*second)->session_fingerprint, record.session_fingerprint);
  EXPECT_NE((*second)->peer_connection, record.peer_connection);

  const auto sending = Clock::now();
  auto sent = finish(io_, first->send(request_with_body(10)));
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent);
  EXPECT_EQ(sent->error().message, "WebRTC connect timeout");
  EXPECT_GE(Clock::now() - sending, 400ms);
  EXPECT_LT(Clock::now() - sending, 5s);
  auto raw_sent = finish(io_, (*second)->send(Bytes{1, 2, 3}));
  ASSERT_TRUE(raw_sent && !*raw_sent);
  EXPECT_TRUE(raw_sent->error().is_timeout());
  (*second)->close_in_background();
}

// Two answering sessions for two offers use two certificates: their answers differ in fingerprint.
TEST_F(WebRtcTransportRealTest, AnswersOfTwoSessionsCarryTwoCertificates) {
  auto make_offer = [&]() -> std::string {
    auto created = stack()->create_peer_connection({.address_filter = default_address_filter}, {});
    EXPECT_TRUE(created);
    if (!created) return {};
    auto ch = finish(io_, (*created)->create_data_channel("x"));
    auto offer = finish(io_, (*created)->create_offer());
    EXPECT_TRUE(ch && *ch && offer && *offer);
    (void)finish(io_, (*created)->close());
    return offer && *offer ? (*offer)->sdp : std::string();
  };
  std::vector<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    auto record = finish(io_, WebRtcStream::connect(endpoint_of("offer", make_offer()), 1000, false));
    ASSERT_TRUE(record && *record) << (record ? record->error().message : "connect did not finish");
    auto fp = sdp_fingerprint(description_of(*(*record)->local_endpoint).sdp);
    ASSERT_TRUE(fp);
    answers.push_back(*fp);
    (*record)->close_in_background();
  }
  EXPECT_NE(answers[0], answers[1]);
}

// aiortc and the transport both relay-only through coturn: the transport hands out relay
// candidates only, aiortc's selected pair joins two relay addresses of the server, data flows.
TEST_F(WebRtcTransportRealTest, RelayOnlyThroughTurn) {
  if (!ExternalPeer::available(PeerKind::aiortc)) GTEST_SKIP() << "aiortc unavailable";
  std::string why;
  auto turn = TurnServer::start(&why);
  if (!turn && !qor_common::testing::have_program(qor_common::testing::kTurnserver)) GTEST_SKIP() << why;
  ASSERT_TRUE(turn) << why;
  const std::string server = "127.0.0.1:" + std::to_string(turn->port());
  set_option("ice-servers", "stun:" + server + ",turn://" + turn->username() + ":" + turn->password() + "@" + server);
  auto peer = start_peer(PeerKind::aiortc);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->start_session(PeerSession{.ice_servers = {turn->ice_server()}, .relay_only = true}));
  auto offer = peer->wait_for("local_description", 10s);
  ASSERT_TRUE(offer) << peer->diagnostics();

  auto connected = finish(io_, WebRtcStream::connect(endpoint_of("offer", event_text(*offer, "sdp")), 10000, true));
  ASSERT_TRUE(connected && *connected) << (connected ? connected->error().message : "connect did not finish");
  stream::Stream stream(std::move(**connected));
  const WebRtcStream& record = *stream.get<WebRtcStream>();
  EXPECT_TRUE(record.relay_only);
  const SessionDescription answer = description_of(*record.local_endpoint);
  ASSERT_TRUE(peer->remote_description("answer", answer.sdp));
  const auto candidates = join_peer(*peer, record);
  ASSERT_TRUE(candidates) << peer->diagnostics() << "\n" << turn->log_text();
  ASSERT_FALSE(candidates->empty());
  for (const auto& c : *candidates) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;

  auto sent = finish(io_, stream.send(request_with_body(5000)));
  ASSERT_TRUE(sent && *sent) << (sent ? sent->error().message : "send did not finish");
  auto message = peer->wait_for("message", 10s);
  ASSERT_TRUE(message) << peer->diagnostics();
  Bytes expected{FRAG_END};
  const Bytes wire = request_with_body(5000).write_to_bytes();
  expected.insert(expected.end(), wire.begin(), wire.end());
  EXPECT_EQ(event_data(*message), expected);
  peer->send("data", Bytes{FRAG_END, 'r', 'e', 'l', 'a', 'y'});
  auto got = finish(io_, stream.next());
  ASSERT_TRUE(got && *got && **got);
  EXPECT_EQ(***got, (Bytes{'r', 'e', 'l', 'a', 'y'}));

  ASSERT_TRUE(peer->request_selected_pair());
  auto selected = peer->wait_for("selected_pair", 5s);
  ASSERT_TRUE(selected) << peer->diagnostics();
  EXPECT_EQ(event_text(*selected, "local_type"), "relay");
  EXPECT_EQ(event_text(*selected, "remote_type"), "relay");
  EXPECT_TRUE(turn->is_relay_address(event_text(*selected, "remote_address"))) << json::write(*selected);
  EXPECT_GE(turn->allocations(), 2) << turn->log_text();
}

}  // namespace
}  // namespace qor_common::webrtc
