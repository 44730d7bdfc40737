// 64 MiB in 60,000-byte messages over one loopback WebRTC session, four ways: through WebRtcStream
// send and next (one fragment per message), as raw messages on a detached data channel of the same
// stack, and between two aiortc peers and two webrtcbin peers. WebRtcStream runs without a timeout
// (argument 0) and with the 10 s one a connect path may give it, which bounds each wait of a send.
// The process runs in a network namespace holding only lo. Besides the time, each benchmark reports
// connect_ms: from the offer endpoint (or the peers' start) to the first message received.
//
// The independent stacks are driven through their JSON-line programs, one "send" command per
// message and one "message" event back, Base64 both ways: their figures include that cost.
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qor_common/json.hpp"
#include "qor_common/testing/asio_run.hpp"
#include "qor_common/testing/webrtc_peers.hpp"
#include "qor_common/webrtc/native_stack.hpp"
#include "qor_common/webrtc/stream.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace asio = boost::asio;
namespace webrtc = qor_common::webrtc;
using qor_common::testing::ExternalPeer;
using qor_common::testing::PeerKind;
using qor_common::testing::run_coro;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// 67,108,864 bytes, which is not a multiple of kMessage: the send loops make 1,118 full messages
// and a last one of 28,864 bytes, 1,119 in all.
constexpr std::size_t kTotal = std::size_t{64} << 20;
constexpr std::size_t kMessage = 60000;
/// The option "ice-servers" of every session: nothing is looked up by name, and the STUN server is
/// a loopback port nobody answers on.
constexpr std::string_view kIceServers = "stun:127.0.0.1:9";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A repeatable pattern instead of one constant byte: 7, 38, 69 and so on, modulo 256, starting
// over after 256 bytes because 31 is odd.
webrtc::Bytes message_of(std::size_t n) {
  webrtc::Bytes m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return m;
}

/// Moves every candidate the record has handed out so far to the other side's peer connection.
void forward_candidates(const webrtc::WebRtcStream& from, webrtc::PeerConnection& to) {
  // The lock covers only the reading of the optional queue; popping, parsing and adding candidates
  // happen after it is released. With no queue there yet the call does nothing, and the loop in
  // StreamSession::open calls again a millisecond later.
  std::optional<qor_common::async::Queue<std::string>> queue;
  {
    std::lock_guard lock(from.local_candidates->lock);
    queue = from.local_candidates->queue;
  }
  if (!queue) return;
  // try_pop does not wait for more, so a call ends once the queue is drained. A text that is not
  // JSON, or has no string under "candidate", is dropped and the next one is taken.
  while (auto text = queue->try_pop()) {
    auto candidate = qor_common::json::parse(*text);
    if (!candidate) continue;
    if (const auto* c = candidate->find("candidate"); c && c->as_string())
      (void)webrtc::add_remote_candidate(to, *c->as_string());
  }
}

/// Both ends of one session as WebRtcStream records: the offering record's answer is applied to
/// its peer connection here (the transport gives that side no way to receive one).
struct StreamSession {
  webrtc::WebRtcStream offering, answering;
  double connect_ms = 0;

  // Connects the offering record with an empty endpoint, feeds its local endpoint to the answering
  // one, then carries the answer and the candidates across by hand. On failure it returns false
  // with the failing step in *why; the comma expressions assign the text and yield false.
  bool open(asio::io_context& io, std::uint64_t timeout_ms, std::string* why) {
    auto offered = run_coro(io, webrtc::WebRtcStream::connect("", timeout_ms, false));
    if (!offered) return *why = "offer: " + offered.error().message, false;
    offering = std::move(*offered);
    // Started once the offer endpoint exists, so making the offer is not part of connect_ms.
    const auto started = Clock::now();
    auto answered = run_coro(io, webrtc::WebRtcStream::connect(*offering.local_endpoint, timeout_ms, false));
    if (!answered) return *why = "answer: " + answered.error().message, false;
    answering = std::move(*answered);
    auto payload = webrtc::decode_endpoint(*answering.local_endpoint);
    // A decoding error is carried over into the Result of the parse, so the one check below covers
    // both steps.
    auto answer =
        payload ? webrtc::parse_description(*payload) : qor_common::Result<webrtc::SessionDescription>(payload.error());
    if (!answer) return *why = "answer endpoint: " + answer.error().message, false;
    auto applied = run_coro(io, offering.peer_connection->set_remote_description(*answer));
    if (!applied) return *why = "applying the answer: " + applied.error().message, false;
    const auto until = Clock::now() + 20s;
    // Both ends must report connected, since either may get there first. Candidates are passed in
    // both directions on each turn, because new ones can appear while the connection is being
    // made; the wait is limited to 20 s.
    while (answering.connection_state().kind != webrtc::ConnectionState::Kind::connected ||
           offering.connection_state().kind != webrtc::ConnectionState::Kind::connected) {
      if (Clock::now() > until) return *why = "the session did not connect", false;
      forward_candidates(offering, *answering.peer_connection);
      forward_candidates(answering, *offering.peer_connection);
      std::this_thread::sleep_for(1ms);
    }
    // A connected state alone does not show that data can pass. This small message does, and its
    // arrival is what ends connect_ms.
    const webrtc::Bytes first{1, 2, 3};
    auto sent = run_coro(io, offering.send(first));
    if (!sent) return *why = "first send: " + sent.error().message, false;
    auto got = run_coro(io, answering.next());
    // The outer test catches an error, the inner one a stream that ended without a message.
    if (!got || !*got) return *why = "first message did not arrive", false;
    connect_ms = ms_since(started);
    return true;
  }
  // Also runs after open has failed, when one or both records may still be as default-constructed.
  ~StreamSession() {
    offering.close_in_background();
    answering.close_in_background();
  }
};

// The record is taken by value so that the coroutine frame holds its own while it is suspended. It
// is spawned detached, which discards results, so a failure is left in the shared string for the
// benchmark to read after run().
asio::awaitable<void> send_all(webrtc::WebRtcStream s, std::shared_ptr<std::string> error) {
  const webrtc::Bytes m = message_of(kMessage);
  for (std::size_t sent = 0; sent < kTotal; sent += kMessage) {
    // Full messages until less than kMessage is left, then the remaining 28,864 bytes.
    const std::size_t n = std::min(kMessage, kTotal - sent);
    auto r = co_await s.send(std::span(m.data(), n));
    if (!r) {
      *error = "send: " + r.error().message;
      co_return;
    }
  }
}

// Counts bytes and not messages, so it ends at kTotal however the stream divides them. An error
// and an early end of the stream both stop it, with different texts.
asio::awaitable<void> receive_all(webrtc::WebRtcStream s, std::shared_ptr<std::string> error) {
  for (std::size_t got = 0; got < kTotal;) {
    auto r = co_await s.next();
    if (!r || !*r) {
      *error = r ? "the stream ended" : "next: " + r.error().message;
      co_return;
    }
    got += (*r)->size();
  }
}

// The session is opened once, before the timed loop, so the time is that of the transfer alone and
// the connection shows up only in connect_ms.
void BM_WebRtcStream(benchmark::State& state) {
  asio::io_context io;
  StreamSession session;
  std::string why;
  if (!session.open(io, static_cast<std::uint64_t>(state.range(0)), &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    auto error = std::make_shared<std::string>();
    asio::co_spawn(io, send_all(session.offering, error), asio::detached);
    asio::co_spawn(io, receive_all(session.answering, error), asio::detached);
    // A run() that ended for lack of work leaves the context stopped; without the restart the next
    // run() would return at once and move nothing. The two coroutines spawned above then take
    // turns on this thread.
    io.restart();
    io.run();
    if (!error->empty()) state.SkipWithError(error->c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["connect_ms"] = session.connect_ms;
}

/// Two peer connections of our own stack joined directly, each with its detached channel.
struct RawSession {
  std::shared_ptr<webrtc::PeerConnection> a, b;
  std::shared_ptr<webrtc::DetachedChannel> from_a, from_b;
  double connect_ms = 0;

  bool open(asio::io_context& io, std::string* why) {
    // Started before the peer connections are made, so this connect_ms includes creating them and
    // the offer, which StreamSession leaves out.
    const auto started = Clock::now();
    auto stack = webrtc::native_stack();
    webrtc::EngineSettings settings;
    settings.address_filter = webrtc::default_address_filter;
    webrtc::Configuration configuration;
    configuration.ice_servers = webrtc::parse_ice_servers(kIceServers);
    auto made_a = stack->create_peer_connection(settings, configuration);
    auto made_b = stack->create_peer_connection(settings, configuration);
    if (!made_a || !made_b) return *why = "peer connections could not be made", false;
    a = *made_a;
    b = *made_b;
    // Each connection's callback refers to the other one. With shared pointers the two would keep
    // each other alive for good; a weak one lets a late candidate find its target gone and be
    // dropped. The empty optional, which marks the end of the candidates, is passed on as an empty
    // text.
    auto trickle = [](std::weak_ptr<webrtc::PeerConnection> to) {
      return [to](std::optional<webrtc::IceCandidate> c) {
        if (auto pc = to.lock()) (void)webrtc::add_remote_candidate(*pc, c ? c->attribute : std::string());
      };
    };
    // Set before any local description is applied, as that is what starts gathering; a handler set
    // later could miss the first candidates.
    a->on_ice_candidate(trickle(b));
    b->on_ice_candidate(trickle(a));
    auto remote = std::make_shared<std::shared_ptr<webrtc::DataChannel>>();
    // Shared with the callbacks, so they still have something to write to if they run after open
    // has returned early; atomic, because the loop below reads it while a callback may set it from
    // another thread.
    auto remote_open = std::make_shared<std::atomic<bool>>(false);
    b->on_data_channel([remote, remote_open](std::shared_ptr<webrtc::DataChannel> ch) {
      ch->on_open([remote_open] { remote_open->store(true); });
      *remote = std::move(ch);
    });
    // Made before the offer, so that the offer describes a data channel; without one there would
    // be nothing for the two sides to negotiate.
    auto channel = run_coro(io, a->create_data_channel("raw"));
    if (!channel) return *why = "channel: " + channel.error().message, false;
    auto local_open = std::make_shared<std::atomic<bool>>(false);
    (*channel)->on_open([local_open] { local_open->store(true); });
    auto offer = run_coro(io, a->create_offer());
    // The order is that of the exchange: the offer is local to a, then remote to b, and the answer
    // below goes the other way. Each step is run only when the one before it succeeded.
    if (!offer || !run_coro(io, a->set_local_description(*offer)) || !run_coro(io, b->set_remote_description(*offer)))
      return *why = "offer could not be applied", false;
    auto answer = run_coro(io, b->create_answer());
    if (!answer || !run_coro(io, b->set_local_description(*answer)) ||
        !run_coro(io, a->set_remote_description(*answer)))
      return *why = "answer could not be applied", false;
    const auto until = Clock::now() + 20s;
    // Both ends are waited for, as both are detached next, and the remote channel exists only once
    // b has announced it.
    while (!local_open->load() || !remote_open->load()) {
      if (Clock::now() > until) return *why = "the raw channel did not open", false;
      std::this_thread::sleep_for(1ms);
    }
    auto da = run_coro(io, (*channel)->detach());
    auto db = run_coro(io, (*remote)->detach());
    if (!da || !db) return *why = "detach failed", false;
    from_a = *da;
    from_b = *db;
    auto first = run_coro(io, from_a->write({1, 2, 3}));
    webrtc::Bytes buffer(16);
    auto got = run_coro(io, from_b->read(buffer));
    // The read must give exactly the three bytes written; the 16-byte buffer leaves room to notice
    // a longer message.
    if (!first || !got || *got != 3) return *why = "first message did not arrive", false;
    connect_ms = ms_since(started);
    return true;
  }
  // Uses a context of its own because the one given to open is not kept. The pointers are null
  // when open failed before the connections were made.
  ~RawSession() {
    asio::io_context io;
    if (a) run_coro(io, a->close());
    if (b) run_coro(io, b->close());
  }
};

asio::awaitable<void> write_all(std::shared_ptr<webrtc::DetachedChannel> ch, std::shared_ptr<std::string> error) {
  const webrtc::Bytes m = message_of(kMessage);
  for (std::size_t sent = 0; sent < kTotal; sent += kMessage) {
    const std::size_t n = std::min(kMessage, kTotal - sent);
    // A new Bytes is built for each message, so a copy of up to 60,000 bytes is part of this
    // benchmark's time; send_all passes a span over its one buffer instead.
    auto r = co_await ch->write(webrtc::Bytes(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(n)));
    if (!r) {
      *error = "write: " + r.error().message;
      co_return;
    }
  }
}

asio::awaitable<void> read_all(std::shared_ptr<webrtc::DetachedChannel> ch, std::shared_ptr<std::string> error) {
  // One buffer serves all reads; only the returned count matters, and a count of 0 is taken as the
  // end of the channel.
  webrtc::Bytes buffer(webrtc::kReadSize);
  for (std::size_t got = 0; got < kTotal;) {
    auto r = co_await ch->read(buffer);
    if (!r || *r == 0) {
      *error = r ? "the channel ended" : "read: " + r.error().message;
      co_return;
    }
    got += *r;
  }
}

void BM_RawDataChannel(benchmark::State& state) {
  asio::io_context io;
  RawSession session;
  std::string why;
  if (!session.open(io, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  // The same loop as in BM_WebRtcStream, with the same total and message size, so the ratio of the
  // two shows what the record adds over the channel.
  for (auto _ : state) {
    auto error = std::make_shared<std::string>();
    asio::co_spawn(io, write_all(session.from_a, error), asio::detached);
    asio::co_spawn(io, read_all(session.from_b, error), asio::detached);
    io.restart();
    io.run();
    if (!error->empty()) state.SkipWithError(error->c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["connect_ms"] = session.connect_ms;
}

/// Offer, answer and the trickled candidates between two peer programs, until both saw the
/// channel open; the time to the first message.
bool connect_peers(ExternalPeer& offerer, ExternalPeer& answerer, double* connect_ms, std::string* why) {
  const auto started = Clock::now();
  if (!offerer.start_session({}) || !answerer.start_session({.offerer = false})) return *why = "start", false;
  auto offer = offerer.wait_for("local_description", 10s);
  if (!offer) return *why = "no offer", false;
  answerer.remote_description("offer", qor_common::testing::event_text(*offer, "sdp"));
  auto answer = answerer.wait_for("local_description", 10s);
  if (!answer) return *why = "no answer", false;
  offerer.remote_description("answer", qor_common::testing::event_text(*answer, "sdp"));
  const auto until = Clock::now() + 20s;
  // Candidates are exchanged until both programs have reported the open channel; those still
  // arriving afterwards are not passed on. The polls at the end of each turn collect new events
  // for the next one.
  while (!offerer.seen("channel_open") || !answerer.seen("channel_open")) {
    if (Clock::now() > until) return *why = "channels did not open", false;
    for (const auto& c : offerer.take_all("local_candidate"))
      answerer.remote_candidate(qor_common::testing::event_text(c, "candidate"),
                                qor_common::testing::event_text(c, "sdp_mid"));
    for (const auto& c : answerer.take_all("local_candidate"))
      offerer.remote_candidate(qor_common::testing::event_text(c, "candidate"),
                               qor_common::testing::event_text(c, "sdp_mid"));
    offerer.poll(5ms);
    answerer.poll(5ms);
  }
  offerer.send("data", std::vector<std::uint8_t>{1, 2, 3});
  if (!answerer.wait_for("message", 10s)) return *why = "first message did not arrive", false;
  *connect_ms = ms_since(started);
  return true;
}

void peers_bench(benchmark::State& state, PeerKind kind) {
  // A skipped run is reported as an error, which RatioReporter ignores; its median is then 0 and
  // the closing line that names this benchmark is left out.
  if (!ExternalPeer::available(kind)) {
    state.SkipWithError("peer program unavailable");
    return;
  }
  std::string why;
  auto offerer = ExternalPeer::start(kind, &why);
  // The second program is started only if the first one was, so a failure of the first keeps its
  // reason in why.
  auto answerer = offerer ? ExternalPeer::start(kind, &why) : nullptr;
  double connect_ms = 0;
  if (!offerer || !answerer || !connect_peers(*offerer, *answerer, &connect_ms, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const webrtc::Bytes m = message_of(kMessage);
  for (auto _ : state) {
    std::size_t got = 0;
    for (std::size_t sent = 0; sent < kTotal; sent += kMessage) {
      offerer->send("data", std::span(m.data(), std::min(kMessage, kTotal - sent)));
      // Messages that have already come back are counted between the sends, so they need not all
      // be held until the last one is out.
      for (const auto& e : answerer->take_all("message")) got += qor_common::testing::event_data(e).size();
    }
    // The 120 s begin after the last send, so they limit only the wait for what is still on its
    // way.
    const auto until = Clock::now() + 120s;
    while (got < kTotal && Clock::now() < until) {
      answerer->poll(10ms);
      for (const auto& e : answerer->take_all("message")) got += qor_common::testing::event_data(e).size();
    }
    if (got < kTotal) state.SkipWithError("not every byte arrived");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["connect_ms"] = connect_ms;
  offerer->close_all();
  answerer->close_all();
}

void BM_AiortcPeers(benchmark::State& state) { peers_bench(state, PeerKind::aiortc); }
void BM_WebrtcbinPeers(benchmark::State& state) { peers_bench(state, PeerKind::webrtcbin); }

// One iteration per repetition, so each repetition opens a new session and gives one sample to the
// medians and the bootstrap. Real time is used because much of the work is done outside the
// benchmark's own thread. The argument is the timeout in milliseconds and part of the name the
// ratios look up.
BENCHMARK(BM_WebRtcStream)->Arg(0)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDataChannel)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AiortcPeers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebrtcbinPeers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread of the WebRTC runtime: the namespace is entered by the whole process.
  qor_common::testing::LoopbackNetwork net;
  // The object lives until main returns, so it outlasts the benchmarks. Without the namespace
  // nothing is measured.
  if (!net.ready()) {
    std::fprintf(stderr, "webrtc_stream_bench: no loopback network: %s\n", net.reason().c_str());
    return 1;
  }
  // The stack and the option reader are in place before run_main, as the sessions are opened
  // inside the benchmarks.
  webrtc::set_stack(webrtc::native_stack());
  webrtc::set_option_reader(
      [](std::string_view key) { return key == "ice-servers" ? std::string(kIceServers) : std::string(); });
  // All four are inverse, so a figure above 1 means WebRtcStream was faster: with medians of 500
  // ms for it and 400 ms for the raw channel the line shows 400 / 500, or 0.80x. The names must
  // match function and argument exactly, else the line is silently left out.
  return qor_bench::run_main(
      argc, argv,
      {{"WebRtcStream over the raw data channel", "BM_WebRtcStream/0", "BM_RawDataChannel", true},
       {"WebRtcStream with a 10 s timeout over the raw data channel", "BM_WebRtcStream/10000", "BM_RawDataChannel",
        true},
       {"WebRtcStream over aiortc", "BM_WebRtcStream/0", "BM_AiortcPeers", true},
       {"WebRtcStream over webrtcbin", "BM_WebRtcStream/0", "BM_WebrtcbinPeers", true}});
}
