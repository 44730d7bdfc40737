// A reply body through the content decoder and then the version reply reader. The first byte picks
// the encoding (bits 0-1: identity, gzip, zstd, an unknown one), whether the rest is compressed
// here first (bit 2, so that whole valid streams reach the decoder), the size bound (bits 3-5) and
// the piece length (bits 6-7 with the second byte). Fed in pieces, the body must decode exactly as
// fed at once; a compressed body must come back as it was when it fits the bound; a page the
// reader takes must read back the same from the reply form it was written in.
#include <zlib.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/version_check.hpp"
#include "qor_common/json.hpp"
#include "qor_common/version.hpp"
#include "qors_http/body_decoder.hpp"

using libvexaloom::qors_http::http_client::BodyDecoder;
namespace json = qor_common::json;

namespace {

std::string gzip_of(std::string_view text) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zstd_of(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  if (ZSTD_isError(n)) std::abort();
  out.resize(n);
  return out;
}

bool has_legacy_zstd_magic(std::string_view body) {
  for (std::size_t at = 0; at + 4 <= body.size(); ++at) {
    const std::string_view m = body.substr(at, 4);
    if (m.substr(1) == "\xb5\x2f\xfd" && m[0] >= 0x21 && m[0] <= 0x27) return true;
    if (m == "\xfd\x2f\xb5\x1e") return true;
  }
  return false;
}

struct Decoded {
  bool ok = false;
  bool too_large = false;
  std::string text;
};

Decoded decode(std::string_view encoding, std::string_view body, std::size_t piece, std::size_t max_size) {
  Decoded d;
  BodyDecoder decoder(encoding, d.text, max_size);
  d.ok = true;
  for (std::size_t at = 0; at < body.size() && d.ok; at += piece) d.ok = !!decoder.feed(body.substr(at, piece));
  if (d.ok) d.ok = !!decoder.finish();
  d.too_large = decoder.too_large();
  if (d.text.size() > max_size) std::abort();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr std::string_view kEncodings[] = {"identity", "gzip", "zstd", "br"};
  const std::string_view encoding = kEncodings[data[0] & 3];
  const bool compress_here = data[0] & 4;
  static constexpr std::size_t kBounds[] = {0, 1, 16, 100, 1000, 5000, 70000, 1u << 24};
  const std::size_t max_size = kBounds[(data[0] >> 3) & 7];
  const std::size_t piece = 1 + (static_cast<std::size_t>(data[0] >> 6) << 8 | data[1]);
  const std::string_view payload(reinterpret_cast<const char*>(data + 2), size - 2);

  std::string compressed;
  std::string_view body = payload;
  if (compress_here && (encoding == "gzip" || encoding == "zstd")) {
    compressed = encoding == "gzip" ? gzip_of(payload) : zstd_of(payload);
    body = compressed;
  }
  const Decoded whole = decode(encoding, body, body.size() + 1, max_size);
  const Decoded pieces = decode(encoding, body, piece, max_size);
  // The zstd library also reads the pre-standard frame formats, and how it takes those depends on
  // where the pieces end (a magic number cut short is refused); only standard frames must agree.
  if (whole.ok != pieces.ok && !(encoding == "zstd" && has_legacy_zstd_magic(body))) std::abort();
  if (whole.ok && pieces.ok && whole.text != pieces.text) std::abort();
  if (encoding == "br" && !body.empty() && whole.ok) std::abort();
  if (encoding == "identity" || body != payload) {
    // Plain text and the streams made here decode to the payload whenever it fits the bound.
    const bool fits = payload.size() <= max_size;
    if (whole.ok != fits || pieces.too_large == fits || (fits && whole.text != payload)) std::abort();
  }
  if (!whole.ok) return 0;

  auto page = libvexaloom::common::decode_version_reply(whole.text);
  if (!page) return 0;
  // The page's last segment is compared as a version; any text must give a number.
  const auto slash = page->rfind('/');
  (void)qor_common::version_to_number(slash == std::string::npos ? *page : page->substr(slash + 1));
  json::Object reply;
  reply.emplace_back("url", *page);
  auto again = libvexaloom::common::decode_version_reply(json::write(json::Value(std::move(reply))));
  if (!again || *again != *page) std::abort();
  json::Array tuple;
  tuple.emplace_back(*page);
  auto from_tuple = libvexaloom::common::decode_version_reply(json::write(json::Value(std::move(tuple))));
  if (!from_tuple || *from_tuple != *page) std::abort();
  return 0;
}
