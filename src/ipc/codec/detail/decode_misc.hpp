#pragma once
// Decoders of the payloads of Data::PrivacyModeState, Data::DataPortableService,
// Data::SwitchSidesUuid and Data::Whiteboard, over both readers.
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "ipc/codec/detail/decode_detail.hpp"
#include "ipc/wire/input_types.hpp"

namespace libvexaloom::ipc::codec::decode {

/// [connection id, state, implementation key]
QOR_DECLARE_DE(PrivacyModeStatePayloadDe, std::tuple<std::int32_t, wire::PrivacyModeState, std::string>);
QOR_DECLARE_DE(DataPortableServiceDe, wire::DataPortableService);
/// [text, text, mode, optional flag]; the mode is "Check" or "Consume" (or {"Check": null}).
QOR_DECLARE_DE(SwitchSidesUuidPayloadDe,
               std::tuple<std::string, std::string, wire::SwitchSidesUuidMode, std::optional<bool>>);
/// [text, event]
QOR_DECLARE_DE(WhiteboardPayloadDe, std::pair<std::string, wire::CustomEvent>);

}  // namespace libvexaloom::ipc::codec::decode
