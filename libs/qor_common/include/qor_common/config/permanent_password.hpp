#pragma once
// The digest storage of the permanent password.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor_common::config::permanent_password {

inline constexpr std::string_view kLogTarget = "qor_common::config::permanent_password";

using Digest = std::array<std::uint8_t, 32>;

/// The digest storage of a digest: "01"-sealed "00" + Base64 of the digest (118 characters).
std::string seal_digest_storage(const Digest& digest);

/// The 32-byte digest that a digest storage holds, or none for any other value.
std::optional<Digest> sealed_hash_digest(std::string_view value);

/// Whether a storage is a usable permanent password: a digest storage only together with its salt,
/// a sealed password that opens, or a plain password. Logs why a storage that looks sealed is not.
bool check_storage(std::string_view storage, bool salt_present);

}  // namespace qor_common::config::permanent_password
