/*
 * Defines the message type that IPC peers exchange and the table that describes its alternatives.
 * `Data` holds exactly one of the structs in namespace `data`; giving each message its own struct
 * lets code select by type even where two payloads are alike. Record structs name their members
 * through `field_list`, the others carry a single `value` or nothing. `OptionalBox` keeps large
 * optional payloads out of line. `kDataVariants` is computed from `Data` itself, so the position
 * of an alternative in the variant links a value, its index and its name, and reordering the
 * alternatives changes all the indices concerned.
 */
#pragma once
// The IPC message `Data`: a tagged union of 60 variants in a fixed order (the variant index is the
// position in the std::variant and in kDataVariants). Each alternative is a small struct named
// after its variant in namespace ipc::wire::data: a record variant has the record's members, every
// other variant with a payload holds it in `value`, and a variant without payload is empty.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/wire/fs_types.hpp"
#include "ipc/wire/input_types.hpp"
#include "qor_common/fields.hpp"
#include "ipc/wire/union.hpp"
#include "qor_common/config/config.hpp"

namespace libvexaloom::ipc::wire {

using qor_common::config::Bytes;
using qor_common::config::OptionMap;
using qor_common::config::Socks5Server;

/// An optional payload held through an owning pointer, so that a `Data` value stays small; copies
/// are deep and comparison is by value. Empty means absent.
template <class T>
class OptionalBox {
 public:
  OptionalBox() = default;
  // Implicit, so std::nullopt can be assigned or returned where a box is expected, as with
  // std::optional.
  OptionalBox(std::nullopt_t) {}
  // Also implicit; the value is taken by copy or move and then moved into a new heap allocation,
  // so passing a temporary avoids a deep copy.
  OptionalBox(T value) : p_(std::make_unique<T>(std::move(value))) {}
  /// Takes the value already in its box (nullptr: no value).
  explicit OptionalBox(std::unique_ptr<T> boxed) : p_(std::move(boxed)) {}
  // Allocates a second T, so the two boxes never share one; an empty source gives an empty copy
  // without allocating.
  OptionalBox(const OptionalBox& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  // Moves only the pointer and leaves the source empty, unlike std::optional, whose source keeps a
  // moved-from value.
  OptionalBox(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(const OptionalBox& o) {
    // The new T is complete before `p_` lets go of the old one, so a copy that throws leaves this
    // box unchanged. The self-assignment test saves a needless allocation.
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  OptionalBox& operator=(OptionalBox&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // No check is made here or in the arrow operators: the box must hold a value, so test
  // `has_value` first.
  T& operator*() { return *p_; }
  // Const access gives a const T, which a bare unique_ptr would not do, so the payload of a const
  // `Data` cannot be changed through its box.
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  void reset() { p_.reset(); }

  friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
    // With at least one side empty the answer is already known: two empty boxes are equal, an
    // empty and a full one are not. The test also keeps the next line from dereferencing null.
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

/// A boxed payload is an optional one: a variant holding one may leave out its "c".
template <class T>
inline constexpr bool is_optional_payload<OptionalBox<T>> = true;

/// A result of bytes: index 0 holds the success value ("Ok"), index 1 the error text ("Err").
using BytesOrError = std::variant<Bytes, std::string>;

namespace data {

/// Session record of a connection.
struct Login {
  // Each number and flag in this record has an initialiser, so a default-built Login has id 0, all
  // flags off and no indeterminate members.
  std::int32_t id = 0;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string peer_id;
  std::string name;
  std::string avatar;
  bool authorized = false;
  std::string port_forward;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool file_transfer_enabled = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool privacy_mode = false;
  bool from_switch = false;
  // Compares member by member in declaration order, so a member added to the struct takes part
  // without a change here.
  friend bool operator==(const Login&, const Login&) = default;
  // Pairs each member with its field name for generic code. Unlike the comparison, this list does
  // not grow by itself: a new member has to be added here as well.
  static constexpr auto field_list() {
    using qor_common::fields::field;
    // The text and the member pointer are independent, so pairing "audio" with `&Login::file`
    // would still compile; check both halves when editing a row.
    return std::tuple{field("id", &Login::id),
                      field("is_file_transfer", &Login::is_file_transfer),
                      field("is_view_camera", &Login::is_view_camera),
                      field("is_terminal", &Login::is_terminal),
                      field("peer_id", &Login::peer_id),
                      field("name", &Login::name),
                      field("avatar", &Login::avatar),
                      field("authorized", &Login::authorized),
                      field("port_forward", &Login::port_forward),
                      field("keyboard", &Login::keyboard),
                      field("clipboard", &Login::clipboard),
                      field("audio", &Login::audio),
                      field("file", &Login::file),
                      field("file_transfer_enabled", &Login::file_transfer_enabled),
                      field("restart", &Login::restart),
                      field("recording", &Login::recording),
                      field("block_input", &Login::block_input),
                      field("privacy_mode", &Login::privacy_mode),
                      field("from_switch", &Login::from_switch)};
  }
};
// A record although it has one member: its string has the field name "text", whereas a struct like
// Theme holds the same kind of payload in the unnamed form, as `value`.
struct ChatMessage {
  std::string text;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("text", &ChatMessage::text)};
  }
};
struct SwitchPermission {
  std::string name;
  bool enabled = false;
  friend bool operator==(const SwitchPermission&, const SwitchPermission&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("name", &SwitchPermission::name), field("enabled", &SwitchPermission::enabled)};
  }
};
// Absent and an empty string are different values here and compare unequal.
struct SystemInfo {
  std::optional<std::string> value;
  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};
// Has the same 64-bit signed type as the atomic behind `click_time()`, so a value passes between
// them without narrowing.
struct ClickTime {
  std::int64_t value = 0;
  friend bool operator==(const ClickTime&, const ClickTime&) = default;
};
struct MouseMoveTime {
  std::int64_t value = 0;
  friend bool operator==(const MouseMoveTime&, const MouseMoveTime&) = default;
};
// Without members all values are equal; which alternative is held, index 6 in `Data`, is the
// entire message.
struct Authorize {
  friend bool operator==(const Authorize&, const Authorize&) = default;
};
struct Close {
  friend bool operator==(const Close&, const Close&) = default;
};
// The optional keeps 0 usable as a real value, since absent is a separate state.
struct UserSid {
  std::optional<std::uint32_t> value;
  friend bool operator==(const UserSid&, const UserSid&) = default;
};
// Number and flag are present or absent together; (0, false) is a present value and differs from
// nullopt.
struct OnlineStatus {
  std::optional<std::pair<std::int64_t, bool>> value;
  friend bool operator==(const OnlineStatus&, const OnlineStatus&) = default;
};
/// An option request: (name, value); an absent value asks for the option.
struct Config {
  // The name is there in both forms: {"x", nullopt} is a request, while {"x", ""} carries an empty
  // value.
  std::pair<std::string, std::optional<std::string>> value;
  friend bool operator==(const Config&, const Config&) = default;
};
// An empty map is a present value, so it must not be used in place of nullopt.
struct Options {
  std::optional<OptionMap> value;
  friend bool operator==(const Options&, const Options&) = default;
};
struct NatType {
  std::optional<std::int32_t> value;
  friend bool operator==(const NatType&, const NatType&) = default;
};
// One optional around the pair means that a single half cannot be sent without the other, though
// either may be an empty byte string.
struct ConfirmedKey {
  std::optional<std::pair<Bytes, Bytes>> value;
  friend bool operator==(const ConfirmedKey&, const ConfirmedKey&) = default;
};
struct RawMessage {
  Bytes value;
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};
struct Socks {
  std::optional<Socks5Server> value;
  friend bool operator==(const Socks&, const Socks&) = default;
};
struct FS {
  ipc::wire::FS value;
  friend bool operator==(const FS&, const FS&) = default;
};
struct Test {
  friend bool operator==(const Test&, const Test&) = default;
};
/// Both configuration records; absent in the request form.
struct SyncConfig {
  // Boxed because a variant is at least as large as its largest alternative: two configuration
  // records held inline would enlarge even a ClickTime message. This is also the one alternative
  // that `handle_connection` passes to the handler on "_service".
  OptionalBox<std::pair<qor_common::config::Config, qor_common::config::Config2>> value;
  friend bool operator==(const SyncConfig&, const SyncConfig&) = default;
};
struct ClipboardFileEnabled {
  bool value = false;
  friend bool operator==(const ClipboardFileEnabled&, const ClipboardFileEnabled&) = default;
};
/// (connection id, state, implementation key)
struct PrivacyModeState {
  // The state type needs its full name, because inside this namespace the plain name
  // PrivacyModeState means the struct being defined.
  std::tuple<std::int32_t, ipc::wire::PrivacyModeState, std::string> value;
  friend bool operator==(const PrivacyModeState&, const PrivacyModeState&) = default;
};
struct TestRendezvousServer {
  friend bool operator==(const TestRendezvousServer&, const TestRendezvousServer&) = default;
};
struct Deployed {
  friend bool operator==(const Deployed&, const Deployed&) = default;
};
// The defaulted comparison uses the payload type's own ==; if that type had none, this operator
// would be deleted and comparing would fail to compile.
struct Keyboard {
  DataKeyboard value;
  friend bool operator==(const Keyboard&, const Keyboard&) = default;
};
struct KeyboardResponse {
  DataKeyboardResponse value;
  friend bool operator==(const KeyboardResponse&, const KeyboardResponse&) = default;
};
struct Mouse {
  DataMouse value;
  friend bool operator==(const Mouse&, const Mouse&) = default;
};
struct Control {
  DataControl value;
  friend bool operator==(const Control&, const Control&) = default;
};
// Theme and Language have the same layout but stay separate types, so std::holds_alternative can
// tell them apart; two bare strings in the variant would make that call ill-formed.
struct Theme {
  std::string value;
  friend bool operator==(const Theme&, const Theme&) = default;
};
struct Language {
  std::string value;
  friend bool operator==(const Language&, const Language&) = default;
};
// An ordinary message with index 29. It is not the empty result that `handle_connection` skips, so
// it does reach the handler on unprotected channels.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
struct Disconnected {
  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
struct DataPortableService {
  // Qualified for the same reason as in PrivacyModeState: the payload type and this wrapper share
  // a name.
  ipc::wire::DataPortableService value;
  friend bool operator==(const DataPortableService&, const DataPortableService&) = default;
};
struct SwitchSidesRequest {
  std::string value;
  friend bool operator==(const SwitchSidesRequest&, const SwitchSidesRequest&) = default;
};
struct SwitchSidesUuid {
  // Elements are known only by position, and the first two are both strings, so swapping them
  // compiles silently. The last one has three states: absent, false and true.
  std::tuple<std::string, std::string, SwitchSidesUuidMode, std::optional<bool>> value;
  friend bool operator==(const SwitchSidesUuid&, const SwitchSidesUuid&) = default;
};
struct SwitchSidesBack {
  friend bool operator==(const SwitchSidesBack&, const SwitchSidesBack&) = default;
};
struct UrlLink {
  std::string value;
  friend bool operator==(const UrlLink&, const UrlLink&) = default;
};
struct VoiceCallIncoming {
  friend bool operator==(const VoiceCallIncoming&, const VoiceCallIncoming&) = default;
};
struct StartVoiceCall {
  friend bool operator==(const StartVoiceCall&, const StartVoiceCall&) = default;
};
// Default-built it holds false, so a positive answer has to be set explicitly.
struct VoiceCallResponse {
  bool value = false;
  friend bool operator==(const VoiceCallResponse&, const VoiceCallResponse&) = default;
};
struct CloseVoiceCall {
  std::string value;
  friend bool operator==(const CloseVoiceCall&, const CloseVoiceCall&) = default;
};
struct FileTransferLog {
  // Two strings told apart only by `first` and `second`; writer and reader have to agree on the
  // order.
  std::pair<std::string, std::string> value;
  friend bool operator==(const FileTransferLog&, const FileTransferLog&) = default;
};
struct CmErr {
  std::string value;
  friend bool operator==(const CmErr&, const CmErr&) = default;
};
struct ReadJobInitResult {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  // A default-built variant holds its first alternative, so a result nobody has set reads as
  // success, not as an error. Failure has to be stored explicitly at index 1.
  BytesOrError result;
  friend bool operator==(const ReadJobInitResult&, const ReadJobInitResult&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("id", &ReadJobInitResult::id), field("file_num", &ReadJobInitResult::file_num),
                      field("include_hidden", &ReadJobInitResult::include_hidden),
                      field("conn_id", &ReadJobInitResult::conn_id), field("result", &ReadJobInitResult::result)};
  }
};
/// `data` never travels in the JSON text: it is not written, and a decoded value has it empty.
struct FileBlockFromCM {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  Bytes data;
  bool compressed = false;
  std::int32_t conn_id = 0;
  // This comparison includes `data`, so a block with three bytes does not equal the same block
  // decoded from its JSON text, where `data` is empty.
  friend bool operator==(const FileBlockFromCM&, const FileBlockFromCM&) = default;
  // `data` is absent from this list, and that absence keeps the bytes out of the text; adding a
  // row for it would change what is sent.
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("id", &FileBlockFromCM::id), field("file_num", &FileBlockFromCM::file_num),
                      field("compressed", &FileBlockFromCM::compressed), field("conn_id", &FileBlockFromCM::conn_id)};
  }
};
struct FileReadDone {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::int32_t conn_id = 0;
  friend bool operator==(const FileReadDone&, const FileReadDone&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("id", &FileReadDone::id), field("file_num", &FileReadDone::file_num),
                      field("conn_id", &FileReadDone::conn_id)};
  }
};
// Unlike ReadJobInitResult, which joins success and failure in one variant, this record always
// stands for a failure, and its text is a plain string that may be empty.
struct FileReadError {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  std::int32_t conn_id = 0;
  friend bool operator==(const FileReadError&, const FileReadError&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("id", &FileReadError::id), field("file_num", &FileReadError::file_num),
                      field("err", &FileReadError::err), field("conn_id", &FileReadError::conn_id)};
  }
};
struct FileDigestFromCM {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint64_t last_modified = 0;
  // Unsigned 64-bit, so sizes from 4 GiB (4294967296 bytes) upward fit; do not pass it through a
  // 32-bit integer.
  std::uint64_t file_size = 0;
  bool is_resume = false;
  std::int32_t conn_id = 0;
  friend bool operator==(const FileDigestFromCM&, const FileDigestFromCM&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("id", &FileDigestFromCM::id),
                      field("file_num", &FileDigestFromCM::file_num),
                      field("last_modified", &FileDigestFromCM::last_modified),
                      field("file_size", &FileDigestFromCM::file_size),
                      field("is_resume", &FileDigestFromCM::is_resume),
                      field("conn_id", &FileDigestFromCM::conn_id)};
  }
};
struct AllFilesResult {
  std::int32_t id = 0;
  std::int32_t conn_id = 0;
  std::string path;
  // As in ReadJobInitResult, check the index before reading: std::get on the alternative not held
  // throws std::bad_variant_access.
  BytesOrError result;
  friend bool operator==(const AllFilesResult&, const AllFilesResult&) = default;
  static constexpr auto field_list() {
    using qor_common::fields::field;
    return std::tuple{field("id", &AllFilesResult::id), field("conn_id", &AllFilesResult::conn_id),
                      field("path", &AllFilesResult::path), field("result", &AllFilesResult::result)};
  }
};
struct CheckHwcodec {
  friend bool operator==(const CheckHwcodec&, const CheckHwcodec&) = default;
};
// A count of 0 differs from an absent count; ControllingSessionCount, by contrast, has no absent
// form and starts at 0.
struct VideoConnCount {
  std::optional<std::uint64_t> value;
  friend bool operator==(const VideoConnCount&, const VideoConnCount&) = default;
};
struct WaylandScreencastRestoreToken {
  std::pair<std::string, std::string> value;
  friend bool operator==(const WaylandScreencastRestoreToken&, const WaylandScreencastRestoreToken&) = default;
};
/// The hardware-codec configuration as JSON text, carried as a string.
struct HwCodecConfig {
  // The inner JSON is only text at this level: it is not parsed here, and two texts that differ
  // just in spacing compare unequal.
  std::optional<std::string> value;
  friend bool operator==(const HwCodecConfig&, const HwCodecConfig&) = default;
};
// The comparison depends on the order of the entries. An empty list is still this alternative,
// index 52, and not ClearTrustedDevices, index 53.
struct RemoveTrustedDevices {
  std::vector<Bytes> value;
  friend bool operator==(const RemoveTrustedDevices&, const RemoveTrustedDevices&) = default;
};
struct ClearTrustedDevices {
  friend bool operator==(const ClearTrustedDevices&, const ClearTrustedDevices&) = default;
};
struct InstallOption {
  // Here the optional encloses name and value, so the absent form carries no name either, whereas
  // Config keeps its name when the value is absent.
  std::optional<std::pair<std::string, std::string>> value;
  friend bool operator==(const InstallOption&, const InstallOption&) = default;
};
struct ControllingSessionCount {
  std::uint64_t value = 0;
  friend bool operator==(const ControllingSessionCount&, const ControllingSessionCount&) = default;
};
/// (proxy settings, value of the option "allow-websocket")
struct SocksWs {
  // Has two levels of absence: the box may be empty, or it may hold a pair whose proxy is absent
  // while the string is still there. Test the box first, then the inner optional.
  OptionalBox<std::pair<std::optional<Socks5Server>, std::string>> value;
  friend bool operator==(const SocksWs&, const SocksWs&) = default;
};
// Three states, so converting the optional to bool asks whether an answer is present, not whether
// the answer is true.
struct HasNoActiveConns {
  std::optional<bool> value;
  friend bool operator==(const HasNoActiveConns&, const HasNoActiveConns&) = default;
};
// The string and the event are both required; this payload has no absent form.
struct Whiteboard {
  std::pair<std::string, CustomEvent> value;
  friend bool operator==(const Whiteboard&, const Whiteboard&) = default;
};
struct ControlPermissionsRemoteModify {
  std::optional<bool> value;
  friend bool operator==(const ControlPermissionsRemoteModify&, const ControlPermissionsRemoteModify&) = default;
};

}  // namespace data

using Data =
    std::variant<data::Login, data::ChatMessage, data::SwitchPermission, data::SystemInfo, data::ClickTime,
                 data::MouseMoveTime, data::Authorize, data::Close, data::UserSid, data::OnlineStatus, data::Config,
                 data::Options, data::NatType, data::ConfirmedKey, data::RawMessage, data::Socks, data::FS, data::Test,
                 data::SyncConfig, data::ClipboardFileEnabled, data::PrivacyModeState, data::TestRendezvousServer,
                 data::Deployed, data::Keyboard, data::KeyboardResponse, data::Mouse, data::Control, data::Theme,
                 data::Language, data::Empty, data::Disconnected, data::DataPortableService, data::SwitchSidesRequest,
                 data::SwitchSidesUuid, data::SwitchSidesBack, data::UrlLink, data::VoiceCallIncoming,
                 data::StartVoiceCall, data::VoiceCallResponse, data::CloseVoiceCall, data::FileTransferLog,
                 data::CmErr, data::ReadJobInitResult, data::FileBlockFromCM, data::FileReadDone, data::FileReadError,
                 data::FileDigestFromCM, data::AllFilesResult, data::CheckHwcodec, data::VideoConnCount,
                 data::WaylandScreencastRestoreToken, data::HwCodecConfig, data::RemoveTrustedDevices,
                 data::ClearTrustedDevices, data::InstallOption, data::ControllingSessionCount, data::SocksWs,
                 data::HasNoActiveConns, data::Whiteboard, data::ControlPermissionsRemoteModify>;

// Has to be raised together with the variant, or the assertion below stops the build. The
// assertion checks the number only: swapping two alternatives passes it yet changes their indices.
// Valid indices run from 0 to 59.
inline constexpr std::size_t kDataVariantCount = 60;
static_assert(std::variant_size_v<Data> == kDataVariantCount);

// One row of the table. The name is a view that owns nothing, so a constexpr table needs its text
// in static storage.
struct DataVariantInfo {
  std::string_view name;
  PayloadClass payload;
};

/// The one name table of writer and reader, in variant order, generated from the alternatives.
inline constexpr std::array<DataVariantInfo, kDataVariantCount> kDataVariants =
    []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<DataVariantInfo, kDataVariantCount>{
      {{wire::name_of<std::variant_alternative_t<I, Data>>,
        wire::payload_class<std::variant_alternative_t<I, Data>>()}...}};
}
(std::make_index_sequence<kDataVariantCount>{});

/// The variant's name ("SyncConfig").
inline std::string_view data_name(const Data& d) { return kDataVariants[d.index()].name; }

}  // namespace libvexaloom::ipc::wire
