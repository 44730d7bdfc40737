#pragma once
// Temporary directories and a temporary HOME for tests.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qor_common::testing {

/// A fresh directory (mode 0700) named `<prefix>XXXXXX` under `parent` (the system's temporary
/// directory by default), removed with everything in it on destruction. Throws when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qor_test_", const std::filesystem::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// Writes `text` to the file `name` in the directory and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

/// Points HOME at `home` until destroyed, then restores the earlier value (or unsets HOME when it
/// was not set).
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home);
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> old_;
};

/// A temporary directory that is HOME while the object lives.
class TempHome {
 public:
  explicit TempHome(std::string_view prefix = "qor_home_") : dir_(prefix), home_(dir_.path()) {}
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedHome home_;
};

}  // namespace qor_common::testing
