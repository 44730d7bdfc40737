#pragma once
// The hardware-codec configuration and check of libs/zorlap as the service reaches them: the
// records under their application names, and the check started from the running executable.
// Module libvexaloom::hwcodec.
#include "zorlap/common/hwcodec.hpp"

namespace libvexaloom::hwcodec {

using zorlap::common::hwcodec::CodecFormat;
using zorlap::common::hwcodec::CodecInfo;
using zorlap::common::hwcodec::HwCodecConfig;
using zorlap::common::hwcodec::HwDeviceType;

/// Starts the check (once per process, behind its gates) with this process's own executable as
/// the child and the real timings.
void start_hwcodec_check_process();

}  // namespace libvexaloom::hwcodec
