#pragma once
// Frame codec of the framed TCP stream and of every IPC connection, and the growable byte buffer
// both sides of a framed connection keep. A frame is a body of 0 to 0x3FFFFFFF bytes behind a 1-4
// byte little-endian header whose value is (body length << 2) | (header length - 1).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qor_common/result.hpp"

namespace qor_common {

/// An owned run of bytes: a frame body, a serialised message.
using Bytes = std::vector<std::uint8_t>;

namespace bytes_codec {
inline constexpr std::string_view kOverflow = "Overflow";
inline constexpr std::string_view kTooBigPacket = "Too big packet";
inline constexpr std::string_view kBytesRemaining = "bytes remaining on stream";
inline constexpr std::string_view kWriteZero = "failed to write frame to transport";
/// Largest body length the header can carry.
inline constexpr std::uint64_t kMaxBodyLength = 0x3FFFFFFF;
/// Cap on what a header may make the read buffer reserve ahead of the bytes that arrived.
inline constexpr std::size_t kMaxReserve = 0x40000;
/// Initial capacity of read and write buffers, and the writer's flush threshold.
inline constexpr std::size_t kBufferSize = 8192;
}  // namespace bytes_codec

/// Received or to-be-written bytes, consumed from the front. Consuming only moves a start offset;
/// the unused prefix is reclaimed when more room is needed, so bytes are moved at most once per
/// buffer refill instead of once per frame. Storage once handed out by prepare stays initialised,
/// so a read into the free room costs no clearing of it.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::size_t capacity) { data_.reserve(capacity); }

  std::size_t size() const { return end_ - head_; }
  bool empty() const { return size() == 0; }
  const std::uint8_t* data() const { return data_.data() + head_; }
  std::span<const std::uint8_t> view() const { return {data(), size()}; }
  std::uint8_t operator[](std::size_t i) const { return data_[head_ + i]; }

  /// Room for appending without reallocation (the consumed prefix not counted).
  std::size_t free_capacity() const { return data_.capacity() - end_; }
  /// Makes sure at least n more bytes fit without reallocation.
  void reserve_more(std::size_t n);

  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view bytes);

  /// Writable room of exactly n bytes at the end; commit(k <= n) keeps the first k of them. Nothing
  /// else may touch the buffer between the two calls.
  std::uint8_t* prepare(std::size_t n);
  void commit(std::size_t n);

  /// Drops n bytes (n <= size()) from the front.
  void consume(std::size_t n);
  /// Splits n bytes (n <= size()) off the front. A large run that is the whole buffer is handed
  /// over without copying (the buffer then starts afresh).
  Bytes take_front(std::size_t n);
  /// Drops n bytes (n <= size()) from the front and returns them in place: the view stays valid
  /// until the buffer is next changed.
  std::span<const std::uint8_t> view_front(std::size_t n);
  void clear();

 private:
  void compact();
  // Starts afresh when everything was consumed through view_front, which leaves the bytes in place.
  void reset_if_drained() {
    if (head_ != 0 && head_ == end_) clear();
  }

  // data_[head_, end_) are the live bytes; data_[end_, data_.size()) is initialised free room
  // (written by earlier reads), reused by prepare without clearing.
  std::vector<std::uint8_t> data_;
  std::size_t head_ = 0;
  std::size_t end_ = 0;
  std::size_t prepared_at_ = 0;  // end_ at the last prepare
  std::size_t prepared_n_ = 0;   // the room it handed out
};

/// Cuts a byte stream into frames and writes frames onto one. One codec belongs to one connection.
class BytesCodec {
 public:
  BytesCodec() = default;

  /// The next frame split off the front of buf, none when more bytes are needed, or an error
  /// ("Too big packet", with nothing consumed).
  Result<std::optional<Bytes>> decode(ByteBuffer& buf);
  /// As decode, but the body is viewed in place in buf (see ByteBuffer::view_front) instead of
  /// copied out: valid until buf is next changed.
  Result<std::optional<std::span<const std::uint8_t>>> decode_view(ByteBuffer& buf);
  /// Appends the frame of body to out; "Overflow" for a body above the maximum, out unchanged.
  Status encode(std::span<const std::uint8_t> body, ByteBuffer& out) const;
  /// The same for the body that is the concatenation of `parts`, each copied once into the frame.
  Status encode_parts(std::span<const std::string_view> parts, ByteBuffer& out) const;

  std::uint64_t max_packet_length() const { return max_packet_length_; }
  void set_max_packet_length(std::uint64_t n) { max_packet_length_ = n; }
  bool raw() const { return raw_; }
  void set_raw(bool raw) { raw_ = raw; }

  /// Body length of the frame whose header has been read and whose body is awaited.
  std::optional<std::uint64_t> pending_body() const { return body_len_; }

 private:
  // Length of the body now complete at the front of buf (header consumed), or none.
  Result<std::optional<std::size_t>> next_body(ByteBuffer& buf);

  std::optional<std::uint64_t> body_len_;  // none: state Head
  std::uint64_t max_packet_length_ = std::numeric_limits<std::uint64_t>::max();
  bool raw_ = false;
};

}  // namespace qor_common
