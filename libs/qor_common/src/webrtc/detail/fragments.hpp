#pragma once
// The reassembly of the transport's fragment framing: each data-channel message is a header byte,
// FRAG_MORE when the message goes on in the next one or FRAG_END when it ends here, then payload.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qor_common/result.hpp"

namespace qor_common::webrtc::detail {

/// Adds one received fragment (its header byte and payload; never empty) to `reassembly`: the
/// whole message when this fragment ends it (reassembly left empty), none when more is to come, or
/// the refusal (the caller drops the session) when the header is neither FRAG_END nor FRAG_MORE, a
/// FRAG_MORE carries no payload, or the message would grow past max_message_size.
Result<std::optional<std::vector<std::uint8_t>>> add_fragment(std::vector<std::uint8_t>& reassembly,
                                                              std::span<const std::uint8_t> fragment,
                                                              std::uint64_t max_message_size);

}  // namespace qor_common::webrtc::detail
