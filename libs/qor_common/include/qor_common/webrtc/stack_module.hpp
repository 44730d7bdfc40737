#pragma once
// The stack of our own kept in a loadable module, so that a process that never opens a WebRTC
// session maps none of its libraries (ICE, GLib, SCTP) and pays none of their start-up.
// Module qor_common::webrtc.
#include <filesystem>
#include <memory>

#include "qor_common/webrtc/stack.hpp"

namespace qor_common::webrtc {

/// The symbol a stack module exports, of type StackModuleEntry: it stores the module's stack in
/// *out (none when its runtime cannot be built).
inline constexpr char kStackModuleEntry[] = "qor_webrtc_stack_module";
using StackModuleEntry = void (*)(std::shared_ptr<Stack>* out);

/// A stack that loads the module at path (an absolute path the process itself names, never one
/// taken from outside) when the first peer connection or placeholder channel is asked for, and
/// forwards to the module's stack from then on. The module is loaded once per process and never
/// unloaded. When it cannot be loaded, that is logged once with the reason and every peer
/// connection fails with kRuntimeUnavailable (and placeholder_channel gives none). The congestion switch set before loading is handed
/// to the module's stack when it loads.
std::shared_ptr<Stack> module_stack_on_first_use(std::filesystem::path path);

}  // namespace qor_common::webrtc
