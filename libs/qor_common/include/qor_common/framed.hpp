#pragma once
// Framed reading and writing over any Asio byte stream (TCP socket, Unix-domain socket, TLS
// stream): the frame codec driven with the rules every framed connection shares. One task at a time
// uses a Framed; reads and writes may not overlap each other.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "qor_common/bytes_codec.hpp"
#include "qor_common/result.hpp"

namespace qor_common {

template <class Stream>
class Framed {
 public:
  explicit Framed(Stream stream)
      : stream_(std::move(stream)), read_buf_(bytes_codec::kBufferSize), write_buf_(bytes_codec::kBufferSize) {}

  Stream& stream() { return stream_; }
  const Stream& stream() const { return stream_; }
  BytesCodec& codec() { return codec_; }
  /// Encoded bytes not yet written.
  std::size_t pending_write() const { return write_buf_.size(); }

  /// The next frame; none at the end of the sequence. The sequence ends cleanly when the source
  /// ends at a frame boundary; end of input inside a frame is the error "bytes remaining on
  /// stream". After any error every later call reports the end without reading on; after a clean
  /// end every later call reports the end again (a byte stream that ended stays ended, and an
  /// Asio socket read once more after its end may never complete).
  boost::asio::awaitable<Result<std::optional<Bytes>>> read_frame() {
    using R = Result<std::optional<Bytes>>;
    if (errored_ || ended_) co_return R(std::optional<Bytes>());
    for (;;) {
      auto decoded = codec_.decode(read_buf_);
      if (!decoded) {
        errored_ = true;
        co_return decoded;
      }
      if (*decoded) co_return decoded;

      std::size_t want = std::max(read_buf_.free_capacity(), bytes_codec::kBufferSize);
      // Reading no further than a large body's end lets the decoder hand the body over without
      // copying it.
      if (auto n = codec_.pending_body(); n && *n >= kLargeBody && *n > read_buf_.size())
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *n - read_buf_.size()));
      std::uint8_t* at = read_buf_.prepare(want);
      auto [ec, got] = co_await stream_.async_read_some(boost::asio::buffer(at, want),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      read_buf_.commit(got);
      if (got > 0) continue;
      if (ec == boost::asio::error::eof || !ec) {
        auto last = codec_.decode(read_buf_);
        if (!last) {
          errored_ = true;
          co_return last;
        }
        if (*last) co_return last;
        if (!read_buf_.empty() || codec_.pending_body()) {
          errored_ = true;
          co_return R(fail(std::string(bytes_codec::kBytesRemaining)));
        }
        ended_ = true;
        co_return R(std::optional<Bytes>());
      }
      errored_ = true;
      co_return R(fail(ec.message()));
    }
  }

  /// Encodes body into the write buffer, first flushing the buffer when it already holds
  /// 8,192 bytes or more. The frame is sent only once flushed.
  boost::asio::awaitable<Status> write_frame(Bytes body) {
    if (write_buf_.size() >= bytes_codec::kBufferSize) {
      Status flushed = co_await flush();
      if (!flushed) co_return flushed;
    }
    co_return codec_.encode(body, write_buf_);
  }

  /// write_frame followed by flush.
  boost::asio::awaitable<Status> send_frame(Bytes body) {
    Status queued = co_await write_frame(std::move(body));
    if (!queued) co_return queued;
    Status flushed = co_await flush();
    co_return flushed;
  }

  /// Writes the buffered bytes until none remain. A write that accepts no bytes fails with
  /// "failed to write frame to transport"; the unwritten bytes stay buffered.
  boost::asio::awaitable<Status> flush() {
    while (!write_buf_.empty()) {
      auto [ec, n] = co_await stream_.async_write_some(boost::asio::buffer(write_buf_.data(), write_buf_.size()),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return Status(fail(ec.message()));
      if (n == 0) co_return Status(fail(std::string(bytes_codec::kWriteZero)));
      write_buf_.consume(n);
    }
    co_return Status();
  }

 private:
  static constexpr std::uint64_t kLargeBody = 64 * 1024;

  Stream stream_;
  BytesCodec codec_;
  ByteBuffer read_buf_;
  ByteBuffer write_buf_;
  bool errored_ = false;
  bool ended_ = false;
};

}  // namespace qor_common
