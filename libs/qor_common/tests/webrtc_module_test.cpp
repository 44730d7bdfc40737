// The stack module as the service loads it: this binary does not link the stack, exports its own
// symbols as the service does, and gets the stack only through module_stack_on_first_use.
#include "qor_common/webrtc/stack_module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qor_common/testing/temp_dir.hpp"
#include "qor_common/testing/asio_run.hpp"
#include "qor_common/testing/webrtc_loopback.hpp"
#include "qor_common/webrtc/stream.hpp"

namespace qor_common::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// Runs an operation of the stack on the I/O runtime and waits for it.
template <class T>
T sync(asio::awaitable<T> op) {
  return qor_common::testing::run_on(*io_runtime(), std::move(op));
}

using qor_common::testing::eventually;
using qor_common::testing::loopback_settings;
using qor_common::testing::open_and_detach;

std::size_t runtime_threads() { return qor_common::testing::thread_names().count(std::string(kRuntimeThreadName)); }

/// Whether a mapped file of this process has `part` in its path.
bool mapped(const std::string& part) {
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line))
    if (line.find(part) != std::string::npos) return true;
  return false;
}

/// One side: its local candidates as they come, whether gathering ended, the channels it was offered.
struct Side {
  std::shared_ptr<PeerConnection> pc;
  std::mutex mutex;
  std::vector<std::string> candidates;
  bool gathered = false;
  std::shared_ptr<DataChannel> offered;

  explicit Side(std::shared_ptr<PeerConnection> p) : pc(std::move(p)) {
    pc->on_ice_candidate([this](std::optional<IceCandidate> c) {
      std::lock_guard lock(mutex);
      if (c)
        candidates.push_back(c->attribute);
      else
        gathered = true;
    });
    pc->on_data_channel([this](std::shared_ptr<DataChannel> ch) {
      std::lock_guard lock(mutex);
      offered = std::move(ch);
    });
  }

  /// The local description once gathering ended, its candidates written into it.
  SessionDescription complete(SessionDescription d) {
    EXPECT_TRUE(eventually([this] {
      std::lock_guard lock(mutex);
      return gathered;
    }));
    std::lock_guard lock(mutex);
    for (const auto& c : candidates) d.sdp += "a=candidate:" + c + "\r\n";
    return d;
  }
};

TEST(WebRtcModule, LoadsNothingUntilTheFirstPeerConnectionThenServesSessionsOnTheProcessRuntime) {
  ASSERT_FALSE(mapped("vexaloom_webrtc")) << "the module is loaded before its first use";
  ASSERT_FALSE(mapped("libnice")) << "this binary must not link the stack itself";
  const std::shared_ptr<Stack> stack = module_stack_on_first_use(QOR_WEBRTC_MODULE);
  stack->set_congestion_switch(true);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(mapped("vexaloom_webrtc"));
  EXPECT_EQ(runtime_threads(), 0u);

  auto a = stack->create_peer_connection(loopback_settings(), Configuration{});
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(mapped("vexaloom_webrtc"));
  EXPECT_TRUE(mapped("libnice"));
  auto b = stack->create_peer_connection(loopback_settings(), Configuration{});
  ASSERT_TRUE(b) << b.error().message;
  ASSERT_TRUE(stack->placeholder_channel());

  Side offerer(*a), answerer(*b);
  auto channel = sync(offerer.pc->create_data_channel("module"));
  ASSERT_TRUE(channel) << channel.error().message;
  auto offer = sync(offerer.pc->create_offer());
  ASSERT_TRUE(offer);
  ASSERT_TRUE(sync(offerer.pc->set_local_description(*offer)));
  ASSERT_TRUE(sync(answerer.pc->set_remote_description(offerer.complete(*offer))));
  auto answer = sync(answerer.pc->create_answer());
  ASSERT_TRUE(answer);
  ASSERT_TRUE(sync(answerer.pc->set_local_description(*answer)));
  ASSERT_TRUE(sync(offerer.pc->set_remote_description(answerer.complete(*answer))));

  auto ours = open_and_detach(*channel);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(answerer.mutex);
    return answerer.offered != nullptr;
  }));
  auto theirs = open_and_detach(answerer.offered);
  ASSERT_TRUE(theirs);
  for (auto [from, to] : {std::pair{ours, theirs}, std::pair{theirs, ours}}) {
    const std::vector<std::uint8_t> message{'h', 'i', 0, 0xff};
    auto written = sync(from->write(message));
    ASSERT_TRUE(written);
    std::vector<std::uint8_t> buffer(64);
    auto n = sync(to->read(buffer));
    ASSERT_TRUE(n);
    buffer.resize(*n);
    EXPECT_EQ(buffer, message);
  }

  // The module ran on this process's runtime, not on one of its own: its two workers are all there
  // are, though this test and the module both used it.
  EXPECT_EQ(runtime_threads(), 2u);
  EXPECT_TRUE(sync(offerer.pc->close()));
  EXPECT_TRUE(sync(answerer.pc->close()));
}

std::string libc_path() {
  Dl_info info{};
  EXPECT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &info), 0);
  return info.dli_fname ? info.dli_fname : "";
}

TEST(WebRtcModule, AModuleThatCannotBeLoadedFailsEveryPeerConnection) {
  qor_common::testing::TempDir dir;
  const auto not_a_module = dir.path() / "vexaloom_webrtc.so";
  std::ofstream(not_a_module) << "not a shared object\n";
  const struct {
    const char* what;
    std::filesystem::path path;
  } cases[] = {
      {"missing", dir.path() / "missing.so"},
      {"relative", "vexaloom_webrtc.so"},
      {"not a shared object", not_a_module},
      {"a library without the entry point", libc_path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::shared_ptr<Stack> stack = module_stack_on_first_use(c.path);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto pc = stack->create_peer_connection(loopback_settings(), Configuration{});
      ASSERT_FALSE(pc);
      EXPECT_EQ(pc.error().message, kRuntimeUnavailable);
    }
    EXPECT_EQ(stack->placeholder_channel(), nullptr);
  }
}

}  // namespace
}  // namespace qor_common::webrtc
