/*
 * Drives WebRtcStream through connecting, framing, timeouts, closing and caching against a fake
 * WebRTC stack. The checks sit mainly in coroutines that a test body runs on the fixture's
 * io_context, while the fake stack is given the I/O runtime's executor, so effects such as a
 * background close appear on other threads and have to be polled for. A scenario connects, takes
 * the newest peer connection the fake has recorded as its own, then plays the far side by opening
 * channels, sending fragments or reporting states. The option reader and the peer cache are shared
 * beyond a single session, so the fixture sets them up before its tests and resets them
 * afterwards.
 */
#include "qor_common/webrtc/stream.hpp"

#include <sys/mman.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qor_common/log.hpp"
#include "qor_common/stream.hpp"
#include "qor_common/testing/asio_run.hpp"
#include "qor_common/testing/webrtc_fake.hpp"

namespace qor_common::webrtc {
namespace {

namespace asio = boost::asio;
using qor_common::testing::FakeChannelOptions;
using qor_common::testing::FakeDataChannel;
using qor_common::testing::FakePeerConnection;
using qor_common::testing::run;
using qor_common::testing::ScopedFakeStack;
using Code = Error::Code;
using namespace std::chrono_literals;

// The ASSERT macros of GoogleTest leave with a plain return, which a coroutine may not contain, so
// this records the failure and uses co_return. It ends the enclosing coroutine alone: a coroutine
// awaiting that one carries on and must check for itself, as the callers of open_offer do with
// CO_ASSERT(s && ch).
#define CO_ASSERT(c)                            \
  do {                                          \
    if (!(c)) {                                 \
      ADD_FAILURE() << "assertion failed: " #c; \
      co_return;                                \
    }                                           \
  } while (0)

// Suspends on a timer instead of sleeping, so other coroutines on the same executor can run in the
// meantime.
asio::awaitable<void> pause() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(1ms);
  co_await t.async_wait(asio::use_awaitable);
}

/// Waits in short pauses until the condition holds, for at most 10 s (the work it waits for runs on
/// the I/O runtime's threads, which a loaded machine may keep waiting).
template <class F>
asio::awaitable<bool> eventually(F f) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) co_return true;
    co_await pause();
  }
  // One last look after the deadline, so a condition that came true during the final pause still
  // counts.
  co_return f();
}

// Test bytes whose order can be checked. i * 7 alone repeats every 256 bytes once cut to eight
// bits; the i / 251 term shifts later blocks, so b[0] is 0 but b[256] is 1792 + 1, which is cut to
// 1. Swapped or repeated fragments therefore do not compare equal by accident.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// Empties the shared cache from code that is not a coroutine. try_lock does not wait, so it is
// retried up to 1000 times with 1 ms sleeps; if the lock stays taken for that long, the function
// returns with the entries still there.
void clear_cache() {
  auto& cache = peer_cache();
  for (int i = 0; i < 1000; ++i) {
    if (auto g = cache.lock.try_lock()) {
      cache.map.clear();
      return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

// Reports 9999 when the lock is taken, so a busy cache is not mistaken for an empty one. Under
// eventually() this just leads to another try; in a direct comparison it fails the check.
std::size_t cache_size() {
  auto& cache = peer_cache();
  auto g = cache.lock.try_lock();
  return g ? cache.map.size() : 9999;
}

// A taken lock also gives false, so false does not prove that the key is missing.
bool cached(const std::string& key) {
  auto& cache = peer_cache();
  auto g = cache.lock.try_lock();
  return g && cache.map.count(key) == 1;
}

// Holds what a scenario shares: the option values, the io_context its coroutine runs on and the
// fake stack. The reader installed by SetUp captures this and reads options_, so it has to be
// removed in TearDown, before the members are destroyed.
class WebRtcStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_option_reader([this](std::string_view key) {
      auto it = options_.find(std::string(key));
      // An option that is not in the map reads as an empty string, so the tests using this reader
      // run with congestion control unset.
      return it == options_.end() ? std::string() : it->second;
    });
    // Entries left by an earlier test would spoil the exact cache sizes and peer connection counts
    // checked later.
    clear_cache();
  }
  void TearDown() override {
    // Cached sessions hold on to peer connections of the fake stack, so they are let go while
    // fake_ still exists.
    clear_cache();
    set_option_reader(nullptr);
  }

  std::map<std::string, std::string> options_{{"ice-servers", "stun:127.0.0.1:3478"}};
  asio::io_context io_;
  // The fake works on the I/O runtime's executor and not on io_, which is why its effects are not
  // ordered with the test coroutine.
  ScopedFakeStack fake_{io_runtime()->get_executor()};
};

/// An offering session whose bootstrap channel is open.
asio::awaitable<void> open_offer(ScopedFakeStack* fake, std::uint64_t timeout_ms, std::optional<WebRtcStream>* out,
                                 std::shared_ptr<FakeDataChannel>* channel) {
  auto op = WebRtcStream::connect("", timeout_ms, false);
  // An asio awaitable can be moved but not copied, and its body does not start until it is
  // awaited; hence the std::move here and in the other calls.
  auto s = co_await std::move(op);
  CO_ASSERT(s);
  // The connect that has just finished made the newest peer connection, so back() belongs to this
  // session. The scenarios rely on this again after calling open_offer.
  auto pc = (*fake)->peer_connections().back();
  CO_ASSERT(pc->local_channels().size() == 1);
  *channel = pc->local_channels()[0];
  (*channel)->open();
  // The channel was opened above, before this wait; with a timeout of 0 and a closed channel
  // nothing here would end the wait.
  auto c = s->wait_connected();
  Status connected = co_await std::move(c);
  CO_ASSERT(connected);
  // Filled in last, so a failed check above leaves the caller's optional empty and its own
  // CO_ASSERT stops the scenario.
  out->emplace(std::move(*s));
}

// Connects as the offering side under three option settings and checks what reached the fake stack
// and what the returned session holds. The bootstrap channel is never opened here, so the state
// must still be connecting.
asio::awaitable<void> offering_setup(ScopedFakeStack* fake) {
  struct Case {
    std::string endpoint;
    std::string congestion;
    std::uint32_t limit;
    int switch_value;
  };
  for (const Case& c : {Case{"", "", 7, 1}, Case{"webrtc://", "Y", 74, 0}, Case{"", "y", 7, 1}}) {
    // The option is read through the reader the fixture installed.
    set_option_reader([c](std::string_view key) -> std::string {
      if (key == "allow-webrtc-congestion-control") return c.congestion;
      return key == "ice-servers" ? "stun:127.0.0.1:3478" : "";
    });
    auto op = WebRtcStream::connect(c.endpoint, 1234, false);
    auto s = co_await std::move(op);
    CO_ASSERT(s);
    auto pc = (*fake)->peer_connections().back();
    EXPECT_EQ(pc->settings().binding_request_limit, c.limit);
    EXPECT_TRUE(pc->settings().mdns_disabled && pc->settings().detach_data_channels);
    EXPECT_EQ((*fake)->congestion_switch(), c.switch_value);
    EXPECT_EQ(pc->configuration().ice_servers, parse_ice_servers("stun:127.0.0.1:3478"));
    EXPECT_EQ(pc->configuration().policy, IceTransportPolicy::all);
    CO_ASSERT(pc->local_channels().size() == 1u);
    EXPECT_EQ(pc->local_channels()[0]->label(), "bootstrap");
    EXPECT_EQ(s->session_fingerprint, pc->fingerprint());
    EXPECT_EQ(s->stream_timeout_ms, 1234u);
    // After a connect has returned its session, the count is back at zero and delivered is set.
    // drops_and_races checks the same count after a connect that may have been given up.
    EXPECT_EQ(s->handover->count.load(), 0u);
    EXPECT_TRUE(s->handover->delivered.load());
    EXPECT_EQ(s->connection_state(), ConnectionState::connecting());
    // The local endpoint is the offer without its candidates.
    auto payload = decode_endpoint(*s->local_endpoint);
    CO_ASSERT(payload);
    auto offer = parse_description(*payload);
    CO_ASSERT(offer);
    EXPECT_EQ(offer->type, SdpType::offer);
    EXPECT_EQ(offer->sdp.find("a=candidate"), std::string::npos);
    EXPECT_TRUE(pc->local_description().has_value());
  }
}

TEST_F(WebRtcStreamTest, OfferingSetupSettingsChannelAndEndpoint) {
  run(io_, offering_setup(&fake_));
  // The three sessions went out of scope inside the coroutine, yet their entries remain: letting
  // go of a WebRtcStream neither closes the session nor removes it from the cache. Releasing a
  // stream::Stream does both, as drops_and_races shows.
  EXPECT_EQ(cache_size(), 3u);
  for (const auto& pc : fake_->peer_connections()) EXPECT_TRUE(cached("offer:" + pc->fingerprint()));
}

// Sends messages around the fragment size, checks the exact fragments written, then feeds the same
// fragments back as if the far side had sent them. One session serves all the cases, so state left
// over from one message would show up in the next.
asio::awaitable<void> framing_both_ways(ScopedFakeStack* fake) {
  std::optional<WebRtcStream> s;
  std::shared_ptr<FakeDataChannel> ch;
  auto opened = open_offer(fake, 5000, &s, &ch);
  co_await std::move(opened);
  CO_ASSERT(s && ch);
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::uint8_t, std::size_t>> fragments;  // header, fragment length
  };
  // A fragment is one header byte and at most 60000 bytes of payload, and the lengths here include
  // the header. An empty message still sends one fragment of a lone header. 60001 bytes split into
  // 60000 + 1, giving lengths 60001 and 2, while 120000 bytes fill two fragments exactly and no
  // empty third one follows. The empty list in the last case selects the separate check below.
  const std::vector<Case> cases = {
      {0, {{0, 1}}},
      {1, {{0, 2}}},
      {60000, {{0, 60001}}},
      {60001, {{1, 60001}, {0, 2}}},
      {120000, {{1, 60001}, {0, 60001}}},
      {1 << 20, {}},
  };
  for (const auto& c : cases) {
    const Bytes message = pattern(c.size);
    // The channel keeps its whole write history, so the fragments of this case are those after the
    // count taken here.
    const std::size_t before = ch->written_count();
    auto send_op = s->send(message);
    SendResult sent = co_await std::move(send_op);
    EXPECT_TRUE(sent) << c.size;
    auto all = ch->written();
    std::vector<Bytes> frags(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (!c.fragments.empty()) {
      EXPECT_EQ(frags.size(), c.fragments.size()) << c.size;
      for (std::size_t i = 0; i < frags.size() && i < c.fragments.size(); ++i) {
        EXPECT_EQ(frags[i][0], c.fragments[i].first) << c.size << " fragment " << i;
        EXPECT_EQ(frags[i].size(), c.fragments[i].second) << c.size << " fragment " << i;
      }
    } else {
      // 1 MiB: 17 full fragments of 60000 and one of the rest.
      EXPECT_EQ(frags.size(), 18u);
      for (std::size_t i = 0; i + 1 < frags.size(); ++i) EXPECT_EQ(frags[i].size(), 60001u);
      // 1048576 - 17 * 60000 leaves 28576 bytes, and the header makes it 28577.
      EXPECT_EQ(frags.back().size(), 1 + (1 << 20) - 17 * 60000u);
      EXPECT_EQ(frags.back()[0], FRAG_END);
    }
    Bytes joined;
    for (const auto& f : frags) joined.insert(joined.end(), f.begin() + 1, f.end());
    EXPECT_EQ(joined, message) << c.size;
    // The same fragments arriving from the far side make the message again.
    for (const auto& f : frags) ch->far_send(f);
    auto next_op = s->next();
    NextResult got = co_await std::move(next_op);
    // The outer test is for an error, the inner one for the end of the stream. The zero-length
    // case must pass both: a lone FRAG_END header is an empty message, whereas a channel message
    // without even a header ends the stream.
    CO_ASSERT(got && *got);
    EXPECT_EQ(**got, message) << c.size;
  }
  // A short fragment that is not the last is accepted.
  ch->far_send(Bytes{FRAG_MORE, 'a', 'b'});
  ch->far_send(Bytes{FRAG_END, 'c'});
  auto next_op = s->next();
  NextResult got = co_await std::move(next_op);
  CO_ASSERT(got && *got);
  EXPECT_EQ(**got, (Bytes{'a', 'b', 'c'}));
}

TEST_F(WebRtcStreamTest, FragmentsBothWays) { run(io_, framing_both_ways(&fake_), std::chrono::seconds(60)); }

// Lets two reads time out while a message is partly received and expects the third to return it
// whole. The fragments already taken in must therefore stay with the session and not with the read
// that was given up.
asio::awaitable<void> next_timeout_loses_nothing(ScopedFakeStack* fake) {
  std::optional<WebRtcStream> s;
  std::shared_ptr<FakeDataChannel> ch;
  auto opened = open_offer(fake, 5000, &s, &ch);
  co_await std::move(opened);
  CO_ASSERT(s && ch);
  // 150000 bytes make fragments of 60000, 60000 and 30000, sent one at a time between the reads.
  const Bytes message = pattern(150000);
  Bytes first{FRAG_MORE};
  first.insert(first.end(), message.begin(), message.begin() + 60000);
  Bytes second{FRAG_MORE};
  second.insert(second.end(), message.begin() + 60000, message.begin() + 120000);
  Bytes last{FRAG_END};
  last.insert(last.end(), message.begin() + 120000, message.end());
  stream::Stream stream(*s);
  ch->far_send(first);
  auto t1 = stream.next_timeout(20);
  auto none = co_await std::move(t1);
  // A timeout is a success without a message, not an error, so the outer result must hold while
  // the inner one is empty.
  CO_ASSERT(none);
  EXPECT_FALSE(*none);
  ch->far_send(second);
  auto t2 = stream.next_timeout(20);
  auto none2 = co_await std::move(t2);
  CO_ASSERT(none2);
  EXPECT_FALSE(*none2);
  ch->far_send(last);
  auto t3 = stream.next_timeout(5000);
  auto whole = co_await std::move(t3);
  CO_ASSERT(whole && *whole);
  EXPECT_EQ(**whole, message);
  // The counter takes in raw channel bytes, so the three header bytes are added to the payload:
  // 150003.
  EXPECT_EQ(s->bytes_received->load(), 150000u + 3);
  EXPECT_EQ(s->peer_connection.use_count() > 0, true);
}

TEST_F(WebRtcStreamTest, NextTimeoutInTheMiddleOfAMessageLosesNothing) { run(io_, next_timeout_loses_nothing(&fake_)); }

// For each kind of bad or final input, checks what the first read reports, that the session then
// closes, and that a later read reports the close instead. The last part covers the size limit on
// a session of its own.
asio::awaitable<void> invalid_data_closes(ScopedFakeStack* fake) {
  struct Case {
    Bytes message;
    Code code;
    std::string text;  // empty: the end of the stream
  };
  // The header byte must be 0 or 1, and a fragment announcing more must carry some payload. The
  // empty channel message is no error: the read succeeds with nothing in it, so the code in that
  // row is not compared.
  const std::vector<Case> cases = {
      {Bytes{FRAG_MORE}, Code::invalid_data, "WebRTC FRAG_MORE fragment carries no payload"},
      {Bytes{2, 'x'}, Code::invalid_data, "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE"},
      {Bytes{}, Code::other, ""},
  };
  for (const auto& c : cases) {
    std::optional<WebRtcStream> s;
    std::shared_ptr<FakeDataChannel> ch;
    auto opened = open_offer(fake, 5000, &s, &ch);
    co_await std::move(opened);
    CO_ASSERT(s && ch);
    auto pc = (*fake)->peer_connections().back();
    ch->far_send(Bytes{FRAG_MORE, 'p'});  // a partial message, emptied by the error
    ch->far_send(c.message);
    auto op = s->next();
    NextResult r = co_await std::move(op);
    if (c.text.empty()) {
      CO_ASSERT(r);
      EXPECT_FALSE(*r);
    } else {
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().message, c.text);
    }
    // The refused input is counted too. The partial fragment gives 2 bytes, and the cases add 1, 2
    // and 0, making 3, 4 and 2.
    EXPECT_EQ(s->bytes_received->load(), 2 + c.message.size());
    // The read returns before the close has necessarily run, so both the close and the state
    // change are polled for.
    bool closed = co_await eventually([&] { return pc->close_count() >= 1; });
    EXPECT_TRUE(closed);
    bool state_closed = co_await eventually([&] { return s->connection_state() == ConnectionState::closed("closed"); });
    EXPECT_TRUE(state_closed);
    auto again = s->next();
    NextResult later = co_await std::move(again);
    CO_ASSERT(!later);
    EXPECT_EQ(later.error().message, "WebRTC connection closed: closed");
  }
  // The receive limit, on a record with a small maximum.
  std::optional<WebRtcStream> s;
  std::shared_ptr<FakeDataChannel> ch;
  auto opened = open_offer(fake, 5000, &s, &ch);
  co_await std::move(opened);
  CO_ASSERT(s && ch);
  // The limit is a shared pointer to a constant, so it is replaced as a whole, and for this copy
  // of the session. It applies to the payload after reassembly, headers left out, and is
  // inclusive: 3 + 1 = 4 bytes pass, 3 + 2 = 5 do not.
  s->max_message_size = std::make_shared<const std::uint64_t>(4);
  ch->far_send(Bytes{FRAG_MORE, 1, 2, 3});
  ch->far_send(Bytes{FRAG_END, 4});
  auto ok_op = s->next();
  NextResult ok = co_await std::move(ok_op);
  EXPECT_TRUE(ok && *ok && (*ok)->size() == 4);
  ch->far_send(Bytes{FRAG_MORE, 1, 2, 3});
  ch->far_send(Bytes{FRAG_END, 4, 5});
  auto big_op = s->next();
  NextResult big = co_await std::move(big_op);
  CO_ASSERT(!big);
  EXPECT_EQ(big.error().code, Code::invalid_data);
  EXPECT_EQ(big.error().message, "WebRTC reassembled message exceeded maximum frame size");
}

TEST_F(WebRtcStreamTest, InvalidDataAndTheEndCloseTheSession) {
  // Must exist before the run, as it is to catch the messages logged during it.
  log::CaptureLog capture;
  run(io_, invalid_data_closes(&fake_));
  EXPECT_TRUE(capture.contains("WebRTC data channel ended (reset or empty message)"));
}

// Four independent ways for a send to fail, each on a new session: no connection in time, a
// message too long, a stalled write and a refused write.
asio::awaitable<void> send_timeouts(ScopedFakeStack* fake) {
  // Never connected.
  {
    // connect returns without waiting for the channel to open. The wait falls to the send, which
    // gives up after the session's 30 ms with the connect message and not the send one.
    auto op = WebRtcStream::connect("", 30, false);
    auto s = co_await std::move(op);
    CO_ASSERT(s);
    const Bytes msg_send_op = Bytes{1};
    auto send_op = s->send(msg_send_op);
    SendResult r = co_await std::move(send_op);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().code, Code::timed_out);
    EXPECT_EQ(r.error().message, "WebRTC connect timeout");
  }
  // Overflow, checked before anything is written, on memory that is never touched.
  {
    std::optional<WebRtcStream> s;
    std::shared_ptr<FakeDataChannel> ch;
    auto opened = open_offer(fake, 5000, &s, &ch);
    co_await std::move(opened);
    CO_ASSERT(s && ch);
    // Reserves address space without committing memory, which lets a length of kSendLimit be
    // passed cheaply. That exact length must already be refused, so the longest allowed message is
    // shorter than kSendLimit.
    void* huge = mmap(nullptr, kSendLimit, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    CO_ASSERT(huge != MAP_FAILED);
    auto send_op = s->send(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(huge), kSendLimit));
    SendResult r = co_await std::move(send_op);
    // Released after the send has ended, since the span points into it, and before the checks,
    // which may leave the block early.
    munmap(huge, kSendLimit);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().code, Code::invalid_input);
    EXPECT_EQ(r.error().message, "Overflow");
    EXPECT_EQ(ch->written_count(), 0u);
  }
  // Stalled writes: the send times out, the close keeps the gate, later sends see the close.
  {
    std::optional<WebRtcStream> s;
    std::shared_ptr<FakeDataChannel> ch;
    // A short timeout of 50 ms: the channel is already open, so it is the stalled write that uses
    // it up and the message is the send one.
    auto opened = open_offer(fake, 50, &s, &ch);
    co_await std::move(opened);
    CO_ASSERT(s && ch);
    auto pc = (*fake)->peer_connections().back();
    ch->stall_writes(true);
    const Bytes msg_send_op = Bytes{1, 2, 3};
    auto send_op = s->send(msg_send_op);
    SendResult r = co_await std::move(send_op);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().code, Code::timed_out);
    EXPECT_EQ(r.error().message, "WebRTC send timeout");
    bool closed = co_await eventually([&] { return pc->close_count() >= 1; });
    EXPECT_TRUE(closed);
    bool state_closed =
        co_await eventually([&] { return s->connection_state().kind == ConnectionState::Kind::closed; });
    EXPECT_TRUE(state_closed);
    const Bytes msg_later_op = Bytes{4};
    auto later_op = s->send(msg_later_op);
    SendResult later = co_await std::move(later_op);
    CO_ASSERT(!later);
    EXPECT_EQ(later.error().message, "WebRTC connection closed: closed");
  }
  // A write failing after part of the message went out closes the session; one failing on the
  // first fragment does not.
  {
    std::optional<WebRtcStream> s;
    std::shared_ptr<FakeDataChannel> ch;
    // With a timeout of 0 the send has no time limit, so the errors below can come from the writes
    // alone.
    auto opened = open_offer(fake, 0, &s, &ch);
    co_await std::move(opened);
    CO_ASSERT(s && ch);
    auto pc = (*fake)->peer_connections().back();
    // Write numbers count attempts on the channel, refused ones included. The 10-byte message is
    // write 0. The 70000-byte message splits into 60000 + 10000, writes 1 and 2, so refusing
    // number 2 stops it halfway, when the far side already holds a part it could not complete.
    ch->fail_write_at(0, "first write refused");
    ch->fail_write_at(2, "second fragment refused");
    const Bytes msg_first_op = pattern(10);
    auto first_op = s->send(msg_first_op);
    SendResult first = co_await std::move(first_op);
    CO_ASSERT(!first);
    EXPECT_EQ(first.error().message, "first write refused");
    const Bytes msg_second_op = pattern(70000);
    auto second_op = s->send(msg_second_op);
    SendResult second = co_await std::move(second_op);
    CO_ASSERT(!second);
    EXPECT_EQ(second.error().message, "second fragment refused");
    // Exactly one close: the refused first fragment had sent nothing, so it must not have closed
    // the session.
    bool closed = co_await eventually([&] { return pc->close_count() == 1; });
    EXPECT_TRUE(closed);
    // The background close holds the gate until it has finished on the I/O runtime.
    bool released = co_await eventually([&] { return s->send_gate->available() == 1u; });
    EXPECT_TRUE(released);
  }
}

TEST_F(WebRtcStreamTest, SendTimeoutsOverflowAndWriteFailures) { run(io_, send_timeouts(&fake_)); }

// Builds the endpoint of an imaginary offering peer. The fingerprint in the description becomes
// part of the cache key, so a test picks its own value to get a session of its own, or repeats one
// to meet the cached session.
std::string offer_endpoint(const std::string& fingerprint) {
  SessionDescription offer{SdpType::offer,
                           "v=0\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                           "a=fingerprint:" +
                               fingerprint + "\r\n"};
  return *encode_endpoint(offer, false);
}

// Follows one answering session through its life: connecting from an offer, reuse from the cache,
// choosing a data channel, a brief disconnect, and failure with cache cleaning. The steps build on
// each other, so their order matters.
asio::awaitable<void> answering_handlers(ScopedFakeStack* fake) {
  const std::string endpoint = offer_endpoint("sha-256 FF:EE");
  auto op = WebRtcStream::connect(endpoint, 5000, false);
  auto s = co_await std::move(op);
  CO_ASSERT(s);
  auto pc = (*fake)->peer_connections().back();
  EXPECT_EQ(pc->settings().binding_request_limit, 74u);
  EXPECT_TRUE(pc->remote_description().has_value());
  // The answering side takes the fingerprint from the offer it received; the offering side uses
  // that of its own peer connection.
  EXPECT_EQ(s->session_fingerprint, "sha-256 FF:EE");
  // The offering side creates the channel, so the answering side has none of its own and waits for
  // the far one.
  EXPECT_TRUE(pc->local_channels().empty());
  // A second connect with the same endpoint gets the same session; no new peer connection.
  auto again_op = WebRtcStream::connect(endpoint, 1, false);
  auto again = co_await std::move(again_op);
  CO_ASSERT(again);
  EXPECT_EQ(again->peer_connection, s->peer_connection);
  EXPECT_EQ(*again->local_endpoint, *s->local_endpoint);
  // The reused session keeps the timeout it was made with; the 1 passed by the second connect has
  // no effect.
  EXPECT_EQ(again->stream_timeout_ms, 5000u);
  EXPECT_EQ((*fake)->peer_connection_count(), 1u);

  auto unordered = pc->far_open_channel(FakeChannelOptions{"u", false});
  auto partial = pc->far_open_channel(FakeChannelOptions{"r0", true, 0});
  auto lifetime = pc->far_open_channel(FakeChannelOptions{"l", true, std::nullopt, 100});
  // The three channels announced before this one must not take the session's single place, since
  // they are not both ordered and fully reliable. This one takes it when announced, not when
  // opened: extra comes later with equal options, opens first and is still turned away.
  auto good = pc->far_open_channel(FakeChannelOptions{"good"});
  auto extra = pc->far_open_channel(FakeChannelOptions{"extra"});
  // Gives the handlers on the I/O runtime time to see the announcements before the channels open.
  co_await pause();
  for (const auto& ch : {unordered, partial, lifetime, extra}) ch->open();
  bool rejected = co_await eventually([&] {
    return unordered->close_count() == 1 && partial->close_count() == 1 && lifetime->close_count() == 1 &&
           extra->close_count() == 1;
  });
  EXPECT_TRUE(rejected);
  // Four channels have opened and been closed again without touching the state; the accepted one
  // is still to open.
  EXPECT_EQ(s->connection_state(), ConnectionState::connecting());
  good->open();
  auto c = s->wait_connected();
  Status connected = co_await std::move(c);
  EXPECT_TRUE(connected);
  EXPECT_EQ(good->close_count(), 0);
  good->far_send(Bytes{FRAG_END, 'h', 'i'});
  auto n = s->next();
  NextResult hi = co_await std::move(n);
  CO_ASSERT(hi && *hi);
  EXPECT_EQ(**hi, (Bytes{'h', 'i'}));

  // Disconnected then connected: the flag toggles, the state stays connected.
  pc->report_state(PeerConnectionState::disconnected);
  bool flagged = co_await eventually([&] { return s->disconnected->load(); });
  EXPECT_TRUE(flagged);
  pc->report_state(PeerConnectionState::connected);
  bool cleared = co_await eventually([&] { return !s->disconnected->load(); });
  EXPECT_TRUE(cleared);
  EXPECT_EQ(s->connection_state(), ConnectionState::connected());

  // Failed, then closed: closed("failed") then closed("closed"), the channel closed twice, the
  // cache entries (two keys for this one peer connection) removed on the first report.
  {
    auto& cache = peer_cache();
    // The guard has to go out of scope before the failure is reported, because removing the
    // entries needs the same lock.
    auto g = cache.lock.try_lock();
    CO_ASSERT(g);
    // A second key for the same peer connection shows that cleaning goes by the peer connection
    // and not by the key the session was made under.
    cache.map.insert_or_assign("offer:second key", *s);
    EXPECT_EQ(cache.map.size(), 2u);
  }
  pc->report_state(PeerConnectionState::failed);
  bool failed = co_await eventually([&] { return s->connection_state() == ConnectionState::closed("failed"); });
  EXPECT_TRUE(failed);
  bool emptied = co_await eventually([&] { return cache_size() == 0; });
  EXPECT_TRUE(emptied);
  bool once = co_await eventually([&] { return good->close_count() == 1; });
  EXPECT_TRUE(once);
  pc->report_state(PeerConnectionState::closed);
  bool closed = co_await eventually([&] { return s->connection_state() == ConnectionState::closed("closed"); });
  EXPECT_TRUE(closed);
  bool twice = co_await eventually([&] { return good->close_count() == 2; });
  EXPECT_TRUE(twice);
}

TEST_F(WebRtcStreamTest, AnsweringSideChannelsStatesAndCacheCleaning) {
  log::CaptureLog capture;
  run(io_, answering_handlers(&fake_));
  EXPECT_TRUE(capture.contains("Rejecting WebRTC data channel u: not ordered and fully reliable"));
  EXPECT_TRUE(capture.contains("Rejecting WebRTC data channel r0: not ordered and fully reliable"));
  EXPECT_TRUE(capture.contains("Ignoring extra WebRTC data channel extra"));
  EXPECT_TRUE(capture.contains("Remote data channel good ready"));
  EXPECT_TRUE(capture.contains("Start webrtc with cached peer"));
  EXPECT_TRUE(capture.contains("WebRTC session peer connection state: disconnected"));
  EXPECT_TRUE(capture.contains("WebRTC session closing due to failed"));
  EXPECT_TRUE(capture.contains("WebRTC session removed key: answer:sha-256 FF:EE"));
  EXPECT_TRUE(capture.contains("WebRTC session removed key: offer:second key"));
}

// Covers sessions that lose a holder: a connect given up during setup, one given up while the
// session is in use elsewhere, and the release of a Stream. It ends with two endpoints that
// connect must refuse.
asio::awaitable<void> drops_and_races(ScopedFakeStack* fake) {
  // A connect given up before its setup ends: the session is marked and closed in the background.
  (*fake)->hold_descriptions(true);
  auto op = WebRtcStream::connect("", 5000, false);
  // The descriptions are held, so the connect cannot end first; the time only has to let the setup
  // make its peer connection on the I/O runtime, which a loaded machine may not do within a few ms.
  auto given_up = co_await timeout::with_timeout(500, std::move(op));
  EXPECT_FALSE(given_up);
  CO_ASSERT((*fake)->peer_connection_count() == 1);
  auto abandoned = (*fake)->peer_connections().back();
  (*fake)->hold_descriptions(false);
  bool closed = co_await eventually([&] { return abandoned->close_count() == 1; });
  EXPECT_TRUE(closed);
  bool removed = co_await eventually([&] { return cache_size() == 0; });
  EXPECT_TRUE(removed);

  // The same given-up connect while another connect has received the session: nothing closed.
  const std::string endpoint = offer_endpoint("sha-256 AB:CD");
  auto first_op = WebRtcStream::connect(endpoint, 5000, false);
  auto first = co_await std::move(first_op);
  CO_ASSERT(first);
  auto shared_pc = (*fake)->peer_connections().back();
  auto second_op = WebRtcStream::connect(endpoint, 5000, false);
  // The result is ignored on purpose: whether this connect was given up or got the cached session,
  // the checks below must hold for the first holder.
  auto dropped = co_await timeout::with_timeout(0, std::move(second_op));
  (void)dropped;
  // That something does not happen cannot be polled for, so the pauses merely give an unwanted
  // close the chance to show.
  co_await pause();
  co_await pause();
  EXPECT_EQ(shared_pc->close_count(), 0);
  EXPECT_EQ(first->handover->count.load(), 0u);

  // Releasing a Stream closes the session for every holder, the cached copy included.
  { stream::Stream s(*first); }
  bool dropped_closed = co_await eventually([&] { return shared_pc->close_count() == 1; });
  EXPECT_TRUE(dropped_closed);
  bool gone = co_await eventually([&] { return cache_size() == 0; });
  EXPECT_TRUE(gone);
  // first is a separate copy of the record, yet it sees the close, so the connection state is
  // shared between copies.
  EXPECT_EQ(first->connection_state(), ConnectionState::closed("closed"));

  // A payload that is an answer fails in the stack; the peer connection is closed first.
  SessionDescription answer{SdpType::answer, "v=0\r\nm=application 9 x\r\na=fingerprint:sha-256 01\r\n"};
  auto bad_op = WebRtcStream::connect(*encode_endpoint(answer, true), 5000, false);
  auto bad = co_await std::move(bad_op);
  CO_ASSERT(!bad);
  EXPECT_EQ(bad.error().message, "invalid remote description type answer");
  EXPECT_EQ((*fake)->peer_connections().back()->close_count(), 1);
  // One character carries six bits and cannot make up a base64 byte, so decoding fails. The bare
  // prefix with nothing after it is accepted and makes an offer, as offering_setup shows.
  auto invalid_op = WebRtcStream::connect("webrtc://x", 5000, false);
  auto invalid = co_await std::move(invalid_op);
  CO_ASSERT(!invalid);
  EXPECT_EQ(invalid.error().message, kBadBase64);
}

TEST_F(WebRtcStreamTest, DroppedConnectsAndReleasedStreams) { run(io_, drops_and_races(&fake_)); }

// Takes the session and the message by value: it is spawned detached, and the copies in its frame
// outlive the caller's temporaries. The place for the result is not copied, so the caller must
// keep it alive until it has been filled.
asio::awaitable<void> send_and_store(WebRtcStream s, Bytes message, std::optional<SendResult>* out) {
  auto op = s.send(message);
  SendResult r = co_await std::move(op);
  out->emplace(std::move(r));
}

// Starts two sends without a time limit before the channel is open, and checks that they wait in
// turn and write in the order they began.
asio::awaitable<void> unbounded_sends_queue_at_the_gate(ScopedFakeStack* fake) {
  auto op = WebRtcStream::connect("", 0, false);
  auto s = co_await std::move(op);
  CO_ASSERT(s);
  auto ch = (*fake)->peer_connections().back()->local_channels()[0];
  auto ex = co_await asio::this_coro::executor;
  std::optional<SendResult> first, second;
  asio::co_spawn(ex, send_and_store(*s, Bytes{'a'}, &first), asio::detached);
  asio::co_spawn(ex, send_and_store(*s, Bytes{'b'}, &second), asio::detached);
  // Time for both senders to start and reach their waits; had either finished early, the check
  // below would show it.
  for (int i = 0; i < 20; ++i) co_await pause();
  // The first holds the gate while it waits for the connection; the second waits at the gate.
  EXPECT_FALSE(first || second);
  EXPECT_EQ(s->send_gate->available(), 0u);
  ch->open();
  // Also keeps first and second alive until the detached senders have written to them.
  bool done = co_await eventually([&] { return first && second; });
  CO_ASSERT(done);
  EXPECT_TRUE(*first && *second);
  EXPECT_EQ(ch->written(), (std::vector<Bytes>{Bytes{FRAG_END, 'a'}, Bytes{FRAG_END, 'b'}}));
}

TEST_F(WebRtcStreamTest, WithoutATimeoutSendersWaitInTurnAtTheGate) {
  run(io_, unbounded_sends_queue_at_the_gate(&fake_));
}

// Connects four times with one endpoint and expects a new peer connection each time: first because
// the relay-only flag differs, then because the cached session is marked abandoned, then because
// it is disconnected.
asio::awaitable<void> cache_reuse_rules(ScopedFakeStack* fake) {
  const std::string endpoint = offer_endpoint("sha-256 12:34");
  auto first_op = WebRtcStream::connect(endpoint, 5000, false);
  auto first = co_await std::move(first_op);
  CO_ASSERT(first);
  // The other relay-only flag: a new session that replaces the entry without closing the first.
  auto relay_op = WebRtcStream::connect(endpoint, 5000, true);
  auto relay = co_await std::move(relay_op);
  CO_ASSERT(relay);
  EXPECT_NE(relay->peer_connection, first->peer_connection);
  EXPECT_EQ((*fake)->peer_connection_count(), 2u);
  EXPECT_EQ((*fake)->peer_connections().back()->configuration().policy, IceTransportPolicy::relay);
  EXPECT_EQ((*fake)->peer_connections().front()->close_count(), 0);
  {
    auto& cache = peer_cache();
    auto g = cache.lock.try_lock();
    CO_ASSERT(g);
    // Both sessions have the same key, so the newer one replaces the older and the size stays at
    // one.
    CO_ASSERT(cache.map.size() == 1);
    EXPECT_EQ(cache.map.begin()->second.peer_connection, relay->peer_connection);
  }
  // A session marked as abandoned, or disconnected, is not handed out again.
  relay->handover->abandoned_close.store(true);
  // The flag matches the cached session this time, so the abandoned mark alone stands in the way.
  // It was set through relay but counts for the cached copy, since the two share it.
  auto third_op = WebRtcStream::connect(endpoint, 5000, true);
  auto third = co_await std::move(third_op);
  CO_ASSERT(third);
  EXPECT_NE(third->peer_connection, relay->peer_connection);
  third->disconnected->store(true);
  auto fourth_op = WebRtcStream::connect(endpoint, 5000, true);
  auto fourth = co_await std::move(fourth_op);
  CO_ASSERT(fourth);
  EXPECT_NE(fourth->peer_connection, third->peer_connection);
  EXPECT_EQ((*fake)->peer_connection_count(), 4u);
}

TEST_F(WebRtcStreamTest, CachedSessionsAreReusedOnlyWhenUsable) {
  log::CaptureLog capture;
  run(io_, cache_reuse_rules(&fake_));
  EXPECT_TRUE(capture.contains("Ignoring cached webrtc peer (relay_only false, wanted true)"));
  // Equal values in this message mean the session was passed over for its state and not for its
  // relay-only flag.
  EXPECT_TRUE(capture.contains("Ignoring cached webrtc peer (relay_only true, wanted true)"));
}

// Counts the threads of this process by name. Linux lists a directory per thread under
// /proc/self/task, with the name in comm; names are cut to 15 characters there, so a longer one
// would never match.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    n += line == name;
  }
  return n;
}

// Hands the sessions to the caller, so that all eight still exist when the threads are counted.
// Half of them are relay-only.
asio::awaitable<void> many_sessions(std::vector<WebRtcStream>* out) {
  for (int i = 0; i < 8; ++i) {
    auto op = WebRtcStream::connect("", 1000, i % 2 == 0);
    auto s = co_await std::move(op);
    CO_ASSERT(s);
    out->push_back(std::move(*s));
  }
}

TEST_F(WebRtcStreamTest, TwoIoThreadsServeEverySession) {
  std::vector<WebRtcStream> sessions;
  run(io_, many_sessions(&sessions));
  EXPECT_EQ(sessions.size(), 8u);
  // The thread count must not grow with the sessions: eight of them still share two threads.
  EXPECT_EQ(threads_named("webrtc-io"), 2);
}

// Uses plain TEST, without the fixture, so no fake stack is installed and connect must return an
// error instead of a session.
TEST(WebRtcStreamNoStack, ConnectFailsClearlyWithoutAStack) {
  asio::io_context io;
  auto r = qor_common::testing::run_coro(io, WebRtcStream::connect("", 1000, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kWebRtcUnavailable);
}

TEST(WebRtcCandidates, QueuedAsJsonInTheirMemberOrderUntilGatheringEnds) {
  async::Queue<std::string> q;
  auto state = std::make_shared<CandidateHandlerState>();
  state->sender = std::make_shared<CandidateSender>(q);
  on_ice_candidate(state, IceCandidate{"1 1 UDP 2122260223 127.0.0.1 5000 typ host", "", 0, std::nullopt});
  // An empty candidate marks the end of gathering and closes the queue, so the candidate after it
  // is dropped and the size stays at one.
  on_ice_candidate(state, std::nullopt);
  on_ice_candidate(state, IceCandidate{"2 1 UDP 1 127.0.0.1 5001 typ host", "", 0, std::nullopt});
  EXPECT_EQ(q.size(), 1u);
  EXPECT_TRUE(q.closed());
  // Compared as text, so the member order counts as well. The "candidate:" prefix is added on the
  // way in, an empty sdpMid stays an empty string, and a missing user name fragment becomes null.
  // The entry can still be taken out after the queue has closed.
  EXPECT_EQ(
      *q.try_pop(),
      R"({"candidate":"candidate:1 1 UDP 2122260223 127.0.0.1 5000 typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");
}

}  // namespace
}  // namespace qor_common::webrtc
