/*
 * Ties a temporary directory and a changed HOME to the lifetime of an object.
 */
#include "qor_common/testing/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace qor_common::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  std::string tmpl = ((parent.empty() ? fs::temp_directory_path() : parent) / prefix).string() + "XXXXXX";
  // mkdtemp replaces the six X characters in place, so tmpl then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& text) const {
  std::ofstream(path_ / name, std::ios::binary) << text;
  return path_ / name;
}

ScopedHome::ScopedHome(const fs::path& home) {
  // old_ stays empty when HOME was not set, which tells the destructor to unset it.
  if (const char* old = std::getenv("HOME")) old_ = old;
  ::setenv("HOME", home.c_str(), 1);
}

ScopedHome::~ScopedHome() {
  if (old_)
    ::setenv("HOME", old_->c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace qor_common::testing
