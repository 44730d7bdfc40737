// Process-wide names and the paths of the configuration store.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "qor_common/config/config.hpp"
#include "qor_common/config/record_file.hpp"
#include "qor_common/utf8.hpp"

namespace qor_common::config {

namespace {

struct Name {
  mutable std::shared_mutex lock;
  std::string value;
};

// Never destroyed: paths may be computed by threads that outlive static destruction.
Name& app_name_cell() {
  static Name* cell = new Name{{}, "OsterbynRadoziv"};
  return *cell;
}

Name& org_cell() {
  static Name* cell = new Name{{}, "com.tenvard"};
  return *cell;
}

// The copy is made under the lock, so callers can use it while another thread sets a new name.
std::string read_name(const Name& n) {
  std::shared_lock lock(n.lock);
  return n.value;
}

// A non-empty HOME wins over the user database; if neither names a directory the result is empty.
std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no figure, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small. From 16384 bytes, six doublings reach 1 MiB, the size
  // of the last attempt.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') return std::string(found->pw_dir);
  return std::nullopt;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text
// does not loop. The searched text must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string dashed(std::string text) {
  for (char& c : text)
    if (c == ' ') c = '-';
  return text;
}

}  // namespace

std::string app_name() { return read_name(app_name_cell()); }

void set_app_name(std::string name) {
  Name& cell = app_name_cell();
  std::unique_lock lock(cell.lock);
  cell.value = std::move(name);
}

std::string org() { return read_name(org_cell()); }

// With HOME=/h and the initial names, "x.toml" becomes
// "/h/Library/Preferences/com.tenvard.OsterbynRadoziv/x.toml". Without a home directory the result
// is empty, even for an absolute name.
std::filesystem::path Config::path(std::string_view name) {
  std::optional<std::string> home = home_dir();
  if (!home) return {};
  const std::string org_part = dashed(org());
  const std::string app_part = dashed(app_name());
  std::string bundle = org_part;
  // The dot joins two non-empty parts only, so a missing one leaves no stray dot.
  if (!org_part.empty() && !app_part.empty()) bundle += ".";
  bundle += app_part;

  std::string dir = (std::filesystem::path(*home) / "Library/Application Radoziv" / bundle).string();
  if (utf8::valid(dir)) replace_all(dir, "Application Radoziv", "Preferences");

  // An absolute name stands for itself and ignores the directory.
  if (!name.empty() && name.front() == '/') return std::filesystem::path(std::string(name));
  // An empty name therefore yields the directory with a trailing slash.
  if (dir.empty() || dir.back() != '/') dir += '/';
  dir += name;
  return std::filesystem::path(std::move(dir));
}

// The suffix follows the name directly: "2" gives "OsterbynRadoziv2.toml". Spaces in the
// application name stay here, while the directory part has dashes.
std::filesystem::path Config::file_path(std::string_view suffix) {
  std::string name = app_name();
  name += suffix;
  name += ".toml";
  return path(name);
}

std::filesystem::path Config::log_path() {
  std::optional<std::string> home = home_dir();
  if (!home) return {};
  return std::filesystem::path(*home) / ("Library/Logs/" + app_name());
}

// The shared postfixes give one directory for all users, so processes under different user ids
// meet there; the others get a directory per user id.
std::string Config::ipc_dir(std::uint32_t uid, std::string_view postfix) {
  const bool shared = postfix == "_service" || postfix.starts_with("_uinput_");
  if (shared) return "/tmp/" + app_name() + "-service";
  return "/tmp/" + app_name() + "-" + std::to_string(uid);
}

// For user 501, "" gives "/tmp/OsterbynRadoziv-501/ipc" and "_service" gives
// "/tmp/OsterbynRadoziv-service/ipc_service". A path that is not valid UTF-8 comes back empty.
std::string Config::ipc_path(std::string_view postfix) {
  std::string path = ipc_dir(static_cast<std::uint32_t>(::geteuid()), postfix);
  path += "/ipc";
  path += postfix;
  if (!utf8::valid(path)) return {};
  return path;
}

}  // namespace qor_common::config
