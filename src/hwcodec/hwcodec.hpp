#pragma once
// The hardware-codec configuration and check of libs/zorlap as the service reaches them: the
// records under their application names, the check started from the running executable, and the
// configuration's JSON text as the IPC answer carries it. Module libvexaloom::hwcodec.
#include "qor_common/result.hpp"
#include "zorlap/common/hwcodec.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libvexaloom::hwcodec {

using zorlap::common::hwcodec::CodecFormat;
using zorlap::common::hwcodec::CodecInfo;
using zorlap::common::hwcodec::HwCodecConfig;
using zorlap::common::hwcodec::HwDeviceType;

/// Starts the check (once per process, behind its gates) with this process's own executable as
/// the child and the real timings.
void start_hwcodec_check_process();

/// The JSON text of a hardware-codec configuration; fails on a format or device code it has no
/// name for.
qor_common::Result<std::string> hwcodec_config_json(const HwCodecConfig& config);

/// Appends one member holding a list of codecs: "member":[{...},...].
qor_common::Status codec_info_json(std::string& out, std::string_view member, const std::vector<CodecInfo>& codecs);

/// What the request handler asks of the hardware codec.
class HwCodec {
 public:
  virtual ~HwCodec() = default;
  /// The stored configuration, absent when there is none.
  virtual std::optional<HwCodecConfig> get_config() = 0;
  /// Stores a configuration pushed as JSON text.
  virtual void set_config(std::string json) = 0;
  /// Starts the check process.
  virtual void start_check() = 0;
};

/// The real configuration store and check. Never destroyed.
HwCodec& system_hwcodec();

}  // namespace libvexaloom::hwcodec
