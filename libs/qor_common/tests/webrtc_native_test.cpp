// Two peers of the native stack on loopback: messages both ways on ordered and unordered channels,
// a fingerprint that is not the far side's certificate, close seen by the far side, and a loop of
// sessions that must leave threads, descriptors and memory where they were.
#include "qor_common/webrtc/native_stack.hpp"

#include <dirent.h>
#if defined(__SANITIZE_ADDRESS__)
// Declared by hand under the same condition as its calls in the last test, since the symbol exists
// only when the sanitizer's runtime is linked in.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer's allocator interface
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qor_common/testing/asio_run.hpp"
#include "qor_common/testing/webrtc_loopback.hpp"
#include "qor_common/webrtc/stream.hpp"

namespace qor_common::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

/// Runs an operation of the stack on the I/O runtime and waits for it.
template <class T>
T sync(asio::awaitable<T> op) {
  return qor_common::testing::run_on(*io_runtime(), std::move(op));
}

using qor_common::testing::eventually;
using qor_common::testing::loopback_settings;
using qor_common::testing::open_and_detach;
using qor_common::testing::thread_names;

// Reads one number from /proc/self/status. The offset skips the name and its colon, and stol skips
// the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120. A field that is not there
// gives -1.
long status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  return -1;
}

// Counts the entries of /proc/self/fd, leaving out "." and "..". The listing itself holds a
// descriptor open while it runs, so five open files are listed as six and returned as five.
long open_descriptors() {
  long n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own
}

// What one connection has reported so far. The stack's callbacks append while the test's thread
// polls, so each access goes through the mutex.
struct Events {
  std::mutex mutex;
  std::vector<PeerConnectionState> states;
  std::vector<std::shared_ptr<DataChannel>> channels;
  bool gathered = false;
  // Asks whether the state was ever reported, not whether it is the current one: states are only
  // appended. A connection that was connected for a moment and then failed still counts as having
  // been connected.
  bool saw(PeerConnectionState s) {
    std::lock_guard lock(mutex);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  std::size_t channel_count() {
    std::lock_guard lock(mutex);
    return channels.size();
  }
};

/// Two peer connections wired to each other: candidates trickle across, descriptions are exchanged
/// by connect(), each with an optional edit of the description in flight.
struct Pair {
  std::shared_ptr<PeerConnection> offerer, answerer;
  // Shared with the callbacks, which hold their own reference, so an event that arrives after the
  // Pair is gone still has somewhere to be written.
  std::shared_ptr<Events> offerer_events = std::make_shared<Events>();
  std::shared_ptr<Events> answerer_events = std::make_shared<Events>();

  // The callbacks are set before any description exists, so no candidate or state change of the
  // session can come before its handler.
  Pair() {
    auto stack = native_stack();
    auto a = stack->create_peer_connection(loopback_settings(), Configuration{});
    auto b = stack->create_peer_connection(loopback_settings(), Configuration{});
    EXPECT_TRUE(a && b);
    offerer = *a;
    answerer = *b;
    wire(offerer, answerer, offerer_events);
    wire(answerer, offerer, answerer_events);
  }

  static void wire(const std::shared_ptr<PeerConnection>& self, const std::shared_ptr<PeerConnection>& far,
                   const std::shared_ptr<Events>& events) {
    // Each connection's callback refers to the other connection. Strong pointers both ways would
    // form a cycle that keeps both alive, and the session loop at the end would then grow with
    // each round.
    std::weak_ptr<PeerConnection> weak_far = far;
    self->on_ice_candidate([weak_far, events](std::optional<IceCandidate> c) {
      auto f = weak_far.lock();
      if (!f) return;
      // An empty candidate marks the end of gathering; it is noted here and not passed to the far
      // side.
      if (!c) {
        std::lock_guard lock(events->mutex);
        events->gathered = true;
        return;
      }
      EXPECT_TRUE(c->attribute.find("127.0.0.1") != std::string::npos) << c->attribute;
      // Candidates may cross before the far side has its remote description, because connect()
      // sets the offerer's local description first. The far side has to accept them even that
      // early.
      EXPECT_TRUE(add_remote_candidate(*f, "candidate:" + c->attribute));
    });
    self->on_connection_state_change([events](PeerConnectionState s) {
      std::lock_guard lock(events->mutex);
      events->states.push_back(s);
    });
    self->on_data_channel([events](std::shared_ptr<DataChannel> ch) {
      std::lock_guard lock(events->mutex);
      events->channels.push_back(std::move(ch));
    });
  }

  // Runs the offer and answer exchange in its fixed order. Every test creates its channels before
  // calling this, so the offer already includes them. A failed ASSERT leaves only this method, and
  // the caller carries on.
  void connect(const std::function<void(std::string&)>& edit_offer = {},
               const std::function<void(std::string&)>& edit_answer = {}) {
    auto offer = sync(offerer->create_offer());
    ASSERT_TRUE(offer);
    ASSERT_TRUE(sync(offerer->set_local_description(*offer)));
    // The edit comes after the sender has taken its own description, so only the far side sees the
    // altered text. The answer below is handled the same way.
    if (edit_offer) edit_offer(offer->sdp);
    ASSERT_TRUE(sync(answerer->set_remote_description(*offer)));
    auto answer = sync(answerer->create_answer());
    ASSERT_TRUE(answer);
    ASSERT_TRUE(sync(answerer->set_local_description(*answer)));
    if (edit_answer) edit_answer(answer->sdp);
    ASSERT_TRUE(sync(offerer->set_remote_description(*answer)));
  }

  // The answerer may already have been ended by the offerer's close when its turn comes; its own
  // close must succeed all the same.
  void close() {
    EXPECT_TRUE(sync(offerer->close()));
    EXPECT_TRUE(sync(answerer->close()));
  }
};

// Makes bytes that show up lost, moved or mixed data. i * 7 alone would repeat every 256 bytes, so
// i >> 8 shifts each block by one: with seed 1, byte 0 is 1, byte 1 is 8, and byte 256 is 1794 cut
// to 8 bits, which is 2.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

/// Reads one message (an empty one reads as 0 bytes).
std::optional<Bytes> read_one(const std::shared_ptr<DetachedChannel>& ch) {
  // As large as the biggest message the tests send, 262144 bytes. A failed read gives nullopt,
  // while an empty message and the end of a channel both give an empty vector.
  Bytes buffer(262144);
  auto n = sync(ch->read(buffer));
  if (!n) return std::nullopt;
  buffer.resize(*n);
  return buffer;
}

// Finds an offered channel by its label, since channels need not be announced in the order they
// were made. Returns null if it has not arrived, so callers first wait for channel_count().
std::shared_ptr<DataChannel> remote_channel(Events& events, const std::string& label) {
  std::lock_guard lock(events.mutex);
  for (auto& ch : events.channels)
    if (ch->label() == label) return ch;
  return nullptr;
}

TEST(WebRtcNative, TwoPeersExchangeMessagesBothWaysOnOrderedAndUnorderedChannels) {
  Pair pair;
  auto ordered = sync(pair.offerer->create_data_channel("ordered"));
  auto unordered = sync(create_data_channel(*pair.offerer, "unordered", DataChannelOptions{.ordered = false}));
  ASSERT_TRUE(ordered && unordered);
  pair.connect();
  ASSERT_TRUE(eventually([&] { return pair.offerer_events->saw(PeerConnectionState::connected); }));
  // The channels are announced to the answerer separately from the offerer's change of state, so
  // being connected on one side does not mean they have arrived on the other.
  ASSERT_TRUE(eventually([&] { return pair.answerer_events->channel_count() == 2; }));
  auto far_ordered = remote_channel(*pair.answerer_events, "ordered");
  auto far_unordered = remote_channel(*pair.answerer_events, "unordered");
  ASSERT_TRUE(far_ordered && far_unordered);
  EXPECT_TRUE(far_ordered->ordered());
  EXPECT_FALSE(far_unordered->ordered());
  // Unordered but with no limit on retransmissions, so messages may change places but none may be
  // lost. That is why all seven can be expected below.
  EXPECT_FALSE(far_unordered->max_retransmits());

  auto a1 = open_and_detach(*ordered);
  auto a2 = open_and_detach(*unordered);
  auto b1 = open_and_detach(far_ordered);
  auto b2 = open_and_detach(far_unordered);
  ASSERT_TRUE(a1 && a2 && b1 && b2);

  // The empty messages check that a zero-length message arrives as one of its own and is not
  // skipped, both at the start and between others. The largest fills read_one()'s buffer exactly.
  const std::vector<std::size_t> sizes = {0, 1, 1187, 60000, 262144, 0, 3};
  struct Way {
    std::shared_ptr<DetachedChannel> from, to;
    bool ordered;
    std::uint8_t seed;
  };
  for (const Way& way : {Way{a1, b1, true, 1}, Way{b1, a1, true, 2}, Way{a2, b2, false, 3}, Way{b2, a2, false, 4}}) {
    std::vector<Bytes> sent;
    // All seven messages are written before the first is read, so the channel has to hold 323335
    // bytes without a reader.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      sent.push_back(pattern(sizes[i], static_cast<std::uint8_t>(way.seed + i)));
      auto w = sync(way.from->write(sent.back()));
      ASSERT_TRUE(w) << w.error().message;
      EXPECT_EQ(*w, sizes[i]);
    }
    std::vector<Bytes> got;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto m = read_one(way.to);
      ASSERT_TRUE(m);
      got.push_back(std::move(*m));
    }
    // Arrival order means nothing on an unordered channel, so both lists are sorted and compared
    // by content. On an ordered channel the order itself is part of the check.
    if (!way.ordered) {
      std::sort(sent.begin(), sent.end());
      std::sort(got.begin(), got.end());
    }
    EXPECT_EQ(got, sent) << "seed " << int(way.seed);
  }
  pair.close();
  // The state arrives through a callback, which may run after close() has returned, so it is
  // polled for.
  EXPECT_TRUE(eventually([&] { return pair.offerer_events->saw(PeerConnectionState::closed); }));
}

TEST(WebRtcNative, FingerprintThatIsNotTheCertificatesNeverConnects) {
  // Either side may be the one whose description is altered in flight.
  auto tamper = [](std::string& sdp) {
    const auto at = sdp.find("a=fingerprint:sha-256 ");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 22 characters long, so this is the first digit of the fingerprint.
    // Swapping it for A, or for B if it was A, keeps the line well formed and always changes the
    // value.
    char& c = sdp[at + 22];
    c = c == 'A' ? 'B' : 'A';
  };
  for (const bool offer_tampered : {true, false}) {
    Pair pair;
    auto channel = sync(pair.offerer->create_data_channel("data"));
    ASSERT_TRUE(channel);
    // Shared and atomic because the callback may run on a runtime worker and may outlive this
    // round of the loop.
    auto opened = std::make_shared<std::atomic<bool>>(false);
    (*channel)->on_open([opened] { opened->store(true); });
    if (offer_tampered)
      pair.connect(tamper, {});
    else
      pair.connect({}, tamper);
    // Which side notices depends on whose description was altered, and one failure is enough to
    // end the session, so either report will do.
    EXPECT_TRUE(eventually([&] {
      return pair.offerer_events->saw(PeerConnectionState::failed) ||
             pair.answerer_events->saw(PeerConnectionState::failed);
    })) << offer_tampered;
    // Leaves time for a late connection to show itself; the checks that follow are for things that
    // must not happen.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(pair.offerer_events->saw(PeerConnectionState::connected)) << offer_tampered;
    EXPECT_FALSE(pair.answerer_events->saw(PeerConnectionState::connected)) << offer_tampered;
    EXPECT_EQ(pair.answerer_events->channel_count(), 0u);
    EXPECT_FALSE(opened->load());
    pair.close();
  }
}

TEST(WebRtcNative, RemoteCandidatesAreCheckedAndMulticastDnsNamesDropped) {
  auto pc = native_stack()->create_peer_connection(loopback_settings(), Configuration{});
  ASSERT_TRUE(pc);
  struct Case {
    std::string text;
    // Whether the call succeeds, not whether the candidate is used: the dropped ones count as
    // accepted too. Only malformed text is an error.
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host", true},
      {"a=candidate:2 1 udp 2122252543 192.0.2.7 40001 typ srflx raddr 0.0.0.0 rport 0", true},
      {"3 1 UDP 2122252543 4f3c2a10-7c1e-4b7e-9d55-1f0e3c1a2b3c.local 40002 typ host", true},  // dropped
      {"4 1 TCP 2122252543 127.0.0.1 9 typ host tcptype active", true},                        // dropped
      {"", true},                                                                              // end of candidates
      {"end-of-candidates", true},
      {"candidate:garbage", false},
      {"1 1 UDP 1 127.0.0.1 40000 host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(add_remote_candidate(**pc, c.text)), c.accepted) << c.text;
  EXPECT_TRUE(sync((*pc)->close()));

  // A connection of another stack is refused.
  struct Other : PeerConnection {
    // These bodies exist only to make the type complete. The candidate passed with it below is the
    // first accepted one above, so the refusal can only come from the connection's type.
    asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(std::string) override {
      co_return fail("x");
    }
    asio::awaitable<Result<SessionDescription>> create_offer() override { co_return fail("x"); }
    asio::awaitable<Result<SessionDescription>> create_answer() override { co_return fail("x"); }
    asio::awaitable<Status> set_local_description(SessionDescription) override { co_return Status(); }
    asio::awaitable<Status> set_remote_description(SessionDescription) override { co_return Status(); }
    asio::awaitable<Status> close() override { co_return Status(); }
    void on_ice_candidate(std::function<void(std::optional<IceCandidate>)>) override {}
    void on_connection_state_change(std::function<void(PeerConnectionState)>) override {}
    void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)>) override {}
  } other;
  EXPECT_FALSE(add_remote_candidate(other, "candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host"));

  // No local address passes the filter: no connection rather than candidates the filter refused.
  EngineSettings nothing;
  nothing.address_filter = [](const asio::ip::address&) { return false; };
  EXPECT_FALSE(native_stack()->create_peer_connection(nothing, Configuration{}));
}

TEST(WebRtcNative, CloseIsSeenByTheFarSideAtOnce) {
  Pair pair;
  // Two channels, so that closing one can be told apart from closing the connection.
  auto first = sync(pair.offerer->create_data_channel("first"));
  auto second = sync(pair.offerer->create_data_channel("second"));
  ASSERT_TRUE(first && second);
  pair.connect();
  ASSERT_TRUE(eventually([&] { return pair.answerer_events->channel_count() == 2; }));
  auto far_first = open_and_detach(remote_channel(*pair.answerer_events, "first"));
  auto far_second = open_and_detach(remote_channel(*pair.answerer_events, "second"));
  auto near_second = open_and_detach(*second);
  ASSERT_TRUE(far_first && far_second && near_second);

  // A channel closed: its far end reads the end, the other channel goes on.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(sync((*first)->close()));
  // The end of a channel reads as a successful read of 0 bytes, not as an error, hence a value
  // that is present but empty.
  auto end = read_one(far_first);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(sync(near_second->write(pattern(10, 9))));
  EXPECT_EQ(read_one(far_second), pattern(10, 9));

  // The connection closed: the far side's channel ends and it reports closed, without waiting out
  // any timer; this side reports closed after its close.
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(sync(pair.offerer->close()));
  EXPECT_TRUE(eventually([&] { return pair.offerer_events->saw(PeerConnectionState::closed); }, 1s));
  end = read_one(far_second);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
  EXPECT_TRUE(eventually([&] { return pair.answerer_events->saw(PeerConnectionState::closed); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Writing on a channel of a closed connection returns an error.
  EXPECT_FALSE(sync(near_second->write(pattern(1, 1))));
  EXPECT_TRUE(sync(pair.offerer->close()));  // a second close succeeds
  // The answerer has already reported closed without being asked, and its own close must still
  // succeed.
  EXPECT_TRUE(sync(pair.answerer->close()));
}

TEST(WebRtcNative, SessionsOpenedAndClosedInALoopLeaveThreadsDescriptorsAndMemoryAsTheyWere) {
  // Made once per process with the stack: the runtime's two workers and the SCTP library's idle
  // iterator thread. Nothing else, and nothing per session.
  const auto before = thread_names();
  ASSERT_TRUE(native_stack());
  std::multiset<std::string> added;
  auto only_expected = [&] {  // the workers name themselves once they run
    added = thread_names();
    // Removes one entry per earlier thread, not all of that name, so a second thread with a known
    // name still shows up as added.
    for (const auto& name : before)
      if (auto it = added.find(name); it != added.end()) added.erase(it);
    return std::all_of(added.begin(), added.end(),
                       [](const std::string& n) { return n == kRuntimeThreadName || n == "SCTP iterator"; });
  };
  EXPECT_TRUE(eventually(only_expected, 2s)) << *added.begin();
  // An upper bound, because an earlier test in the same process may have started these threads
  // already, which leaves nothing added.
  EXPECT_LE(added.size(), 3u);
  const long threads_before = status_field("Threads");
  long max_threads = 0;
  // One whole session, from making the pair to closing it. The thread count is taken while it is
  // live and again after the close, because a thread that lives only as long as the session would
  // be missed by a count at the end.
  auto session = [&] {
    Pair pair;
    auto channel = sync(pair.offerer->create_data_channel("loop"));
    ASSERT_TRUE(channel);
    pair.connect();
    auto near = open_and_detach(*channel);
    ASSERT_TRUE(eventually([&] { return pair.answerer_events->channel_count() == 1; }));
    auto far = open_and_detach(remote_channel(*pair.answerer_events, "loop"));
    ASSERT_TRUE(near && far);
    ASSERT_TRUE(sync(near->write(pattern(1000, 5))));
    EXPECT_EQ(read_one(far), pattern(1000, 5));
    max_threads = std::max(max_threads, status_field("Threads"));
    pair.close();
    max_threads = std::max(max_threads, status_field("Threads"));
  };
  for (int i = 0; i < 20; ++i) session();  // allocator and library caches warm up
  ASSERT_TRUE(eventually([&] { return true; }, 100ms));
  std::this_thread::sleep_for(500ms);
  // The baselines are taken only after the warm-up sessions, so one-time allocations do not count
  // as growth.
  const long fds = open_descriptors();
  const long rss = status_field("VmRSS");
#if defined(__SANITIZE_ADDRESS__)
  const auto heap = static_cast<long>(__sanitizer_get_current_allocated_bytes());
#endif
  // A failed ASSERT inside session leaves only the lambda, so the loop checks for it and stops
  // instead of repeating the failure.
  for (int i = 0; i < 200 && !::testing::Test::HasFatalFailure(); ++i) session();
  EXPECT_LE(max_threads, threads_before);
  // Descriptors may be released a little after close() returns, so the count gets time to come
  // down; ending below the baseline is fine.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= fds; })) << open_descriptors() << " > " << fds;
  EXPECT_EQ(status_field("Threads"), threads_before);
  const long grown = status_field("VmRSS") - rss;
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed memory in quarantine (up to 256 MB), so the live heap is
  // what tells a leak here; RSS only has to stay within the quarantine.
  const long heap_grown = static_cast<long>(__sanitizer_get_current_allocated_bytes()) - heap;
  // 4 MB over 200 sessions is about 20 kB a session.
  EXPECT_LT(heap_grown, 4L << 20) << "heap grew by " << heap_grown << " bytes";
  constexpr long kSlackKb = 320 * 1024;
#else
  // Memory comes back in pages to the allocator, not always to the system: a few MB of slack.
  constexpr long kSlackKb = 8 * 1024;
#endif
  // VmRSS is given in kB, and so is the slack: without the sanitizer, 8192 kB over 200 sessions is
  // about 41 kB a session.
  EXPECT_LT(grown, kSlackKb) << "RSS grew by " << grown << " kB";
  RecordProperty("rss_growth_kb", std::to_string(grown));
}

}  // namespace
}  // namespace qor_common::webrtc
