/*
 * Splits a byte stream into bodies and frames bodies for sending, using a little-endian header of
 * one to four bytes that holds the body length above two bits for the header's own size. The
 * buffer's live bytes run from head_ to end_, and data_ may extend past end_ because initialised
 * room is kept for reuse. Both decoders go through next_body, which takes the header off and keeps
 * the length in body_len_ until the body has arrived, so one codec must stay with one stream.
 */
#include "qor_common/bytes_codec.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace qor_common {

namespace {
// Bodies at least this long are handed over by moving the buffer's storage when they fill it
// exactly; shorter ones are copied, which is cheaper than giving up the buffer's capacity.
constexpr std::size_t kMoveOutThreshold = 64 * 1024;
}  // namespace

void ByteBuffer::compact() {
  if (head_ == 0) return;
  const std::size_t live = size();
  // The old and new ranges can overlap, hence memmove.
  if (live != 0) std::memmove(data_.data(), data_.data() + head_, live);
  end_ = live;
  head_ = 0;
}

void ByteBuffer::reserve_more(std::size_t n) {
  reset_if_drained();
  if (free_capacity() >= n) return;
  compact();
  if (free_capacity() >= n) return;
  data_.reserve(end_ + n);
}

void ByteBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  reset_if_drained();
  if (free_capacity() < bytes.size()) compact();
  if (data_.size() - end_ >= bytes.size()) {
    std::memcpy(data_.data() + end_, bytes.data(), bytes.size());
  } else {
    // Beyond the initialised room: copy in place of it rather than clear it first.
    data_.resize(end_);
    // data_ was just cut to end_, so the insert lands directly behind the live bytes and not
    // behind stale room.
    data_.insert(data_.end(), bytes.begin(), bytes.end());
  }
  end_ += bytes.size();
}

void ByteBuffer::append(std::string_view bytes) {
  append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Gives room for n bytes behind the live ones without counting them as content; commit does that.
// The pointer holds until the buffer next changes.
std::uint8_t* ByteBuffer::prepare(std::size_t n) {
  reset_if_drained();
  if (free_capacity() < n) compact();
  prepared_at_ = end_;
  prepared_n_ = n;
  // Only room never handed out before is cleared (once); the rest is reused as it is.
  if (data_.size() < end_ + n) data_.resize(end_ + n);
  return data_.data() + prepared_at_;
}

// Must follow its prepare with no other change in between, because end_ is computed from
// prepared_at_. A count above the prepared room is cut down to it.
void ByteBuffer::commit(std::size_t n) {
  end_ = prepared_at_ + std::min(n, prepared_n_);
  prepared_n_ = 0;
  if (head_ == end_) clear();
}

void ByteBuffer::consume(std::size_t n) {
  head_ += std::min(n, size());
  if (head_ == end_) clear();
}

Bytes ByteBuffer::take_front(std::size_t n) {
  n = std::min(n, size());
  if (head_ == 0 && n == end_ && n >= kMoveOutThreshold) {
    // Cuts off leftover initialised room, so the moved vector is exactly the body.
    data_.resize(end_);
    Bytes out = std::move(data_);
    data_ = Bytes();
    head_ = 0;
    end_ = 0;
    return out;
  }
  Bytes out(data(), data() + n);
  consume(n);
  return out;
}

// The view stays good until the next append, prepare or reserve_more, which may reuse or move the
// storage.
std::span<const std::uint8_t> ByteBuffer::view_front(std::size_t n) {
  n = std::min(n, size());
  const std::uint8_t* at = data();
  head_ += n;  // not cleared when drained: the view still points into data_
  return {at, n};
}

void ByteBuffer::clear() {
  head_ = 0;
  end_ = 0;
}

// Returns the length of a body that is complete at the front of buf, or none when more input is
// needed. The caller must remove exactly that many bytes before calling again, since body_len_ is
// already reset. In raw mode whatever is buffered counts as one body.
Result<std::optional<std::size_t>> BytesCodec::next_body(ByteBuffer& buf) {
  using Length = std::optional<std::size_t>;
  if (raw_) {
    if (buf.empty()) return Length();
    return Length(buf.size());
  }
  if (!body_len_) {
    if (buf.empty()) return Length();
    // A body of 300 bytes has the header B1 04: B1 & 3 is 1, so h is 2; the value is 0x04B1 =
    // 1201, and 1201 >> 2 gives 300.
    const std::size_t h = (buf[0] & 3u) + 1;
    if (buf.size() < h) return Length();
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < h; ++i) value |= static_cast<std::uint64_t>(buf[i]) << (8 * i);
    const std::uint64_t n = value >> 2;
    // Checked before the header is consumed, so calling again on the same buffer fails again.
    if (n > max_packet_length_) return fail(std::string(bytes_codec::kTooBigPacket));
    buf.consume(h);
    // A forged header must not make us allocate the whole announced body up front.
    const std::uint64_t missing = n > buf.size() ? n - buf.size() : 0;
    const std::size_t r = static_cast<std::size_t>(std::min<std::uint64_t>(missing, bytes_codec::kMaxReserve));
    if (buf.free_capacity() < r) buf.reserve_more(r);
    body_len_ = n;
  }
  if (buf.size() < *body_len_) return Length();
  const auto n = static_cast<std::size_t>(*body_len_);
  body_len_.reset();
  // An empty body yields 0, which is distinct from none.
  return Length(n);
}

Result<std::optional<Bytes>> BytesCodec::decode(ByteBuffer& buf) {
  auto n = next_body(buf);
  if (!n) return n.error();
  if (!*n) return std::optional<Bytes>();
  return std::optional<Bytes>(buf.take_front(**n));
}

Result<std::optional<std::span<const std::uint8_t>>> BytesCodec::decode_view(ByteBuffer& buf) {
  using View = std::optional<std::span<const std::uint8_t>>;
  auto n = next_body(buf);
  if (!n) return n.error();
  if (!*n) return View();
  return View(buf.view_front(**n));
}

Status BytesCodec::encode(std::span<const std::uint8_t> body, ByteBuffer& out) const {
  const std::string_view whole(reinterpret_cast<const char*>(body.data()), body.size());
  return encode_parts(std::span<const std::string_view>(&whole, 1), out);
}

// Joins the parts into one body under a single header. Raw mode writes no header and has no length
// limit.
Status BytesCodec::encode_parts(std::span<const std::string_view> parts, ByteBuffer& out) const {
  std::uint64_t n = 0;
  for (const auto& part : parts) n += part.size();
  if (raw_) {
    out.reserve_more(static_cast<std::size_t>(n));
    for (const auto& part : parts) out.append(part);
    return {};
  }
  std::uint8_t head[4];
  std::size_t h = 0;
  if (n <= 0x3F) {
    head[0] = static_cast<std::uint8_t>(n << 2);
    h = 1;
  } else if (n <= 0x3FFF) {
    const std::uint64_t v = (n << 2) | 1;
    head[0] = static_cast<std::uint8_t>(v);
    head[1] = static_cast<std::uint8_t>(v >> 8);
    h = 2;
  } else if (n <= 0x3FFFFF) {
    const std::uint64_t v = (n << 2) | 2;
    head[0] = static_cast<std::uint8_t>(v);
    head[1] = static_cast<std::uint8_t>(v >> 8);
    // Equals v >> 16, as v is n shifted by two. For n = 70000, v is 0x445C2 and the bytes are C2
    // 45 04; 70000 >> 14 is 4.
    head[2] = static_cast<std::uint8_t>(n >> 14);
    h = 3;
  } else if (n <= bytes_codec::kMaxBodyLength) {
    const std::uint64_t v = (n << 2) | 3;
    for (std::size_t i = 0; i < 4; ++i) head[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h = 4;
  } else {
    // Nothing has been written to out yet, so a refused body leaves it unchanged.
    return fail(std::string(bytes_codec::kOverflow));
  }
  // Header and body in one piece of room, written in place.
  const std::size_t total = h + static_cast<std::size_t>(n);
  std::uint8_t* at = out.prepare(total);
  std::memcpy(at, head, h);
  at += h;
  for (const auto& part : parts) {
    // An empty part may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!part.empty()) std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
  out.commit(total);
  return {};
}

}  // namespace qor_common
