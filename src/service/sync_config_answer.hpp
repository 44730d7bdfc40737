#pragma once
// The answer to a configuration query (SyncConfig without payload): both records as one message,
// each written under its own record's lock, and kept between queries while its record is
// unchanged. Module libvexaloom::service.
#include "qor_common/config/config.hpp"

#include <string>
#include <string_view>

namespace libvexaloom::service {

/// The answer's message text, {"t":"SyncConfig","c":[CONFIG,CONFIG2]} (the same bytes as the IPC
/// writer gives for the message carrying copies of both records), in its two kept parts: the head
/// and the tail, whose concatenation it is. The views stay valid until the next call on this
/// thread. Fits ipc::Connection::send_parts.
struct SyncConfigAnswer {
  std::string_view head;
  std::string_view tail;
};
SyncConfigAnswer sync_config_answer();

/// The two steps of that text from records the caller holds: the head (the envelope and the first
/// record, replacing out's contents) and the tail (the second record and the close, appended).
void write_sync_config_head(const qor_common::config::Config& c, std::string& out);
void write_sync_config_tail(const qor_common::config::Config2& c2, std::string& out);

}  // namespace libvexaloom::service
