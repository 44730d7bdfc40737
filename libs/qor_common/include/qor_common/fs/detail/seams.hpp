#pragma once
// Seams of the atomic file store for tests.
#include <time.h>

#include <cstdint>

namespace qor_common::fs::detail {

/// Source of the wall-clock time used in temporary names; replaceable by tests.
using RealtimeFn = timespec (*)();
/// Installs fn (nullptr: the system clock) and returns the previous one.
RealtimeFn set_realtime_for_testing(RealtimeFn fn);

/// The number that stands for the calling thread in temporary names (from 1, never reused).
std::uint64_t thread_number();

}  // namespace qor_common::fs::detail
