#pragma once
// The custom client configuration: the built-in option entries and the signed "custom.txt" of the
// application bundle (<executable dir>/../Resources/custom.txt), which may rename the application
// and add default and override settings. Applied once at start-up, before logging and before any
// other thread exists; the layers are frozen afterwards.
//
// File: standard Base64 (canonical padding, no white space inside; surrounding white space is
// trimmed) of an Ed25519 signed message (64-byte signature, then the message) whose message is a
// JSON object. Nothing of the file is applied unless every check passed.
#include "qor_common/config/config.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qor_common::json {
struct Value;
}

namespace qor_common::config {

inline constexpr std::string_view kCustomClientLogTarget = "libvexaloom::common";

/// What the custom client step produces before it is installed.
struct CustomClient {
  OptionLayers layers;
  std::optional<std::string> app_name;  // set by a string "app-name" member
};

/// The layers holding exactly the built-in entries.
OptionLayers builtin_option_layers();

/// Decodes, verifies (with the Base64 public key `verification_key`), parses and applies the trimmed
/// file text to `into`. On any failure logs the failure's text and leaves `into` unchanged.
bool read_custom_client(std::string_view text, std::string_view verification_key, CustomClient& into);

/// Routes the string members of a settings object into the chosen default or override layers and
/// BUILTIN_SETTINGS; anything but an object changes nothing.
void apply_custom_client_settings(const json::Value& settings, bool override_flag, OptionLayers& layers);

/// The built-in entries with the verified custom.txt of the bundle applied, using the built-in
/// verification key. `exe_dir` is the directory of the running executable (empty: no file).
CustomClient load_custom_client(const std::filesystem::path& exe_dir);

/// Start-up entry point of the service: installs the layers of load_custom_client and, when the
/// file renames the application, sets the application name. Call once, before anything reads an
/// option or derives a path from the application name.
void apply_custom_client(const std::filesystem::path& exe_dir);

/// For the role that writes the property lists: only the application name of a verified
/// custom.txt, or none (no file, a failed check, or no string "app-name"). Installs nothing.
std::optional<std::string> custom_client_app_name(const std::filesystem::path& exe_dir);

}  // namespace qor_common::config
