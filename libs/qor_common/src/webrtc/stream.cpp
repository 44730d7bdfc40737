// The fragment framing of WebRtcStream: send with its three bounded waits, next with its
// reassembly and limits.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "qor_common/log.hpp"
#include "qor_common/webrtc/stream.hpp"
#include "detail/fragments.hpp"

namespace qor_common::webrtc {

namespace asio = boost::asio;
using timeout::IoError;
using timeout::IoErrorKind;

namespace {

// Cancellation is recognised by its message text, not by a code. The receive path relies on this
// to tell a caller giving up, which leaves the session open, from a real failure, which closes it.
bool is_cancelled(const Error& e) { return e.message == async::kCancelled; }

SendResult send_error(IoErrorKind kind, std::string text) { return SendResult(IoError(kind, std::move(text))); }

NextResult next_error(IoErrorKind kind, std::string text) { return NextResult(IoError(kind, std::move(text))); }

}  // namespace

// A stream without a state receiver reports itself as closed, with the unavailable text as the
// reason, so callers need no separate null check.
ConnectionState WebRtcStream::connection_state() const {
  if (!state) return ConnectionState::closed(std::string(kWebRtcUnavailable));
  return state->borrow();
}

// Works on its own copy of the receiver and looks at the current state before it waits, so an
// established session returns at once. Connected and closed end the loop; any other state waits
// for the next change. An error from that wait is passed on as it is.
asio::awaitable<Status> WebRtcStream::wait_connected() {
  if (!state) co_return Status(fail(std::string(kWebRtcUnavailable)));
  StateWatch::Receiver rx = *state;
  for (;;) {
    ConnectionState now = rx.borrow_and_update();
    if (now.kind == ConnectionState::Kind::connected) co_return Status();
    if (now.kind == ConnectionState::Kind::closed) co_return Status(fail("WebRTC connection closed: " + now.reason));
    auto wait = rx.changed();
    Status changed = co_await std::move(wait);
    if (!changed) co_return changed;
  }
}

// Looks for the stored channel first, then takes the data channel from its slot, detaches it and
// stores the result. Neither lock is held while the detach is awaited, so two callers may both get
// that far; the second lock settles which result is kept.
asio::awaitable<Result<std::shared_ptr<DetachedChannel>>> WebRtcStream::detached_channel() {
  using R = Result<std::shared_ptr<DetachedChannel>>;
  {
    auto lock_op = detached->lock.lock();
    auto guard = co_await std::move(lock_op);
    if (!guard) co_return R(guard.error());
    if (detached->channel) co_return R(detached->channel);
  }
  std::shared_ptr<DataChannel> channel;
  {
    auto lock_op = channel_slot->lock.lock();
    auto guard = co_await std::move(lock_op);
    if (!guard) co_return R(guard.error());
    channel = channel_slot->channel;
  }
  if (!channel) co_return R(fail("no data channel"));
  auto detach_op = channel->detach();
  auto fresh = co_await std::move(detach_op);
  if (!fresh) co_return fresh;
  auto lock_op = detached->lock.lock();
  auto guard = co_await std::move(lock_op);
  if (!guard) co_return R(guard.error());
  // The first caller to get here stores its channel. A later one drops its own and returns the
  // stored one, so both use the same object.
  if (!detached->channel) detached->channel = std::move(*fresh);
  co_return R(detached->channel);
}

// Expects the caller to hold the send gate, since fragments carry no message id and two messages
// must not interleave. Failures come back in the result; close_flag tells separately whether the
// session can still be used.
asio::awaitable<SendResult> WebRtcStream::write_fragments(std::span<const std::uint8_t> message,
                                                          std::shared_ptr<std::atomic<bool>> close_flag) {
  // The limit is exclusive: a message of exactly kSendLimit bytes is refused, before anything is
  // awaited or sent.
  if (message.size() >= kSendLimit) co_return send_error(IoErrorKind::invalid_input, "Overflow");
  auto connected_op = wait_connected();
  Status connected = co_await std::move(connected_op);
  if (!connected) co_return send_error(IoErrorKind::other, connected.error().message);
  auto channel_op = detached_channel();
  auto channel = co_await std::move(channel_op);
  if (!channel) co_return send_error(IoErrorKind::other, channel.error().message);
  std::size_t offset = 0;
  for (;;) {
    const std::size_t end = std::min(offset + kFragmentPayload, message.size());
    // Strictly less, so an exact multiple gets no empty trailing fragment: with two full payloads,
    // the first is marked FRAG_MORE and the second FRAG_END. An empty message still sends one
    // fragment, the marker byte alone, which keeps it distinct from the zero-length read that
    // next() takes as the end.
    const bool more = offset + kFragmentPayload < message.size();
    Bytes fragment(1 + (end - offset));
    fragment[0] = more ? FRAG_MORE : FRAG_END;
    std::copy(message.begin() + static_cast<std::ptrdiff_t>(offset), message.begin() + static_cast<std::ptrdiff_t>(end),
              fragment.begin() + 1);
    auto write_op = (*channel)->write(std::move(fragment));
    auto written = co_await std::move(write_op);
    if (!written) {
      // Past offset 0 at least one FRAG_MORE has gone out, and the next message would be joined to
      // that unfinished one. If the first fragment fails, no earlier one is pending and the
      // session is kept.
      if (offset > 0) close_flag->store(true);
      co_return send_error(IoErrorKind::other, written.error().message);
    }
    offset = end;
    if (!more) co_return SendResult();
  }
}

// With a timeout of 0 nothing is bounded. Otherwise connecting, the gate and the write each get
// the full timeout: with 1000 ms, a send may take about 3000 ms before it fails.
asio::awaitable<SendResult> WebRtcStream::send(std::span<const std::uint8_t> message) {
  if (!has_session()) co_return send_error(IoErrorKind::other, std::string(kWebRtcUnavailable));
  auto close_flag = std::make_shared<std::atomic<bool>>(false);
  async::Semaphore::Permit permit;
  if (stream_timeout_ms == 0) {
    auto acquire = send_gate->acquire();
    auto got = co_await std::move(acquire);
    if (!got) co_return send_error(IoErrorKind::broken_pipe, "WebRTC send gate closed: " + got.error().message);
    permit = std::move(*got);
    auto write_op = write_fragments(message, close_flag);
    SendResult r = co_await std::move(write_op);
    if (close_flag->load())
      spawn_close_peer_on_send(peer_connection, std::move(permit));
    else
      permit.release();
    co_return r;
  }
  // Connecting is awaited before the gate is requested, so a sender stuck here does not use up the
  // gate time of others. write_fragments checks the connection again under the write's own limit.
  auto connected_op = wait_connected();
  Status connected = co_await timeout::with_timeout(stream_timeout_ms, std::move(connected_op));
  if (!connected) {
    if (timeout::is_timeout(connected.error())) co_return send_error(IoErrorKind::timed_out, "WebRTC connect timeout");
    co_return send_error(IoErrorKind::other, connected.error().message);
  }
  auto acquire = send_gate->acquire();
  auto got = co_await timeout::with_timeout(stream_timeout_ms, std::move(acquire));
  if (!got) {
    if (timeout::is_timeout(got.error())) co_return send_error(IoErrorKind::timed_out, "WebRTC send gate timeout");
    co_return send_error(IoErrorKind::broken_pipe, "WebRTC send gate closed: " + got.error().message);
  }
  permit = std::move(*got);
  auto write_op = write_fragments(message, close_flag);
  auto bounded = timeout::with_timeout(stream_timeout_ms, std::move(write_op));
  auto written = co_await std::move(bounded);
  // The outer result belongs to the time limit, the inner one to the write itself; only the inner
  // one is returned at the end.
  if (!written) {
    // The write was abandoned part-way: the close holds the gate until the session is closed.
    spawn_close_peer_on_send(peer_connection, std::move(permit));
    co_return send_error(IoErrorKind::timed_out, "WebRTC send timeout");
  }
  if (close_flag->load())
    spawn_close_peer_on_send(peer_connection, std::move(permit));
  else
    permit.release();
  co_return std::move(*written);
}

// Yields one whole message, an empty optional when the channel has ended, or an error. Every
// failure of connecting, detaching or reading other than a cancellation also starts closing the
// peer connection.
asio::awaitable<NextResult> WebRtcStream::next() {
  if (!has_session()) co_return next_error(IoErrorKind::other, std::string(kWebRtcUnavailable));
  auto connected_op = wait_connected();
  Status connected = co_await std::move(connected_op);
  if (!connected) {
    if (is_cancelled(connected.error())) co_return next_error(IoErrorKind::other, connected.error().message);
    spawn_close_peer(peer_connection);
    co_return next_error(IoErrorKind::other, connected.error().message);
  }
  auto channel_op = detached_channel();
  auto channel = co_await std::move(channel_op);
  if (!channel) {
    if (is_cancelled(channel.error())) co_return next_error(IoErrorKind::other, channel.error().message);
    spawn_close_peer(peer_connection);
    co_return next_error(IoErrorKind::other, channel.error().message);
  }
  // Held until a whole message is returned, so concurrent receivers cannot take fragments of the
  // same message from each other.
  auto lock_op = receive_buffers->lock.lock();
  auto guard = co_await std::move(lock_op);
  if (!guard) co_return next_error(IoErrorKind::other, guard.error().message);
  ReceiveBuffers& rb = *receive_buffers;
  auto failed = [&](IoErrorKind kind, std::string text) {
    rb.reassembly.clear();
    rb.reassembly.shrink_to_fit();
    spawn_close_peer(peer_connection);
    return next_error(kind, std::move(text));
  };
  for (;;) {
    if (rb.read.size() < kReadSize) rb.read.resize(kReadBufferSize);
    auto read_op = (*channel)->read(std::span<std::uint8_t>(rb.read.data(), kReadSize));
    auto read = co_await std::move(read_op);
    if (!read) {
      // A cancelled read took nothing: what was reassembled so far stays for the next call.
      if (is_cancelled(read.error())) co_return next_error(IoErrorKind::other, read.error().message);
      co_return failed(IoErrorKind::other, "data channel read error: " + read.error().message);
    }
    const std::size_t n = *read;
    if (n == 0) {
      QLOG_DEBUG(kLogTarget, "WebRTC data channel ended (reset or empty message)");
      rb.reassembly.clear();
      rb.reassembly.shrink_to_fit();
      spawn_close_peer(peer_connection);
      co_return NextResult(std::optional<Bytes>());
    }
    // Counts what came over the channel, marker bytes included, and does so before the fragment is
    // checked.
    bytes_received->fetch_add(n);
    auto step =
        detail::add_fragment(rb.reassembly, std::span<const std::uint8_t>(rb.read.data(), n), *max_message_size);
    if (!step) co_return failed(IoErrorKind::invalid_data, step.error().message);
    // An empty step means the message is still incomplete, so the loop reads the next fragment.
    if (!*step) continue;
    co_return NextResult(std::optional<Bytes>(std::move(**step)));
  }
}

namespace {

// Takes the stream by value, so the spawned coroutine owns a copy in its own frame.
asio::awaitable<NextResult> next_of(WebRtcStream record) {
  auto op = record.next();
  NextResult r = co_await std::move(op);
  co_return r;
}

}  // namespace

asio::awaitable<NextResult> WebRtcStream::next_timeout(std::uint64_t timeout_ms) {
  // Not through with_timeout: a message that completes as the deadline passes must be returned,
  // not dropped. The timer only cancels the receive; whatever the receive then yields counts.
  auto ex = co_await asio::this_coro::executor;
  // The timer and the receive share this strand, so the cancellation is never emitted while the
  // receive is running a step.
  auto strand = asio::make_strand(ex);
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer timer(strand);
  timer.expires_at(timeout::deadline_after(timeout_ms));
  // Captures shared pointers because the handler can still run after this coroutine has returned;
  // a cancelled timer arrives with an error and does nothing.
  timer.async_wait([signal, fired](boost::system::error_code ec) {
    if (ec) return;
    *fired = true;
    signal->emit(asio::cancellation_type::terminal);
  });
  auto receive =
      asio::co_spawn(strand, next_of(*this), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  NextResult r = co_await std::move(receive);
  timer.cancel();
  // Only a cancellation caused by the timer becomes the empty optional, the same value as the end
  // of the channel. Messages and other errors pass through even if the timer has fired.
  if (!r && *fired && r.error().message == async::kCancelled) co_return NextResult(std::optional<Bytes>());
  co_return r;
}

}  // namespace qor_common::webrtc
