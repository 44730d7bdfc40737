#pragma once
// Decoding of one IPC message from its JSON text. Accepts everything the writer produces and
// more: "c" before "t" (the payload is then buffered as a tree until the variant is known), the
// array form [name, payload], the variant name written as {"Name":null}, skipped unknown
// members, and a left-out "c" for variants without or with an optional payload. Everything else
// is refused; a refusal is an error value carrying the reader's text, never an exception.
#include <cstddef>
#include <optional>
#include <string_view>

#include "ipc/wire/data.hpp"
#include "qor_common/result.hpp"

namespace libvexaloom::ipc::codec {

/// One message from its JSON text (the whole text; surrounding whitespace allowed).
qor_common::Result<wire::Data> decode_data(std::string_view text);

/// The index (0 to 59) of the variant with exactly this name.
std::optional<std::size_t> data_variant_index(std::string_view name);

}  // namespace libvexaloom::ipc::codec
