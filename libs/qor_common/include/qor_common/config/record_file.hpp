#pragma once
// Loading and storing a configuration record's file. A record type R supplies
//   static qor_common::Result<R> R::from_toml_text(std::string_view text);
//   qor_common::Result<std::string> R::to_toml_text() const;
//   std::string R::debug_string() const;  // secrets and keys left out
// and its default is R{}.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/result.hpp"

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
