#pragma once
// Runs a test oracle program (python3, protoc) with the given standard input and collects its
// standard output. Test-only.
#include "qor_common/testing/source_dir.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qor_common::testing {

struct ProgramOutput {
  int exit_code = -1;
  std::string out;
  std::string err;
};

/// argv[0] is an absolute path. None when the program cannot be started.
std::optional<ProgramOutput> run_program(const std::vector<std::string>& argv, const std::string& input);

/// True when the file exists and is executable.
bool have_program(const std::string& path);

}  // namespace qor_common::testing
