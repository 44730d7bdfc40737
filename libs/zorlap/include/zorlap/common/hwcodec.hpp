#pragma once
// The hardware-codec configuration: which hardware video encoders and decoders are usable on this
// machine. A session process hands it over as JSON text; it is kept in memory, written to its own
// configuration file (never read back) and answered on request. Also the check process, which
// starts this executable again with "--check-hwcodec-config" and ends it when it runs too long.
// Module zorlap::common::hwcodec.
#include "qor_common/json.hpp"
#include "qor_common/result.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorlap::common::hwcodec {

/// Log target of the module.
inline constexpr std::string_view kLogTarget = "zorlap::common::hwcodec";
/// Suffix of the configuration file (the file is APP_NAME + suffix + ".toml").
inline constexpr std::string_view kFileSuffix = "_hwcodec";
/// The argument the check passes to the child.
inline constexpr std::string_view kCheckArgument = "--check-hwcodec-config";

/// Codec formats, written by name.
enum class CodecFormat : std::uint8_t { H264, H265, VP8, VP9, AV1 };
/// Hardware device types, written by name, in the order of their codes.
enum class HwDeviceType : std::uint8_t {
  AV_HWDEVICE_TYPE_NONE,
  AV_HWDEVICE_TYPE_VDPAU,
  AV_HWDEVICE_TYPE_CUDA,
  AV_HWDEVICE_TYPE_VAAPI,
  AV_HWDEVICE_TYPE_DXVA2,
  AV_HWDEVICE_TYPE_QSV,
  AV_HWDEVICE_TYPE_VIDEOTOOLBOX,
  AV_HWDEVICE_TYPE_D3D11VA,
  AV_HWDEVICE_TYPE_DRM,
  AV_HWDEVICE_TYPE_OPENCL,
  AV_HWDEVICE_TYPE_MEDIACODEC,
  AV_HWDEVICE_TYPE_VULKAN,
};

/// The names by code.
inline constexpr std::array<std::string_view, 5> kCodecFormatNames{"H264", "H265", "VP8", "VP9", "AV1"};
inline constexpr std::array<std::string_view, 12> kHwDeviceTypeNames{
    "AV_HWDEVICE_TYPE_NONE",  "AV_HWDEVICE_TYPE_VDPAU",  "AV_HWDEVICE_TYPE_CUDA",         "AV_HWDEVICE_TYPE_VAAPI",
    "AV_HWDEVICE_TYPE_DXVA2", "AV_HWDEVICE_TYPE_QSV",    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA",
    "AV_HWDEVICE_TYPE_DRM",   "AV_HWDEVICE_TYPE_OPENCL", "AV_HWDEVICE_TYPE_MEDIACODEC",   "AV_HWDEVICE_TYPE_VULKAN"};

/// One usable codec. `mc_name` is not part of the JSON form (absent in every record read from
/// JSON); it shows only in the debug dump.
struct CodecInfo {
  std::string name;
  std::optional<std::string> mc_name;
  CodecFormat format = CodecFormat::H264;
  std::int32_t priority = 0;
  HwDeviceType hwdevice = HwDeviceType::AV_HWDEVICE_TYPE_NONE;
  friend bool operator==(const CodecInfo&, const CodecInfo&) = default;
};

/// The configuration; `signature` and the priorities are the producer's and kept unchanged.
struct HwCodecConfig {
  std::uint64_t signature = 0;
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;
  friend bool operator==(const HwCodecConfig&, const HwCodecConfig&) = default;
};

// ---------------------------------------------------------------------------------------------
// JSON forms

/// Reads the JSON form: an object {"signature", "ram_encode", "ram_decode"} (absent members take
/// 0 and empty lists, other members are skipped, a member twice is refused) or an array of at
/// most these three values in that order. A codec is an object with all of "name", "format",
/// "priority" (signed 32-bit) and "hwdevice", or an array of exactly these four. Enum values are
/// names; null is refused wherever a value is expected. Skipped values may nest to any depth.
qor_common::Result<HwCodecConfig> hwcodec_config_json_read(std::string_view text);

/// The pretty form: two spaces of indent per level, "key": value, one member or element a line,
/// "[]" for an empty list, no line break after the final brace. Fails on a format or device code
/// that has no name.
qor_common::Result<std::string> hwcodec_config_json_write(const HwCodecConfig& config);

/// The same members as a tree (for the compact form of the IPC answer).
qor_common::Result<qor_common::json::Value> hwcodec_config_json_value(const HwCodecConfig& config);
/// A list of codecs as a JSON array of codec objects.
qor_common::Result<qor_common::json::Value> codec_info_json_value(const std::vector<CodecInfo>& codecs);

/// The debug dump: type and field names with their values, `mc_name` included, lists in brackets.
std::string debug_string(const HwCodecConfig& config);

// ---------------------------------------------------------------------------------------------
// The configuration that came over IPC

/// The configuration that came over IPC and the flag that one came. Two locks, never held
/// together: the configuration's, then the flag's. The process has one (process_config());
/// tests make their own.
class ConfigStore {
 public:
  /// Parses `json` (any fault: the default configuration, without a log), logs it, writes it to
  /// the configuration file (a failure is logged under qor_common::config) and keeps it, whether
  /// or not the file could be written; from then on the flag is set.
  void set(std::string_view json);
  /// A copy of the kept configuration once the flag is set; absent before.
  std::optional<HwCodecConfig> get() const;
  /// Whether a configuration has come over IPC.
  bool set_by_ipc() const;

 private:
  mutable std::mutex config_lock_;
  std::optional<HwCodecConfig> config_;
  mutable std::mutex flag_lock_;
  bool from_ipc_ = false;
};

/// HWCODEC_CONFIG and HWCODEC_CONFIG_FROM_IPC of the process. Never destroyed.
ConfigStore& process_config();

/// process_config().set(json).
void set_hwcodec_config(std::string_view json);
/// process_config().get().
std::optional<HwCodecConfig> get_hwcodec_config();
/// process_config().set_by_ipc().
bool hwcodec_config_set_by_ipc();

// ---------------------------------------------------------------------------------------------
// The check process

/// How a check run finds its program and paces itself. The defaults are the real ones.
struct CheckSettings {
  /// The path of the running executable; a failure ends the run silently. Required.
  std::function<qor_common::Result<std::string>()> executable;
  /// Polls before the kill, each after one interval.
  int polls = 30;
  std::chrono::milliseconds interval{1000};
  /// The pause between the kill and the final poll.
  std::chrono::milliseconds grace{30};
  /// The signal of the kill (tests pick one the child can survive or an invalid one).
  int kill_signal = SIGKILL;
  /// Called for every pause instead of sleeping when set (tests count or interleave with it).
  std::function<void(std::chrono::milliseconds)> sleep;
};

/// The gates of the check and its one-time flag. The process has one (process_check()); tests
/// make their own.
class CheckLauncher {
 public:
  /// Returns at once. Nothing happens when the option "enable-hwcodec" is exactly "N" or a
  /// configuration came over IPC (`config`); both are tested on every call. Otherwise the first
  /// call that passes them starts a detached thread running run_hwcodec_check; later calls do
  /// nothing, also once that run has ended. A thread that cannot be started is logged. True when
  /// this call started the thread.
  bool start(const ConfigStore& config, CheckSettings settings);
  /// Whether a check thread has been started (or its start was attempted).
  bool started() const { return started_.load(); }

 private:
  std::atomic<bool> started_{false};
};

/// The launcher of the process. Never destroyed.
CheckLauncher& process_check();

/// process_check().start(process_config(), settings).
void start_hwcodec_check_process(CheckSettings settings);

/// The body of the check thread: starts the executable with "--check-hwcodec-config" (standard
/// streams inherited, no other descriptor, default signal dispositions), polls it, kills it after
/// the last poll when it still runs, and logs how it ended. Only the child it started is ever
/// waited for or signalled (a process descriptor where the system has one); when a poll finds
/// the child already reaped elsewhere, the run stops without a kill.
void run_hwcodec_check(const CheckSettings& settings);

}  // namespace zorlap::common::hwcodec
