/*
 * Moves the text of configuration records between memory and disk and prepares what the log may
 * say about them. Reading yields text that is valid UTF-8 without a byte order mark, or nothing.
 * Storing runs in fixed steps, from directory to serialiser to atomic write, and stops at the
 * first failure, which is logged but not returned to the caller. Separate helpers search parsed
 * tables for repeated keys and hide secrets and user information in entries meant for printing.
 */
#include "qor_common/config/record_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "qor_common/fs.hpp"
#include "qor_common/utf8.hpp"

namespace qor_common::config::detail {

namespace {

// A missing file is kept apart from other open failures because it is normal before the first
// store and is not logged.
enum class ReadOutcome { ok, missing, open_failed, read_failed };

// Appends to the output, which may hold part of the file when read_failed is returned.
ReadOutcome read_file(const std::filesystem::path& path, std::string& out) {
  const fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::open_failed;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return ReadOutcome::read_failed;
    }
    if (n == 0) return ReadOutcome::ok;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string_view store_failure_text(fs::WriteStep step) {
  switch (step) {
    case fs::WriteStep::open:
      return kFailedOpen;
    case fs::WriteStep::set_permissions:
      return kFailedSetPermissions;
    case fs::WriteStep::write:
    case fs::WriteStep::sync:
    case fs::WriteStep::rename:
      break;
  }
  return kFailedWrite;
}

void log_store_failure(std::string_view suffix, std::string_view text) {
  QLOG_ERROR(kLogTarget, "Failed to store {} config: {}", suffix, text);
}

// Declared ahead because the overloads for tables and values call each other.
std::optional<std::string> repeated_in(const toml::Value& value);

// The first repeat in table or below it. map: a repeated key whose entries are all no tables is
// allowed. maps: the entries of table whose own tables are such maps.
std::optional<std::string> repeated_in(const toml::Table& table, bool map,
                                       std::initializer_list<std::string_view> maps = {}) {
  std::map<std::string_view, bool> seen;  // key -> one of its entries is a table
  for (const auto& [key, value] : table.entries) {
    auto [it, fresh] = seen.try_emplace(key, value.is_table());
    // With map set, k="1" and k="2" pass, but k="1" followed by a table k is reported. Without map
    // both cases are.
    if (!fresh && (!map || it->second || value.is_table())) return key;
    it->second = it->second || value.is_table();
  }
  // A second pass, so that a repeat at this level is reported before one further down. The maps
  // list is not handed on: it applies to direct entries of this table only.
  for (const auto& [key, value] : table.entries) {
    const auto* inner_table = value.as_table();
    const bool inner_map = std::find(maps.begin(), maps.end(), key) != maps.end();
    if (auto inner = inner_table ? repeated_in(*inner_table, inner_map) : repeated_in(value)) return inner;
  }
  return std::nullopt;
}

// Tables inside arrays are searched too, and no repeats are allowed in them.
std::optional<std::string> repeated_in(const toml::Value& value) {
  if (const auto* t = value.as_table()) return repeated_in(*t, false);
  if (const auto* a = value.as_array())
    for (const auto& element : *a)
      if (auto inner = repeated_in(element)) return inner;
  return std::nullopt;
}

}  // namespace

// No result covers a missing file as well as a failed read or invalid text; only the latter two
// kinds are logged.
std::optional<RecordText> read_record_text(std::string_view suffix) {
  RecordText file{Config::file_path(suffix), {}};
  switch (read_file(file.path, file.text)) {
    case ReadOutcome::missing:
      return std::nullopt;
    case ReadOutcome::open_failed:
      log_load_failure(file.path, kFailedLoad);
      return std::nullopt;
    case ReadOutcome::read_failed:
      log_load_failure(file.path, kFailedRead);
      return std::nullopt;
    case ReadOutcome::ok:
      break;
  }
  if (!utf8::valid(file.text)) {
    log_load_failure(file.path, kFailedRead);
    return std::nullopt;
  }
  // Some editors put this mark in front of UTF-8 text; it is not part of the record.
  if (file.text.starts_with("\xEF\xBB\xBF")) file.text.erase(0, 3);
  return file;
}

void log_load_failure(const std::filesystem::path& path, std::string_view text) {
  QLOG_ERROR(kLogTarget, "Failed to load config '{}': {}", path.string(), text);
}

void log_loaded(const std::filesystem::path& path, const std::string& debug) {
  QLOG_TRACE(kLogTarget, "Loaded config '{}': {}", path.string(), debug);
}

// log_loaded takes a finished string, so asking here first can spare the work of building it.
bool trace_enabled() { return log::enabled(log::Level::trace, kLogTarget); }

std::string bad_directory_text(const std::filesystem::path& path) {
  const std::string quoted = "\"" + utf8::debug_escaped(path.string()) + "\"";
  return "Bad configuration directory: " + quoted + " is a root or prefix";
}

// Words match anywhere in the key, in either case, so "Unlock-PIN" is caught and so is "mapping":
// hiding too much is preferred. "ice-servers" contains none of the words and is compared whole.
bool names_secret(std::string_view key) {
  std::string lower(key);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "ice-servers") return true;
  for (std::string_view word : {"password", "credential", "secret", "token", "pin"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

namespace {

// Where the scheme that ends at `sep` (the position of its "://") begins.
std::size_t scheme_start(std::string_view text, std::size_t sep) {
  const auto in_scheme = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  while (sep > 0 && in_scheme(text[sep - 1])) --sep;
  return sep;
}

}  // namespace

std::string without_userinfo(std::string_view text) {
  // The value may hold several addresses ("http://a:x@h1,http://b:y@h2"): each "://" starts one,
  // which runs up to the scheme of the next; the text before the first scheme is read as an address
  // without one. "://" cannot occur inside user information, so a separator in a password cannot
  // cut an address short.
  std::string out;
  std::size_t from = 0;
  std::size_t sep = text.find("://");
  std::size_t end = sep == std::string_view::npos ? text.size() : scheme_start(text, sep);
  for (;;) {
    const std::string_view piece = text.substr(from, end - from);
    // Cutting at the first of these characters keeps an "@" in a path or query from being taken
    // for user information.
    const std::string_view authority = piece.substr(0, piece.find_first_of("/?#"));
    // The last "@" counts, so a password that contains one is hidden whole: "u:p@q@h" becomes
    // "<hidden>@h".
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
      out += piece;
    } else {
      out += "<hidden>";
      out += piece.substr(at);
    }
    if (sep == std::string_view::npos) break;
    // The scheme and its "://" are copied unchanged; the next piece starts right behind them.
    out += text.substr(end, sep + 3 - end);
    from = sep + 3;
    sep = text.find("://", from);
    // The walk back cannot pass the previous address's start, because the character before it is a
    // slash. So the end is never below the start, and the length of the piece cannot wrap around.
    end = sep == std::string_view::npos ? text.size() : scheme_start(text, sep);
  }
  return out;
}

std::optional<std::string> repeated_key(const toml::Table& root, std::initializer_list<std::string_view> maps) {
  return repeated_in(root, false, maps);
}

// The key itself is always shown. "proxy-password" loses its whole value, while "proxy-url" loses
// only the user information.
std::string dump_entry(std::string_view key, std::string_view value) {
  if (names_secret(key)) return fmt::format("{:?}: <hidden>", key);
  return fmt::format("{:?}: {:?}", key, without_userinfo(value));
}

void store_record_text(std::string_view suffix, const std::function<Result<std::string>()>& serialise) {
  const std::filesystem::path path = Config::file_path(suffix);
  const std::filesystem::path dir = path.parent_path();
  // The path is empty when no home directory was found, and then has no parent.
  if (dir.empty()) {
    log_store_failure(suffix, bad_directory_text(path));
    return;
  }
  std::error_code ec;
  // A directory that already exists is no error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    log_store_failure(suffix, kFailedCreateDirectory);
    return;
  }
  // Called only once the directory is there. If it fails, nothing has been written and the
  // existing file keeps its content.
  Result<std::string> text = serialise();
  if (!text) {
    log_store_failure(suffix, kFailedSerialize);
    return;
  }
  // Mode 0600 limits the file to its owner, as records can hold passwords and salts.
  fs::WriteResult written = fs::write_atomic(path, *text, 0600);
  if (!written) log_store_failure(suffix, store_failure_text(written.error().step));
}

}  // namespace qor_common::config::detail
