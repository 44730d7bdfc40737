/*
 * Opens TCP connections and moves whole frames over them, encrypting and decrypting when session
 * keys are set. Connecting turns the target into a list of addresses and tries them in turn, each
 * from a freshly bound socket. Transport and framing state live in a shared block, because a
 * receive that timed out leaves its read running in the background, possibly beyond the life of
 * the stream object. Later receives collect the frame of that read before starting another.
 * Nothing here locks, so the code relies on one receive at a time.
 */
#include "qor_common/tcp/framed_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "qor_common/framed.hpp"
#include "qor_common/fs.hpp"
#include "qor_common/timeout.hpp"

namespace qor_common::tcp {

namespace asio = boost::asio;

namespace {

// The adapter Framed<> drives: forwards to the type-erased transport.
struct AnyStream {
  std::unique_ptr<ByteStream> s;
  // The completion token is ignored, since ByteStream already returns an awaitable.
  template <class Token>
  asio::awaitable<IoResult> async_read_some(asio::mutable_buffer b, Token&&) {
    return s->read_some(b);
  }
  template <class Token>
  asio::awaitable<IoResult> async_write_some(asio::const_buffer b, Token&&) {
    return s->write_some(b);
  }
};

Error sys_error(int err) { return Error(fs::errno_text(err)); }

// Accepts one to five digits up to 65535: "80" passes, while "65536", "+80" and "80x" do not. Zero
// is allowed.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Members are initialised in declaration order, and that order matters: the executor is taken from
// the transport before framed takes the transport over, and signal is then built on that executor.
struct FramedStream::Shared {
  explicit Shared(std::unique_ptr<ByteStream> transport)
      : executor(transport->get_executor()), framed(AnyStream{std::move(transport)}), signal(executor) {}

  asio::any_io_executor executor;
  Framed<AnyStream> framed;
  // Wakes a receive waiting for the background read: the read cancels it when its frame is ready.
  asio::steady_timer signal;
  // The outer optional tells whether a read has finished; the Item inside may itself be an error
  // or the end of the stream.
  std::optional<Item> ready;  // what the background read delivered, not yet handed out
  // Set by next_timeout and cleared by read_ahead. While it is true no second read_frame may
  // start, as both would take bytes from the same transport.
  bool reading = false;       // a background read is under way
};

namespace {

// Holds the shared state by value, so it stays alive even if the FramedStream is destroyed during
// the read. The result is stored before the cancel, so that a woken receiver finds it; if nobody
// is waiting, it stays in ready for the next receive.
asio::awaitable<void> read_ahead(std::shared_ptr<FramedStream::Shared> s) {
  FramedStream::Item item = co_await s->framed.read_frame();
  s->ready = std::move(item);
  s->reading = false;
  s->signal.cancel();
}

// The pointer by value keeps the transport and framing state alive for as long as the write runs.
asio::awaitable<Status> send_frame(std::shared_ptr<FramedStream::Shared> s, Bytes body) {
  Status sent = co_await s->framed.send_frame(std::move(body));
  co_return sent;
}

// The socket is borrowed: connect_addresses keeps it in its own frame while it awaits this
// operation. The error code is returned rather than thrown.
asio::awaitable<boost::system::error_code> connect_socket(tcp::socket* socket, tcp::endpoint target) {
  auto [ec] = co_await socket->async_connect(target, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The timeout applies to each address separately, so three silent addresses at 1000 ms can take
// about three seconds. Errors of single addresses are dropped, and when none connects, or the list
// is empty, the final error names target_text.
asio::awaitable<Result<FramedStream>> connect_addresses(std::vector<tcp::endpoint> targets, std::string target_text,
                                                        std::optional<tcp::endpoint> local, std::uint64_t timeout_ms) {
  auto executor = co_await asio::this_coro::executor;
  for (const auto& target : targets) {
    // Without a given local address, the wildcard address of the target's family is bound with
    // port 0, which lets the system choose the port.
    const tcp::endpoint from =
        local ? *local
              : tcp::endpoint(target.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                       : asio::ip::address(asio::ip::address_v4::any()),
                              0);
    auto created = new_socket(executor, from);
    // A given local address of the wrong family or one that can't be bound ends up here or in a
    // failed connect, and the next target is tried.
    if (!created) continue;
    tcp::socket socket = std::move(*created);
    auto op = connect_socket(&socket, target);
    auto connected = co_await timeout::with_timeout(timeout_ms, std::move(op));
    boost::system::error_code ec;
    // The outer result is empty when the time limit struck. The inner value is an error code, so
    // true means that the connect failed.
    if (!connected || *connected) {
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);  // a failure is of no consequence
    // A failure here ends the whole attempt instead of moving on to the next address.
    const tcp::endpoint local_end = socket.local_endpoint(ec);
    if (ec) {
      socket.close(ec);
      co_return Result<FramedStream>(fail(ec.message()));
    }
    co_return Result<FramedStream>(FramedStream(make_byte_stream(std::move(socket)), local_end));
  }
  co_return Result<FramedStream>(fail(std::string(kFailedToConnect) + target_text));
}

}  // namespace

// Creating the descriptor directly sets close-on-exec and non-blocking mode in the same step,
// leaving no moment in which a concurrently started process could inherit it. The reuse options
// have to come before bind to affect it, and their failures are ignored. Until the handover, fd
// closes the descriptor on every early return.
Result<tcp::socket> new_socket(const asio::any_io_executor& executor, const tcp::endpoint& local) {
  fs::UniqueFd fd(::socket(local.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd) return sys_error(errno);
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#ifdef SO_NOSIGPIPE
  ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  if (::bind(fd.get(), local.data(), static_cast<socklen_t>(local.size())) != 0) return sys_error(errno);
  tcp::socket socket(executor);
  boost::system::error_code ec;
  // Ownership changes only when assign succeeds. Releasing fd earlier would leak the descriptor on
  // failure, and not releasing it at all would close it twice.
  socket.assign(local.protocol(), fd.get(), ec);
  if (ec) return fail(ec.message());
  fd.release();  // the socket owns it now
  return socket;
}

// IPv6 addresses get brackets to keep their colons apart from the port's, as in "[::1]:80", the
// form that parse_socket_address reads back.
std::string endpoint_text(const tcp::endpoint& ep) {
  const std::string port = std::to_string(ep.port());
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

// Accepts numeric addresses only; an empty result tells connect to try a name lookup. IPv6 needs
// brackets, since the unbracketed branch parses the host as IPv4.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:80" the closing bracket is at 4, so the host is the 3 characters from 1 and the
    // port starts at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    boost::system::error_code ec;
    auto addr = asio::ip::make_address_v6(std::string(host), ec);
    auto p = parse_port(port);
    if (ec || !p) return std::nullopt;
    return tcp::endpoint(addr, *p);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(std::string(host), ec);
  auto p = parse_port(port);
  if (ec || !p) return std::nullopt;
  return tcp::endpoint(addr, *p);
}

FramedStream::FramedStream(std::unique_ptr<ByteStream> transport, tcp::endpoint local)
    : shared_(std::make_shared<Shared>(std::move(transport))), local_(std::move(local)) {}

FramedStream::FramedStream(FramedStream&&) noexcept = default;

// The old transport is closed first so that a background read on it ends. The keys move together
// with the transport because they contain the frame counters that belong to that connection.
FramedStream& FramedStream::operator=(FramedStream&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
    local_ = other.local_;
    keys_ = std::move(other.keys_);
    send_timeout_ms_ = other.send_timeout_ms_;
  }
  return *this;
}

FramedStream::~FramedStream() { close(); }

// The pointer is null after the stream has been moved from, and then there is nothing to close.
void FramedStream::close() {
  // A background read still holds the shared state; closing makes it complete and let go.
  if (shared_) shared_->framed.stream().s->close();
}

// Needs a stream that has not been moved from, as shared_ is used unchecked.
asio::any_io_executor FramedStream::get_executor() const { return shared_->executor; }

// A numeric address skips the name lookup. Otherwise the text is split at the last colon, and the
// port is checked before any lookup is made. All resolved addresses are tried in the order the
// resolver gave them.
asio::awaitable<Result<FramedStream>> FramedStream::connect(std::string target, std::optional<tcp::endpoint> local,
                                                            std::uint64_t timeout_ms) {
  std::vector<tcp::endpoint> targets;
  if (auto numeric = parse_socket_address(target)) {
    targets.push_back(*numeric);
  } else {
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) co_return Result<FramedStream>(fail("invalid socket address"));
    std::string host = target.substr(0, colon);
    std::string port = target.substr(colon + 1);
    if (!parse_port(port)) co_return Result<FramedStream>(fail("invalid port value"));
    // The resolver expects the host without the brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Result<FramedStream>(fail(ec.message()));
    for (const auto& entry : results) targets.push_back(entry.endpoint());
  }
  auto connected = co_await connect_addresses(std::move(targets), target, local, timeout_ms);
  co_return connected;
}

asio::awaitable<Result<FramedStream>> FramedStream::connect(tcp::endpoint target, std::optional<tcp::endpoint> local,
                                                            std::uint64_t timeout_ms) {
  std::vector<tcp::endpoint> targets{target};
  auto connected = co_await connect_addresses(std::move(targets), endpoint_text(target), local, timeout_ms);
  co_return connected;
}

// Encrypting advances the send counter, and the receiver counts frames as they arrive, so frames
// must reach the wire in the order in which they were encrypted.
asio::awaitable<Status> FramedStream::send(Bytes body) {
  if (keys_) body = encrypt_frame(*keys_, body);
  Status sent = co_await send_raw(std::move(body));
  co_return sent;
}

// Sends the body as given, without encryption. A send timeout of 0 means no limit; otherwise the
// limit covers the whole frame.
asio::awaitable<Status> FramedStream::send_raw(Bytes body) {
  auto op = send_frame(shared_, std::move(body));
  if (send_timeout_ms_ == 0) {
    Status sent = co_await std::move(op);
    co_return sent;
  }
  Status sent = co_await timeout::with_timeout(send_timeout_ms_, std::move(op));
  co_return sent;
}

// Errors, the end of the stream and frames on a connection without keys pass through unchanged.
// Otherwise the frame is decrypted in place.
FramedStream::Item FramedStream::open_frame(Item item) {
  if (!item || !*item || !keys_) return item;
  auto opened = decrypt_frame(*keys_, **item);
  if (!opened) return opened.error();  // this frame is dropped; the stream stays usable
  return item;
}

// Reads directly when nothing is pending. If an earlier next_timeout left a read behind, its frame
// comes first, so this call waits for it instead of starting a second read.
asio::awaitable<FramedStream::Item> FramedStream::next() {
  auto s = shared_;
  if (!s->reading && !s->ready) {
    Item item = co_await s->framed.read_frame();
    co_return open_frame(std::move(item));
  }
  while (!s->ready) {
    // With the expiry at the far end of the clock, it is the cancel from read_ahead that ends the
    // wait. The loop tests ready again after each wake.
    s->signal.expires_at(asio::steady_timer::time_point::max());
    co_await s->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  Item item = std::move(*s->ready);
  // Without the reset the next receive would hand out the moved-from item again.
  s->ready.reset();
  co_return open_frame(std::move(item));
}

// The time limit ends the wait, not the read. If the limit is 100 ms and the frame is complete
// after 150 ms, this call returns an empty item and the frame waits in ready for the next receive.
asio::awaitable<FramedStream::Item> FramedStream::next_timeout(std::uint64_t timeout_ms) {
  auto s = shared_;
  const auto deadline = timeout::deadline_after(timeout_ms);
  if (!s->reading && !s->ready) {
    // Set before the spawn, because read_ahead clears the flag when it finishes; setting it
    // afterwards could leave it true with no read running.
    s->reading = true;
    asio::co_spawn(s->executor, read_ahead(s), asio::detached);
  }
  // Skips the wait when a frame is already there, since its cancel came before this wait and would
  // not wake it.
  if (!s->ready) {
    s->signal.expires_at(deadline);
    co_await s->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!s->ready) co_return Item(std::optional<Bytes>());  // nothing within the time: end of stream
  Item item = std::move(*s->ready);
  s->ready.reset();
  co_return open_frame(std::move(item));
}

}  // namespace qor_common::tcp
