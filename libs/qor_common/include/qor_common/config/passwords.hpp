#pragma once
// Random salts and passwords.
#include <cstddef>
#include <string>
#include <string_view>

namespace qor_common::config {

/// Salts and passwords: the digits 2-9 and the lower-case letters without l and o (32 characters).
inline constexpr std::string_view kPasswordAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";
/// Numeric one-time passwords.
inline constexpr std::string_view kDigitAlphabet = "0123456789";
/// Length of every salt.
inline constexpr std::size_t kSaltLength = 32;

/// n characters drawn from the alphabet (ASCII characters) with a cryptographically secure
/// generator.
std::string random_string(std::size_t n, std::string_view alphabet);

}  // namespace qor_common::config
