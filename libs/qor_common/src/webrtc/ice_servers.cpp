/*
 * Turns a comma-separated option into ICE server entries, each parsed one holding a single URL of
 * the form scheme:host:port and its credentials. Each piece is trimmed, checked for one of four
 * schemes, then read either as an authority after "//" or as a plain host and port. A piece that
 * cannot be used is skipped, in some cases with a warning, and the rest are still read. When no
 * STUN entry survives, the built-in STUN URLs go in front.
 */
#include "qor_common/webrtc/ice_servers.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <optional>

#include "qor_common/log.hpp"
#include "qor_common/utf8.hpp"
#include "qor_common/webrtc/endpoint.hpp"

namespace qor_common::webrtc {

namespace {

std::string_view trim(std::string_view s) {
  // URL parsing strips leading and trailing C0 controls and spaces.
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  // Bytes are gathered first and go to utf8::lossy together, because one character may be spread
  // over several escapes.
  std::string raw;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2C" gives 2 * 16 + 12 = 44, a comma. An escape with a bad digit falls through and its
        // "%" is kept as written.
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(s[i]);
  }
  return utf8::lossy(raw);
}

/// Optional "+", at least one digit, value 0 to 65535.
std::optional<int> valid_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Leaving at the first value above 65535 keeps a long run of digits from overflowing; the sum
    // never passes 65535 * 10 + 9.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<int>(value);
}

/// The text with everything up to the last "@" replaced, so that no credential reaches the log.
std::string masked(std::string_view rest) {
  // Cutting at the last "@" also hides a password that holds one: "u:p@q@host" becomes "***@host".
  std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return std::string(rest);
  return "***" + std::string(rest.substr(at));
}

bool forbidden_host_char(char c) {
  switch (c) {
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '\0':
    case '\t':
    case '\n':
    case '\r':
      return true;
    default:
      return false;
  }
}

// The port keeps its default when the URL names none; only parse_authority fills in the
// credentials.
struct Parsed {
  std::string host;
  int port = kDefaultIcePort;
  std::string username;
  std::string password;
};

// The "scheme://[user[:pass]@]host[:port]" form as a URL parser reads it for a scheme of no special
// kind: the host stays as written (an IPv6 literal in brackets, written in its canonical form);
// none when it does not parse.
std::optional<Parsed> parse_authority(std::string_view after) {
  std::size_t stop = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, stop);
  Parsed p;
  // The credentials are cut off before the host is split, since they may contain ":" themselves.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    std::size_t colon = info.find(':');
    p.username = percent_decode(info.substr(0, colon));
    if (colon != std::string_view::npos) p.password = percent_decode(info.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string literal(authority.substr(1, close - 1));
    in6_addr addr{};
    if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return std::nullopt;
    char buf[INET6_ADDRSTRLEN] = {};
    // Printing the parsed address back gives one spelling per address: "[2001:DB8:0:0::1]" becomes
    // "[2001:db8::1]".
    inet_ntop(AF_INET6, &addr, buf, sizeof buf);
    p.host = "[" + std::string(buf) + "]";
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      port = tail.substr(1);
      has_port = true;
    }
  } else {
    // Cutting at the first ":" also turns away an IPv6 address without brackets: "fe80::1" leaves
    // ":1" as the port, which fails the digit test below.
    std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      has_port = true;
    }
    for (char c : host)
      if (forbidden_host_char(c)) return std::nullopt;
    p.host = std::string(host);
  }
  // "host:" with nothing after the colon is accepted and keeps the default port.
  if (has_port && !port.empty()) {
    long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
      if (value > 65535) return std::nullopt;
    }
    p.port = static_cast<int>(value);
  }
  return p;
}

}  // namespace

std::vector<IceServer> parse_ice_servers_with(std::string_view option, const std::vector<std::string>& builtin) {
  std::vector<IceServer> out;
  bool has_stun = false;
  std::size_t pos = 0;
  while (pos <= option.size()) {
    // The split comes before any decoding, so a comma inside a password has to be written as
    // "%2C".
    std::size_t comma = option.find(',', pos);
    std::string_view piece =
        trim(option.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // Without a further comma pos moves past size(), which ends the loop. An empty option or a
    // trailing comma gives an empty piece, dropped below for want of a colon.
    pos = comma == std::string_view::npos ? option.size() + 1 : comma + 1;

    // The scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
    std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(piece[0]))) continue;
    std::string scheme;
    bool scheme_ok = true;
    for (char c : piece.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') scheme_ok = false;
      scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (!scheme_ok) continue;
    // A bare "host:3478" ends here, because "host" is read as its scheme.
    if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") continue;
    std::string_view after = piece.substr(colon + 1);

    Parsed p;
    if (after.starts_with("//")) {
      auto parsed = parse_authority(after.substr(2));
      if (!parsed) continue;
      p = std::move(*parsed);
    } else {
      std::string_view rest = after.substr(0, after.find_first_of("?#"));
      if (rest.empty()) continue;
      if (rest.front() == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string_view::npos) continue;
        p.host = std::string(rest.substr(0, close + 1));
        std::string_view tail = rest.substr(close + 1);
        if (tail.starts_with(":")) {
          if (auto port = valid_port(tail.substr(1))) p.port = *port;
        }
      } else {
        std::size_t colons = 0;
        for (char c : rest) colons += c == ':';
        std::size_t first = rest.find(':');
        // With two or more colons and no brackets, the end of the address and the start of a port
        // cannot be told apart.
        if (colons >= 2) {
          QLOG_WARN(kLogTarget, "Ignoring ICE server {}: bracket IPv6 literals as [addr]:port", masked(rest));
          continue;
        }
        if (colons == 1 && first > 0) {
          auto port = valid_port(rest.substr(first + 1));
          if (!port) {
            QLOG_WARN(kLogTarget, "Ignoring ICE server {}: invalid port", masked(rest));
            continue;
          }
          p.host = std::string(rest.substr(0, first));
          p.port = *port;
        } else {
          p.host = std::string(rest);
        }
      }
    }
    std::string url = scheme + ":" + p.host + ":" + std::to_string(p.port);
    // Only the "//" form can carry credentials, so a TURN server written as "turn:host:3478" is
    // dropped here.
    if ((scheme == "turn" || scheme == "turns") && (p.username.empty() || p.password.empty())) {
      QLOG_WARN(kLogTarget, "Ignoring TURN server without credentials: {} (use {}://user:pass@host:port)", masked(url),
                scheme);
      continue;
    }
    // Set only once the entry is accepted, so a rejected STUN piece does not keep the built-in
    // servers out.
    if (scheme == "stun" || scheme == "stuns") has_stun = true;
    out.push_back(IceServer{{std::move(url)}, std::move(p.username), std::move(p.password)});
  }
  if (!has_stun) out.insert(out.begin(), IceServer{builtin, {}, {}});
  return out;
}

std::vector<IceServer> parse_ice_servers(std::string_view option) {
  static const std::vector<std::string> kBuiltin(kBuiltinStunUrls.begin(), kBuiltinStunUrls.end());
  return parse_ice_servers_with(option, kBuiltin);
}

}  // namespace qor_common::webrtc
