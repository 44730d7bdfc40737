/*
 * Starts the Python script through popen and takes its port and key from the first line it prints,
 * so an object that was constructed has a port other than zero. The constructor blocks until that
 * line arrives.
 */
#include "support/fake_rendezvous.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "qor_common/testing/source_dir.hpp"

namespace vexaloom::testing {

namespace {
constexpr const char* kPython = "/usr/bin/python3";
}

bool have_fake_rendezvous() {
  // The probe runs once per process and its answer is kept; access comes first, so no shell is
  // started when the interpreter is missing.
  static const bool ok =
      access(kPython, X_OK) == 0 && std::system("/usr/bin/python3 -c 'import nacl.bindings' >/dev/null 2>&1") == 0;
  return ok;
}

FakeRendezvous::FakeRendezvous(const std::string& scenario) {
  const auto script = std::filesystem::path(qor_common::testing::source_dir()) / "tests/common/fake_rendezvous.py";
  pipe_ = popen((std::string(kPython) + " " + script.string() + " " + scenario).c_str(), "re");
  char line[256] = {};
  if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) {
    char key[128] = {};
    // %127s leaves room in key for the terminating zero.
    if (std::sscanf(line, "%d %127s", &port_, key) == 2) key_ = key;
  }
  if (port_ == 0) {
    // A constructor that throws runs no destructor, so the pipe is closed here.
    if (pipe_ != nullptr) pclose(pipe_);
    throw std::runtime_error("the fake rendezvous server did not start");
  }
}

FakeRendezvous::~FakeRendezvous() {
  if (pipe_ != nullptr) pclose(pipe_);
}

}  // namespace vexaloom::testing
