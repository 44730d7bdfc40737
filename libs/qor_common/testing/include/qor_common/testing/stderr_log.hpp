#pragma once
// Log records of a test tool or benchmark on stderr, one line each: "LEVEL target: message", flushed at once so
// a test reading the tool's output sees every record written so far.
#include "qor_common/log.hpp"

#include <cstdio>
#include <string>

namespace qor_common::testing {

class StderrBackend : public qor_common::log::Backend {
 public:
  void write(const qor_common::log::Record& r) override {
    std::fprintf(stderr, "%s %.*s: %.*s\n", std::string(qor_common::log::level_name(r.level)).c_str(),
                 static_cast<int>(r.target.size()), r.target.data(), static_cast<int>(r.message.size()),
                 r.message.data());
    std::fflush(stderr);
  }
};

}  // namespace qor_common::testing
