// One peer connection: an ICE agent (one stream, one component) in the process's GLib context,
// DTLS over its selected pair, an SCTP association over DTLS, and the data channels on it. All
// state below is used on the stack's strand; the handlers registered by the user are called on an
// executor of their own per connection, in the order the events happened.
#include "webrtc/native/peer_connection.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <nice/agent.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "qor_common/async.hpp"
#include "qor_common/log.hpp"
#include "qor_common/webrtc/endpoint.hpp"
#include "webrtc/detail/dcep.hpp"
#include "webrtc/detail/sdp.hpp"
#include "webrtc/native/dtls.hpp"
#include "webrtc/native/loop.hpp"

namespace qor_common::webrtc::native {

namespace asio = boost::asio;
using detail::DataSection;
using detail::DtlsRole;

namespace {

// libnice numbers components from 1, and ensure_agent adds its stream with a single component.
constexpr guint kComponent = 1;
// The port we bind and announce. The far side's port is read from its description and may differ.
constexpr std::uint16_t kSctpPort = 5000;
/// The largest message we take, announced as a=max-message-size; a longer one closes its channel.
constexpr std::uint32_t kMaxMessage = 262144;
/// The largest message we send when the far side announces no limit.
constexpr std::size_t kMaxSend = 1 << 20;
/// Streams each way: channels take stream ids of the DTLS role's parity, never reused.
constexpr std::uint16_t kStreams = 1024;
/// SCTP socket buffers: several messages of the largest size each way.
constexpr int kSctpBuffer = 1 << 22;
/// SCTP packets stay below the DTLS datagram size less the record overhead.
constexpr std::uint32_t kSctpMtu = 1188;
/// How long a close waits for the association's orderly shutdown before it aborts it.
constexpr auto kShutdownWait = std::chrono::milliseconds(1000);
/// How long a closed connection's agent stays to release its TURN allocations.
constexpr auto kTurnReleaseWait = std::chrono::seconds(3);
/// The delay before the first retransmission of an ICE binding request.
constexpr guint kStunInitialMs = 200;

// Reduces "a=candidate:1 1 udp ..." with a trailing line break to "1 1 udp ...". Both prefixes are
// optional, so a full SDP line, a bare attribute and an already stripped value come out the same;
// an empty string stays empty.
std::string candidate_value(std::string_view text) {
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text);
}

// The views point into the text behind s, which must outlive them. A run of spaces counts as one
// separator, and leading or trailing spaces yield no empty token.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

/// A candidate value we hand to the agent: "foundation component transport priority address port
/// typ type ...", UDP, component 1, no multicast-DNS name.
enum class CandidateCheck : std::uint8_t { usable, dropped, invalid };
// The two refusals mean different things to callers: invalid becomes an error, while dropped
// counts as success and the candidate is left unused. "1 1 TCP 5 host 9 typ host" has its eight
// tokens with "typ" at index 6, so it is well formed, and is then dropped for its transport.
CandidateCheck check_candidate(std::string_view value) {
  auto t = tokens(value);
  if (t.size() < 8 || t[6] != "typ" || value.size() > 1024) return CandidateCheck::invalid;
  std::string transport(t[2]);
  // Lower-cased for the comparison below, so "UDP" and "udp" are both taken.
  std::transform(transport.begin(), transport.end(), transport.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (t[4].ends_with(".local") || t[4].ends_with(".local.")) return CandidateCheck::dropped;
  if (transport != "udp" || t[1] != "1") return CandidateCheck::dropped;
  return CandidateCheck::usable;
}

/// "scheme:host:port" as parse_ice_servers writes it.
struct ServerUrl {
  std::string scheme, host;
  unsigned port = 0;
};
std::optional<ServerUrl> split_url(std::string_view url) {
  // The first colon ends the scheme and the last one starts the port, so the colons of a bracketed
  // IPv6 literal stay in the host. "stun:3478" has one colon, which makes both positions equal,
  // and is refused.
  const auto colon = url.find(':');
  const auto last = url.rfind(':');
  if (colon == std::string_view::npos || last == colon) return std::nullopt;
  ServerUrl u;
  u.scheme = std::string(url.substr(0, colon));
  std::string_view host = url.substr(colon + 1, last - colon - 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  u.host = std::string(host);
  unsigned port = 0;
  for (char c : url.substr(last + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so the number cannot overflow however long the text is: 70000 is
    // refused at its fifth digit. An empty port passes the loop as 0 and is refused below.
    if (port > 65535) return std::nullopt;
  }
  u.port = port;
  if (u.host.empty() || port == 0) return std::nullopt;
  return u;
}

/// The address of a host name or literal, resolved here (the agent takes addresses only, and a
/// resolver of its own would run on a thread).
std::optional<std::string> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type. The
  // lookup blocks the calling thread, and the first IPv4 or IPv6 address in the resolver's order
  // is taken.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<std::string> out;
  for (addrinfo* a = res; a && !out; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    else if (a->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    out = std::string(buf);
  }
  freeaddrinfo(res);
  return out;
}

/// The binding-request limit as the agent's retransmission budget. The limit counts requests per
/// candidate pair sent at a steady pace (one per kStunInitialMs); the agent instead doubles the
/// delay after each retransmission. So the limit becomes a time budget of limit * kStunInitialMs,
/// and the agent gets the most retransmissions whose doubled delays (200, 400, 800 ms, ...) fit in
/// it, at least one: 7 gives 2 (1.4 s), 74 gives 5 (12.6 s). A literal 74 would never end.
guint retransmissions_for(std::uint32_t limit) {
  // Computed in 64 bits, since a large limit times 200 does not fit in 32. A limit of 0 counts as
  // 1.
  const std::uint64_t budget = static_cast<std::uint64_t>(std::max<std::uint32_t>(limit, 1)) * kStunInitialMs;
  // The loop tests the total for m + 1 before moving to it. With a budget of 1400, m = 1 tests 200
  // * 7 = 1400 and moves to 2; then m = 2 tests 200 * 15 = 3000 and stops. The result stays within
  // 1 to 16.
  guint m = 1;
  while (m < 16 && static_cast<std::uint64_t>(kStunInitialMs) * ((std::uint64_t{2} << (m + 1)) - 1) <= budget) ++m;
  return m;
}

// These numbers stand in for addresses in usrsctp: it hands them back in its callbacks and
// core_for looks them up. Starting at 1 keeps the value from being a null pointer, and taking a
// new one per association keeps a late callback from reaching a different Core.
std::atomic<std::uintptr_t> next_sctp_id{1};

}  // namespace

// Turns the user's configuration into plain addresses, which is the form ensure_agent passes to
// the agent. A server that cannot be parsed or resolved is left out and the rest still count;
// having no usable local address is an error, because the agent would have nothing to gather on.
Result<ResolvedConfiguration> resolve_configuration(const EngineSettings& settings,
                                                    const Configuration& configuration) {
  ResolvedConfiguration out;
  out.relay_only = configuration.policy == IceTransportPolicy::relay;
  for (const IceServer& server : configuration.ice_servers) {
    for (const std::string& url : server.urls) {
      auto u = split_url(url);
      if (!u) continue;
      const bool stun = u->scheme == "stun";
      const bool turn = u->scheme == "turn" || u->scheme == "turns";
      // One STUN server is kept, the first that resolves: a failed lookup leaves out.stun empty,
      // so the next one is tried. TURN servers are collected without such a limit.
      if ((stun && out.stun) || (!stun && !turn)) continue;
      auto ip = resolve_host(u->host);
      if (!ip) {
        QLOG_WARN(kLogTarget, "ICE server {}:{} not resolved; left out", u->host, u->port);
        continue;
      }
      RelayServer r{*ip, u->port, server.username, server.credential, u->scheme == "turns"};
      if (stun)
        out.stun = std::move(r);
      else
        out.turn.push_back(std::move(r));
    }
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail("local addresses unavailable: " + std::string(std::strerror(errno)));
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface entry can come without an address, and one that is down cannot carry traffic.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    boost::asio::ip::address a;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // address_v4 takes the number in host byte order, while the socket address holds it in
      // network order.
      a = boost::asio::ip::address_v4(ntohl(s->sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s->sin6_addr, b.size());
      // The scope id says which interface a link-local address belongs to; ensure_agent passes it
      // on when it rebuilds the socket address.
      a = boost::asio::ip::address_v6(b, s->sin6_scope_id);
    } else {
      continue;
    }
    // A filter from the settings replaces the default one; the two are not combined. The search
    // beside it drops an address that several interfaces report.
    const auto filter = settings.address_filter ? settings.address_filter : default_address_filter;
    if (filter(a) && std::find(out.local_addresses.begin(), out.local_addresses.end(), a) == out.local_addresses.end())
      out.local_addresses.push_back(a);
  }
  freeifaddrs(list);
  if (out.local_addresses.empty()) return fail("no local address passes the address filter");
  return out;
}

class Core;

// A channel is used from two sides. Core drives sid, acked, reset_sent, opened() and ended() on
// the strand, while the user calls on_open, detach, read and write from threads of their own. What
// both sides touch is guarded by mutex_ or passes through the incoming queue, and close and write
// hop to the strand.
class NativeChannel : public DataChannel, public std::enable_shared_from_this<NativeChannel> {
 public:
  NativeChannel(std::shared_ptr<Core> core, std::string label, DataChannelOptions options)
      : core_(std::move(core)), label_(std::move(label)), options_(std::move(options)) {}

  std::string label() const override { return label_; }
  bool ordered() const override { return options_.ordered; }
  std::optional<std::uint16_t> max_retransmits() const override { return options_.max_retransmits; }
  std::optional<std::uint16_t> max_packet_lifetime() const override { return options_.max_packet_lifetime; }
  void on_open(std::function<void()> handler) override;
  asio::awaitable<Status> close() override;
  asio::awaitable<Result<std::shared_ptr<DetachedChannel>>> detach() override;

  asio::awaitable<Result<std::size_t>> write(std::vector<std::uint8_t> message);
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer);

  // Strand side.
  void opened();
  void ended();
  const DataChannelOptions& options() const { return options_; }

  // Keeps the connection's Core alive while the user holds a channel. Core holds its channels too,
  // and that cycle is broken when end_channels empties its containers. Null in a placeholder
  // channel.
  std::shared_ptr<Core> core_;
  // -1 until open_pending_channels assigns an id or the far side's OPEN brings one; an int, so
  // that -1 lies outside the range of real ids.
  int sid = -1;
  bool acked = false;  // our OPEN was answered (or a message came)
  // Set once our half of the stream has been asked to reset, so that a close from here and a reset
  // from the far side do not ask twice.
  bool reset_sent = false;
  // Whole messages in order of arrival. ended() closes the queue, which is how readers learn that
  // the channel is over.
  async::Queue<Bytes> incoming;

 private:
  std::string label_;
  DataChannelOptions options_;
  // Guards open_, closed_ and open_handlers_. Core reads closed_ without it, which works because
  // ended() is what writes closed_, and for a channel with a Core it runs on the strand.
  mutable std::mutex mutex_;
  bool open_ = false;
  bool closed_ = false;
  std::vector<std::function<void()>> open_handlers_;
  friend class Core;
};

// A thin handle on the channel itself: it has no queue of its own, so two detached handles of one
// channel take messages from the same queue.
class NativeDetached : public DetachedChannel {
 public:
  explicit NativeDetached(std::shared_ptr<NativeChannel> channel) : channel_(std::move(channel)) {}
  asio::awaitable<Result<std::size_t>> write(std::vector<std::uint8_t> message) override {
    auto op = channel_->write(std::move(message));
    co_return co_await std::move(op);
  }
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    auto op = channel_->read(buffer);
    co_return co_await std::move(op);
  }

 private:
  std::shared_ptr<NativeChannel> channel_;
};

/// The outcome of one attempt to send.
struct SendAttempt {
  // blocked means the send buffer had no room and the same message can be tried again; failed is
  // final for that message. The default is failed, so an early return needs to set just the error
  // text.
  enum class Kind : std::uint8_t { sent, blocked, failed } kind = Kind::failed;
  std::size_t size = 0;
  std::string error;
};

// The state of one connection. A local and a remote description settle the DTLS role, ICE reaching
// a pair starts the DTLS client, DTLS connecting starts SCTP, and the association coming up opens
// the waiting channels. Data from the agent goes through on_ice_data into usrsctp; usrsctp's
// packets leave through on_sctp_output. A connection ends through start_close, fail_connection or
// remote_ended, which all lead to teardown.
class Core : public std::enable_shared_from_this<Core> {
 public:
  // Loop::get() is dereferenced here, so it must be non-null; make_peer_connection checks that
  // first. The two timers run on the stack's strand, while events_ is a separate strand on the
  // same io_context, so a slow user handler does not hold up the strand.
  Core(EngineSettings settings, ResolvedConfiguration config, std::unique_ptr<Dtls> dtls)
      : settings_(std::move(settings)),
        config_(std::move(config)),
        loop_(*Loop::get()),
        events_(asio::make_strand(loop_.io())),
        dtls_(std::move(dtls)),
        dtls_timer_(loop_.strand()),
        close_timer_(loop_.strand()) {
    auto [tx, rx] = async::Watch<std::uint64_t>::make(0);
    // The senders stay with Core, and the receivers kept beside them are templates:
    // space_receiver() and closed_receiver() hand out copies, so that waiters each track on their
    // own what they have seen.
    space_tx_ = std::make_unique<async::Watch<std::uint64_t>::Sender>(std::move(tx));
    space_rx_.emplace(std::move(rx));
    auto [ctx, crx] = async::Watch<bool>::make(false);
    closed_tx_ = std::make_unique<async::Watch<bool>::Sender>(std::move(ctx));
    closed_rx_.emplace(std::move(crx));
  }

  // Handlers (any thread).
  std::mutex handler_mutex;
  // Set by the user on a thread of their choosing and read on the strand, hence handler_mutex.
  // teardown clears them.
  std::function<void(std::optional<IceCandidate>)> candidate_handler;
  std::function<void(PeerConnectionState)> state_handler;
  std::function<void(std::shared_ptr<DataChannel>)> channel_handler;

  template <class F>
  void post_event(F f) {
    asio::post(events_, std::move(f));
  }
  // Posts a call of the handler registered in `slot` (as it is now) with args; none: nothing.
  template <class H, class... A>
  void emit(H Core::*slot, A... args) {
    // The handler is copied under the lock and called later without it, so a handler may register
    // another one without deadlock. An event already posted keeps the handler it was posted with.
    H h;
    {
      std::lock_guard lock(handler_mutex);
      h = this->*slot;
    }
    if (h) post_event([h = std::move(h), ... args = std::move(args)] { h(args...); });
  }
  asio::any_io_executor events() const { return events_; }

  async::Watch<std::uint64_t>::Receiver space_receiver() const { return *space_rx_; }
  async::Watch<bool>::Receiver closed_receiver() const { return *closed_rx_; }

  // Descriptions (strand).
  Result<SessionDescription> make_description(bool offer);
  Status set_local(SessionDescription d);
  Status set_remote(SessionDescription d);
  Status add_remote_candidate(const std::string& value);
  void mark_remote_gathering_done();

  // Channels (strand).
  Result<std::shared_ptr<DataChannel>> create_channel(std::string label, DataChannelOptions options);
  void close_channel(const std::shared_ptr<NativeChannel>& channel);
  SendAttempt send(const std::shared_ptr<NativeChannel>& channel, const Bytes& message);

  // Close (strand): true when the connection is closed already.
  bool start_close();

  // Callbacks (strand).
  void on_ice_data(const std::uint8_t* data, std::size_t length);
  void on_candidate(NiceCandidate* candidate);
  void on_gathering_done();
  void on_component_state(guint state);
  int on_sctp_output(const void* buffer, std::size_t length);
  void on_sctp_data(Bytes data, std::uint16_t sid, std::uint32_t ppid, int flags);
  void on_sctp_notification(const Bytes& data);
  void on_send_space();

  static std::map<std::uintptr_t, std::weak_ptr<Core>>& sctp_registry() {
    // Holds weak pointers, so an entry does not keep a Core alive. The map is not destroyed at
    // process exit, so a callback arriving that late still finds a valid map.
    static auto* r = new std::map<std::uintptr_t, std::weak_ptr<Core>>();  // strand only
    return *r;
  }

 private:
  Status ensure_agent();
  void report(PeerConnectionState s);
  void flush_dtls();
  void arm_dtls_timer();
  void dtls_event(Dtls::Event e);
  void start_dtls_if_ready();
  void start_sctp();
  void open_pending_channels();
  bool send_dcep(std::uint16_t sid, const Bytes& payload);
  void request_reset(const std::vector<std::uint16_t>& sids);
  void remote_ended(std::string_view why);
  void fail_connection(std::string_view why);
  void finish_close();
  void teardown();
  void end_channels();
  std::uint16_t allocate_sid();

  EngineSettings settings_;
  ResolvedConfiguration config_;
  Loop& loop_;
  asio::strand<asio::io_context::executor_type> events_;

  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  std::string ufrag_, pwd_;
  bool gathering_ = false;
  std::optional<SessionDescription> local_, remote_;
  // Unset until set_local; an offer makes us the controlling ICE side.
  std::optional<bool> offerer_;
  DataSection remote_section_;
  // Candidates that came before the remote description. The agent cannot take them until it has
  // the remote credentials, so set_remote hands them over.
  std::vector<std::string> pending_candidates_;
  bool remote_gathering_done_ = false;
  // Unset until an answer, ours or the far side's, fixes who is the DTLS client.
  // start_dtls_if_ready waits for it.
  std::optional<bool> dtls_client_;
  bool ice_connected_ = false;
  std::string mid_ = "0";

  std::unique_ptr<Dtls> dtls_;
  asio::steady_timer dtls_timer_;

  struct socket* sock_ = nullptr;
  std::uintptr_t sctp_id_ = 0;
  bool sctp_up_ = false;
  std::map<std::uint16_t, std::shared_ptr<NativeChannel>> channels_;
  std::vector<std::shared_ptr<NativeChannel>> pending_channels_;
  // Pieces of unfinished messages by stream id; an entry exists while a message is incomplete.
  std::map<std::uint16_t, Bytes> reassembly_;
  // The next id to give out. 0 also means that none has been given yet, which allocate_sid uses to
  // pick the parity.
  std::uint16_t next_sid_ = 0;
  std::uint16_t max_streams_ = kStreams;

  PeerConnectionState state_ = PeerConnectionState::created;
  // The three flags mark successive stages. closing_ refuses new work while the shutdown may still
  // exchange packets, torn_down_ guards the release of resources, and closed_ stops packets both
  // ways once the last one has gone out.
  bool closing_ = false;
  bool closed_ = false;
  bool torn_down_ = false;
  asio::steady_timer close_timer_;
  std::unique_ptr<async::Watch<std::uint64_t>::Sender> space_tx_;
  std::optional<async::Watch<std::uint64_t>::Receiver> space_rx_;
  // Raised before each send on the watch, so every wake-up carries a new value.
  std::uint64_t space_version_ = 0;
  std::unique_ptr<async::Watch<bool>::Sender> closed_tx_;
  std::optional<async::Watch<bool>::Receiver> closed_rx_;
};

// ---- libnice and usrsctp entry points ----

namespace {

// These callbacks get Core as a raw pointer. That holds because teardown disconnects the signals
// and detaches the receive function before it lets go of the agent.
void cb_candidate(NiceAgent*, NiceCandidate* candidate, gpointer data) {
  static_cast<Core*>(data)->on_candidate(candidate);
}
void cb_gathering_done(NiceAgent*, guint, gpointer data) { static_cast<Core*>(data)->on_gathering_done(); }
void cb_state(NiceAgent*, guint, guint, guint state, gpointer data) {
  static_cast<Core*>(data)->on_component_state(state);
}
void cb_recv(NiceAgent*, guint, guint, guint length, gchar* buffer, gpointer data) {
  static_cast<Core*>(data)->on_ice_data(reinterpret_cast<const std::uint8_t*>(buffer), length);
}

// Null when the association was removed from the registry or its Core is gone. Callers treat both
// as nothing to do.
std::shared_ptr<Core> core_for(void* ulp) {
  auto& r = Core::sctp_registry();
  auto it = r.find(reinterpret_cast<std::uintptr_t>(ulp));
  return it == r.end() ? nullptr : it->second.lock();
}

int sctp_receive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info, int flags,
                 void* ulp) {
  // Called inside usrsctp, on the strand; the message is handled after usrsctp returns.
  auto core = core_for(ulp);
  // usrsctp calls with no data when the socket has nothing more to deliver.
  if (!data) return 1;
  // The buffer belongs to the callback and came from malloc, so it is copied and freed here before
  // the check for a live Core; otherwise a late message would leak.
  Bytes bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + length);
  free(data);
  if (!core) return 1;
  // Handling it in place could close the socket or send from inside usrsctp's own call. Posting to
  // one strand keeps the order of messages and notifications.
  asio::post(Loop::get()->strand(),
             [core, bytes = std::move(bytes), sid = info.rcv_sid, ppid = ntohl(info.rcv_ppid), flags]() mutable {
               if (flags & MSG_NOTIFICATION)
                 core->on_sctp_notification(bytes);
               else
                 core->on_sctp_data(std::move(bytes), sid, ppid, flags);
             });
  return 1;
}

int sctp_send_space(struct socket*, uint32_t, void* ulp) {
  // Runs when free space in the send buffer reaches the threshold given to usrsctp_socket: half of
  // 4194304, so 2097152 bytes.
  if (auto core = core_for(ulp)) asio::post(Loop::get()->strand(), [core] { core->on_send_space(); });
  return 1;
}

}  // namespace

// usrsctp's way out for packets. It can run inside usrsctp_connect, usrsctp_sendv or
// usrsctp_close, so it works at once instead of posting; the entry in the registry must exist
// before the first of those calls and outlast the last.
int sctp_conn_output(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  auto core = core_for(address);
  if (!core) return 0;
  return core->on_sctp_output(buffer, length);
}

// ---- the connection ----

void Core::report(PeerConnectionState s) {
  // closed is final and a repeated state is not reported again. After failed, the one state that
  // still gets through is closed, so a late "connecting" or "connected" cannot hide a failure.
  if (state_ == s || state_ == PeerConnectionState::closed) return;
  if (s != PeerConnectionState::closed && state_ == PeerConnectionState::failed) return;
  state_ = s;
  emit(&Core::state_handler, s);
}

Status Core::ensure_agent() {
  // The agent is made on first need, by make_description or set_remote, whichever comes first;
  // later calls find it here.
  if (agent_) return {};
  if (closing_) return fail("peer connection closed");
  // Consent freshness: a far side that stops answering (one that ends without closing the
  // association) fails the connection after the consent time instead of leaving it connected.
  agent_ = nice_agent_new_full(
      loop_.context(), NICE_COMPATIBILITY_RFC5245,
      static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  if (!agent_) return fail("ICE agent could not be made");
  GObjectClass* klass = G_OBJECT_GET_CLASS(agent_);
  // No port mapping through the router, no TCP candidates, no keepalive checks of our own.
  if (g_object_class_find_property(klass, "upnp")) g_object_set(agent_, "upnp", FALSE, nullptr);
  // relay_only limits the agent to TURN candidates. The retransmission count is the budget worked
  // out by retransmissions_for.
  g_object_set(agent_, "ice-tcp", FALSE, "ice-udp", TRUE, "force-relay", config_.relay_only ? TRUE : FALSE,
               "stun-initial-timeout", kStunInitialMs, "stun-max-retransmissions",
               retransmissions_for(settings_.binding_request_limit), nullptr);
  if (config_.stun)
    g_object_set(agent_, "stun-server", config_.stun->ip.c_str(), "stun-server-port", config_.stun->port, nullptr);
  // Naming the addresses limits gathering to those that passed the address filter; without any,
  // libnice would pick local addresses itself. They have to be added before gathering starts.
  for (const auto& a : config_.local_addresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (a.is_v4()) {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(a.to_v4().to_uint());
      nice_address_set_from_sockaddr(&addr, reinterpret_cast<const sockaddr*>(&sin));
    } else {
      sockaddr_in6 sin6{};
      sin6.sin6_family = AF_INET6;
      const auto bytes = a.to_v6().to_bytes();
      std::memcpy(&sin6.sin6_addr, bytes.data(), bytes.size());
      sin6.sin6_scope_id = a.to_v6().scope_id();
      nice_address_set_from_sockaddr(&addr, reinterpret_cast<const sockaddr*>(&sin6));
    }
    nice_agent_add_local_address(agent_, &addr);
  }
  stream_ = nice_agent_add_stream(agent_, 1);
  if (stream_ == 0) return fail("ICE stream could not be made");
  nice_agent_set_stream_name(agent_, stream_, "application");
  // Relay settings belong to a stream, so this follows nice_agent_add_stream. A refused server is
  // logged and the others still serve.
  for (const auto& t : config_.turn) {
    if (!nice_agent_set_relay_info(agent_, stream_, kComponent, t.ip.c_str(), t.port, t.username.c_str(),
                                   t.credential.c_str(), t.tls ? NICE_RELAY_TYPE_TURN_TLS : NICE_RELAY_TYPE_TURN_UDP))
      QLOG_WARN(kLogTarget, "TURN server {}:{} refused by the ICE agent", t.ip, t.port);
  }
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(cb_candidate), this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(cb_gathering_done), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(cb_state), this);
  // Attaching to the loop's context is what makes libnice read the sockets and deliver data
  // through cb_recv.
  nice_agent_attach_recv(agent_, stream_, kComponent, loop_.context(), cb_recv, this);
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) return fail("ICE credentials unavailable");
  // Copied because the strings are ours to free. set_local compares ufrag_ to recognise a
  // description made by this connection.
  ufrag_ = ufrag;
  pwd_ = pwd;
  g_free(ufrag);
  g_free(pwd);
  loop_.pump_soon();
  return {};
}

Result<SessionDescription> Core::make_description(bool offer) {
  if (closing_) return fail("peer connection closed");
  // An answer needs a remote offer, and once a remote description is set we can no longer be the
  // offerer.
  if (!offer && (!remote_ || remote_->type != SdpType::offer)) return fail("no remote offer to answer");
  if (offer && remote_) return fail("a remote offer is set already");
  if (auto s = ensure_agent(); !s) return s.error();
  DataSection s;
  s.ice_ufrag = ufrag_;
  s.ice_pwd = pwd_;
  s.fingerprint_algorithm = "sha-256";
  s.fingerprint = dtls_->fingerprint();
  if (offer) {
    s.setup = DtlsRole::actpass;
  } else {
    // An answer has to pick a side: we go passive if the offer says active, and active if it says
    // passive or actpass.
    s.setup = remote_section_.setup == DtlsRole::active ? DtlsRole::passive : DtlsRole::active;
    // The answer repeats the offer's mid, its other media and the place of the data section, so
    // that its sections match the offer's one for one.
    s.mid = remote_section_.mid;
    s.other_media = remote_section_.other_media;
    s.data_index = remote_section_.data_index;
  }
  s.sctp_port = kSctpPort;
  s.max_message_size = kMaxMessage;
  s.ice_trickle = true;
  std::random_device rd;
  // A 32-bit value shifted by 31 stays below 2^63, and the second value changes just the low 32
  // bits, so the session id fits a signed 64-bit number.
  const std::uint64_t session = (static_cast<std::uint64_t>(rd()) << 31) ^ rd();
  return SessionDescription{offer ? SdpType::offer : SdpType::answer, detail::write_data_sdp(s, session)};
}

Status Core::set_local(SessionDescription d) {
  if (closing_) return fail("peer connection closed");
  if (d.type != SdpType::offer && d.type != SdpType::answer)
    return fail("unsupported local description type " + std::string(sdp_type_name(d.type)));
  if (d.type == SdpType::answer && (!remote_ || remote_->type != SdpType::offer))
    return fail("no remote offer to answer");
  auto parsed = detail::parse_data_sdp(d.sdp);
  if (!parsed) return fail("local description: " + parsed.error().message);
  // The ICE credentials and the certificate exist already, so a description with others would
  // promise the far side something this connection cannot do.
  if (parsed->ice_ufrag != ufrag_ || parsed->fingerprint != dtls_->fingerprint())
    return fail("local description was not made by this peer connection");
  // Set before gathering starts, because on_candidate puts it into the candidates it reports.
  mid_ = parsed->mid;
  if (d.type == SdpType::offer) {
    offerer_ = true;
  } else {
    offerer_ = false;
    // Our answer says active when we are the client. For an offer the role stays open until the
    // far side's answer arrives in set_remote.
    dtls_client_ = parsed->setup == DtlsRole::active;
  }
  g_object_set(agent_, "controlling-mode", *offerer_ ? TRUE : FALSE, nullptr);
  local_ = std::move(d);
  // Gathering runs once; setting a local description again does not restart it.
  if (!gathering_) {
    gathering_ = true;
    if (!nice_agent_gather_candidates(agent_, stream_)) return fail("ICE gathering could not start");
    loop_.pump_soon();
  }
  start_dtls_if_ready();
  return {};
}

Status Core::set_remote(SessionDescription d) {
  if (closing_) return fail("peer connection closed");
  const bool local_offer = local_ && local_->type == SdpType::offer;
  // One exchange per connection: an offer is taken only while we have no local description, an
  // answer only for our own offer, and a second remote description is refused. There is no
  // renegotiation.
  if (d.type == SdpType::offer && local_) return fail("a local description is set already");
  if (d.type == SdpType::answer && !local_offer) return fail("invalid remote description type answer");
  if (d.type != SdpType::offer && d.type != SdpType::answer)
    return fail("invalid remote description type " + std::string(sdp_type_name(d.type)));
  if (remote_) return fail("a remote description is set already");
  auto parsed = detail::parse_data_sdp(d.sdp);
  if (!parsed) return fail("remote description: " + parsed.error().message);
  // The expected fingerprint is in place before DTLS can start, so that the handshake can check
  // the far side's certificate against the description.
  if (auto s = dtls_->expect(parsed->fingerprint_algorithm, parsed->fingerprint); !s) return s;
  if (d.type == SdpType::answer) {
    if (parsed->setup == DtlsRole::actpass) return fail("remote answer with setup actpass");
    // The far side's role is the reverse of ours: its passive makes us the client, its active the
    // server. actpass is refused above because it would leave the role open.
    dtls_client_ = parsed->setup == DtlsRole::passive;
  }
  if (auto s = ensure_agent(); !s) return s;
  if (!nice_agent_set_remote_credentials(agent_, stream_, parsed->ice_ufrag.c_str(), parsed->ice_pwd.c_str()))
    return fail("remote ICE credentials refused");
  remote_section_ = std::move(*parsed);
  // From here add_remote_candidate passes candidates to the agent instead of storing them, so this
  // must come before the loop below.
  remote_ = std::move(d);
  std::vector<std::string> candidates = remote_section_.candidates;
  candidates.insert(candidates.end(), pending_candidates_.begin(), pending_candidates_.end());
  pending_candidates_.clear();
  for (const auto& c : candidates) {
    Status added = add_remote_candidate(c);
    if (!added) QLOG_DEBUG(kLogTarget, "remote candidate left out: {}", added.error().message);
  }
  // Told to the agent after the candidates are in: from then on it expects no more and may decide
  // that ICE has failed.
  if (remote_section_.end_of_candidates) remote_gathering_done_ = true;
  if (remote_gathering_done_) nice_agent_peer_candidate_gathering_done(agent_, stream_);
  if (local_) report(PeerConnectionState::connecting);
  start_dtls_if_ready();
  loop_.pump_soon();
  return {};
}

// Takes a value without the "candidate:" prefix. It is reached from set_remote and from the posted
// task of add_candidate, so the check is made here again for candidates that come inside a
// description. After closing starts it succeeds and does nothing.
Status Core::add_remote_candidate(const std::string& value) {
  if (closing_) return {};
  switch (check_candidate(value)) {
    case CandidateCheck::invalid:
      return fail("not an ICE candidate");
    case CandidateCheck::dropped:
      return {};
    case CandidateCheck::usable:
      break;
  }
  if (!remote_) {
    // Bounds what a caller can store before the remote description arrives.
    if (pending_candidates_.size() >= detail::kMaxSdpCandidates) return fail("too many remote candidates");
    pending_candidates_.push_back(value);
    return {};
  }
  const std::string line = "a=candidate:" + value;
  NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
  if (!c) return fail("ICE candidate not understood");
  GSList* list = g_slist_append(nullptr, c);
  const int added = nice_agent_set_remote_candidates(agent_, stream_, kComponent, list);
  // The parsed candidate stays ours after the call, so it is freed together with its list whether
  // or not the agent took it.
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  loop_.pump_soon();
  if (added < 1) return fail("ICE candidate refused");
  return {};
}

void Core::mark_remote_gathering_done() {
  if (closing_ || remote_gathering_done_) return;
  // Remembered even without a remote description; set_remote then passes it on after the stored
  // candidates.
  remote_gathering_done_ = true;
  if (remote_) nice_agent_peer_candidate_gathering_done(agent_, stream_);
  loop_.pump_soon();
}

void Core::on_candidate(NiceCandidate* candidate) {
  if (closing_ || !candidate) return;
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent_, candidate);
  if (!sdp) return;
  IceCandidate c;
  c.attribute = candidate_value(sdp);
  g_free(sdp);
  c.sdp_mid = mid_;
  c.sdp_mline_index = 0;
  c.username_fragment = ufrag_;
  emit(&Core::candidate_handler, std::optional<IceCandidate>(std::move(c)));
}

void Core::on_gathering_done() {
  if (closing_) return;
  // An empty optional tells the user's handler that no more local candidates follow.
  emit(&Core::candidate_handler, std::optional<IceCandidate>());
}

void Core::on_component_state(guint state) {
  if (closing_) return;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      // The agent can start checking before both descriptions are known here; the state is
      // reported once they are.
      if (local_ && remote_) report(PeerConnectionState::connecting);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      // Both states mean a usable pair, and the agent can report one after the other.
      // start_dtls_if_ready ignores the second since DTLS has started by then.
      ice_connected_ = true;
      start_dtls_if_ready();
      break;
    case NICE_COMPONENT_STATE_FAILED:
      // Also reached when consent checks stop being answered on a connection that had been up.
      fail_connection("ICE failed");
      break;
    default:
      break;
  }
}

void Core::start_dtls_if_ready() {
  // Called from set_local, set_remote and on_component_state, since role and pair can arrive in
  // either order. Whichever call comes last starts the handshake.
  if (closing_ || !dtls_client_ || dtls_->started()) return;
  // The server listens as soon as its role is known; the client speaks once ICE has a pair.
  if (*dtls_client_ && !ice_connected_) return;
  if (Status s = dtls_->start(*dtls_client_); !s) {
    // Sends what DTLS still produced, such as an alert, before teardown removes the agent.
    flush_dtls();
    fail_connection(s.error().message);
    return;
  }
  flush_dtls();
  arm_dtls_timer();
}

void Core::flush_dtls() {
  // The output is taken even without an agent, so old datagrams do not pile up in dtls_.
  for (const Bytes& datagram : dtls_->take_output()) {
    if (!agent_) continue;
    nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(datagram.size()),
                    reinterpret_cast<const gchar*>(datagram.data()));
  }
}

void Core::arm_dtls_timer() {
  auto t = dtls_->timeout();
  if (!t) return;
  // Setting a new expiry cancels the wait before it, whose handler then sees an error code and
  // returns, so one retransmission timer runs at a time.
  dtls_timer_.expires_after(*t);
  // Weak, so a pending retransmission does not keep a dropped connection alive.
  std::weak_ptr<Core> weak = weak_from_this();
  dtls_timer_.async_wait(asio::bind_executor(loop_.strand(), [weak](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->closing_) return;
    self->dtls_event(self->dtls_->on_timeout());
    self->flush_dtls();
    self->arm_dtls_timer();
  }));
}

void Core::on_ice_data(const std::uint8_t* data, std::size_t length) {
  // The length check also covers the read of the first byte below.
  if (closed_ || length == 0) return;  // a closing connection still hears its shutdown through
  // Only DTLS records travel beside the agent's own STUN messages.
  if (data[0] < 20 || data[0] > 63) return;
  // Decrypted records are gathered first and fed to usrsctp afterwards, since usrsctp may answer
  // from inside usrsctp_conninput and so write to dtls_ again.
  std::vector<Bytes> records;
  const Dtls::Event e = dtls_->input(std::span<const std::uint8_t>(data, length), records);
  flush_dtls();
  if (e == Dtls::Event::none) arm_dtls_timer();
  // The association starts as DTLS connects, before the records that came with the last flight.
  if (e == Dtls::Event::connected) dtls_event(e);
  for (const Bytes& r : records) {
    // No association yet, or start_sctp failed a moment ago: the records have nowhere to go.
    if (!sock_) break;
    usrsctp_conninput(reinterpret_cast<void*>(sctp_id_), r.data(), r.size(), 0);
  }
  // Failure and close come after the records, so data that arrived in the same datagram still
  // reaches usrsctp before the connection ends.
  if (e != Dtls::Event::connected) dtls_event(e);
}

void Core::dtls_event(Dtls::Event e) {
  switch (e) {
    case Dtls::Event::connected:
      dtls_timer_.cancel();
      QLOG_DEBUG(kLogTarget, "DTLS connected as {}", *dtls_client_ ? "client" : "server");
      report(PeerConnectionState::connected);
      start_sctp();
      break;
    case Dtls::Event::failed:
      fail_connection(dtls_->failure());
      break;
    case Dtls::Event::closed:
      // When we are closing, the far side's close_notify completes our close without waiting for
      // the timer; otherwise the far side has ended the connection.
      if (closing_)
        finish_close();
      else
        remote_ended("DTLS closed by the far side");
      break;
    case Dtls::Event::none:
      break;
  }
}

void Core::start_sctp() {
  if (sock_ || closing_) return;
  // The process-wide switch, read as each association is made: set selects H-TCP, a
  // high-speed congestion control, instead of the standard one.
  usrsctp_sysctl_set_sctp_default_cc_module(congestion_switch() ? SCTP_CC_HTCP : SCTP_CC_RFC2581);
  // Registered before the socket is made, because the callbacks find this Core by the id, and
  // usrsctp_connect below can already send its first packet through sctp_conn_output.
  sctp_id_ = next_sctp_id.fetch_add(1);
  sctp_registry()[sctp_id_] = weak_from_this();
  void* address = reinterpret_cast<void*>(sctp_id_);
  usrsctp_register_address(address);
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, sctp_receive, sctp_send_space, kSctpBuffer / 2, address);
  if (!sock_) {
    // Undone by hand because teardown releases the registration just when sock_ is set. The later
    // failures in this method leave that to teardown.
    usrsctp_deregister_address(address);
    sctp_registry().erase(sctp_id_);
    fail_connection("SCTP socket could not be made");
    return;
  }
  loop_.sctp_socket_opened();
  // A full send buffer then gives EWOULDBLOCK, which send() reports as blocked, instead of
  // stopping the strand.
  usrsctp_set_non_blocking(sock_, 1);
  const int on = 1;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  const int buffer = kSctpBuffer;
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // Every message we take arrives whole: partial delivery would hand later messages of the same
  // stream out between the pieces of a long one.
  const std::uint32_t whole = kMaxMessage + 1;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, &whole, sizeof whole);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  // usrsctp sends no notification that was not asked for, so a case in on_sctp_notification needs
  // its event type in this list.
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_SHUTDOWN_EVENT,
                             SCTP_STREAM_CHANGE_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }
  sctp_initmsg init{};
  // What we ask for; the far side may grant fewer, and max_streams_ takes the smaller number when
  // the association comes up.
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  sctp_paddrparams params{};
  params.spp_pathmtu = kSctpMtu;
  // With path MTU discovery off, the fixed size above stays in force.
  params.spp_flags = SPP_PMTUD_DISABLE;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(kSctpPort);
  local.sconn_addr = address;
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    fail_connection("SCTP bind failed");
    return;
  }
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remote_section_.sctp_port);
  // Both sides bind and connect, as there is no listening side; SCTP joins two crossing setups
  // into one association. On a non-blocking socket EINPROGRESS is the normal result, and
  // SCTP_COMM_UP arrives later as a notification.
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0 && errno != EINPROGRESS) {
    fail_connection("SCTP connect failed");
    return;
  }
}

int Core::on_sctp_output(const void* buffer, std::size_t length) {
  // Checks closed_, not closing_: the reset, shutdown and abort packets of a close still have to
  // go out. Returning 0 for a dropped packet leaves it to SCTP's retransmission.
  if (!dtls_->connected() || closed_) return 0;
  dtls_->write(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffer), length));
  flush_dtls();
  return 0;
}

std::uint16_t Core::allocate_sid() {
  // The DTLS client takes even stream ids, the server odd ones.
  if (next_sid_ == 0 && !*dtls_client_) next_sid_ = 1;
  // The client gives out 0, 2, 4 and so on, the server 1, 3, 5. With 1024 streams that makes 512
  // channels for either side, and the two sides cannot pick the same id.
  const std::uint16_t sid = next_sid_;
  next_sid_ = static_cast<std::uint16_t>(next_sid_ + 2);
  return sid;
}

bool Core::send_dcep(std::uint16_t sid, const Bytes& payload) {
  sctp_sndinfo info{};
  info.snd_sid = sid;
  info.snd_ppid = htonl(detail::kPpidDcep);
  return usrsctp_sendv(sock_, payload.data(), payload.size(), nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0) >=
         0;
}

void Core::open_pending_channels() {
  // Moved out first, so the member is empty while the loop runs and a channel is handled once.
  auto pending = std::move(pending_channels_);
  pending_channels_.clear();
  for (auto& ch : pending) {
    if (ch->closed_) continue;
    // A limit of 1024 allows ids up to 1023. A channel past it ends at once instead of waiting for
    // an id that will not come free.
    if (next_sid_ >= max_streams_) {
      QLOG_WARN(kLogTarget, "no stream left for data channel {}", ch->label());
      ch->ended();
      continue;
    }
    ch->sid = allocate_sid();
    detail::DcepOpen open;
    const auto& o = ch->options();
    // The type carries both the ordering and the kind of limit, and reliability its value:
    // unordered with max_retransmits = 3 gives rexmit_unordered with 3.
    if (o.max_retransmits) {
      open.type = o.ordered ? detail::ChannelType::rexmit : detail::ChannelType::rexmit_unordered;
      open.reliability = *o.max_retransmits;
    } else if (o.max_packet_lifetime) {
      open.type = o.ordered ? detail::ChannelType::timed : detail::ChannelType::timed_unordered;
      open.reliability = *o.max_packet_lifetime;
    } else {
      open.type = o.ordered ? detail::ChannelType::reliable : detail::ChannelType::reliable_unordered;
    }
    open.label = ch->label();
    open.protocol = o.protocol;
    // Entered before the OPEN is sent, so the acknowledgement finds the channel; taken out again
    // if sending fails.
    channels_[static_cast<std::uint16_t>(ch->sid)] = ch;
    if (!send_dcep(static_cast<std::uint16_t>(ch->sid), detail::write_dcep(open))) {
      QLOG_WARN(kLogTarget, "data channel {} could not be opened: {}", ch->label(), std::strerror(errno));
      channels_.erase(static_cast<std::uint16_t>(ch->sid));
      ch->ended();
    }
  }
}

Result<std::shared_ptr<DataChannel>> Core::create_channel(std::string label, DataChannelOptions options) {
  if (closing_) return fail("peer connection closed");
  // The OPEN message has room for one reliability value, so the two limits exclude each other.
  if (options.max_retransmits && options.max_packet_lifetime)
    return fail("a data channel takes at most one of max_retransmits and max_packet_lifetime");
  auto ch = std::make_shared<NativeChannel>(shared_from_this(), std::move(label), std::move(options));
  pending_channels_.push_back(ch);
  // Before the association is up the channel waits in pending_channels_ and SCTP_COMM_UP opens it;
  // either way it is returned before the far side has answered, and on_open tells when it is
  // usable.
  if (sctp_up_) open_pending_channels();
  return std::shared_ptr<DataChannel>(ch);
}

void Core::on_sctp_data(Bytes data, std::uint16_t sid, std::uint32_t ppid, int flags) {
  if (closed_) return;
  const bool complete = (flags & MSG_EOR) != 0;
  // The second test catches the last piece of a split message, which is marked complete itself but
  // belongs to the bytes already stored.
  if (!complete || reassembly_.count(sid)) {
    Bytes& buf = reassembly_[sid];
    // Tested before appending, so the buffer does not grow past the limit: 200000 bytes stored and
    // 62144 more make 262144 and pass, one byte more closes the channel.
    if (buf.size() + data.size() > kMaxMessage) {
      reassembly_.erase(sid);
      QLOG_WARN(kLogTarget, "data channel message over {} bytes refused; channel closed", kMaxMessage);
      if (auto it = channels_.find(sid); it != channels_.end()) close_channel(it->second);
      return;
    }
    buf.insert(buf.end(), data.begin(), data.end());
    if (!complete) return;
    data = std::move(buf);
    reassembly_.erase(sid);
  } else if (data.size() > kMaxMessage) {
    if (auto it = channels_.find(sid); it != channels_.end()) close_channel(it->second);
    return;
  }
  auto it = channels_.find(sid);
  if (ppid == detail::kPpidDcep) {
    auto msg = detail::parse_dcep(data);
    if (!msg) {
      QLOG_DEBUG(kLogTarget, "data channel control message refused: {}", msg.error().message);
      return;
    }
    if (std::holds_alternative<detail::DcepAck>(*msg)) {
      // Only the first answer opens the channel; a repeated acknowledgement, or one after data
      // already opened it, changes nothing.
      if (it != channels_.end() && !it->second->acked) {
        it->second->acked = true;
        it->second->opened();
      }
      return;
    }
    const auto& open = std::get<detail::DcepOpen>(*msg);
    // An OPEN for an id in use is ignored, which covers ids whose closed channel still waits for
    // the far side's reset.
    if (it != channels_.end() || closing_) return;
    DataChannelOptions o;
    const auto t = static_cast<std::uint8_t>(open.type);
    // The top bit of the type means unordered and the low seven bits name the limit: 0x81 is
    // unordered with a retransmission limit, 0x02 ordered with a lifetime.
    o.ordered = (t & 0x80) == 0;
    // The wire value has 32 bits and the option 16, so a larger one is cut to the maximum: 70000
    // becomes 65535.
    const auto limit = static_cast<std::uint16_t>(std::min<std::uint32_t>(open.reliability, 0xFFFF));
    if ((t & 0x7F) == 0x01) o.max_retransmits = limit;
    if ((t & 0x7F) == 0x02) o.max_packet_lifetime = limit;
    o.protocol = open.protocol;
    auto ch = std::make_shared<NativeChannel>(shared_from_this(), open.label, std::move(o));
    ch->sid = sid;
    // The far side opened it, so there is no answer to wait for and we may send at once.
    ch->acked = true;
    channels_[sid] = ch;
    send_dcep(sid, detail::write_dcep_ack());
    // Posted before opened(), so the user sees the channel first. An on_open registered in that
    // handler still fires, because on_open posts at once when the channel is open already.
    emit(&Core::channel_handler, std::shared_ptr<DataChannel>(ch));
    ch->opened();
    return;
  }
  if (it == channels_.end()) return;
  auto& ch = it->second;
  if (!ch->acked) {  // a message on our stream answers our OPEN as well
    ch->acked = true;
    ch->opened();
  }
  // Text and binary go into the same queue, and the reader is not told which it was. The two empty
  // kinds carry a filler byte that is replaced by a truly empty message; other payload ids are
  // dropped.
  if (ppid == detail::kPpidBinary || ppid == detail::kPpidString)
    ch->incoming.push(std::move(data));
  else if (ppid == detail::kPpidBinaryEmpty || ppid == detail::kPpidStringEmpty)
    ch->incoming.push(Bytes{});
}

void Core::on_sctp_notification(const Bytes& data) {
  if (data.size() < 8) return;  // type, flags, length
  sctp_notification n{};
  // Copied into a real union because the byte buffer promises no alignment, and a short
  // notification fills just part of it. The fixed part of a type is checked by size in its own
  // case.
  std::memcpy(&n, data.data(), std::min(data.size(), sizeof n));
  if (n.sn_header.sn_length > data.size()) return;
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (data.size() < sizeof(sctp_assoc_change)) return;
      const auto& ac = n.sn_assoc_change;
      if (ac.sac_state == SCTP_COMM_UP) {
        if (sctp_up_) return;
        sctp_up_ = true;
        // The far side may grant fewer streams than we asked for: with 256 granted, ids stop at
        // 255.
        max_streams_ = std::min<std::uint16_t>(kStreams, ac.sac_outbound_streams);
        QLOG_DEBUG(kLogTarget, "SCTP association up ({} streams out)", ac.sac_outbound_streams);
        open_pending_channels();
      } else if (ac.sac_state == SCTP_SHUTDOWN_COMP || ac.sac_state == SCTP_COMM_LOST ||
                 ac.sac_state == SCTP_CANT_STR_ASSOC) {
        // Cleared before finish_close or remote_ended, so that teardown sees an association that
        // is already gone and does not set up an abort.
        sctp_up_ = false;
        if (closing_) {
          finish_close();
        } else {
          remote_ended("SCTP association ended by the far side");
        }
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      // The far side has begun its shutdown, so no more data will come. Readers are released now;
      // the connection itself ends when the shutdown completes.
      end_channels();
      break;
    case SCTP_STREAM_RESET_EVENT: {
      if (data.size() < sizeof(sctp_stream_reset_event)) return;
      const auto& ev = n.sn_strreset_event;
      // The incoming flag means that the far side reset its half, which is how it closes a
      // channel. Reports about our own half alone need no action.
      if (!(ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) break;
      if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) break;
      // The event ends in a list of 16-bit ids after 12 fixed bytes, so a length of 16 gives (16 -
      // 12) / 2 = 2 ids. The smaller of the stated length and the real size is used, to stay
      // inside the buffer.
      const std::size_t count = std::min<std::size_t>((std::min<std::size_t>(ev.strreset_length, data.size()) -
                                                       offsetof(sctp_stream_reset_event, strreset_stream_list)) /
                                                          sizeof(std::uint16_t),
                                                      kStreams);
      std::vector<std::uint16_t> reset_ours;
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t sid = 0;
        std::memcpy(&sid, data.data() + offsetof(sctp_stream_reset_event, strreset_stream_list) + i * 2, 2);
        auto it = channels_.find(sid);
        if (it == channels_.end()) continue;
        auto ch = it->second;
        channels_.erase(it);
        reassembly_.erase(sid);
        // If the far side closed first, our half is still open and is reset in answer. If we
        // closed first, this is the far side's answer, and with the entry erased above the id is
        // released.
        if (!ch->reset_sent) {
          ch->reset_sent = true;
          reset_ours.push_back(sid);
        }
        ch->ended();
      }
      // One request for the whole list, since SCTP allows just one stream reset request to be
      // outstanding at a time.
      if (!reset_ours.empty()) request_reset(reset_ours);
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      on_send_space();
      break;
    default:
      break;
  }
}

void Core::on_send_space() { space_tx_->send(++space_version_); }

void Core::request_reset(const std::vector<std::uint16_t>& sids) {
  // An empty list must not get through: SCTP reads zero streams as a request to reset all of them.
  // start_close can come here with no ids.
  if (!sock_ || sids.empty()) return;
  // The option is a fixed header followed by the ids: three ids need 8 + 3 * 2 = 14 bytes.
  const std::size_t size = sizeof(sctp_reset_streams) + sids.size() * sizeof(std::uint16_t);
  std::vector<std::uint8_t> buf(size);
  auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = static_cast<std::uint16_t>(sids.size());
  std::memcpy(buf.data() + sizeof(sctp_reset_streams), sids.data(), sids.size() * sizeof(std::uint16_t));
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(), static_cast<socklen_t>(size)) < 0)
    QLOG_DEBUG(kLogTarget, "SCTP stream reset failed: {}", std::strerror(errno));
}

void Core::close_channel(const std::shared_ptr<NativeChannel>& ch) {
  if (ch->closed_) return;
  // A channel that is still waiting for the association has no stream to reset, so taking it off
  // the list is enough to keep it from being opened later.
  pending_channels_.erase(std::remove(pending_channels_.begin(), pending_channels_.end(), ch), pending_channels_.end());
  if (ch->sid >= 0 && !ch->reset_sent && sctp_up_) {
    ch->reset_sent = true;
    request_reset({static_cast<std::uint16_t>(ch->sid)});
  }
  // The stream id stays taken until the far side has reset its half too.
  ch->ended();
}

SendAttempt Core::send(const std::shared_ptr<NativeChannel>& ch, const Bytes& message) {
  SendAttempt out;
  // A writer woken by teardown ends here: it tries again, finds the channel closed and returns the
  // error.
  if (ch->closed_ || closing_) {
    out.error = "data channel closed";
    return out;
  }
  if (!ch->acked || !sctp_up_ || ch->sid < 0) {
    out.error = "data channel is not open";
    return out;
  }
  // An announced 0 means no limit, so our own cap of 1048576 applies. Otherwise the smaller one
  // counts: 262144 announced gives 262144, and 4194304 gives 1048576.
  const std::size_t limit = remote_section_.max_message_size == 0
                                ? kMaxSend
                                : std::min<std::size_t>(remote_section_.max_message_size, kMaxSend);
  if (message.size() > limit) {
    out.error =
        "message of " + std::to_string(message.size()) + " bytes over the far side's limit of " + std::to_string(limit);
    return out;
  }
  const auto& o = ch->options();
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = static_cast<std::uint16_t>(ch->sid);
  spa.sendv_sndinfo.snd_flags = static_cast<std::uint16_t>((o.ordered ? 0 : SCTP_UNORDERED) | SCTP_EOR);
  spa.sendv_sndinfo.snd_ppid = htonl(message.empty() ? detail::kPpidBinaryEmpty : detail::kPpidBinary);
  if (o.max_retransmits || o.max_packet_lifetime) {
    // The limit travels with each message: a count of retransmissions or a lifetime in
    // milliseconds, after which SCTP gives the message up.
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = o.max_retransmits ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = o.max_retransmits ? *o.max_retransmits : *o.max_packet_lifetime;
  }
  static const std::uint8_t kEmpty = 0;  // an empty message travels as one byte under its own PPID
  const void* data = message.empty() ? static_cast<const void*>(&kEmpty) : message.data();
  const std::size_t size = message.empty() ? 1 : message.size();
  if (usrsctp_sendv(sock_, data, size, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0) < 0) {
    // Nothing of the message was queued, so write can send the whole of it again once there is
    // room.
    if (errno == EWOULDBLOCK || errno == EAGAIN) {
      out.kind = SendAttempt::Kind::blocked;
      return out;
    }
    out.error = "data channel send failed: " + std::string(std::strerror(errno));
    return out;
  }
  out.kind = SendAttempt::Kind::sent;
  // The caller's size, which is 0 for an empty message although one byte went out.
  out.size = message.size();
  return out;
}

void Core::end_channels() {
  // Emptied before the channels are told, so nothing finds a channel here that has ended. Dropping
  // these pointers also breaks the cycle between Core and its channels.
  auto channels = std::move(channels_);
  channels_.clear();
  auto pending = std::move(pending_channels_);
  pending_channels_.clear();
  for (auto& [sid, ch] : channels) ch->ended();
  for (auto& ch : pending) ch->ended();
  reassembly_.clear();
}

void Core::fail_connection(std::string_view why) {
  if (closing_) return;
  QLOG_DEBUG(kLogTarget, "WebRTC peer connection failed: {}", why);
  // Must come before teardown, which takes the state handler away. After a failure closed is not
  // reported, as a later start_close finds closed_ set and returns.
  report(PeerConnectionState::failed);
  closing_ = true;
  end_channels();
  teardown();
}

void Core::remote_ended(std::string_view why) {
  if (closing_) return;
  QLOG_DEBUG(kLogTarget, "WebRTC peer connection ended: {}", why);
  // Set first, so that teardown's own DTLS and SCTP activity cannot start a second ending.
  closing_ = true;
  end_channels();
  report(PeerConnectionState::closed);
  teardown();
}

bool Core::start_close() {
  // True means that everything is released; false that a shutdown is under way and
  // closed_receiver() will tell when it is done. Calling it again is allowed at each stage.
  if (closed_) return true;
  if (closing_) return false;
  closing_ = true;
  if (sock_ && sctp_up_) {
    // Each channel's stream is reset first, so the far side sees every channel closed at once;
    // then the association shuts down, then DTLS says close_notify.
    std::vector<std::uint16_t> sids;
    // Channels that we closed earlier have asked for their reset already and are skipped. The ids
    // have to be collected before end_channels empties the map.
    for (auto& [sid, ch] : channels_)
      if (!ch->reset_sent) {
        ch->reset_sent = true;
        sids.push_back(sid);
      }
    request_reset(sids);
    end_channels();
    usrsctp_shutdown(sock_, SHUT_WR);
    close_timer_.expires_after(kShutdownWait);
    close_timer_.async_wait(
        asio::bind_executor(loop_.strand(), [self = shared_from_this()](const boost::system::error_code& ec) {
          if (!ec) self->finish_close();
        }));
    return false;
  }
  end_channels();
  finish_close();
  return true;
}

void Core::finish_close() {
  if (closed_) return;
  close_timer_.cancel();
  report(PeerConnectionState::closed);
  teardown();
}

void Core::teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  dtls_timer_.cancel();
  close_timer_.cancel();
  if (sock_) {
    if (sctp_up_) {
      // Still up (the shutdown timed out): abort rather than linger.
      linger l{1, 0};
      usrsctp_setsockopt(sock_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    // Can send a last packet through sctp_conn_output, so the registry entry, agent_ and a false
    // closed_ must still be in place; they go in the steps after it.
    usrsctp_close(sock_);
    sock_ = nullptr;
    usrsctp_deregister_address(reinterpret_cast<void*>(sctp_id_));
    sctp_registry().erase(sctp_id_);
    loop_.sctp_socket_closed();
  }
  sctp_up_ = false;
  // After the association's last packet (an abort when its shutdown did not finish), DTLS ends.
  if (dtls_->connected()) {
    dtls_->close_notify();
    // Needs the agent and its stream, so it stands before both are removed below.
    flush_dtls();
  }
  closed_ = true;
  if (agent_) {
    // No callback may carry this pointer from here on, since the agent can outlive the Core by the
    // release time of its TURN allocations.
    g_signal_handlers_disconnect_by_data(agent_, this);
    nice_agent_attach_recv(agent_, stream_, kComponent, loop_.context(), nullptr, nullptr);
    nice_agent_remove_stream(agent_, stream_);
    // Removing the stream releases its TURN allocations, which takes an exchange with each
    // server; the agent lives until that is done. (Not the agent's asynchronous close: its task
    // type starts GLib's worker thread.)
    if (config_.turn.empty()) {
      g_object_unref(agent_);
    } else {
      // The timer is held by its own handler and has no other owner; when it fires, the last
      // reference to the agent held here goes.
      auto timer = std::make_shared<asio::steady_timer>(loop_.strand(), kTurnReleaseWait);
      timer->async_wait(asio::bind_executor(
          loop_.strand(), [timer, agent = agent_](const boost::system::error_code&) { g_object_unref(agent); }));
    }
    agent_ = nullptr;
    loop_.pump_soon();
  }
  // Wakes writers that wait for buffer space, which then fail because their channel has ended. The
  // line after releases the waiters in close().
  space_tx_->send(++space_version_);
  closed_tx_->send(true);
  // The user's handlers hold what holds this connection; the last events are posted already.
  std::function<void(PeerConnectionState)> last_state;
  {
    std::lock_guard lock(handler_mutex);
    candidate_handler = nullptr;
    channel_handler = nullptr;
    last_state = std::move(state_handler);
  }
  // The closed report still needs it: it goes after that report.
  post_event([h = std::move(last_state)]() mutable { h = nullptr; });
}

// ---- channels ----

void NativeChannel::on_open(std::function<void()> handler) {
  std::unique_lock lock(mutex_);
  if (open_) {
    lock.unlock();
    // The channel is open already, so the handler is posted at once, outside the lock. It does not
    // run inside on_open.
    if (core_) core_->post_event(std::move(handler));
    return;
  }
  if (closed_) return;
  open_handlers_.push_back(std::move(handler));
}

void NativeChannel::opened() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    // Opens at most once, and not after the end: an answer that arrives for a channel closed in
    // the meantime is ignored.
    if (open_ || closed_) return;
    open_ = true;
    handlers.swap(open_handlers_);
  }
  for (auto& h : handlers) core_->post_event(std::move(h));
}

void NativeChannel::ended() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open_ = false;
    // Handlers that have not fired are dropped, along with whatever they hold, so on_open does not
    // fire for a channel that ended before opening.
    open_handlers_.clear();
  }
  incoming.close();
}

asio::awaitable<Status> NativeChannel::close() {
  // A placeholder belongs to no connection, so there is no strand to go to and no stream to reset.
  if (!core_) {
    ended();
    co_return Status();
  }
  auto self = shared_from_this();
  auto op = on_strand<bool>([self] {
    self->core_->close_channel(self);
    return true;
  });
  co_await std::move(op);
  co_return Status();
}

asio::awaitable<Result<std::shared_ptr<DetachedChannel>>> NativeChannel::detach() {
  using R = Result<std::shared_ptr<DetachedChannel>>;
  {
    std::lock_guard lock(mutex_);
    // Succeeds between opened() and ended(), so callers wait for on_open before they detach.
    if (!open_) co_return R(fail("data channel is not open"));
  }
  co_return R(std::make_shared<NativeDetached>(shared_from_this()));
}

asio::awaitable<Result<std::size_t>> NativeChannel::write(std::vector<std::uint8_t> message) {
  using R = Result<std::size_t>;
  if (!core_) co_return R(fail("data channel closed"));
  auto self = shared_from_this();
  // Shared, so that a retry after a blocked attempt sends the same bytes without copying them for
  // each attempt.
  auto message_ptr = std::make_shared<const Bytes>(std::move(message));
  auto space = core_->space_receiver();
  for (;;) {
    // Marks the current version as seen before the attempt. If space comes free between a blocked
    // attempt and the wait, the version has moved on and changed() returns at once; marking it
    // afterwards could lose that wake-up.
    space.borrow_and_update();
    auto attempt_op = on_strand<SendAttempt>([self, message_ptr] { return self->core_->send(self, *message_ptr); });
    SendAttempt attempt = co_await std::move(attempt_op);
    if (attempt.kind == SendAttempt::Kind::sent) co_return R(attempt.size);
    if (attempt.kind == SendAttempt::Kind::failed) co_return R(fail(attempt.error));
    auto wait = space.changed();
    Status changed = co_await std::move(wait);
    if (!changed) co_return R(changed.error());
  }
}

asio::awaitable<Result<std::size_t>> NativeChannel::read(std::span<std::uint8_t> buffer) {
  return read_queued_message(incoming, buffer);
}

// ---- the interface ----

class NativePeerConnection : public PeerConnection {
 public:
  explicit NativePeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~NativePeerConnection() override {
    // A connection let go without close is closed on the strand.
    asio::post(Loop::get()->strand(), [core = core_] { core->start_close(); });
  }

  asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(std::string label) override {
    auto op = create_channel(*this, std::move(label), DataChannelOptions{});
    co_return co_await std::move(op);
  }
  asio::awaitable<Result<SessionDescription>> create_offer() override {
    auto core = core_;
    auto op = on_strand<Result<SessionDescription>>([core] { return core->make_description(true); });
    co_return co_await std::move(op);
  }
  asio::awaitable<Result<SessionDescription>> create_answer() override {
    auto core = core_;
    auto op = on_strand<Result<SessionDescription>>([core] { return core->make_description(false); });
    co_return co_await std::move(op);
  }
  asio::awaitable<Status> set_local_description(SessionDescription d) override {
    auto core = core_;
    auto op = on_strand<Status>([core, d = std::move(d)]() mutable { return core->set_local(std::move(d)); });
    co_return co_await std::move(op);
  }
  asio::awaitable<Status> set_remote_description(SessionDescription d) override {
    auto core = core_;
    auto op = on_strand<Status>([core, d = std::move(d)]() mutable { return core->set_remote(std::move(d)); });
    co_return co_await std::move(op);
  }
  asio::awaitable<Status> close() override {
    auto core = core_;
    auto closed = core->closed_receiver();
    auto op = on_strand<bool>([core] { return core->start_close(); });
    co_await std::move(op);
    // Waits for teardown, not just for the start of the close, so several callers can wait on one
    // shutdown and a call on a closed connection returns without waiting.
    while (!closed.borrow_and_update()) {
      auto wait = closed.changed();
      Status changed = co_await std::move(wait);
      if (!changed) co_return changed;
    }
    co_return Status();
  }
  void on_ice_candidate(std::function<void(std::optional<IceCandidate>)> handler) override {
    std::lock_guard lock(core_->handler_mutex);
    core_->candidate_handler = std::move(handler);
  }
  void on_connection_state_change(std::function<void(PeerConnectionState)> handler) override {
    std::lock_guard lock(core_->handler_mutex);
    core_->state_handler = std::move(handler);
  }
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) override {
    std::lock_guard lock(core_->handler_mutex);
    core_->channel_handler = std::move(handler);
  }

  std::shared_ptr<Core> core_;
};

Result<std::shared_ptr<PeerConnection>> make_peer_connection(EngineSettings settings, ResolvedConfiguration config) {
  // Checked before Core is made, whose constructor dereferences the loop.
  if (!Loop::get()) return fail("WebRTC I/O runtime unavailable");
  auto dtls = Dtls::create();
  if (!dtls) return dtls.error();
  auto core = std::make_shared<Core>(std::move(settings), std::move(config), std::move(*dtls));
  return std::shared_ptr<PeerConnection>(std::make_shared<NativePeerConnection>(std::move(core)));
}

std::shared_ptr<DataChannel> make_placeholder_channel() {
  return std::make_shared<NativeChannel>(nullptr, "placeholder", DataChannelOptions{});
}

asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_channel(PeerConnection& connection, std::string label,
                                                                     DataChannelOptions options) {
  using R = Result<std::shared_ptr<DataChannel>>;
  auto* native = dynamic_cast<NativePeerConnection*>(&connection);
  if (!native) co_return R(fail("not a peer connection of the native stack"));
  // The caller's reference is used up to here; the rest works on the shared Core, so it need not
  // outlast the waits below.
  auto core = native->core_;
  auto op = on_strand<R>([core, label = std::move(label), options = std::move(options)]() mutable {
    return core->create_channel(std::move(label), std::move(options));
  });
  co_return co_await std::move(op);
}

Status add_candidate(PeerConnection& connection, std::string_view candidate) {
  auto* native = dynamic_cast<NativePeerConnection*>(&connection);
  if (!native) return fail("not a peer connection of the native stack");
  std::string value = candidate_value(candidate);
  auto core = native->core_;
  // An empty value or the explicit marker means that the far side has finished gathering. It goes
  // through the same strand as the candidates, so it takes effect after those added before it.
  if (value.empty() || value == "end-of-candidates") {
    asio::post(Loop::get()->strand(), [core] { core->mark_remote_gathering_done(); });
    return {};
  }
  // The syntax is checked here so the caller gets the error directly. What the agent refuses later
  // is merely logged, since this function has returned by then.
  if (check_candidate(value) == CandidateCheck::invalid) return fail("not an ICE candidate");
  asio::post(Loop::get()->strand(), [core, value = std::move(value)] {
    Status added = core->add_remote_candidate(value);
    if (!added) QLOG_DEBUG(kLogTarget, "remote candidate left out: {}", added.error().message);
  });
  return {};
}

}  // namespace qor_common::webrtc::native
