// The stack object of the process and the entry points of native_stack.hpp.
#include "qor_common/webrtc/native_stack.hpp"

#include <atomic>
#include <string>
#include <type_traits>

#include "qor_common/webrtc/stack_module.hpp"
#include "qor_common/webrtc/stream.hpp"

#include "webrtc/native/loop.hpp"
#include "webrtc/native/peer_connection.hpp"

namespace qor_common::webrtc {

namespace {

// Process-wide, not per stack object: set_congestion_switch writes it, and start_sctp reads it
// through native::congestion_switch() when an association is made, so a change leaves existing
// associations as they are.
std::atomic<bool> congestion{false};

class NativeStack : public Stack {
 public:
  Result<std::shared_ptr<PeerConnection>> create_peer_connection(const EngineSettings& settings,
                                                                 const Configuration& configuration) override {
    // Servers are resolved and local addresses gathered before a connection object exists, so an
    // error here returns with nothing to tear down.
    auto resolved = native::resolve_configuration(settings, configuration);
    if (!resolved) return resolved.error();
    return native::make_peer_connection(settings, std::move(*resolved));
  }
  void set_congestion_switch(bool set) override { congestion.store(set); }
  std::shared_ptr<DataChannel> placeholder_channel() override { return native::make_placeholder_channel(); }
};

}  // namespace

namespace native {
bool congestion_switch() { return congestion.load(); }
}  // namespace native

std::shared_ptr<Stack> native_stack() {
  // Initialised once, even when several threads make the first call together. A null result is
  // kept as well: if there is no loop at that moment, later calls return null too. sctp_init runs
  // before a caller can hold the stack.
  static const std::shared_ptr<Stack> stack = []() -> std::shared_ptr<Stack> {
    native::Loop* loop = native::Loop::get();
    if (!loop) return nullptr;
    loop->sctp_init();
    return std::make_shared<NativeStack>();
  }();
  return stack;
}

Status add_remote_candidate(PeerConnection& connection, std::string_view candidate) {
  return native::add_candidate(connection, candidate);
}

boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(PeerConnection& connection,
                                                                                 std::string label,
                                                                                 DataChannelOptions options) {
  auto op = native::create_channel(connection, std::move(label), std::move(options));
  co_return co_await std::move(op);
}

}  // namespace qor_common::webrtc

// What module_stack_on_first_use calls when this stack is loaded as a module.
extern "C" __attribute__((visibility("default"))) void qor_webrtc_stack_module(
    std::shared_ptr<qor_common::webrtc::Stack>* out) {
  *out = qor_common::webrtc::native_stack();
}
// An extern "C" symbol carries no parameter types, so a signature that drifted from
// StackModuleEntry would still load; this turns the mismatch into a build error.
static_assert(std::is_same_v<decltype(&qor_webrtc_stack_module), qor_common::webrtc::StackModuleEntry>);
