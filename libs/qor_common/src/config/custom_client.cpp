// Built-in option entries and the signed custom client file.
#include "qor_common/config/custom_client.hpp"

#include "qor_common/json.hpp"
#include "qor_common/log.hpp"
#include "qor_common/utf8.hpp"

#include <sodium.h>

#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#ifndef QOR_CUSTOM_CLIENT_PUBLIC_KEY
#error "QOR_CUSTOM_CLIENT_PUBLIC_KEY must be defined by the build"
#endif

namespace qor_common::config {
namespace {

constexpr std::string_view kTarget = kCustomClientLogTarget;
// The key that verifies custom.txt files of this product (a build setting).
constexpr std::string_view kVerificationKey = QOR_CUSTOM_CLIENT_PUBLIC_KEY;

// Names routed to the display layer. The spelling here is the one stored, so a member "view-only"
// is kept as "view_only"; changing a dash or underscore in the list changes the key that readers
// must ask for. "touch-mode" is also in the local list, but this list is searched first, so the
// name lands here.
constexpr std::string_view kDisplaySettingKeys[] = {"view_only",
                                                    "show_monitors_toolbar",
                                                    "collapse_toolbar",
                                                    "show_remote_cursor",
                                                    "follow_remote_cursor",
                                                    "follow_remote_window",
                                                    "zoom-cursor",
                                                    "show_quality_monitor",
                                                    "disable_audio",
                                                    "enable-file-copy-paste",
                                                    "disable_clipboard",
                                                    "lock_after_session_end",
                                                    "privacy_mode",
                                                    "touch-mode",
                                                    "i444",
                                                    "reverse_mouse_wheel",
                                                    "swap-left-right-mouse",
                                                    "displays_as_individual_windows",
                                                    "use_all_my_displays_for_the_remote_session",
                                                    "view_style",
                                                    "terminal-persistent",
                                                    "scroll_style",
                                                    "edge-scroll-edge-thickness",
                                                    "image_quality",
                                                    "custom_image_quality",
                                                    "custom-fps",
                                                    "codec-preference",
                                                    "sync-init-clipboard",
                                                    "trackpad-speed"};

// Names routed to the local layer. Matching is case-sensitive, so "hideAbTagsPanel" has to be
// written exactly so in a file. The "touch-mode" entry is not reached by routing, because the
// display list holds the same name and is searched earlier.
constexpr std::string_view kLocalSettingKeys[] = {"theme",
                                                  "lang",
                                                  "enable-confirm-closing-tabs",
                                                  "enable-open-new-connections-in-tabs",
                                                  "use-texture-render",
                                                  "allow-d3d-render",
                                                  "sync-ab-with-recent-sessions",
                                                  "sync-ab-tags",
                                                  "filter-ab-by-intersection",
                                                  "remote-menubar-drag-left",
                                                  "remote-menubar-drag-right",
                                                  "hideAbTagsPanel",
                                                  "remoteMenubarState",
                                                  "peer-sorting",
                                                  "peer-tab-index",
                                                  "peer-tab-order",
                                                  "peer-tab-visible",
                                                  "peer-card-ui-type",
                                                  "current-ab-name",
                                                  "disable-floating-window",
                                                  "floating-window-size",
                                                  "floating-window-untouchable",
                                                  "floating-window-transparency",
                                                  "floating-window-svg",
                                                  "keep-screen-on",
                                                  "keep-awake-during-outgoing-sessions",
                                                  "disable-group-panel",
                                                  "disable-discovery-panel",
                                                  "pre-elevate-service",
                                                  "allow-remote-cm-modification",
                                                  "allow-sync-clipboard-between-sessions",
                                                  "enable-check-update",
                                                  "printer-incomming-job-action",
                                                  "allow-printer-auto-print",
                                                  "printer-selected-name",
                                                  "allow-auto-record-outgoing",
                                                  "hide-recording-button",
                                                  "video-save-directory",
                                                  "enable-tcp-punch",
                                                  "enable-udp-punch",
                                                  "enable-ipv6-punch",
                                                  "enable-port-forward-mux",
                                                  "enable-webrtc",
                                                  "relay-fallback-delay",
                                                  "touch-mode",
                                                  "show-virtual-mouse",
                                                  "show-virtual-joystick",
                                                  "ui-http-via-service",
                                                  "allow-ask-for-note"};

// Names routed to the general option layer. Four of them, "custom-rendezvous-server",
// "relay-server", "api-server" and "key", also get defaults in builtin_option_layers; a file that
// gives them under "default-settings" replaces those defaults.
constexpr std::string_view kSettingKeys[] = {"access-mode",
                                             "enable-keyboard",
                                             "enable-clipboard",
                                             "enable-file-transfer",
                                             "enable-camera",
                                             "enable-terminal",
                                             "enable-remote-printer",
                                             "enable-audio",
                                             "enable-tunnel",
                                             "enable-remote-restart",
                                             "enable-record-session",
                                             "enable-block-input",
                                             "enable-privacy-mode",
                                             "allow-scope-violation-close",
                                             "allow-scope-violation-alarm",
                                             "allow-remote-config-modification",
                                             "allow-numeric-one-time-password",
                                             "enable-lan-discovery",
                                             "direct-server",
                                             "direct-access-port",
                                             "whitelist",
                                             "id-whitelist",
                                             "allow-auto-disconnect",
                                             "auto-disconnect-timeout",
                                             "allow-only-conn-window-open",
                                             "allow-auto-record-incoming",
                                             "windows-service-video-save-directory",
                                             "enable-abr",
                                             "allow-remove-wallpaper",
                                             "allow-always-software-render",
                                             "enable-hwcodec",
                                             "approve-mode",
                                             "verification-method",
                                             "temporary-password-length",
                                             "proxy-url",
                                             "proxy-username",
                                             "proxy-password",
                                             "custom-rendezvous-server",
                                             "api-server",
                                             "key",
                                             "allow-websocket",
                                             "preset-address-book-name",
                                             "preset-address-book-tag",
                                             "preset-address-book-alias",
                                             "preset-address-book-password",
                                             "preset-address-book-note",
                                             "preset-device-username",
                                             "preset-device-name",
                                             "preset-note",
                                             "enable-directx-capture",
                                             "enable-android-software-encoding-half-scale",
                                             "enable-trusted-devices",
                                             "relay-server",
                                             "ice-servers",
                                             "disable-udp",
                                             "allow-insecure-tls-fallback",
                                             "keep-awake-during-incoming-sessions",
                                             "allow-auto-update",
                                             "allow-kcp-congestion-control",
                                             "allow-webrtc-congestion-control"};

// Names routed to the built-in layer, which has no separate default and override forms. The five
// entries that builtin_option_layers sets to "Y" are all in this list, so a custom file can give
// them another value.
constexpr std::string_view kBuiltinSettingKeys[] = {"display-name",
                                                    "avatar",
                                                    "preset-device-group-name",
                                                    "preset-user-name",
                                                    "preset-strategy-name",
                                                    "remove-preset-password-warning",
                                                    "hide-general-settings",
                                                    "hide-security-settings",
                                                    "hide-network-settings",
                                                    "hide-server-settings",
                                                    "hide-proxy-settings",
                                                    "hide-remote-printer-settings",
                                                    "hide-websocket-settings",
                                                    "hide-stop-service",
                                                    "hide-username-on-card",
                                                    "hide-help-cards",
                                                    "default-connect-password",
                                                    "hide-tray",
                                                    "one-way-clipboard-redirection",
                                                    "allow-logon-screen-password",
                                                    "allow-deep-link-password",
                                                    "allow-deep-link-server-settings",
                                                    "one-way-file-transfer",
                                                    "allow-https-21114",
                                                    "allow-hostname-as-id",
                                                    "register-device",
                                                    "hide-powered-by-me",
                                                    "main-window-always-on-top",
                                                    "file-transfer-max-files",
                                                    "disable-change-permanent-password",
                                                    "disable-change-id",
                                                    "disable-unlock-pin",
                                                    "use-raw-tcp-for-api",
                                                    "enable-perm-change-in-accept-window",
                                                    "hide-elevate-button-in-accept-window",
                                                    "allow-command-line-settings-when-settings-disabled"};

// Adding or dropping a key stops the build until its count here is changed too. Only sizes are
// compared: a misspelled key, or one swapped for another, still passes.
static_assert(std::size(kDisplaySettingKeys) == 29 && std::size(kLocalSettingKeys) == 49 &&
              std::size(kSettingKeys) == 60 && std::size(kBuiltinSettingKeys) == 36);

// Works on its own copy, so the caller's string stays as it was. Replacing single bytes leaves
// UTF-8 text whole, since the "-" and "_" used here are ASCII and do not occur inside a multi-byte
// sequence.
std::string replace_all(std::string s, char from, char to) {
  for (auto& c : s)
    if (c == from) c = to;
  return s;
}

// Member name ("_" written as "-") -> the key as the list spells it.
using LookupMap = std::map<std::string, std::string, std::less<>>;

// The array is taken by reference so that its length N is deduced from the list itself. The result
// pairs the dashed name with the listed one: "view_only" gives "view-only" -> "view_only", while
// "custom-fps" maps to itself.
template <std::size_t N>
LookupMap lookup_map(const std::string_view (&keys)[N]) {
  LookupMap m;
  // emplace keeps an entry that is already present, so if two keys of one list differed only in
  // "_" and "-", the first listed would decide the stored spelling.
  for (auto k : keys) m.emplace(replace_all(std::string(k), '_', '-'), std::string(k));
  return m;
}

// One lookup table for each key list, filled when the object is constructed. They stay separate so
// that a hit also tells which layer the value belongs to.
struct LookupMaps {
  LookupMap display = lookup_map(kDisplaySettingKeys);
  LookupMap local = lookup_map(kLocalSettingKeys);
  LookupMap settings = lookup_map(kSettingKeys);
  LookupMap builtin = lookup_map(kBuiltinSettingKeys);
};

// Strict standard Base64: canonical "=" padding, no non-zero trailing bits, nothing skipped.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  // Upper bound for the decoded size: three bytes for each full group of four characters, plus
  // three for a partial group. Four characters reserve 4 / 4 * 3 + 3 = 6 bytes and ten reserve 9.
  // The extra three also keep the buffer non-empty for an empty text.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // The first nullptr names no characters to ignore, so a line break inside the text is an error.
  // The last one asks for no end position, which makes sodium fail unless the whole text was
  // consumed, instead of stopping quietly at the first odd character.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Cuts the buffer from its upper bound to the real length; "QUJD" reserves 6 bytes and yields 3.
  // Callers rely on the exact size for the key length check and for the length of the signed
  // message.
  out.resize(len);
  return out;
}

// Replaces a value already present, unlike the try_emplace used for the defaults. Because of this
// the order of calls decides: whatever is inserted last under a key stays.
void insert(OptionMap& layer, const std::string& key, const std::string& value) { layer.insert_or_assign(key, value); }

// Reads <exe_dir>/../Resources/custom.txt; none when there is nothing at the path or the text is
// unreadable (the latter logged).
std::optional<std::string> read_file_text(const std::filesystem::path& exe_dir) {
  // With an empty directory the path below would become relative and be looked up from the current
  // working directory, so this case counts as having no file.
  if (exe_dir.empty()) return std::nullopt;
  const auto path = exe_dir / "../Resources" / "custom.txt";
  // The error_code form of exists does not throw. A failed check, for example for lack of
  // permission on a directory, is then handled like a missing file and is not logged.
  std::error_code ec;
  // A dangling link counts as nothing at the path.
  if (!std::filesystem::exists(path, ec) || ec) return std::nullopt;
  // Binary mode hands over the bytes as stored, with no newline translation before the UTF-8
  // check.
  std::ifstream in(path, std::ios::binary);
  std::string text;
  // The iterators read straight from the stream buffer, so reaching the end of the file does not
  // put the stream in a failed state. An empty file therefore passes the check below and is
  // returned as an empty text, while a file that could not be opened is reported.
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in || in.bad() || !utf8::valid(text)) {
    QLOG_ERROR(kTarget, "Failed to read custom client config");
    return std::nullopt;
  }
  return text;
}

}  // namespace

// Builds the layers that hold before any custom file is read. load_custom_client starts from them,
// and since the file's entries go in through insert, they can replace every kind of entry set
// here: the defaults, the hard settings and the built-in ones.
OptionLayers builtin_option_layers() {
  OptionLayers l;
  const std::string host(DEFAULT_SERVER_HOST);
  // Defaults only fill missing keys; the hard and built-in entries always replace.
  l.default_settings.try_emplace("custom-rendezvous-server", host);
  // The relay and API entries are derived from the one host, by adding a port and by putting a
  // scheme in front, so a change of DEFAULT_SERVER_HOST moves all three servers together.
  l.default_settings.try_emplace("relay-server", host + ":21117");
  l.default_settings.try_emplace("api-server", "https://" + host);
  l.default_settings.try_emplace("key", std::string(DEFAULT_SERVER_KEY));
  // std::pair turns the literals into const char*, which gives the four elements one common type;
  // a braced list in a range-for needs that.
  for (auto [k, v] : {std::pair{"conn-type", "incoming"}, std::pair{"disable-settings", "Y"},
                      std::pair{"disable-account", "Y"}, std::pair{"disable-ab", "Y"}})
    insert(l.hard_settings, k, v);
  for (auto k : {"allow-command-line-settings-when-settings-disabled", "hide-network-settings", "hide-server-settings",
                 "hide-proxy-settings", "hide-websocket-settings"})
    insert(l.builtin_settings, k, "Y");
  return l;
}

// Sorts the members of one settings object into the option layers in two passes: first repeated
// names are reduced to one string value each, then each name goes to the layer whose list knows
// it, or to all four when none does. Entries already in a layer are replaced when the same key
// comes again, and the others stay.
void apply_custom_client_settings(const json::Value& settings, bool override_flag, OptionLayers& layers) {
  // Built on the first call and shared by later ones; initialisation of a function-local static is
  // thread-safe. The object is not deleted, so it also stays valid while other statics are
  // destroyed at exit.
  static const auto* maps = new LookupMaps;
  // The flag picks between two sets of layers for display, local and general options. The built-in
  // layer is the same for both, so a built-in key given in both settings objects keeps the value
  // that was applied last.
  OptionMap& display = override_flag ? layers.override_display_settings : layers.default_display_settings;
  OptionMap& local = override_flag ? layers.override_local_settings : layers.default_local_settings;
  OptionMap& options = override_flag ? layers.override_settings : layers.default_settings;
  OptionMap& builtin = layers.builtin_settings;
  // A settings value that is no JSON object, such as a string or an array, changes nothing and is
  // not logged.
  const auto* object = std::get_if<json::Object>(&settings.v);
  if (!object) return;
  // Ascending byte order of the names; a later repeat of a name counts.
  OptionMap members;
  // The last occurrence decides even when it is not a string: "a": "1" followed by "a": 2 removes
  // "a" again, while the reverse order keeps "1". Numbers, booleans and nested values thus never
  // reach a layer.
  for (const auto& [name, value] : *object) {
    if (const auto* s = std::get_if<std::string>(&value.v))
      members.insert_or_assign(name, *s);
    else
      members.erase(name);
  }
  // The sorted order matters when two names differ only in their separators. "-" sorts before "_",
  // so with both "x-y" and "x_y" present and unlisted, "x_y" is handled second and its value ends
  // up under both spellings.
  for (const auto& [name, value] : members) {
    // The order of this array is the order of the search, and the first hit ends it. Moving the
    // local entry ahead of the display one would send "touch-mode" to another layer.
    const std::pair<const LookupMap*, OptionMap*> targets[] = {
        {&maps->display, &display}, {&maps->local, &local}, {&maps->settings, &options}, {&maps->builtin, &builtin}};
    bool routed = false;
    for (auto [map, layer] : targets) {
      // The name is looked up as written, while the maps are keyed by the dashed form. "view-only"
      // is found and goes to the display layer alone; "view_only" is not found and takes the path
      // for unlisted names below.
      if (auto it = map->find(name); it != map->end()) {
        // Stores under the spelling of the list, not the one of the file: "view-only" is written
        // as "view_only".
        insert(*layer, it->second, value);
        routed = true;
        break;
      }
    }
    if (routed) continue;
    // Both spellings are derived from the name, so one with mixed separators is normalised:
    // "a-b_c" is stored as "a-b-c" and "a_b_c", not as itself. A name without separators gives the
    // same key twice, and the second insert changes nothing.
    const std::string dashed = replace_all(name, '_', '-');
    const std::string underscored = replace_all(dashed, '-', '_');
    // No list tells where the name belongs, so a reader of any of the four layers finds it,
    // whichever of the two spellings it asks for.
    for (OptionMap* layer : {&display, &local, &options, &builtin}) {
      insert(*layer, underscored, value);
      insert(*layer, dashed, value);
    }
  }
}

// Decodes the text, verifies its signature, parses the message as JSON and applies it on top of
// what the caller passes in. A step runs only if the one before it succeeded, so the parser sees
// only bytes whose signature matched. Each failure logs one line, returns false and leaves the
// caller's object unchanged. The caller must trim the text first, because the decoder accepts no
// surrounding white space.
bool read_custom_client(std::string_view text, std::string_view verification_key, CustomClient& into) {
  const auto signed_message = decode_base64(text);
  if (!signed_message) {
    QLOG_ERROR(kTarget, "Failed to decode custom client config");
    return false;
  }
  // crypto_sign_open takes the key as a bare pointer and reads a fixed number of bytes from it, so
  // a key of another length has to be refused before the call.
  const auto key = decode_base64(verification_key);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    QLOG_ERROR(kTarget, "Failed to parse public key of custom client");
    return false;
  }
  std::string message;
  unsigned long long message_len = 0;
  // The signature comes first in a signed message and takes crypto_sign_BYTES, 64 in libsodium, so
  // 100 bytes of input leave room for a message of 36. Without this test the unsigned subtraction
  // would wrap round for a shorter input and ask for a huge string.
  if (signed_message->size() >= crypto_sign_BYTES) {
    message.resize(signed_message->size() - crypto_sign_BYTES);
  }
  // The size test comes first so that a too short input never reaches crypto_sign_open, for which
  // no room was reserved. It shares the error line with a wrong signature. An input of exactly
  // crypto_sign_BYTES is still verified, as an empty message.
  if (signed_message->size() < crypto_sign_BYTES ||
      crypto_sign_open(reinterpret_cast<unsigned char*>(message.data()), &message_len, signed_message->data(),
                       signed_message->size(), key->data()) != 0) {
    QLOG_ERROR(kTarget, "Failed to dec custom client config");
    return false;
  }
  // Uses the length reported by crypto_sign_open, which is set only once verification has
  // succeeded.
  message.resize(message_len);
  // The parsed value owns everything that the object pointer and the member map below point into,
  // so it has to live until the settings have been applied.
  auto parsed = json::parse(message);
  // Text that is not JSON and valid JSON of another kind, such as an array, both give a null
  // pointer here and end in the same error.
  const json::Object* object = parsed ? std::get_if<json::Object>(&parsed->v) : nullptr;
  if (!object) {
    QLOG_ERROR(kTarget, "Failed to parse custom client config");
    return false;
  }
  // Every check passed: from here on the file is applied. A later member of a repeated name counts.
  std::map<std::string, const json::Value*> members;
  for (const auto& [name, value] : *object) members.insert_or_assign(name, &value);

  // The changes go into a copy that is moved back at the end, so an exception thrown halfway
  // leaves the caller with the old state rather than half of the file.
  CustomClient result = into;
  // Members with a meaning of their own are erased once handled, so that the loop at the end sees
  // only the rest. An "app-name" that is not a string is erased as well: it leaves the earlier
  // name in place and does not turn into a hard setting.
  if (auto it = members.find("app-name"); it != members.end()) {
    if (const auto* s = std::get_if<std::string>(&it->second->v)) result.app_name = *s;
    members.erase(it);
  }
  if (auto it = members.find("default-settings"); it != members.end()) {
    apply_custom_client_settings(*it->second, false, result.layers);
    members.erase(it);
  }
  // Applied after the defaults on purpose of order: both objects write to the one built-in layer,
  // and a key present in both has to keep its override value.
  if (auto it = members.find("override-settings"); it != members.end()) {
    apply_custom_client_settings(*it->second, true, result.layers);
    members.erase(it);
  }
  // Whatever string members remain at the top level become hard settings, under their names as
  // written and without the lookup or the change of separators. They replace entries set by
  // builtin_option_layers, so a "conn-type" here takes the place of "incoming". Other kinds of
  // value are skipped without a log line.
  for (const auto& [name, value] : members)
    if (const auto* s = std::get_if<std::string>(&value->v)) insert(result.layers.hard_settings, name, *s);
  into = std::move(result);
  return true;
}

// The result of read_custom_client can be ignored here: when it fails it leaves the object as it
// was, so a missing, unreadable or rejected file gives exactly the built-in layers and no app
// name.
CustomClient load_custom_client(const std::filesystem::path& exe_dir) {
  CustomClient c;
  c.layers = builtin_option_layers();
  // Trimming is needed because the strict decoder would refuse a file that merely ends in a line
  // break.
  if (auto text = read_file_text(exe_dir)) read_custom_client(utf8::trim_white_space(*text), kVerificationKey, c);
  return c;
}

// Puts the loaded state into effect for the process. The layers are installed even when there is
// no custom file, since they then still carry the built-in entries; the app name is changed only
// when a file supplied one.
void apply_custom_client(const std::filesystem::path& exe_dir) {
  CustomClient c = load_custom_client(exe_dir);
  install_option_layers(std::move(c.layers));
  if (c.app_name) set_app_name(std::move(*c.app_name));
}

// Reads and verifies the file like load_custom_client but installs nothing. It starts from an
// empty object, because the layers are thrown away with it. No value comes back when the file is
// missing or rejected, or has no "app-name" string.
std::optional<std::string> custom_client_app_name(const std::filesystem::path& exe_dir) {
  CustomClient c;
  if (auto text = read_file_text(exe_dir)) read_custom_client(utf8::trim_white_space(*text), kVerificationKey, c);
  return c.app_name;
}

}  // namespace qor_common::config
