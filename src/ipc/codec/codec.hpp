#pragma once
// The entry points of the IPC codec besides decode_data and encode_data: the name lookups of the
// wire vocabularies, the configuration and proxy readers the configuration code shares, and the
// record reader on either source. The decoder machinery itself stays behind these
// (ipc/codec/detail/decode_detail.hpp).
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "ipc/wire/data.hpp"
#include "ipc/codec/decode.hpp"
#include "ipc/codec/encode.hpp"
#include "qor_common/json.hpp"
#include "qor_common/result.hpp"

namespace libvexaloom::ipc::codec {

// Name lookups. Each refuses an unknown name with the unknown-variant error listing all names of
// its type in variant order.

/// The index of the file-job variant with exactly this name (18 names).
qor_common::Result<std::size_t> fs_variant_by_name(std::string_view name);
qor_common::Result<vantrel::Key::Id> vantrel_key_by_name(std::string_view name);
qor_common::Result<vantrel::MouseButton> mouse_button_by_name(std::string_view name);
qor_common::Result<std::size_t> data_keyboard_variant_by_name(std::string_view name);
qor_common::Result<std::size_t> data_mouse_variant_by_name(std::string_view name);

/// The index (0 to 18) of a member of `Data::Login` in declaration order, matched exactly.
std::optional<std::size_t> login_field_index(std::string_view name);

/// The `Data::SwitchPermission` record read by its field list, from the text (the reader stands at
/// the value and is left behind it) or from a tree: the reading every record payload shares.
qor_common::Result<wire::data::SwitchPermission> decode_switch_permission(qor_common::json::TextReader& r);
qor_common::Result<wire::data::SwitchPermission> decode_switch_permission(qor_common::json::TreeReader& r);

// Configuration records.

/// The two records of a SyncConfig payload array whose "[" was consumed; the reader is left
/// behind the second element.
qor_common::Result<std::pair<qor_common::config::Config, qor_common::config::Config2>> de_json_sync_config_fields(
    qor_common::json::TextReader& r);
/// The two records from a parsed payload: an array of exactly two elements.
qor_common::Result<std::pair<qor_common::config::Config, qor_common::config::Config2>> de_content_sync_config_fields(
    qor_common::json::Value v);

// Proxy settings, for the configuration readers.

/// A `Socks5Server` from a fully parsed value.
qor_common::Result<wire::Socks5Server> de_content_socks5_server(qor_common::json::Value v);
/// An optional `Socks5Server` at the reader's position: null gives none.
qor_common::Result<std::optional<wire::Socks5Server>> de_json_opt_socks5_server(qor_common::json::TextReader& r);
/// The next element of an array whose "[" was consumed, as an optional `Socks5Server`; nullopt
/// when the closing bracket was met instead (it is consumed).
qor_common::Result<std::optional<std::optional<wire::Socks5Server>>> de_json_next_opt_socks5_server(
    qor_common::json::TextReader& r);

}  // namespace libvexaloom::ipc::codec
