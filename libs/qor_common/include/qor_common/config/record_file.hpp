#pragma once
// Loading and storing a configuration record's file. A record type R supplies
//   static qor_common::Result<R> R::from_toml_text(std::string_view text);
//   qor_common::Result<std::string> R::to_toml_text() const;
//   std::string R::debug_string() const;  // secrets and keys left out
// and its default is R{}.
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/result.hpp"
#include "qor_common/toml.hpp"

namespace qor_common::config {

inline constexpr std::string_view kFailedLoad = "Failed to load configuration file";
inline constexpr std::string_view kFailedRead = "Failed to read configuration file";
inline constexpr std::string_view kBadToml = "Bad TOML data";
inline constexpr std::string_view kFailedCreateDirectory = "Failed to create directory";
inline constexpr std::string_view kFailedSerialize = "Failed to serialize configuration data into TOML";
inline constexpr std::string_view kFailedOpen = "Failed to open configuration file";
inline constexpr std::string_view kFailedSetPermissions = "Failed to set configuration file permissions";
inline constexpr std::string_view kFailedWrite = "Failed to write configuration file";

namespace detail {

struct RecordText {
  std::filesystem::path path;
  std::string text;  // byte-order mark removed
};

/// The text of the record file of suffix; none (with the failure logged, or silently when the file
/// does not exist) when it cannot be had.
std::optional<RecordText> read_record_text(std::string_view suffix);
void log_load_failure(const std::filesystem::path& path, std::string_view text);
void log_loaded(const std::filesystem::path& path, const std::string& debug);
bool trace_enabled();
/// Creates the directory, serialises (only then) and replaces the file with mode 0600; every
/// failure is logged.
void store_record_text(std::string_view suffix, const std::function<Result<std::string>()>& serialise);
/// "Bad configuration directory: " + the path quoted + " is a root or prefix".
std::string bad_directory_text(const std::filesystem::path& path);

/// Whether an option of this key holds a secret: its key contains "password", "credential",
/// "secret", "token" or "pin" (in any case), or is "ice-servers".
bool names_secret(std::string_view key);
/// text with the user information of every URL it holds replaced by "<hidden>": whatever precedes
/// the last "@" of each authority (after a "://", and from the start up to the first URL's scheme).
std::string without_userinfo(std::string_view text);
/// The first key given twice in one table of root, at any depth, or none. A table defined twice
/// always counts; inside the top-level tables named in maps a repeated plain key does not (there
/// the record keeps the later value).
std::optional<std::string> repeated_key(const toml::Table& root, std::initializer_list<std::string_view> maps);
/// `"key": "value"` for a dump, with <hidden> for the value of a secret and no URL user information.
std::string dump_entry(std::string_view key, std::string_view value);

}  // namespace detail

/// The record of the file of suffix, or R{} when the file is missing (silently) or unusable (with an
/// error line). Never fails.
template <class R>
R load_record_file(std::string_view suffix) {
  std::optional<detail::RecordText> file = detail::read_record_text(suffix);
  if (!file) return R{};
  Result<R> record = R::from_toml_text(file->text);
  if (!record) {
    detail::log_load_failure(file->path, kBadToml);
    return R{};
  }
  if (detail::trace_enabled()) detail::log_loaded(file->path, record->debug_string());
  return std::move(*record);
}

/// Replaces the file of suffix with record; failures are logged and leave the old file in place.
template <class R>
void store_record_file(std::string_view suffix, const R& record) {
  detail::store_record_text(suffix, [&record]() { return record.to_toml_text(); });
}

}  // namespace qor_common::config
