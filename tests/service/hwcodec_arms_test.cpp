// The hardware-codec arms of the dispatcher with the real configuration and check behind them (no
// double installed).
#include "service/handler.hpp"

#include "dispatch_env.hpp"
#include "zorlap/common/hwcodec.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace libvexaloom::service {
namespace {

using namespace libvexaloom::ipc;
using namespace libvexaloom::ipc::wire;
namespace fs = std::filesystem;
namespace zh = zorlap::common::hwcodec;

class HwcodecArms : public testing::DispatchEnv {
 protected:
  void SetUp() override {
    DispatchEnv::SetUp();
    deps_.hwcodec = production_deps().hwcodec;
  }
};

TEST_F(HwcodecArms, SetIsStoredUnansweredAndTheQueryAnswersCompactJson) {
  const std::string pushed =
      " {\"ram_decode\": [[\"h\\\"evc\", \"H265\", -1, \"AV_HWDEVICE_TYPE_NONE\"]], \"signature\": 12,"
      " \"unknown\": {\"deep\": [[[1]]]}} ";
  EXPECT_EQ(exchange(Data(data::HwCodecConfig{pushed})), std::nullopt);
  const fs::path file = qor_common::config::Config::file_path("_hwcodec");
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("config = "), std::string::npos) << text;
  EXPECT_NE(text.find("\\\"signature\\\": 12"), std::string::npos) << text;

  EXPECT_EQ(exchange_raw(Data(data::HwCodecConfig{})),
            R"({"t":"HwCodecConfig","c":"{\"signature\":12,\"ram_encode\":[],\"ram_decode\":[{\"name\":\"h\\\"evc\",)"
            R"(\"format\":\"H265\",\"priority\":-1,\"hwdevice\":\"AV_HWDEVICE_TYPE_NONE\"}]}"})");

  // A configuration came over IPC: the check does not start, and nothing is answered.
  EXPECT_EQ(exchange(Data(data::CheckHwcodec{})), std::nullopt);
  EXPECT_FALSE(zh::process_check().started());
}

}  // namespace
}  // namespace libvexaloom::service
