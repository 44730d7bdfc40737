#pragma once
// Framed TCP stream: one connection (direct, or a tunnel through a proxy) carrying frames of the
// frame codec, sealed with the session keys once they are installed.
//
// A FramedStream and its transport belong to one task at a time and must be used from one thread
// or strand (the executor of its socket). Sends and receives never overlap each other, except that
// a receive abandoned by next_timeout keeps reading in the background: its frame is delivered by
// the next receive, so nothing that arrived is lost. Dropping the stream closes the connection and
// wipes its keys.
//
// Sockets are created close-on-exec. SIGPIPE cannot be raised by a write: Asio sends with
// MSG_NOSIGNAL on Linux (the macOS build sets SO_NOSIGPIPE on the socket).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "qor_common/bytes_codec.hpp"
#include "qor_common/result.hpp"
#include "qor_common/tcp/secure_channel.hpp"

namespace qor_common::tcp {

using boost::asio::ip::tcp;
using IoResult = std::tuple<boost::system::error_code, std::size_t>;

inline constexpr std::string_view kFailedToConnect = "Failed to connect to ";

/// The byte stream under a FramedStream: a TCP socket, or a tunnel through a proxy (a socket whose
/// proxy reply was read already, a TLS stream to an HTTPS proxy). Reading, writing and closing are
/// all it offers.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual boost::asio::any_io_executor get_executor() = 0;
  virtual boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buf) = 0;
  virtual boost::asio::awaitable<IoResult> write_some(boost::asio::const_buffer buf) = 0;
  /// Closes the connection at once; pending operations complete with an error.
  virtual void close() = 0;
};

namespace detail {
template <class S>
class ByteStreamOf final : public ByteStream {
 public:
  ByteStreamOf(S stream, Bytes prefix) : stream_(std::move(stream)), prefix_(std::move(prefix)) {}
  boost::asio::any_io_executor get_executor() override { return stream_.get_executor(); }
  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buf) override {
    if (served_ < prefix_.size()) {
      const std::size_t n =
          boost::asio::buffer_copy(buf, boost::asio::buffer(prefix_.data() + served_, prefix_.size() - served_));
      served_ += n;
      if (served_ == prefix_.size()) Bytes().swap(prefix_), served_ = 0;
      co_return IoResult{boost::system::error_code(), n};
    }
    auto result = co_await stream_.async_read_some(buf, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return result;
  }
  boost::asio::awaitable<IoResult> write_some(boost::asio::const_buffer buf) override {
    auto result = co_await stream_.async_write_some(buf, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return result;
  }
  void close() override {
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
  }
  S& stream() { return stream_; }

 private:
  S stream_;
  Bytes prefix_;  // bytes that arrived before the stream was handed over (after a proxy's reply)
  std::size_t served_ = 0;
};
}  // namespace detail

/// Wraps any connected Asio stream with lowest_layer() (a TCP socket, an SSL stream over one).
/// prefix holds bytes already read from it that belong to the framed traffic; they are read first.
template <class S>
std::unique_ptr<ByteStream> make_byte_stream(S stream, Bytes prefix = {}) {
  return std::make_unique<detail::ByteStreamOf<S>>(std::move(stream), std::move(prefix));
}

/// A non-blocking, close-on-exec TCP socket of the local address's family with SO_REUSEPORT and
/// SO_REUSEADDR set (failures of those ignored), bound to local (port 0: any).
Result<tcp::socket> new_socket(const boost::asio::any_io_executor& executor, const tcp::endpoint& local);

/// "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const tcp::endpoint& ep);

/// A target text parsed as a numeric socket address ("1.2.3.4:5", "[::1]:5"), or none.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text);

class FramedStream {
 public:
  /// A receive: a frame body, none at the end of the stream, or an error.
  using Item = Result<std::optional<Bytes>>;

  /// Wraps a connected transport; local is the local end of its TCP connection.
  FramedStream(std::unique_ptr<ByteStream> transport, tcp::endpoint local);
  FramedStream(FramedStream&&) noexcept;
  FramedStream& operator=(FramedStream&&) noexcept;
  ~FramedStream();

  /// Connects to "host:port" or a numeric socket address: each resolved address in turn, from
  /// local (or the unspecified address of the target's family), each attempt bounded by
  /// timeout_ms. Error "Failed to connect to <target>" when every address failed; a resolver
  /// failure (also a missing or invalid port) as the resolver reports it.
  static boost::asio::awaitable<Result<FramedStream>> connect(std::string target, std::optional<tcp::endpoint> local,
                                                              std::uint64_t timeout_ms);
  static boost::asio::awaitable<Result<FramedStream>> connect(tcp::endpoint target, std::optional<tcp::endpoint> local,
                                                              std::uint64_t timeout_ms);

  /// Seals body when keys are installed (empty bodies too), then sends it as one frame.
  boost::asio::awaitable<Status> send(Bytes body);
  /// Sends body as one frame, unsealed, within the send timeout (0: unbounded).
  boost::asio::awaitable<Status> send_raw(Bytes body);
  /// The next frame, opened when keys are installed ("decryption error" drops that frame only;
  /// frames of at most one byte pass unopened). After an error the stream reports its end.
  boost::asio::awaitable<Item> next();
  /// As next, but the end of the stream when no frame arrived within timeout_ms. The abandoned
  /// receive goes on in the background; the next receive delivers what it got.
  boost::asio::awaitable<Item> next_timeout(std::uint64_t timeout_ms);

  /// Installs the session keys; keys installed earlier are wiped.
  void set_keys(SessionKeys keys) { keys_ = std::move(keys); }
  bool has_keys() const { return keys_.has_value(); }
  const SessionKeys* keys() const { return keys_ ? &*keys_ : nullptr; }

  const tcp::endpoint& local_addr() const { return local_; }
  void set_send_timeout(std::uint64_t ms) { send_timeout_ms_ = ms; }
  std::uint64_t send_timeout() const { return send_timeout_ms_; }
  boost::asio::any_io_executor get_executor() const;
  /// Closes the connection now (also done on drop).
  void close();

  struct Shared;  // connection state shared with a background receive

 private:
  Item open_frame(Item item);

  std::shared_ptr<Shared> shared_;
  tcp::endpoint local_;
  std::optional<SessionKeys> keys_;
  std::uint64_t send_timeout_ms_ = 0;
};

}  // namespace qor_common::tcp
