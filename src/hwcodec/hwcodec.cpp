/*
 * Connects the service to the zorlap hardware-codec functions: System forwards the HwCodec
 * interface to them, and the JSON helpers turn their value trees into text, passing conversion
 * errors on to the caller.
 */
#include "hwcodec/hwcodec.hpp"

#include "platform/peer.hpp"
#include "qor_common/json.hpp"

#include <utility>

namespace libvexaloom::hwcodec {
namespace {

class System final : public HwCodec {
 public:
  std::optional<HwCodecConfig> get_config() override { return zorlap::common::hwcodec::get_hwcodec_config(); }
  void set_config(std::string json) override { zorlap::common::hwcodec::set_hwcodec_config(json); }
  // Resolves to this namespace's function below, which fills in the executable before calling the
  // zorlap one of the same name.
  void start_check() override { start_hwcodec_check_process(); }
};

}  // namespace

void start_hwcodec_check_process() {
  zorlap::common::hwcodec::CheckSettings settings;
  settings.executable = [] { return platform::current_executable(); };
  zorlap::common::hwcodec::start_hwcodec_check_process(std::move(settings));
}

// The list is converted before the first write, so a failed conversion leaves out unchanged. No
// comma is written; separating members is up to the caller.
qor_common::Status codec_info_json(std::string& out, std::string_view member, const std::vector<CodecInfo>& codecs) {
  auto list = zorlap::common::hwcodec::codec_info_json_value(codecs);
  if (!list) return list.error();
  qor_common::json::write_string(out, member);
  out += ':';
  out += qor_common::json::write(*list);
  return {};
}

qor_common::Result<std::string> hwcodec_config_json(const HwCodecConfig& config) {
  auto tree = zorlap::common::hwcodec::hwcodec_config_json_value(config);
  if (!tree) return tree.error();
  return qor_common::Result<std::string>(boost::system::in_place_value, qor_common::json::write(*tree));
}

HwCodec& system_hwcodec() {
  static auto* s = new System();
  return *s;
}

}  // namespace libvexaloom::hwcodec
