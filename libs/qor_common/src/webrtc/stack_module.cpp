// Loading the stack module on first use.
#include "qor_common/webrtc/stack_module.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <utility>

#include "qor_common/log.hpp"
#include "qor_common/webrtc/endpoint.hpp"
#include "qor_common/webrtc/stream.hpp"

namespace qor_common::webrtc {

namespace {

// The module's stack, or none with the reason it could not be had.
std::shared_ptr<Stack> load_module(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    QLOG_ERROR(kLogTarget, "WebRTC stack module {} is not an absolute path", path.string());
    return nullptr;
  }
  // Local: the module's own symbols stay its own; it binds to the process's for what they share.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    QLOG_ERROR(kLogTarget, "WebRTC stack module could not be loaded: {}", why ? why : path.string());
    return nullptr;
  }
  auto entry = reinterpret_cast<StackModuleEntry>(::dlsym(handle, kStackModuleEntry));
  if (!entry) {
    QLOG_ERROR(kLogTarget, "WebRTC stack module {} has no entry point {}", path.string(), kStackModuleEntry);
    ::dlclose(handle);
    return nullptr;
  }
  std::shared_ptr<Stack> stack;
  entry(&stack);
  // The handle is kept: the stack and the runtime it started live as long as the process.
  if (!stack) QLOG_ERROR(kLogTarget, "WebRTC stack module {} could not build its stack", path.string());
  return stack;
}

class ModuleStack : public Stack {
 public:
  explicit ModuleStack(std::filesystem::path path) : path_(std::move(path)) {}

  Result<std::shared_ptr<PeerConnection>> create_peer_connection(const EngineSettings& settings,
                                                                 const Configuration& configuration) override {
    const std::shared_ptr<Stack> stack = loaded();
    if (!stack) return Error(std::string(kRuntimeUnavailable));
    return stack->create_peer_connection(settings, configuration);
  }

  void set_congestion_switch(bool set) override {
    std::lock_guard lock(mutex_);
    congestion_ = set;
    if (stack_) stack_->set_congestion_switch(set);
  }

  std::shared_ptr<DataChannel> placeholder_channel() override {
    const std::shared_ptr<Stack> stack = loaded();
    return stack ? stack->placeholder_channel() : nullptr;
  }

 private:
  std::shared_ptr<Stack> loaded() {
    std::lock_guard lock(mutex_);
    if (!tried_) {
      tried_ = true;
      stack_ = load_module(path_);
      if (stack_) stack_->set_congestion_switch(congestion_);
    }
    return stack_;
  }

  const std::filesystem::path path_;
  std::mutex mutex_;
  bool tried_ = false;
  bool congestion_ = false;
  std::shared_ptr<Stack> stack_;
};

}  // namespace

std::shared_ptr<Stack> module_stack_on_first_use(std::filesystem::path path) {
  return std::make_shared<ModuleStack>(std::move(path));
}

}  // namespace qor_common::webrtc
