/*
 * Represents each IPC message as a plain comparable value and ties it to its name in the text
 * through one number, the variant index. A `Data` value holds one of the structs in `data`; its
 * index() picks a row of kDataVariants, from which data_name takes the name, and the same row says
 * how a message without a payload is to be read. Adding, removing or moving a variant therefore
 * touches the `Data` list and kDataVariants at the same position, and kDataVariantCount when the
 * number changes. The static_asserts catch a wrong count and a struct whose emptiness disagrees
 * with its row, but they do not compare names.
 */
#pragma once
// The IPC message `Data`: a tagged union of 60 variants in a fixed order (the variant index is the
// position in the std::variant and in kDataVariants). Each alternative is a small struct named
// after its variant in namespace ipc::data: a record variant has the record's members, every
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

#include "ipc/fs_types.hpp"
#include "ipc/input_types.hpp"
#include "qor_common/config/config.hpp"

namespace libvexaloom::ipc {

using qor_common::config::Bytes;
using qor_common::config::OptionMap;
using qor_common::config::Socks5Server;

/// An optional payload held through an owning pointer, so that a `Data` value stays small; copies
/// are deep and comparison is by value. Empty means absent.
template <class T>
class OptionalBox {
 public:
  OptionalBox() = default;
  // Implicit, like the constructor from T, so that a `value` member can be given std::nullopt or a
  // payload directly, as with std::optional.
  OptionalBox(std::nullopt_t) {}
  OptionalBox(T value) : p_(std::make_unique<T>(std::move(value))) {}
  // unique_ptr cannot be copied, so the payload is cloned into its own allocation; an empty source
  // gives an empty box. Two boxes thus never share a payload.
  OptionalBox(const OptionalBox& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  // Moving hands over the pointer and leaves the source empty, unlike std::optional, whose source
  // stays engaged with a moved-from value. References to the payload stay valid and now belong to
  // the target.
  OptionalBox(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(const OptionalBox& o) {
    // The clone is complete before the old payload is freed, so a copy that throws leaves this box
    // as it was. The self test spares an allocation and keeps references to the payload valid.
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  OptionalBox& operator=(OptionalBox&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // Precondition of the four accessors below: the box holds a value. Nothing is checked, and using
  // the result on an empty box is undefined, so test has_value() first. The const overloads return
  // const T because a const unique_ptr alone would still give write access to the payload.
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  void reset() { p_.reset(); }

  friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
    // With at least one side empty, the boxes are equal only if both are: empty and empty gives
    // true, empty and a value gives false. Past this line both pointers can be dereferenced.
    // Comparing the unique_ptrs themselves would compare addresses, making a copy unequal to its
    // source.
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

/// A result of bytes: index 0 holds the success value ("Ok"), index 1 the error text ("Err").
using BytesOrError = std::variant<Bytes, std::string>;

namespace data {

// Memberwise equality for a message struct, which needs == on each member type. std::variant can
// compare two `Data` values only if every alternative has it, so the structs without members carry
// it too. A friend function adds no storage and leaves the struct an aggregate, so std::is_empty_v
// still holds for those.
#define QOR_IPC_EQ(T) friend bool operator==(const T&, const T&) = default

/// Session record of a connection.
struct Login {
  // Login is the first alternative, so a default-constructed `Data` is a Login with this id 0 and
  // every flag false. The initializers matter: without them the numbers and flags of a `Login l;`
  // would be indeterminate.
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
  QOR_IPC_EQ(Login);
};
struct ChatMessage {
  std::string text;
  QOR_IPC_EQ(ChatMessage);
};
struct SwitchPermission {
  std::string name;
  bool enabled = false;
  QOR_IPC_EQ(SwitchPermission);
};
struct SystemInfo {
  std::optional<std::string> value;
  QOR_IPC_EQ(SystemInfo);
};
struct ClickTime {
  std::int64_t value = 0;
  QOR_IPC_EQ(ClickTime);
};
struct MouseMoveTime {
  std::int64_t value = 0;
  QOR_IPC_EQ(MouseMoveTime);
};
struct Authorize {
  QOR_IPC_EQ(Authorize);
};
struct Close {
  QOR_IPC_EQ(Close);
};
struct UserSid {
  // Absent and 0 are different values here, so presence has to be tested with has_value(), not by
  // comparing with 0. The same goes for the other optional numbers below.
  std::optional<std::uint32_t> value;
  QOR_IPC_EQ(UserSid);
};
struct OnlineStatus {
  std::optional<std::pair<std::int64_t, bool>> value;
  QOR_IPC_EQ(OnlineStatus);
};
/// An option request: (name, value); an absent value asks for the option.
struct Config {
  // The optional sits inside the pair, so the payload itself is still required: a request for an
  // option carries its name with an empty second, and its row in kDataVariants says required.
  std::pair<std::string, std::optional<std::string>> value;
  QOR_IPC_EQ(Config);
};
struct Options {
  std::optional<OptionMap> value;
  QOR_IPC_EQ(Options);
};
struct NatType {
  std::optional<std::int32_t> value;
  QOR_IPC_EQ(NatType);
};
struct ConfirmedKey {
  // One optional around the pair: both byte strings are present or neither is.
  std::optional<std::pair<Bytes, Bytes>> value;
  QOR_IPC_EQ(ConfirmedKey);
};
struct RawMessage {
  Bytes value;
  QOR_IPC_EQ(RawMessage);
};
struct Socks {
  std::optional<Socks5Server> value;
  QOR_IPC_EQ(Socks);
};
struct FS {
  // The qualifier is needed: inside this struct a plain FS names the struct itself, not the type
  // from the enclosing namespace. PrivacyModeState and DataPortableService below do the same.
  ipc::FS value;
  QOR_IPC_EQ(FS);
};
struct Test {
  QOR_IPC_EQ(Test);
};
/// Both configuration records; absent in the request form.
struct SyncConfig {
  // Boxed because a variant is as large as its largest alternative: held inline, the two records
  // would set the size of every `Data`. The full names are needed too, since a plain Config here
  // would mean data::Config.
  OptionalBox<std::pair<qor_common::config::Config, qor_common::config::Config2>> value;
  QOR_IPC_EQ(SyncConfig);
};
struct ClipboardFileEnabled {
  bool value = false;
  QOR_IPC_EQ(ClipboardFileEnabled);
};
/// (connection id, state, implementation key)
struct PrivacyModeState {
  std::tuple<std::int32_t, ipc::PrivacyModeState, std::string> value;
  QOR_IPC_EQ(PrivacyModeState);
};
struct TestRendezvousServer {
  QOR_IPC_EQ(TestRendezvousServer);
};
struct Deployed {
  QOR_IPC_EQ(Deployed);
};
struct Keyboard {
  DataKeyboard value;
  QOR_IPC_EQ(Keyboard);
};
struct KeyboardResponse {
  DataKeyboardResponse value;
  QOR_IPC_EQ(KeyboardResponse);
};
struct Mouse {
  DataMouse value;
  QOR_IPC_EQ(Mouse);
};
struct Control {
  DataControl value;
  QOR_IPC_EQ(Control);
};
struct Theme {
  std::string value;
  QOR_IPC_EQ(Theme);
};
struct Language {
  std::string value;
  QOR_IPC_EQ(Language);
};
struct Empty {
  QOR_IPC_EQ(Empty);
};
struct Disconnected {
  QOR_IPC_EQ(Disconnected);
};
struct DataPortableService {
  ipc::DataPortableService value;
  QOR_IPC_EQ(DataPortableService);
};
struct SwitchSidesRequest {
  std::string value;
  QOR_IPC_EQ(SwitchSidesRequest);
};
struct SwitchSidesUuid {
  // Only the last element may be absent; the tuple itself is a required payload.
  std::tuple<std::string, std::string, SwitchSidesUuidMode, std::optional<bool>> value;
  QOR_IPC_EQ(SwitchSidesUuid);
};
struct SwitchSidesBack {
  QOR_IPC_EQ(SwitchSidesBack);
};
struct UrlLink {
  std::string value;
  QOR_IPC_EQ(UrlLink);
};
struct VoiceCallIncoming {
  QOR_IPC_EQ(VoiceCallIncoming);
};
struct StartVoiceCall {
  QOR_IPC_EQ(StartVoiceCall);
};
struct VoiceCallResponse {
  bool value = false;
  QOR_IPC_EQ(VoiceCallResponse);
};
struct CloseVoiceCall {
  std::string value;
  QOR_IPC_EQ(CloseVoiceCall);
};
struct FileTransferLog {
  std::pair<std::string, std::string> value;
  QOR_IPC_EQ(FileTransferLog);
};
struct CmErr {
  std::string value;
  QOR_IPC_EQ(CmErr);
};
struct ReadJobInitResult {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  // Default-constructed, this is index 0, a success with an empty value. A failure has to be set
  // explicitly as the error text, even when that text is empty.
  BytesOrError result;
  QOR_IPC_EQ(ReadJobInitResult);
};
/// `data` never travels in the JSON text: it is not written, and a decoded value has it empty.
struct FileBlockFromCM {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  // Equality includes this member, so a block with bytes in it does not compare equal to itself
  // after encoding and decoding.
  Bytes data;
  bool compressed = false;
  std::int32_t conn_id = 0;
  QOR_IPC_EQ(FileBlockFromCM);
};
struct FileReadDone {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::int32_t conn_id = 0;
  QOR_IPC_EQ(FileReadDone);
};
struct FileReadError {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  std::int32_t conn_id = 0;
  QOR_IPC_EQ(FileReadError);
};
struct FileDigestFromCM {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint64_t last_modified = 0;
  std::uint64_t file_size = 0;
  bool is_resume = false;
  std::int32_t conn_id = 0;
  QOR_IPC_EQ(FileDigestFromCM);
};
struct AllFilesResult {
  std::int32_t id = 0;
  std::int32_t conn_id = 0;
  std::string path;
  BytesOrError result;
  QOR_IPC_EQ(AllFilesResult);
};
struct CheckHwcodec {
  QOR_IPC_EQ(CheckHwcodec);
};
struct VideoConnCount {
  std::optional<std::uint64_t> value;
  QOR_IPC_EQ(VideoConnCount);
};
struct WaylandScreencastRestoreToken {
  std::pair<std::string, std::string> value;
  QOR_IPC_EQ(WaylandScreencastRestoreToken);
};
/// The hardware-codec configuration as JSON text, carried as a string.
struct HwCodecConfig {
  // Compared as text: two configurations that differ only in spacing or member order are unequal.
  std::optional<std::string> value;
  QOR_IPC_EQ(HwCodecConfig);
};
struct RemoveTrustedDevices {
  // An empty list is still a payload and differs from a missing one, which the table refuses for
  // this variant.
  std::vector<Bytes> value;
  QOR_IPC_EQ(RemoveTrustedDevices);
};
struct ClearTrustedDevices {
  QOR_IPC_EQ(ClearTrustedDevices);
};
struct InstallOption {
  std::optional<std::pair<std::string, std::string>> value;
  QOR_IPC_EQ(InstallOption);
};
struct ControllingSessionCount {
  std::uint64_t value = 0;
  QOR_IPC_EQ(ControllingSessionCount);
};
/// (proxy settings, value of the option "allow-websocket")
struct SocksWs {
  // Two absences with different meanings: an empty box is a message without an answer, while a
  // filled box whose first is empty is an answer that has no proxy settings.
  OptionalBox<std::pair<std::optional<Socks5Server>, std::string>> value;
  QOR_IPC_EQ(SocksWs);
};
struct HasNoActiveConns {
  // Three states: absent, false and true. `if (value)` tests presence, so it is taken for a
  // present false as well; read `*value` for the answer.
  std::optional<bool> value;
  QOR_IPC_EQ(HasNoActiveConns);
};
struct Whiteboard {
  std::pair<std::string, CustomEvent> value;
  QOR_IPC_EQ(Whiteboard);
};
struct ControlPermissionsRemoteModify {
  std::optional<bool> value;
  QOR_IPC_EQ(ControlPermissionsRemoteModify);
};

#undef QOR_IPC_EQ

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

// Also the length of kDataVariants. Surplus rows there do not compile, but missing ones are filled
// at the end with an empty name and PayloadClass::none.
inline constexpr std::size_t kDataVariantCount = 60;
static_assert(std::variant_size_v<Data> == kDataVariantCount);

/// What a message carrying "t" but no "c" means: a variant without payload; a variant whose
/// payload is optional (then absent); a variant that needs its payload (then refused).
enum class PayloadClass : std::uint8_t { none, optional, required };

// The names in the table are views of string literals, so what data_name returns stays valid after
// the message is gone.
struct DataVariantInfo {
  std::string_view name;
  PayloadClass payload;
};

/// The one name table of writer and reader, in variant order.
inline constexpr std::array<DataVariantInfo, kDataVariantCount> kDataVariants{{
    {"Login", PayloadClass::required},
    {"ChatMessage", PayloadClass::required},
    {"SwitchPermission", PayloadClass::required},
    {"SystemInfo", PayloadClass::optional},
    {"ClickTime", PayloadClass::required},
    {"MouseMoveTime", PayloadClass::required},
    {"Authorize", PayloadClass::none},
    {"Close", PayloadClass::none},
    {"UserSid", PayloadClass::optional},
    {"OnlineStatus", PayloadClass::optional},
    {"Config", PayloadClass::required},
    {"Options", PayloadClass::optional},
    {"NatType", PayloadClass::optional},
    {"ConfirmedKey", PayloadClass::optional},
    {"RawMessage", PayloadClass::required},
    {"Socks", PayloadClass::optional},
    {"FS", PayloadClass::required},
    {"Test", PayloadClass::none},
    {"SyncConfig", PayloadClass::optional},
    {"ClipboardFileEnabled", PayloadClass::required},
    {"PrivacyModeState", PayloadClass::required},
    {"TestRendezvousServer", PayloadClass::none},
    {"Deployed", PayloadClass::none},
    {"Keyboard", PayloadClass::required},
    {"KeyboardResponse", PayloadClass::required},
    {"Mouse", PayloadClass::required},
    {"Control", PayloadClass::required},
    {"Theme", PayloadClass::required},
    {"Language", PayloadClass::required},
    {"Empty", PayloadClass::none},
    {"Disconnected", PayloadClass::none},
    {"DataPortableService", PayloadClass::required},
    {"SwitchSidesRequest", PayloadClass::required},
    {"SwitchSidesUuid", PayloadClass::required},
    {"SwitchSidesBack", PayloadClass::none},
    {"UrlLink", PayloadClass::required},
    {"VoiceCallIncoming", PayloadClass::none},
    {"StartVoiceCall", PayloadClass::none},
    {"VoiceCallResponse", PayloadClass::required},
    {"CloseVoiceCall", PayloadClass::required},
    {"FileTransferLog", PayloadClass::required},
    {"CmErr", PayloadClass::required},
    {"ReadJobInitResult", PayloadClass::required},
    {"FileBlockFromCM", PayloadClass::required},
    {"FileReadDone", PayloadClass::required},
    {"FileReadError", PayloadClass::required},
    {"FileDigestFromCM", PayloadClass::required},
    {"AllFilesResult", PayloadClass::required},
    {"CheckHwcodec", PayloadClass::none},
    {"VideoConnCount", PayloadClass::optional},
    {"WaylandScreencastRestoreToken", PayloadClass::required},
    {"HwCodecConfig", PayloadClass::optional},
    {"RemoveTrustedDevices", PayloadClass::required},
    {"ClearTrustedDevices", PayloadClass::none},
    {"InstallOption", PayloadClass::optional},
    {"ControllingSessionCount", PayloadClass::required},
    {"SocksWs", PayloadClass::optional},
    {"HasNoActiveConns", PayloadClass::optional},
    {"Whiteboard", PayloadClass::required},
    {"ControlPermissionsRemoteModify", PayloadClass::optional},
}};

namespace detail {
template <std::size_t... I>
constexpr bool unit_variants_are_empty(std::index_sequence<I...>) {
  // For each index, the struct must be empty exactly when its row says none. Index 6, Authorize:
  // true == true passes; index 3, SystemInfo: false == false passes. If the last row were left
  // out, index 59 would read false == true and fail. Optional and required are not told apart, and
  // swapping the rows of Theme and Language (27 and 28) would pass, so order and class need
  // checking by eye.
  return ((std::is_empty_v<std::variant_alternative_t<I, Data>> == (kDataVariants[I].payload == PayloadClass::none)) &&
          ...);
}
}  // namespace detail
static_assert(detail::unit_variants_are_empty(std::make_index_sequence<kDataVariantCount>{}),
              "exactly the variants without payload are empty structs");

/// The variant's name ("SyncConfig").
inline std::string_view data_name(const Data& d) { return kDataVariants[d.index()].name; }

}  // namespace libvexaloom::ipc
