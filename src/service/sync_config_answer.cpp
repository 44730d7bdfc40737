#include "service/sync_config_answer.hpp"

#include "ipc/codec/encode.hpp"

#include <cstdint>
#include <shared_mutex>

namespace libvexaloom::service {
namespace {

using qor_common::config::Config;
using qor_common::config::Config2;

// A part of the answer as last written on this thread, beside the generation of the record it was
// written from: the count of changes the record has been handed out for, 0 before the first write
// (a loaded record's generation is at least 1). A write cut short leaves the older generation,
// which the record's never matches again.
struct WrittenPart {
  std::uint64_t generation = 0;
  std::string text;
};

}  // namespace

void write_sync_config_head(const Config& c, std::string& out) {
  out.clear();
  out.reserve(128 + ipc::codec::encode::text_room(c));
  out.append("{\"t\":\"SyncConfig\",\"c\":[");
  ipc::codec::encode::write(out, c);
  out.push_back(',');
}

void write_sync_config_tail(const Config2& c2, std::string& out) {
  out.reserve(out.size() + ipc::codec::encode::text_room(c2));
  ipc::codec::encode::write(out, c2);
  out.append("]}");
}

// Each part is taken under its record's own lock (CONFIG, then CONFIG2, one after the other as
// reading a copy of each would). Session processes ask far more often than the records change, so
// a part whose record is unchanged since this thread last wrote it is handed out as it is instead
// of written again.
SyncConfigAnswer sync_config_answer() {
  thread_local WrittenPart head;
  thread_local WrittenPart tail;
  {
    std::shared_lock lock(Config::global_lock());
    const std::uint64_t generation = Config::global_generation();
    if (head.generation != generation) {
      write_sync_config_head(Config::global(), head.text);
      head.generation = generation;
    }
  }
  Config2::with_shared_generation([](const Config2& c2, std::uint64_t generation) {
    if (tail.generation != generation) {
      tail.text.clear();
      write_sync_config_tail(c2, tail.text);
      tail.generation = generation;
    }
  });
  return {head.text, tail.text};
}

}  // namespace libvexaloom::service
