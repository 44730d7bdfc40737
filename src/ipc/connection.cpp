#include "ipc/connection.hpp"

#include "ipc/ipc_auth/auth.hpp"
#include "ipc/codec/decode.hpp"
#include "ipc/codec/encode.hpp"
#include "ipc/ipc_fs/socket_dir.hpp"
#include "qor_common/fs.hpp"
#include "qor_common/bytes_codec.hpp"
#include "qor_common/timeout.hpp"
#include "qor_common/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>

namespace libvexaloom::ipc {

namespace asio = boost::asio;
using asio::use_awaitable;
using qor_common::fail;
using qor_common::Result;
using qor_common::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBufferSize = qor_common::bytes_codec::kBufferSize;
// Largest message text whose storage a connection keeps for its next message.
constexpr std::size_t kKeptTextCapacity = 64 * 1024;

// The socket-level deadline of a wait or a read: it cancels what waits on the socket.
qor_common::timeout::SocketDeadline cancel_at(Connection::Socket& socket, Clock::time_point deadline) {
  return {socket.get_executor(), deadline, [sock = &socket] { sock->cancel(); }};
}

// Waits until the socket is ready in `what`, or until `deadline` when one is given. True when
// ready; false on time-out; an error otherwise. The wait consumes nothing from the socket, so
// giving up on it loses no bytes.
asio::awaitable<Result<bool>> wait_ready(Connection::Socket& socket, asio::socket_base::wait_type what,
                                         std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    auto [ec] = co_await socket.async_wait(what, asio::as_tuple(use_awaitable));
    if (ec) co_return fail(ec.message());
    co_return true;
  }
  auto cancel = cancel_at(socket, *deadline);
  auto [ec] = co_await socket.async_wait(what, asio::as_tuple(use_awaitable));
  if (cancel.disarm()) co_return false;
  if (ec) co_return fail(ec.message());
  co_return true;
}

// The result of one read as a receive sees it: the count read (0 at the end of the stream); nullopt
// when the deadline passed first (what was read all the same has been kept); an error otherwise.
Result<std::optional<std::size_t>> read_outcome(const boost::system::error_code& ec, std::size_t n, bool timed_out) {
  using Out = Result<std::optional<std::size_t>>;
  if (timed_out) return Out(std::optional<std::size_t>());
  if (n > 0) return Out(std::optional<std::size_t>(n));
  if (ec == asio::error::eof) return Out(std::optional<std::size_t>(0));
  if (ec.category() == boost::system::system_category()) return fail(qor_common::fs::errno_text(ec.value()));
  return fail(ec.message());
}

// A frame body as a receive result: a message, or no message for anything but UTF-8 JSON of one
// `Data` value.
Received to_message(std::span<const std::uint8_t> body) {
  if (!qor_common::utf8::valid(body)) return Received(std::optional<wire::Data>());
  auto decoded = codec::decode_data(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!decoded) return Received(std::optional<wire::Data>());
  return Received(std::optional<wire::Data>(std::move(*decoded)));
}

}  // namespace

struct Connection::State {
  using Body = std::optional<std::span<const std::uint8_t>>;
  using Frame = Result<Body>;

  State(Socket s, PeerIdentity p)
      : socket(std::move(s)), peer(std::move(p)), read_buf(kBufferSize), write_buf(kBufferSize) {}
  Socket socket;
  PeerIdentity peer;
  qor_common::BytesCodec codec;
  qor_common::ByteBuffer read_buf;
  qor_common::ByteBuffer write_buf;
  std::string text;  // the message being sent, kept for its capacity
  bool readable = false;
  bool end_seen = false;
  bool errored = false;

  // One receive, in one coroutine frame (the runtime's read operation adds its own): the frames
  // already buffered are taken without a read.
  asio::awaitable<Received> receive(std::optional<Clock::time_point> deadline);
  // The next frame from what is buffered: a body, viewed in read_buf until the next read; none at
  // the end of the stream; the decode error; or nullopt when more bytes must be read first.
  std::optional<Frame> take_buffered();
  // Hands write_buf to the socket as far as it takes it now: true once all of it is written.
  Result<bool> write_now();
  // Writes all of write_buf, waiting for the socket where it is full.
  asio::awaitable<Status> flush();
  // The same once write_now has just found the socket full: waits for it first.
  asio::awaitable<Status> wait_then_flush();
  // Frames `text` into write_buf (flush writes it out).
  Status frame_text();
};

std::optional<Connection::State::Frame> Connection::State::take_buffered() {
  if (errored) {
    errored = false;
    readable = false;
    return Frame(Body());
  }
  if (!readable) return std::nullopt;
  auto frame = codec.decode_view(read_buf);
  if (!frame) {
    errored = true;
    return Frame(frame.error());
  }
  if (*frame) return Frame(*frame);
  if (end_seen) {
    if (read_buf.empty()) {
      readable = false;
      return Frame(Body());
    }
    errored = true;
    return Frame(fail(std::string(qor_common::bytes_codec::kBytesRemaining)));
  }
  readable = false;
  return std::nullopt;
}

asio::awaitable<Received> Connection::State::receive(std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (auto frame = take_buffered()) {
      if (!*frame) co_return frame->error();
      if (!**frame) co_return fail("reset by the peer");
      co_return to_message(***frame);
    }
    // More bytes: one read into the free part of the buffer, by the reactor's own receive: it
    // first tries the socket at once and waits for readiness only when nothing is there, with no
    // change to the reactor's registration.
    const std::size_t room = std::max(read_buf.free_capacity(), kBufferSize);
    std::uint8_t* at = read_buf.prepare(room);
    boost::system::error_code ec;
    std::size_t got = 0;
    bool timed_out = false;
    if (!deadline) {
      auto [e, n] = co_await socket.async_read_some(asio::buffer(at, room), asio::as_tuple(use_awaitable));
      ec = e;
      got = n;
    } else if (Clock::now() >= *deadline) {
      // A deadline already passed gives up before reading, as a wait would.
      timed_out = true;
    } else {
      auto cancel = cancel_at(socket, *deadline);
      auto [e, n] = co_await socket.async_read_some(asio::buffer(at, room), asio::as_tuple(use_awaitable));
      ec = e;
      got = n;
      timed_out = cancel.disarm();
    }
    read_buf.commit(got);
    auto read = read_outcome(ec, got, timed_out);
    if (!read) {
      errored = true;
      co_return read.error();
    }
    // Bytes that came with the time-out stay buffered for the next receive.
    if (!*read) co_return qor_common::Error::timed_out(std::string(kTimeoutText));
    if (**read == 0) {
      if (end_seen) co_return fail("reset by the peer");
      end_seen = true;
    } else {
      end_seen = false;
    }
    readable = true;
  }
}

Result<bool> Connection::State::write_now() {
  while (!write_buf.empty()) {
    const ssize_t n = ::send(socket.native_handle(), write_buf.data(), write_buf.size(), MSG_NOSIGNAL);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return false;
      return fail(qor_common::fs::errno_text(e));
    }
    if (n == 0) return fail(std::string(qor_common::bytes_codec::kWriteZero));
    write_buf.consume(static_cast<std::size_t>(n));
  }
  return true;
}

asio::awaitable<Status> Connection::State::flush() {
  auto written = write_now();
  if (!written) co_return written.error();
  if (*written) co_return Status();
  co_return co_await wait_then_flush();
}

asio::awaitable<Status> Connection::State::wait_then_flush() {
  for (;;) {
    auto ready = co_await wait_ready(socket, asio::socket_base::wait_write, std::nullopt);
    if (!ready) co_return ready.error();
    auto written = write_now();
    if (!written) co_return written.error();
    if (*written) co_return Status();
  }
}

Connection::Connection(Socket socket, PeerIdentity peer)
    : s_(std::make_unique<State>(std::move(socket), std::move(peer))) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

const PeerIdentity& Connection::peer() const { return s_->peer; }
int Connection::native_handle() { return s_->socket.native_handle(); }
Connection::Socket& Connection::socket() { return s_->socket; }

asio::awaitable<Status> Connection::send(const wire::Data& data) {
  if (s_->write_buf.size() >= kBufferSize) {
    auto early = co_await s_->flush();
    if (!early) co_return early;
  }
  // Written and framed with no suspension in between, so the reused text is this message's.
  codec::encode_data_to(data, s_->text);
  if (auto framed = s_->frame_text(); !framed) co_return framed;
  auto written = s_->write_now();
  if (!written) co_return written.error();
  if (*written) co_return Status();
  auto flushing = s_->wait_then_flush();
  co_return co_await std::move(flushing);
}

asio::awaitable<Status> Connection::send_parts(std::span<const std::string_view> parts) {
  if (s_->write_buf.size() >= kBufferSize) {
    // The parts are taken before anything waits, while they are as the caller left them.
    std::string text;
    for (const auto& part : parts) text.append(part);
    auto early = co_await s_->flush();
    if (!early) co_return early;
    s_->text = std::move(text);
    if (auto framed = s_->frame_text(); !framed) co_return framed;
  } else if (auto framed = s_->codec.encode_parts(parts, s_->write_buf); !framed) {
    co_return framed;
  }
  auto written = s_->write_now();
  if (!written) co_return written.error();
  if (*written) co_return Status();
  auto flushing = s_->wait_then_flush();
  co_return co_await std::move(flushing);
}

Status Connection::State::frame_text() {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto framed = codec.encode(std::span<const std::uint8_t>(bytes, text.size()), write_buf);
  // One large message does not pin its size for the rest of the connection.
  if (text.capacity() > kKeptTextCapacity) std::string().swap(text);
  return framed;
}

// One coroutine per receive: the caller's await is the receive's own frame.
asio::awaitable<Received> Connection::next() { return s_->receive(std::nullopt); }

asio::awaitable<Received> Connection::next_timeout(std::uint64_t ms) {
  // The deadline counts from when the receive starts.
  auto receiving = s_->receive(qor_common::timeout::deadline_after(ms));
  co_return co_await std::move(receiving);
}

asio::awaitable<Result<Connection>> connect_socket_with_timeout(std::string path, std::uint64_t ms, PeerFacts facts) {
  const auto deadline = qor_common::timeout::deadline_after(ms);
  sockaddr_un addr{};
  if (path.find('\0') != std::string::npos) co_return fail("socket path contains a NUL byte");
  if (path.size() >= 104) co_return fail(fmt::format("socket path too long ({} bytes)", path.size()));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  auto executor = co_await asio::this_coro::executor;
  qor_common::fs::UniqueFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!owned) co_return fail(qor_common::fs::errno_text(errno));
  Connection::Socket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), owned.get(), ec);
  if (ec) co_return fail(ec.message());
  const int fd = owned.release();  // the socket owns it now
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EINPROGRESS) {
      auto ready = co_await wait_ready(socket, asio::socket_base::wait_write, deadline);
      if (!ready) co_return ready.error();
      if (!*ready) co_return qor_common::Error::timed_out(std::string(kTimeoutText));
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) co_return fail(qor_common::fs::errno_text(errno));
      if (err != 0) co_return fail(qor_common::fs::errno_text(err));
      break;
    }
    if (e != EAGAIN) co_return fail(qor_common::fs::errno_text(e));
    // A full backlog: Linux refuses at once instead of completing later, so try again shortly.
    if (Clock::now() >= deadline) co_return qor_common::Error::timed_out(std::string(kTimeoutText));
    asio::steady_timer pause(executor, std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
    co_await pause.async_wait(asio::as_tuple(use_awaitable));
  }
  PeerIdentity peer = read_peer_identity(fd, facts);
  co_return Result<Connection>(Connection(std::move(socket), std::move(peer)));
}

asio::awaitable<Result<Connection>> connect(std::uint64_t ms, std::string postfix) {
  auto task = connect_socket_with_timeout(socket_path(postfix), ms);
  co_return co_await std::move(task);
}

namespace {

// Asks the effective user's main channel one question and returns its answer, if any. The server
// is believed only when it runs as this user or as root: another local user can create the
// channel's socket when none exists, and what it answers is stored in our configuration.
asio::awaitable<std::optional<wire::Data>> ask_main_channel(wire::Data question) {
  auto connecting = connect(1000, "");
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::nullopt;
  const auto server_uid = conn->peer().uid;
  if (!server_uid || (*server_uid != ::geteuid() && *server_uid != 0)) co_return std::nullopt;
  auto sent = co_await conn->send(question);
  if (!sent) co_return std::nullopt;
  auto answer = co_await conn->next_timeout(1000);
  if (!answer || !*answer) co_return std::nullopt;
  co_return std::move(**answer);
}

}  // namespace

asio::awaitable<std::pair<std::optional<qor_common::config::Socks5Server>, std::string>> get_socks_ws_async() {
  using qor_common::config::Config;
  auto asking = ask_main_channel(wire::Data{wire::data::SocksWs{}});
  auto answer = co_await std::move(asking);
  if (answer) {
    if (auto* socks_ws = std::get_if<wire::data::SocksWs>(&*answer); socks_ws && socks_ws->value.has_value()) {
      auto [socks, allow_websocket] = std::move(*socks_ws->value);
      Config::set_socks(socks);
      Config::set_option("allow-websocket", allow_websocket);
      co_return std::pair(std::move(socks), std::move(allow_websocket));
    }
  }
  co_return std::pair(Config::get_socks(), Config::get_option("allow-websocket"));
}

asio::awaitable<qor_common::config::OptionMap> get_options_async() {
  using qor_common::config::Config;
  auto asking = ask_main_channel(wire::Data{wire::data::Options{}});
  auto answer = co_await std::move(asking);
  if (answer) {
    if (auto* options = std::get_if<wire::data::Options>(&*answer); options && options->value) {
      Config::set_options(*options->value);
      co_return std::move(*options->value);
    }
  }
  co_return Config::get_options();
}

}  // namespace libvexaloom::ipc
