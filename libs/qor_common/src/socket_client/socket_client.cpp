// Endpoint texts of the outgoing connect path.
#include "qor_common/socket_client.hpp"

#include <re2/re2.h>

#include <charconv>
#include <vector>

#include "qor_common/config/config.hpp"

namespace qor_common::socket_client {

namespace {

// RE2 matches in linear time: endpoint lists can come from a server, and a backtracking engine
// runs out of stack on long inputs with the IPv6 pattern.
const RE2& ipv6_pattern() {
  // Checks the shape only: hex groups joined by one or two colons, without counting the groups. A
  // bare address carries no port, while a bracketed one must have a port. The object is built once
  // and never destroyed, so it stays usable during process exit.
  static const RE2* re =
      new RE2(R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  return *re;
}
const RE2& ipv4_pattern() {
  static const RE2* re = new RE2(
      R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)");
  return *re;
}

// Empty pieces are kept and there is at least one result: "a:1" gives two parts, "a:1:2" three,
// which is why callers test for exactly two. sep must not be empty, since an empty one is found at
// position 0 forever. The parts point into text and share its lifetime.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(text);
      return parts;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
}

// A port: a signed 32-bit decimal number (optional "+" or "-"); counts only when above 0.
std::optional<std::int32_t> port_of(std::string_view text) {
  // std::from_chars accepts a leading minus but no plus, so a single plus is removed by hand.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "80x" fails, as do "0" and 2147483648. Nothing limits the
  // value to 65535 here.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

bool is_ipv6_text(std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), ipv6_pattern());
}
bool is_ipv4_text(std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), ipv4_pattern());
}

// "example.com" with port 80 gives "example.com:80", and "2001:db8::1" gives "[2001:db8::1]:80". A
// host that already contains a colon is returned unchanged.
std::string check_port(std::string_view host, std::int32_t port) {
  if (is_ipv6_text(host)) {
    if (host.starts_with('[')) return std::string(host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  if (host.find(':') != std::string_view::npos) return std::string(host);
  return std::string(host) + ":" + std::to_string(port);
}

// "example.com:100" with offset 1 gives "example.com:101". Text without a usable port comes back
// unchanged, including a bare IPv6 address.
std::string port_with_offset(std::string_view host, std::int64_t offset) {
  // Computed in 64 bits: a port near the top of the 32-bit range plus the offset must not wrap.
  if (is_ipv6_text(host)) {
    if (host.starts_with('[')) {
      auto parts = split(host, "]:");
      if (parts.size() == 2)
        if (auto p = port_of(parts[1])) return std::string(parts[0]) + "]:" + std::to_string(*p + offset);
    }
    return std::string(host);
  }
  if (host.find(':') != std::string_view::npos) {
    auto parts = split(host, ":");
    if (parts.size() == 2)
      if (auto p = port_of(parts[1])) return std::string(parts[0]) + ":" + std::to_string(*p + offset);
  }
  return std::string(host);
}

// Brackets stay part of the host: "[2001:db8::1]:80" gives "[2001:db8::1]" and 80. The split on
// "]:" removes the closing bracket, so it is put back.
std::optional<std::pair<std::string, std::int32_t>> websocket_host_port(std::string_view endpoint) {
  if (is_ipv6_text(endpoint)) {
    if (!endpoint.starts_with('[')) return std::nullopt;
    auto parts = split(endpoint, "]:");
    if (parts.size() == 2)
      if (auto p = port_of(parts[1])) return std::pair(std::string(parts[0]) + "]", *p);
    return std::nullopt;
  }
  if (endpoint.find(':') != std::string_view::npos) {
    auto parts = split(endpoint, ":");
    if (parts.size() == 2)
      if (auto p = port_of(parts[1])) return std::pair(std::string(parts[0]), *p);
  }
  return std::nullopt;
}

// With r = 1000, port 1000 maps to 1002 and port 999 also to 1002, both with the id path; any
// other port p maps to p + 2 with the relay path. IP endpoints use the mapped port and no path,
// while named hosts use the path and drop the port.
std::string websocket_endpoint_with(std::string_view endpoint, std::string_view allow_websocket,
                                    std::string_view api_server, std::string_view rendezvous_server) {
  if (allow_websocket != "Y") return std::string(endpoint);
  if (endpoint.empty() || endpoint.starts_with("ws://") || endpoint.starts_with("wss://")) return std::string(endpoint);
  auto hp = websocket_host_port(endpoint);
  if (!hp) return std::string(endpoint);
  const auto& [host, p] = *hp;
  std::int64_t r = config::RENDEZVOUS_PORT;
  // A port given with the rendezvous server replaces the default one, so the comparison below
  // follows the configured server.
  if (auto rs = websocket_host_port(rendezvous_server)) r = rs->second;
  std::int64_t target = std::int64_t{p} + 2;
  std::string_view path = "/ws/relay";
  if (p == r) {
    path = "/ws/id";
  } else if (p == r - 1) {
    target = std::int64_t{p} + 3;
    path = "/ws/id";
  }
  if (is_ip_endpoint(endpoint)) return "ws://" + host + ":" + std::to_string(target);
  const std::string_view scheme = api_server.starts_with("https") ? "wss" : "ws";
  return std::string(scheme) + "://" + host + std::string(path);
}

// The other settings are read only once the option is found to be "Y". The views passed on stay
// valid until the call returns, and the result is an owned string.
std::string websocket_endpoint(std::string_view endpoint) {
  const std::string allow = config::Config::get_option("allow-websocket");
  if (allow != "Y") return std::string(endpoint);
  return websocket_endpoint_with(endpoint, allow, config::Config::get_option("api-server"),
                                 config::Config::get_rendezvous_server());
}

}  // namespace qor_common::socket_client
