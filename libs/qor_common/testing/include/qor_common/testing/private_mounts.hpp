#pragma once
// Root-only tests that mount file systems or need pids of their own: the body runs in a forked
// child with a mount namespace whose mounts are all private, so nothing it mounts reaches the host.
#include <functional>

namespace qor_common::testing {

/// Runs `body` in a child with a private mount namespace (and, with `new_pid_namespace`, as pid 1 of
/// a new pid namespace with its own /proc mounted) and returns the child's exit code: the value of
/// `body`, or 125 when the namespaces could not be made. Needs root.
int run_in_private_mounts(const std::function<int()>& body, bool new_pid_namespace = false);

}  // namespace qor_common::testing
