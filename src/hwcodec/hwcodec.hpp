#pragma once
// What the hardware-codec check reports: the usable codecs for encoding and decoding in memory.
// Module libvexaloom::hwcodec.
#include <cstdint>
#include <string>
#include <vector>

namespace libvexaloom::hwcodec {

/// One usable codec of the hardware-codec check. `format` is a CodecFormat code (0 to 4),
/// `hwdevice` a HwDeviceType code (0 to 11).
struct CodecInfo {
  std::string name;
  std::int32_t format = 0;
  std::int32_t priority = 0;
  std::int32_t hwdevice = 0;
  friend bool operator==(const CodecInfo&, const CodecInfo&) = default;
};

struct HwCodecConfig {
  std::uint64_t signature = 0;
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;
  friend bool operator==(const HwCodecConfig&, const HwCodecConfig&) = default;
};

}  // namespace libvexaloom::hwcodec
