#include "webrtc/native/loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <usrsctp.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "qor_common/log.hpp"
#include "qor_common/webrtc/endpoint.hpp"
#include "qor_common/webrtc/stream.hpp"

namespace qor_common::webrtc::native {

namespace asio = boost::asio;

// Defined with the peer connection: where usrsctp hands an outgoing SCTP packet.
int sctp_conn_output(void* address, void* buffer, std::size_t length, std::uint8_t tos, std::uint8_t set_df);

namespace {

/// SCTP timers are advanced in steps of this length.
constexpr auto kSctpTick = std::chrono::milliseconds(10);
/// After the last socket closes the timers run this long, so lingering associations end.
constexpr auto kSctpLinger = std::chrono::seconds(3);

/// A descriptor of the GLib context watched by the runtime: a duplicate of it, so that the runtime
/// never deregisters or closes a descriptor GLib owns; its inode tells a reused number apart.
struct Watched {
  dev_t dev = 0;
  ino_t ino = 0;
  std::unique_ptr<asio::posix::stream_descriptor> descriptor;
};

}  // namespace

struct Loop::Impl {
  explicit Impl(Loop& loop) : owner(loop), glib_timer(loop.strand_), sctp_timer(loop.strand_) {}

  Loop& owner;
  // The GLib iteration (strand only).
  std::vector<GPollFD> fds;
  std::map<int, Watched> watched;
  asio::steady_timer glib_timer;
  std::uint64_t generation = 0;
  bool pump_posted = false;
  // The SCTP timers (strand only).
  int sctp_sockets = 0;
  bool sctp_ticking = false;
  std::chrono::steady_clock::time_point sctp_last;
  std::chrono::steady_clock::time_point sctp_idle_since;
  asio::steady_timer sctp_timer;

  void post_pump() {
    if (pump_posted) return;
    pump_posted = true;
    asio::post(owner.strand_, [this] { pump(); });
  }

  // One GLib iteration: prepare, query, a poll that does not wait, check, dispatch. When nothing was
  // ready the context's descriptors and its timeout are handed to the runtime, which calls back.
  void pump() {
    pump_posted = false;
    ++generation;
    for (auto& [fd, w] : watched) {
      boost::system::error_code ignored;
      w.descriptor->cancel(ignored);
    }
    glib_timer.cancel();
    GMainContext* ctx = owner.context_;
    if (!g_main_context_acquire(ctx)) {
      // Only the strand iterates this context, so it is free again at once.
      post_pump();
      return;
    }
    gint priority = 0;
    g_main_context_prepare(ctx, &priority);
    gint timeout = -1;
    if (fds.size() < 8) fds.resize(8);
    int n = 0;
    for (;;) {
      n = g_main_context_query(ctx, priority, &timeout, fds.data(), static_cast<gint>(fds.size()));
      if (n <= static_cast<int>(fds.size())) break;
      fds.resize(static_cast<std::size_t>(n));
    }
    if (n > 0) poll_now(n);
    const bool ready = g_main_context_check(ctx, priority, fds.data(), n) != 0;
    if (ready) g_main_context_dispatch(ctx);
    g_main_context_release(ctx);
    if (ready || timeout == 0) {
      post_pump();
      return;
    }
    arm(n, timeout);
  }

  void poll_now(int n) {
    static_assert(sizeof(GPollFD) == sizeof(pollfd));
    for (int i = 0; i < n; ++i) fds[static_cast<std::size_t>(i)].revents = 0;
    ::poll(reinterpret_cast<pollfd*>(fds.data()), static_cast<nfds_t>(n), 0);
  }

  void arm(int n, gint timeout) {
    const std::uint64_t gen = generation;
    auto wake = [this, gen](const boost::system::error_code&) {
      if (gen == generation) pump();
    };
    std::map<int, gushort> wanted;  // a descriptor may be listed twice, for input and for output
    for (int i = 0; i < n; ++i) wanted[fds[static_cast<std::size_t>(i)].fd] |= fds[static_cast<std::size_t>(i)].events;
    std::map<int, Watched> kept;
    for (const auto& [fd, events] : wanted) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) continue;
      auto it = watched.find(fd);
      Watched w;
      if (it != watched.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino) {
        w = std::move(it->second);
        watched.erase(it);
      } else {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) continue;
        w.dev = st.st_dev;
        w.ino = st.st_ino;
        w.descriptor = std::make_unique<asio::posix::stream_descriptor>(owner.strand_);
        boost::system::error_code ec;
        w.descriptor->assign(copy, ec);
        if (ec) {
          ::close(copy);
          continue;
        }
      }
      if (events & (G_IO_IN | G_IO_PRI | G_IO_HUP | G_IO_ERR))
        w.descriptor->async_wait(asio::posix::descriptor_base::wait_read, asio::bind_executor(owner.strand_, wake));
      if (events & G_IO_OUT)
        w.descriptor->async_wait(asio::posix::descriptor_base::wait_write, asio::bind_executor(owner.strand_, wake));
      kept.emplace(fd, std::move(w));
    }
    watched.swap(kept);  // descriptors no longer in the set are closed here
    if (timeout > 0) {
      glib_timer.expires_after(std::chrono::milliseconds(timeout));
      glib_timer.async_wait(asio::bind_executor(owner.strand_, wake));
    }
    // The runtime reports edges: readiness that came before the waits were queued is seen here.
    if (n > 0) {
      poll_now(n);
      for (int i = 0; i < n; ++i)
        if (fds[static_cast<std::size_t>(i)].revents & fds[static_cast<std::size_t>(i)].events) {
          post_pump();
          return;
        }
    }
  }

  void sctp_tick() {
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - sctp_last).count();
    sctp_last = now;
    usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed));
    if (sctp_sockets == 0 && now - sctp_idle_since > kSctpLinger) {
      sctp_ticking = false;
      return;
    }
    sctp_timer.expires_after(kSctpTick);
    sctp_timer.async_wait(
        asio::bind_executor(owner.strand_, [this](const boost::system::error_code&) { sctp_tick(); }));
  }
};

Loop::Loop(asio::io_context& io) : io_(io), strand_(asio::make_strand(io)) {
  context_ = g_main_context_new_with_flags(G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING);
  impl_ = new Impl(*this);
}

Loop* Loop::get() {
  static Loop* loop = []() -> Loop* {
    asio::io_context* io = io_runtime();
    if (!io) return nullptr;
    auto* l = new Loop(*io);  // never destroyed: the runtime it runs on lives as long
    l->pump_soon();
    return l;
  }();
  return loop;
}

void Loop::pump_soon() {
  asio::post(strand_, [this] { impl_->post_pump(); });
}

void Loop::sctp_init() {
  // usrsctp 0.9.5 starts one thread of its own even without threads ("SCTP iterator"; it sleeps
  // until an iteration over associations is asked for): once per process, when the stack is made.
  static const bool once = [] {
    usrsctp_init_nothreads(0, &sctp_conn_output, nullptr);
    // Data channels need neither ECN nor address reconfiguration; the stream reset is how a
    // channel closes.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auto_asconf(0);
    usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
    usrsctp_sysctl_set_sctp_nrsack_enable(0);
    QLOG_DEBUG(kLogTarget, "SCTP initialised without timer thread");
    return true;
  }();
  (void)once;
}

void Loop::sctp_socket_opened() {
  Impl& s = *impl_;
  ++s.sctp_sockets;
  if (s.sctp_ticking) return;
  s.sctp_ticking = true;
  s.sctp_last = std::chrono::steady_clock::now();
  s.sctp_timer.expires_after(kSctpTick);
  s.sctp_timer.async_wait(asio::bind_executor(strand_, [&s](const boost::system::error_code&) { s.sctp_tick(); }));
}

void Loop::sctp_socket_closed() {
  Impl& s = *impl_;
  if (s.sctp_sockets > 0) --s.sctp_sockets;
  if (s.sctp_sockets == 0) s.sctp_idle_since = std::chrono::steady_clock::now();
}

}  // namespace qor_common::webrtc::native
