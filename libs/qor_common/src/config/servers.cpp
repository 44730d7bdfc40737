// Choice of the rendezvous server, the latency table of the latency test, the serial of the
// server-provided configuration and the NAT type.
#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

namespace qor_common::config {
namespace {

// A process-wide text that nothing sets; behind its own lock like every process-wide value.
struct LockedText {
  std::shared_mutex mu;
  std::string text;
  std::string get() {
    std::shared_lock lock(mu);
    return text;
  }
};

LockedText& fixed_server() {
  static auto* v = new LockedText;
  return *v;
}
LockedText& fallback_server() {
  static auto* v = new LockedText;
  return *v;
}

// SERVER_LATENCIES: server text -> microseconds, -1 for a failed probe. std::map, so equal
// latencies are met in ascending order of the server text.
struct Latencies {
  std::mutex mu;
  std::map<std::string, std::int64_t> table;
};
Latencies& latencies() {
  static auto* v = new Latencies;
  return *v;
}

std::int32_t stored_serial() {
  std::int32_t serial = 0;
  Config2::with_shared([&](const Config2& c) { serial = c.serial; });
  return serial;
}

}  // namespace

std::string fixed_rendezvous_server() { return fixed_server().get(); }
std::string fallback_rendezvous_server() { return fallback_server().get(); }

std::vector<std::string> Config::get_rendezvous_servers() {
  if (auto s = fixed_rendezvous_server(); !s.empty()) return {s};
  if (auto s = get_option("custom-rendezvous-server"); !s.empty()) return {s};
  if (auto s = fallback_rendezvous_server(); !s.empty()) return {s};
  if (stored_serial() > 3) {
    // Pieces are kept untrimmed and in order, duplicates included; a piece without "." is no
    // server name.
    std::vector<std::string> out;
    const std::string list = get_option("rendezvous-servers");
    std::string_view rest = list;
    while (true) {
      const auto comma = rest.find(',');
      const auto piece = rest.substr(0, comma);
      if (piece.find('.') != std::string_view::npos) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!out.empty()) return out;
  }
  return {std::string(DEFAULT_SERVER_HOST)};
}

std::string Config::get_rendezvous_server() {
  std::string s = fixed_rendezvous_server();
  if (s.empty()) s = get_option("custom-rendezvous-server");
  if (s.empty()) s = fallback_rendezvous_server();
  if (s.empty()) Config2::with_shared([&](const Config2& c) { s = c.rendezvous_server; });
  if (s.empty()) s = get_rendezvous_servers().front();
  // A text holding any ":" (a port, or an IPv6 address) is taken as complete.
  if (s.find(':') == std::string::npos) s += fmt::format(":{}", RENDEZVOUS_PORT);
  return s;
}

void Config::reset_server_latencies() {
  auto& l = latencies();
  std::lock_guard lock(l.mu);
  l.table = {};
}

std::map<std::string, std::int64_t> Config::get_server_latencies() {
  auto& l = latencies();
  std::lock_guard lock(l.mu);
  return l.table;
}

void Config::update_server_latency(const std::string& server, std::int64_t latency_us) {
  auto& l = latencies();
  {
    std::lock_guard lock(l.mu);
    l.table.insert_or_assign(server, latency_us);
  }
  const std::string* best = nullptr;
  std::string chosen;
  {
    std::lock_guard lock(l.mu);
    std::int64_t best_latency = 0;
    for (const auto& [name, latency] : l.table) {
      if (latency <= 0) continue;
      if (!best || latency < best_latency) {
        best = &name;
        best_latency = latency;
      }
    }
    if (best) chosen = *best;
  }
  if (!best) return;
  // Lock order: CONFIG2, then SERVER_LATENCIES (for the debug line).
  Config2::with_exclusive([&](Config2& c) {
    if (c.rendezvous_server == chosen) return false;
    if (log::enabled(log::Level::debug, kLogTarget)) {
      QLOG_DEBUG(kLogTarget, "Update rendezvous_server in config to {}", chosen);
      std::string table = "{";
      {
        std::lock_guard lock(l.mu);
        bool first = true;
        for (const auto& [name, latency] : l.table) {
          table += fmt::format("{}\"{}\": {}", first ? "" : ", ", name, latency);
          first = false;
        }
      }
      table += "}";
      QLOG_DEBUG(kLogTarget, "{}", table);
    }
    c.rendezvous_server = chosen;
    return true;
  });
}

std::int32_t Config::get_nat_type() {
  std::int32_t n = 0;
  Config2::with_shared([&](const Config2& c) { n = c.nat_type; });
  return n;
}

void Config::set_nat_type(std::int32_t nat_type) {
  Config2::with_exclusive([&](Config2& c) {
    if (c.nat_type == nat_type) return false;
    c.nat_type = nat_type;
    return true;
  });
}

std::int32_t Config::get_serial() {
  const auto serial = stored_serial();
  return serial >= 4 ? serial : 3;
}

void Config::set_serial(std::int32_t serial) {
  Config2::with_exclusive([&](Config2& c) {
    if (c.serial == serial) return false;
    c.serial = serial;
    return true;
  });
}

}  // namespace qor_common::config
