#pragma once
// Decoding of reply bodies sent with "Content-Encoding" gzip or zstd, with a bound on the decoded
// size. A stream that ends before its end marker is an error, not a short body.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "qor_common/result.hpp"

namespace libvexaloom::qors_http::http_client {

class BodyDecoder {
 public:
  /// encoding: the header's value ("", "identity", "gzip", "x-gzip", "zstd"); anything else fails
  /// at the first byte. Decoded text goes to out, at most max_size bytes.
  BodyDecoder(std::string_view encoding, std::string& out, std::size_t max_size);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  qor_common::Status feed(std::string_view data);
  /// After the last byte: fails when a compressed stream is incomplete.
  qor_common::Status finish();
  /// True when the failure was the size bound.
  bool too_large() const { return too_large_; }

 private:
  struct Codec;
  qor_common::Status append(const char* data, std::size_t n);
  std::string& out_;
  std::size_t max_;
  bool too_large_ = false;
  std::unique_ptr<Codec> codec_;
};

}  // namespace libvexaloom::qors_http::http_client
