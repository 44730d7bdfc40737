#pragma once
// The request dispatcher: carries out one decoded message and, for a query, writes the answer on
// the connection it came from. It never reads from or closes the connection and writes at most
// one frame; a request that changes options answers first and runs the option side effects after
// (exactly once, also when its task is dropped while the answer is written). Only Close ends the
// process instead of returning. Module libvexaloom::service.
#include "hwcodec/hwcodec.hpp"
#include "ipc/connection.hpp"
#include "ipc/data.hpp"
#include "qor_common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace libvexaloom::service {

/// Fits ipc::Handler: `ipc::start_on_current_thread("_service", &handle)`.
boost::asio::awaitable<void> handle(ipc::Data message, ipc::Connection& conn);

/// No proxy settings and "allow-websocket" not exactly "Y".
bool is_direct_connection();

/// Lowercase hex, two digits a byte, in groups of four digits separated by one blank.
std::string key_fingerprint(std::span<const std::uint8_t> bytes);

/// The JSON text of a hardware-codec configuration; fails on a format or device code it has no
/// name for.
qor_common::Result<std::string> hwcodec_config_json(const hwcodec::HwCodecConfig& config);

/// Appends one member holding a list of codecs: "member":[{...},...].
qor_common::Status codec_info_json(std::string& out, std::string_view member,
                                   const std::vector<hwcodec::CodecInfo>& codecs);

/// Starts the detached latency thread (2 MiB stack) running the latency test.
qor_common::Status spawn_latency_probe_thread();

}  // namespace libvexaloom::service
