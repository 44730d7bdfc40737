/*
 * Turns the pieces of an HTTP reply body into plain bytes and appends them to a string owned by
 * the caller. The constructor picks a codec from the encoding name, feed runs each piece through
 * it and keeps the codec's state for the next one, and append enforces the size bound for all
 * codecs. finish must follow the last piece, because a stream cut between two pieces looks normal
 * to feed.
 */
#include "qors_http/body_decoder.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>

namespace libvexaloom::qors_http::http_client {

using qor_common::fail;
using qor_common::Status;

struct BodyDecoder::Codec {
  enum class Kind { identity, gzip, zstd, unknown } kind = Kind::identity;
  std::string name;
  z_stream z{};
  bool z_ready = false;
  bool z_ended = false;  // the last member reached its end
  ZSTD_DStream* zstd = nullptr;
  std::size_t zstd_pending = 0;  // 0: at a frame boundary
  bool seen_input = false;
  // The flags matter because inflateEnd may follow only a successful inflateInit2, and the zstd
  // stream exists for its own encoding alone.
  ~Codec() {
    if (z_ready) inflateEnd(&z);
    if (zstd) ZSTD_freeDStream(zstd);
  }
};

BodyDecoder::BodyDecoder(std::string_view encoding, std::string& out, std::size_t max_size)
    : out_(out), max_(max_size), codec_(std::make_unique<Codec>()) {
  std::string e(encoding);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  codec_->name = e;
  using Kind = Codec::Kind;
  if (e.empty() || e == "identity") {
    codec_->kind = Kind::identity;
  } else if (e == "gzip" || e == "x-gzip") {
    codec_->kind = Kind::gzip;
    // 15 is zlib's largest window and the added 16 makes it expect a gzip wrapper. A failed start
    // is remembered in z_ready and reported by feed.
    codec_->z_ready = inflateInit2(&codec_->z, 15 + 16) == Z_OK;
  } else if (e == "zstd") {
    codec_->kind = Kind::zstd;
    codec_->zstd = ZSTD_createDStream();
    if (codec_->zstd) ZSTD_initDStream(codec_->zstd);
  } else {
    codec_->kind = Kind::unknown;
  }
}

BodyDecoder::~BodyDecoder() = default;

Status BodyDecoder::append(const char* data, std::size_t n) {
  // Subtracting first avoids an overflowing sum, and the min keeps the room at 0 when out_ is
  // already longer than max_. With max_ 100 and 90 bytes present, 10 more fit and 11 fail with
  // nothing appended.
  if (n > max_ - std::min(max_, out_.size())) {
    too_large_ = true;
    return fail("reply body exceeds " + std::to_string(max_) + " bytes");
  }
  out_.append(data, n);
  return {};
}

Status BodyDecoder::feed(std::string_view data) {
  auto& c = *codec_;
  if (!data.empty()) c.seen_input = true;
  char buffer[64 * 1024];
  switch (c.kind) {
    case Codec::Kind::identity:
      return append(data.data(), data.size());
    case Codec::Kind::unknown:
      return fail("unsupported content encoding \"" + c.name + "\"");
    case Codec::Kind::gzip: {
      if (!c.z_ready) return fail("gzip decoder could not start");
      c.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      c.z.avail_in = static_cast<uInt>(data.size());
      while (c.z.avail_in > 0) {
        if (c.z_ended) {
          // Another gzip member follows.
          inflateReset(&c.z);
          c.z_ended = false;
        }
        c.z.next_out = reinterpret_cast<Bytef*>(buffer);
        c.z.avail_out = sizeof buffer;
        const int rc = inflate(&c.z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
          return fail(std::string("invalid gzip data: ") + (c.z.msg ? c.z.msg : "corrupt stream"));
        if (auto st = append(buffer, sizeof buffer - c.z.avail_out); !st) return st;
        if (rc == Z_STREAM_END)
          c.z_ended = true;
        else if (rc == Z_BUF_ERROR && c.z.avail_out != 0)
          break;
      }
      return {};
    }
    case Codec::Kind::zstd: {
      if (!c.zstd) return fail("zstd decoder could not start");
      ZSTD_inBuffer in{data.data(), data.size(), 0};
      // Until the input is taken and the decoder had no more output to give.
      for (;;) {
        ZSTD_outBuffer out{buffer, sizeof buffer, 0};
        const std::size_t rc = ZSTD_decompressStream(c.zstd, &out, &in);
        if (ZSTD_isError(rc)) return fail(std::string("invalid zstd data: ") + ZSTD_getErrorName(rc));
        c.zstd_pending = rc;  // 0: a frame ended and everything was given out
        if (auto st = append(buffer, out.pos); !st) return st;
        // A full output buffer may mean that more is waiting inside the decoder, so the loop runs
        // again even when the input is used up.
        if (in.pos == in.size && out.pos < out.size) break;
      }
      return {};
    }
  }
  return {};
}

Status BodyDecoder::finish() {
  auto& c = *codec_;
  // A reply without a body, as for HEAD, may still name an encoding; no input at all is therefore
  // not a cut stream.
  if (!c.seen_input) return {};
  if (c.kind == Codec::Kind::gzip && !c.z_ended) return fail("invalid gzip data: the stream ends early");
  if (c.kind == Codec::Kind::zstd && c.zstd_pending != 0) return fail("invalid zstd data: the stream ends early");
  return {};
}

}  // namespace libvexaloom::qors_http::http_client
