#pragma once
// The machine's unique identifier, the key material of the stored secrets. Read once per process
// with retries and cached; when it cannot be read, the device's public signing key stands in.
#include "qor_common/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qor_common {

/// The identifier bytes (the platform UUID text), or the 32-byte public key of the device key pair
/// when nothing is cached and one more query fails (that may generate and store a key pair). The
/// first call runs machine_uid_retry once; concurrent first callers wait for it. Never fails.
std::vector<std::uint8_t> get_machine_uid();

/// The first read behind get_machine_uid: up to 8 queries (16 when the effective user is "root"),
/// 50 ms apart, each failure logged; the first success is cached for the process.
void machine_uid_retry();

namespace machine_uid {

/// One query of the platform identifier: its text, or an error.
using Query = std::function<Result<std::string>()>;

/// The value of "IOPlatformUUID" in the output of the registry listing of the platform expert
/// device (`"IOPlatformUUID" = "XXXXXXXX-..."`), or an error when the line is missing or malformed.
Result<std::string> parse_ioreg_output(std::string_view output);

/// The identifier file of a Linux system (one hex line, readable by every user): its first line
/// with surrounding blanks removed; an error when unreadable or empty.
Result<std::string> read_machine_id_file(const std::string& path);

/// The platform's own query (on Linux /etc/machine-id).
Result<std::string> platform_query();

/// Test seams. Not for production code: they replace process-wide state without synchronising
/// with concurrent get_machine_uid calls.
namespace testing {
/// Replaces the platform query (nullptr restores it).
void set_query(Query query);
/// Replaces the effective user's name that chooses 8 or 16 attempts (empty restores the lookup).
void set_user_name(std::string name);
/// Replaces the pause after a failed attempt (the default is 50 ms).
void set_retry_pause(std::chrono::milliseconds pause);
/// Forgets the cached identifier, the run-once state and the failure-log counter.
void reset();
/// A query that always returns `value`.
Query fixed(std::string value);
/// A query that always fails with `error`.
Query failing(std::string error = "no identifier");
}  // namespace testing

}  // namespace machine_uid
}  // namespace qor_common
