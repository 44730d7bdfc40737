/*
 * Stands in for the macOS input, display and CoreFoundation calls with scripted answers, and
 * records what the code under test does with them. Tests script state through the setters, the
 * code calls the Api methods, and the tests read the records back or drive callbacks with
 * fire_reconfiguration and deliver. A handle is the address of an Object made by make(); use()
 * checks it on the way back in and reports misuse as a gtest failure. Released Objects stay in
 * objects_, so a late use or second release can still be recognised. mutex_ guards the shared
 * state and is let go before a callback runs, because callbacks call back into the Api.
 */
#include "macos_api/testing/fake_api.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace macos_api::testing {

// The enumerators' numbers index the table in kind_name, so a new kind needs its name at the same
// position there.
enum class FakeApi::Kind : std::uint8_t { event_source, event, input_source, data, string, tap, run_loop_source, uuid };

namespace {
// There is no bounds check: `kind` must be the number of a FakeApi::Kind enumerator.
std::string_view kind_name(int kind) {
  static constexpr std::string_view names[] = {"event source", "event", "input source",    "data",
                                               "string",       "tap",   "run-loop source", "uuid"};
  return names[kind];
}
}  // namespace

// The record behind one handle. One struct serves all kinds, and which fields carry meaning
// depends on `kind`. Two lifetimes exist: owned objects count references, while properties (parent
// set) live and die with their input source.
struct FakeApi::Object {
  Kind kind;
  std::string origin;        // the call that made it
  Object* parent;            // a property: owned by its input source, valid while that is
  int refs = 1;              // references the code holds (properties: 0, never released)
  PostedEvent event;         // event: its state so far
  InputSource source;        // input source: the scripted one
  std::string bytes;         // data: the blob; string: the text
  Object* layout = nullptr;  // input source: its properties, made with it
  Object* id = nullptr;
  TapCreation tap;           // tap: how it was created
  bool enabled = false;      // tap
  Object* port = nullptr;    // run-loop source: its tap
  bool in_run_loop = false;  // run-loop source: in the main run loop's common modes

  bool owned() const { return parent == nullptr; }
  // A property asks its parent, since its own refs stays 0. Once the input source goes from 1
  // reference to 0, its layout data and id count as dead too, with no step of their own.
  bool alive() const { return owned() ? refs > 0 : parent->alive(); }
};

FakeApi::FakeApi(VirtualClock& clock) : clock_(clock) {}

// The end-of-test balance: each registered callback must be removed and each owned handle released
// by now. ADD_FAILURE does not stop the run, so all leaks are listed, each with the call that made
// it. Properties are passed over, as the code holds no reference to them.
FakeApi::~FakeApi() {
  if (!reconfiguration_.empty())
    ADD_FAILURE() << reconfiguration_.size() << " display reconfiguration callback(s) never removed";
  for (const auto& o : objects_)
    if (o->owned() && o->refs > 0)
      ADD_FAILURE() << "leaked " << kind_name(static_cast<int>(o->kind)) << " handle from " << o->origin;
}

// ---- scripting

void FakeApi::set_input_source(Slot slot, std::optional<InputSource> source) {
  // Affects later copies only: handles already given out hold their own copy of the source. An
  // empty optional makes the matching TISCopy call return NULL.
  std::lock_guard lock(mutex_);
  sources_[static_cast<int>(slot)] = std::move(source);
}

void FakeApi::set_layout(const std::string& blob, Layout layout) {
  // The key is the blob's full content, the same bytes an input source carries as its layout data.
  // Scripting the same blob again replaces its table.
  std::lock_guard lock(mutex_);
  layouts_[blob] = std::move(layout);
}

void FakeApi::set_kbd_type(std::uint8_t type) {
  std::lock_guard lock(mutex_);
  kbd_type_ = type;
}

void FakeApi::set_double_click_interval(std::optional<double> seconds) {
  // An empty optional is passed on as it is by NSEvent_doubleClickInterval.
  std::lock_guard lock(mutex_);
  double_click_interval_ = seconds;
}

void FakeApi::set_event_source_creation_fails(bool fails) {
  std::lock_guard lock(mutex_);
  source_creation_fails_ = fails;
}

void FakeApi::set_keyboard_event_creation_fails(bool fails) {
  std::lock_guard lock(mutex_);
  event_creation_fails_ = fails;
}

// ---- records

std::vector<FakeApi::PostedEvent> FakeApi::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::vector<FakeApi::Translation> FakeApi::translations() const {
  std::lock_guard lock(mutex_);
  return translations_;
}

std::vector<std::string> FakeApi::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeApi::count(std::string_view name) const {
  std::lock_guard lock(mutex_);
  // The character after the name must be the opening bracket, so a mere prefix does not count:
  // "CGEventTap" finds 0 in "CGEventTapCreate(...)". The size test comes first because it keeps
  // c[name.size()] in range.
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
    return c.size() > name.size() && c.compare(0, name.size(), name) == 0 && c[name.size()] == '(';
  }));
}

// Empties the records only. Scripted state, live handles, registered callbacks and
// last_post_thread_ stay, so a test can clear after its setup and still have leaks checked at the
// end.
void FakeApi::clear_records() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  posted_.clear();
  translations_.clear();
  gamma_sets_.clear();
  tap_creations_.clear();
  logs_.clear();
}

// Input source properties are left out, so one copied source with layout data and id counts as 1.
std::size_t FakeApi::live_handles() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(objects_.begin(), objects_.end(), [](const auto& o) { return o->owned() && o->refs > 0; }));
}

std::optional<std::thread::id> FakeApi::last_post_thread() const {
  std::lock_guard lock(mutex_);
  return last_post_thread_;
}

// ---- bookkeeping (mutex_ held)

FakeApi::Object& FakeApi::make(Kind kind, std::string origin, Object* parent) {
  // The caller holds mutex_. Each Object has its own heap block, so its address, which is the
  // handle, stays put while objects_ grows.
  auto o = std::make_unique<Object>();
  o->kind = kind;
  o->origin = std::move(origin);
  o->parent = parent;
  // A property carries no reference of its own; alive() goes by the parent instead.
  if (parent != nullptr) o->refs = 0;
  // Taken before `o` is moved into objects_, after which `o` is empty.
  Object& ref = *o;
  by_handle_[&ref] = &ref;
  objects_.push_back(std::move(o));
  return ref;
}

// Turns a handle back into its Object, or reports what is wrong with it and returns null, which
// callers must handle. The pointer is looked up before anything reads through it, so even a
// garbage value is only compared. The kind is checked before the lifetime, so a released handle of
// the wrong kind is reported as the wrong kind. Needs mutex_ held.
FakeApi::Object* FakeApi::use(const void* handle, Kind kind, std::string_view call) {
  if (handle == nullptr) {
    ADD_FAILURE() << call << ": NULL handle";
    return nullptr;
  }
  auto it = by_handle_.find(handle);
  if (it == by_handle_.end()) {
    ADD_FAILURE() << call << ": unknown handle";
    return nullptr;
  }
  Object* o = it->second;
  if (o->kind != kind) {
    ADD_FAILURE() << call << ": a " << kind_name(static_cast<int>(o->kind)) << " handle where a "
                  << kind_name(static_cast<int>(kind)) << " belongs";
    return nullptr;
  }
  if (!o->alive()) {
    ADD_FAILURE() << call << ": " << kind_name(static_cast<int>(kind)) << " handle used after its release";
    return nullptr;
  }
  return o;
}

void FakeApi::note(std::string line) { calls_.push_back(std::move(line)); }

// Shared by the three TISCopy calls, which already hold mutex_. Each call makes a fresh Object
// with fresh properties, so two copies of the same slot are two handles and need two releases.
TISInputSourceRef FakeApi::copy_source(Slot slot, std::string_view call) {
  note(fmt::format("{}()", call));
  const auto& scripted = sources_[static_cast<int>(slot)];
  if (!scripted) return nullptr;
  Object& src = make(Kind::input_source, std::string(call), nullptr);
  src.source = *scripted;
  if (scripted->layout) {
    Object& data = make(Kind::data, "kTISPropertyUnicodeKeyLayoutData", &src);
    data.bytes = *scripted->layout;
    // Registers the address that CFDataGetBytePtr will hand out, so that UCKeyTranslate can find
    // its way back to this Object. It must follow the assignment above, which may move the buffer,
    // and `bytes` must not change afterwards.
    by_bytes_[data.bytes.data()] = &data;
    src.layout = &data;
  }
  if (scripted->id) {
    Object& id = make(Kind::string, "kTISPropertyInputSourceID", &src);
    id.bytes = *scripted->id;
    src.id = &id;
  }
  return reinterpret_cast<TISInputSourceRef>(&src);
}

// ---- Api

CGEventSourceRef FakeApi::CGEventSourceCreate(CGEventSourceStateID state) {
  std::lock_guard lock(mutex_);
  note(fmt::format("CGEventSourceCreate({})", state));
  // The call is noted before the scripted failure, so count() includes failed attempts.
  if (source_creation_fails_) return nullptr;
  return reinterpret_cast<CGEventSourceRef>(&make(Kind::event_source, "CGEventSourceCreate", nullptr));
}

CGEventRef FakeApi::CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtual_key, bool key_down) {
  std::lock_guard lock(mutex_);
  note(fmt::format("CGEventCreateKeyboardEvent({}, {}, {})", source ? "source" : "NULL", virtual_key, key_down));
  // NULL is an accepted source and ends up as has_source = false. A non-NULL one must be live, and
  // is checked even when event creation is scripted to fail.
  if (source != nullptr && use(source, Kind::event_source, "CGEventCreateKeyboardEvent") == nullptr) return nullptr;
  if (event_creation_fails_) return nullptr;
  Object& e = make(Kind::event, "CGEventCreateKeyboardEvent", nullptr);
  e.event.keycode = virtual_key;
  e.event.key_down = key_down;
  e.event.has_source = source != nullptr;
  return reinterpret_cast<CGEventRef>(&e);
}

void FakeApi::CGEventSetFlags(CGEventRef event, CGEventFlags flags) {
  std::lock_guard lock(mutex_);
  note(fmt::format("CGEventSetFlags(event, {:#x})", flags));
  if (Object* e = use(event, Kind::event, "CGEventSetFlags")) e->event.flags = flags;
}

void FakeApi::CGEventSetIntegerValueField(CGEventRef event, CGEventField field, std::int64_t value) {
  std::lock_guard lock(mutex_);
  // The cast makes negative values print as their bit pattern: -1 is noted as 0xffffffffffffffff.
  note(fmt::format("CGEventSetIntegerValueField(event, {}, {:#x})", field, static_cast<std::uint64_t>(value)));
  if (Object* e = use(event, Kind::event, "CGEventSetIntegerValueField")) e->event.fields[field] = value;
}

void FakeApi::CGEventPost(CGEventTapLocation tap, CGEventRef event) {
  std::lock_guard lock(mutex_);
  note(fmt::format("CGEventPost({}, event)", tap));
  if (Object* e = use(event, Kind::event, "CGEventPost")) {
    // A snapshot: flags or fields set after the post do not alter the record, and posting one
    // event twice gives two records. Posting does not use up the event, which still has to be
    // released.
    PostedEvent p = e->event;
    p.location = tap;
    posted_.push_back(std::move(p));
    // Kept for valid posts only; a post with a bad handle leaves the previous thread in place.
    last_post_thread_ = std::this_thread::get_id();
  }
}

void FakeApi::CFRelease(CFTypeRef cf) {
  std::lock_guard lock(mutex_);
  // Looked up ahead of the checks so that the noted line can name the kind. NULL and unknown
  // handles both show as "?".
  auto it = cf == nullptr ? by_handle_.end() : by_handle_.find(cf);
  note(fmt::format("CFRelease({})", it == by_handle_.end() ? "?" : kind_name(static_cast<int>(it->second->kind))));
  if (cf == nullptr) {
    ADD_FAILURE() << "CFRelease(NULL)";
    return;
  }
  if (it == by_handle_.end()) {
    ADD_FAILURE() << "CFRelease of an unknown handle";
    return;
  }
  Object* o = it->second;
  // Tested before refs, because a property has refs 0 and would otherwise be reported as a second
  // release.
  if (!o->owned()) {
    ADD_FAILURE() << "CFRelease of a " << kind_name(static_cast<int>(o->kind)) << " the input source owns ("
                  << o->origin << ")";
    return;
  }
  if (o->refs == 0) {
    ADD_FAILURE() << "second CFRelease of a " << kind_name(static_cast<int>(o->kind)) << " from " << o->origin;
    return;
  }
  // Nothing is freed at 0. The Object stays findable, which is how a later use or release gets its
  // precise message.
  --o->refs;
}

const std::uint8_t* FakeApi::CFDataGetBytePtr(CFDataRef data) {
  std::lock_guard lock(mutex_);
  note("CFDataGetBytePtr(data)");
  Object* o = use(data, Kind::data, "CFDataGetBytePtr");
  // Callers must pass this very pointer to UCKeyTranslate; a copy of the bytes elsewhere is not
  // recognised.
  return o ? reinterpret_cast<const std::uint8_t*>(o->bytes.data()) : nullptr;
}

bool FakeApi::CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size, CFStringEncoding encoding) {
  std::lock_guard lock(mutex_);
  note(fmt::format("CFStringGetCString(string, buffer, {}, {:#x})", buffer_size, encoding));
  Object* o = use(string, Kind::string, "CFStringGetCString");
  if (o == nullptr || encoding != kCFStringEncodingUTF8 || buffer_size <= 0) return false;
  // The terminator needs room too: 10 bytes of text fit a buffer of 11, while a buffer of 10 gives
  // false and is left untouched.
  if (o->bytes.size() + 1 > static_cast<std::size_t>(buffer_size)) return false;
  std::memcpy(buffer, o->bytes.data(), o->bytes.size());
  buffer[o->bytes.size()] = '\0';
  return true;
}

TISInputSourceRef FakeApi::TISCopyCurrentKeyboardInputSource() {
  std::lock_guard lock(mutex_);
  return copy_source(Slot::keyboard, "TISCopyCurrentKeyboardInputSource");
}

TISInputSourceRef FakeApi::TISCopyCurrentKeyboardLayoutInputSource() {
  std::lock_guard lock(mutex_);
  return copy_source(Slot::keyboard_layout, "TISCopyCurrentKeyboardLayoutInputSource");
}

TISInputSourceRef FakeApi::TISCopyCurrentASCIICapableKeyboardLayoutInputSource() {
  std::lock_guard lock(mutex_);
  return copy_source(Slot::ascii_capable_keyboard_layout, "TISCopyCurrentASCIICapableKeyboardLayoutInputSource");
}

CFTypeRef FakeApi::TISGetInputSourceProperty(TISInputSourceRef source, InputSourceProperty property) {
  std::lock_guard lock(mutex_);
  // Any property other than the layout data is answered with the id.
  const bool layout = property == InputSourceProperty::kTISPropertyUnicodeKeyLayoutData;
  note(fmt::format("TISGetInputSourceProperty(source, {})",
                   layout ? "kTISPropertyUnicodeKeyLayoutData" : "kTISPropertyInputSourceID"));
  Object* o = use(source, Kind::input_source, "TISGetInputSourceProperty");
  if (o == nullptr) return nullptr;
  // The source keeps ownership, so the result must not be released and is valid only as long as
  // the source. Repeated calls give the same handle; a property that was not scripted gives NULL.
  return layout ? static_cast<CFTypeRef>(o->layout) : static_cast<CFTypeRef>(o->id);
}

OSStatus FakeApi::UCKeyTranslate(const UCKeyboardLayout* layout, std::uint16_t virtual_key_code,
                                 std::uint16_t key_action, std::uint32_t modifier_key_state,
                                 std::uint32_t keyboard_type, OptionBits key_translate_options,
                                 std::uint32_t* dead_key_state, UniCharCount max_string_length,
                                 UniCharCount* actual_string_length, UniChar unicode_string[]) {
  std::lock_guard lock(mutex_);
  note(fmt::format("UCKeyTranslate(layout, {}, {}, {}, {}, {:#x}, {}, {})", virtual_key_code, key_action,
                   modifier_key_state, keyboard_type, key_translate_options, dead_key_state ? *dead_key_state : 0u,
                   max_string_length));
  // Matched by address, not by content, which ties the bytes to one particular input source and
  // its lifetime.
  auto it = by_bytes_.find(layout);
  if (it == by_bytes_.end()) {
    ADD_FAILURE() << "UCKeyTranslate: not the bytes of a layout-data property";
    return paramErr;
  }
  // The bytes are still in memory after the release, so this check is what exposes a layout
  // pointer kept too long.
  if (!it->second->alive()) {
    ADD_FAILURE() << "UCKeyTranslate: layout data used after its input source was released";
    return paramErr;
  }
  if (dead_key_state == nullptr || actual_string_length == nullptr) {
    ADD_FAILURE() << "UCKeyTranslate: NULL dead-key state or length";
    return paramErr;
  }
  const std::string& blob = it->second->bytes;
  // Recorded before the state is written below, so the entry holds the dead-key state the caller
  // passed in. Calls rejected above leave no entry.
  translations_.push_back(Translation{blob, virtual_key_code, key_action, modifier_key_state, keyboard_type,
                                      key_translate_options, *dead_key_state, max_string_length});
  *actual_string_length = 0;
  auto table = layouts_.find(blob);
  // An unscripted layout or key is no error: it yields noErr with length 0 and leaves the dead-key
  // state alone.
  if (table == layouts_.end()) return noErr;
  auto key = table->second.find(virtual_key_code);
  if (key == table->second.end()) return noErr;
  const KeyOutput& out = key->second;
  switch (out.kind) {
    case KeyOutput::Kind::error:
      return out.status;
    // A dead key gives no text, only a nonzero state, so the caller sees length 0 together with a
    // changed state.
    case KeyOutput::Kind::dead_key:
      *dead_key_state = 1;
      return noErr;
    case KeyOutput::Kind::text: {
      // The whole length is reported; only what fits is written.
      const std::size_t n = std::min<std::size_t>(out.text.size(), max_string_length);
      // With 3 units of text and room for 2, 2 are copied and 3 is reported, so a caller must
      // compare the length with its buffer before reading. The dead-key state stays as it came in.
      std::copy_n(out.text.begin(), n, unicode_string);
      *actual_string_length = out.text.size();
      return noErr;
    }
  }
  return noErr;
}

std::uint8_t FakeApi::LMGetKbdType() {
  std::lock_guard lock(mutex_);
  note("LMGetKbdType()");
  return kbd_type_;
}

std::optional<double> FakeApi::NSEvent_doubleClickInterval() {
  std::lock_guard lock(mutex_);
  note("NSEvent_doubleClickInterval()");
  return double_click_interval_;
}

// Takes no lock, as the clock is atomic, and leaves no line in calls().
Timespec FakeApi::clock_gettime_uptime_raw() { return clock_.now(); }

}  // namespace macos_api::testing

namespace macos_api::testing {

// ---- displays, taps and the log: scripting

void FakeApi::add_display(Display display) {
  std::lock_guard lock(mutex_);
  const CGDirectDisplayID id = display.id;
  // Two copies of the same start state: `now` follows what the code sets, `colorsync` keeps the
  // tables that a restore brings back. Adding a known id again resets both but keeps its place in
  // the online list.
  displays_[id] = KnownDisplay{display, display};
  if (std::find(online_.begin(), online_.end(), id) == online_.end()) online_.push_back(id);
}

void FakeApi::set_offline(CGDirectDisplayID id) {
  std::lock_guard lock(mutex_);
  // Only the online list changes. The display stays known, so gamma and UUID calls for it still
  // work.
  online_.erase(std::remove(online_.begin(), online_.end(), id), online_.end());
}

void FakeApi::set_online(std::vector<CGDirectDisplayID> ids) {
  std::lock_guard lock(mutex_);
  for (CGDirectDisplayID id : ids)
    if (displays_.count(id) == 0) ADD_FAILURE() << "set_online: unknown display " << id;
  // An unknown id is reported above but still enters the list.
  online_ = std::move(ids);
}

void FakeApi::change_online_list_after_next_count(std::vector<CGDirectDisplayID> ids) {
  std::lock_guard lock(mutex_);
  // Takes effect once, right after the next successful count read, to act out a display change
  // between reading the count and reading the list.
  online_after_count_ = std::move(ids);
}

void FakeApi::set_display_list_errors(CGError count_read, CGError list_read) {
  std::lock_guard lock(mutex_);
  count_read_error_ = count_read;
  list_read_error_ = list_read;
}

void FakeApi::set_gamma_errors(CGDirectDisplayID id, CGError get_error, CGError set_error) {
  std::lock_guard lock(mutex_);
  // The errors stay in force until set again; kCGErrorSuccess lifts them.
  if (KnownDisplay* d = known(id)) {
    d->now.get_error = get_error;
    d->now.set_error = set_error;
  } else {
    ADD_FAILURE() << "set_gamma_errors: unknown display " << id;
  }
}

FakeApi::Display FakeApi::display(CGDirectDisplayID id) const {
  std::lock_guard lock(mutex_);
  auto it = displays_.find(id);
  if (it == displays_.end()) {
    ADD_FAILURE() << "display: unknown display " << id;
    return {};
  }
  return it->second.now;
}

void FakeApi::set_event_tap_creation_fails(bool fails) {
  std::lock_guard lock(mutex_);
  tap_creation_fails_ = fails;
}

void FakeApi::set_absolute_time_offset(double seconds) {
  std::lock_guard lock(mutex_);
  absolute_offset_ = seconds;
}

// Needs mutex_ held. It reports nothing for an unknown id, so each caller chooses between a test
// failure and an error code.
FakeApi::KnownDisplay* FakeApi::known(CGDirectDisplayID id) {
  auto it = displays_.find(id);
  return it == displays_.end() ? nullptr : &it->second;
}

// Finds the tap that can receive events. The whole chain must hold: a live run-loop source, added
// to the common modes, whose tap is neither released nor disabled. With several, the source
// created first wins. Needs mutex_ held.
FakeApi::Object* FakeApi::installed_tap() {
  for (const auto& o : objects_)
    if (o->kind == Kind::run_loop_source && o->refs > 0 && o->in_run_loop && o->port != nullptr && o->port->refs > 0 &&
        o->port->enabled)
      return o->port;
  return nullptr;
}

// ---- driving

void FakeApi::fire_reconfiguration(CGDirectDisplayID display, CGDisplayChangeSummaryFlags flags) {
  std::vector<std::pair<CGDisplayReconfigurationCallBack, void*>> callbacks;
  {
    std::lock_guard lock(mutex_);
    // Callbacks run from a copy with the lock released, as they may call the Api or change the
    // registration. One removed by an earlier callback in the same round is therefore still
    // called.
    callbacks = reconfiguration_;
  }
  for (auto& [callback, user_info] : callbacks) callback(display, flags, user_info);
}

FakeApi::Delivery FakeApi::deliver(CGEventType type, std::int64_t user_data, std::int64_t source_state_id) {
  CGEventTapCallBack callback = nullptr;
  void* user_info = nullptr;
  Object* event = nullptr;
  {
    std::lock_guard lock(mutex_);
    Object* tap = installed_tap();
    // The event passes and no callback ran. The same answer is given when the tap's mask leaves
    // out the type.
    if (tap == nullptr) return Delivery{true, false};
    const bool disabled_notice = type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput;
    // The mask has one bit per type: type 10 needs 0x400. The two disabled notices skip this test,
    // since they reach a tap whatever it asked for. Delivering one does not disable the tap here.
    if (!disabled_notice && (tap->tap.mask & CGEventMaskBit(type)) == 0) return Delivery{true, false};
    callback = tap_callbacks_[tap];
    user_info = tap->tap.user_info;
    // Starts with one reference, so the callback can use it like any live event.
    event = &make(Kind::event, "deliver", nullptr);
    event->event.fields[kCGEventSourceUserData] = user_data;
    event->event.fields[kCGEventSourceStateID] = source_state_id;
  }
  CGEventRef in = reinterpret_cast<CGEventRef>(event);
  // Called without the lock, because the callback reads the event's fields through Api calls that
  // take it. The proxy argument is NULL.
  CGEventRef out = callback(nullptr, type, in, user_info);
  std::lock_guard lock(mutex_);
  // Ends the event's life, so it does not count as a leak and a handle kept beyond the callback is
  // reported when used.
  event->refs = 0;  // the system's own event
  if (out != nullptr && out != in) ADD_FAILURE() << "the tap callback answered an event it was not given";
  // NULL from the callback means the event was swallowed; any other answer counts as passed on.
  return Delivery{out != nullptr, true};
}

// ---- records

std::vector<FakeApi::GammaSet> FakeApi::gamma_sets() const {
  std::lock_guard lock(mutex_);
  return gamma_sets_;
}

std::vector<FakeApi::TapCreation> FakeApi::tap_creations() const {
  std::lock_guard lock(mutex_);
  return tap_creations_;
}

std::size_t FakeApi::live_taps() const {
  std::lock_guard lock(mutex_);
  // Counts disabled taps and those without a run-loop source too, so it can be 1 while
  // tap_installed() is false.
  return static_cast<std::size_t>(std::count_if(objects_.begin(), objects_.end(),
                                                [](const auto& o) { return o->kind == Kind::tap && o->refs > 0; }));
}

bool FakeApi::tap_installed() const {
  std::lock_guard lock(mutex_);
  // The cast is needed because installed_tap is not const; it only reads.
  return const_cast<FakeApi*>(this)->installed_tap() != nullptr;
}

std::size_t FakeApi::reconfiguration_callbacks() const {
  std::lock_guard lock(mutex_);
  return reconfiguration_.size();
}

std::vector<std::string> FakeApi::logs() const {
  std::lock_guard lock(mutex_);
  return logs_;
}

// ---- Api: events and taps

std::int64_t FakeApi::CGEventGetIntegerValueField(CGEventRef event, CGEventField field) {
  std::lock_guard lock(mutex_);
  note(fmt::format("CGEventGetIntegerValueField(event, {})", field));
  Object* e = use(event, Kind::event, "CGEventGetIntegerValueField");
  if (e == nullptr) return 0;
  auto it = e->event.fields.find(field);
  // A field that was not set reads as 0.
  return it == e->event.fields.end() ? 0 : it->second;
}

CFMachPortRef FakeApi::CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place, CGEventTapOptions options,
                                        CGEventMask events_of_interest, CGEventTapCallBack callback, void* user_info) {
  std::lock_guard lock(mutex_);
  note(fmt::format("CGEventTapCreate({}, {}, {}, {:#x})", tap, place, options, events_of_interest));
  TapCreation c{tap, place, options, events_of_interest, callback != nullptr, user_info, std::this_thread::get_id()};
  // Recorded before the failure test, so refused attempts show up as well, with the thread that
  // made them.
  tap_creations_.push_back(c);
  if (tap_creation_fails_ || callback == nullptr) return nullptr;
  Object& port = make(Kind::tap, "CGEventTapCreate", nullptr);
  port.tap = c;
  port.enabled = true;  // a new tap is enabled
  // The callback is kept beside the Object, under its address, where deliver looks it up.
  tap_callbacks_[&port] = callback;
  return reinterpret_cast<CFMachPortRef>(&port);
}

void FakeApi::CGEventTapEnable(CFMachPortRef tap, bool enable) {
  std::lock_guard lock(mutex_);
  note(fmt::format("CGEventTapEnable(tap, {})", enable));
  if (Object* t = use(tap, Kind::tap, "CGEventTapEnable")) t->enabled = enable;
}

// ---- Api: displays

CGError FakeApi::CGDisplayRegisterReconfigurationCallback(CGDisplayReconfigurationCallBack callback, void* user_info) {
  std::lock_guard lock(mutex_);
  note("CGDisplayRegisterReconfigurationCallback(callback)");
  if (callback == nullptr) return kCGErrorIllegalArgument;
  // The same pair registered twice is stored twice and needs two removals.
  reconfiguration_.emplace_back(callback, user_info);
  return kCGErrorSuccess;
}

CGError FakeApi::CGDisplayRemoveReconfigurationCallback(CGDisplayReconfigurationCallBack callback, void* user_info) {
  std::lock_guard lock(mutex_);
  note("CGDisplayRemoveReconfigurationCallback(callback)");
  // Both the callback and its user_info must match, so one function can be registered for several
  // owners.
  auto it = std::find(reconfiguration_.begin(), reconfiguration_.end(), std::make_pair(callback, user_info));
  if (it == reconfiguration_.end()) {
    ADD_FAILURE() << "CGDisplayRemoveReconfigurationCallback of a callback not registered";
    return kCGErrorIllegalArgument;
  }
  reconfiguration_.erase(it);
  return kCGErrorSuccess;
}

CGError FakeApi::CGGetOnlineDisplayList(std::uint32_t max_displays, CGDirectDisplayID* online_displays,
                                        std::uint32_t* display_count) {
  std::lock_guard lock(mutex_);
  note(fmt::format("CGGetOnlineDisplayList({}, {})", max_displays, online_displays ? "array" : "NULL"));
  if (display_count == nullptr) return kCGErrorIllegalArgument;
  // A NULL array asks for the count only; otherwise the list is read. Each form has its own
  // scripted error.
  if (online_displays == nullptr) {
    if (count_read_error_ != kCGErrorSuccess) return count_read_error_;
    *display_count = static_cast<std::uint32_t>(online_.size());
    if (online_after_count_) {
      // The count just given is the old one. If it was 2 and the new list has 3 displays, a list
      // read with room for 2 returns the first 2.
      online_ = std::move(*online_after_count_);
      online_after_count_.reset();
    }
    return kCGErrorSuccess;
  }
  if (list_read_error_ != kCGErrorSuccess) return list_read_error_;
  const std::size_t n = std::min<std::size_t>(max_displays, online_.size());
  std::copy_n(online_.begin(), n, online_displays);
  *display_count = static_cast<std::uint32_t>(n);
  return kCGErrorSuccess;
}

std::uint32_t FakeApi::CGDisplayGammaTableCapacity(CGDirectDisplayID display) {
  std::lock_guard lock(mutex_);
  note(fmt::format("CGDisplayGammaTableCapacity({})", display));
  KnownDisplay* d = known(display);
  // An unknown display has capacity 0 and causes no test failure.
  return d ? d->now.capacity : 0;
}

CGError FakeApi::CGGetDisplayTransferByTable(CGDirectDisplayID display, std::uint32_t capacity, CGGammaValue* red,
                                             CGGammaValue* green, CGGammaValue* blue, std::uint32_t* sample_count) {
  std::lock_guard lock(mutex_);
  note(fmt::format("CGGetDisplayTransferByTable({}, {})", display, capacity));
  KnownDisplay* d = known(display);
  if (d == nullptr) return kCGErrorIllegalArgument;
  if (d->now.get_error != kCGErrorSuccess) return d->now.get_error;
  if (red == nullptr || green == nullptr || blue == nullptr || sample_count == nullptr) {
    ADD_FAILURE() << "CGGetDisplayTransferByTable: NULL array or count";
    return kCGErrorIllegalArgument;
  }
  const Display& t = d->now;
  // The red table sets the sample count, cut to the caller's capacity: 1024 samples with room for
  // 256 give 256. Green and blue are also held to their own sizes, so shorter tables are not
  // overrun.
  const std::size_t n = std::min<std::size_t>(capacity, t.red.size());
  std::copy_n(t.red.begin(), n, red);
  std::copy_n(t.green.begin(), std::min(n, t.green.size()), green);
  std::copy_n(t.blue.begin(), std::min(n, t.blue.size()), blue);
  *sample_count = t.reported_samples ? *t.reported_samples : static_cast<std::uint32_t>(n);
  return kCGErrorSuccess;
}

CGError FakeApi::CGSetDisplayTransferByTable(CGDirectDisplayID display, std::uint32_t table_size,
                                             const CGGammaValue* red, const CGGammaValue* green,
                                             const CGGammaValue* blue) {
  std::lock_guard lock(mutex_);
  note(fmt::format("CGSetDisplayTransferByTable({}, {})", display, table_size));
  GammaSet set{display, table_size, {}, {}, {}, kCGErrorSuccess};
  // NULL arrays are fine for an empty table. Otherwise the call is rejected before it gets a
  // record in gamma_sets_.
  if (table_size > 0 && (red == nullptr || green == nullptr || blue == nullptr)) {
    ADD_FAILURE() << "CGSetDisplayTransferByTable: NULL array";
    return kCGErrorIllegalArgument;
  }
  set.red.assign(red, red + table_size);
  set.green.assign(green, green + table_size);
  set.blue.assign(blue, blue + table_size);
  KnownDisplay* d = known(display);
  set.result = d == nullptr ? kCGErrorIllegalArgument : d->now.set_error;
  // Only a successful set changes the display; a failed one is still recorded below with its error
  // and the tables it tried to set.
  if (set.result == kCGErrorSuccess) {
    d->now.red = set.red;
    d->now.green = set.green;
    d->now.blue = set.blue;
  }
  gamma_sets_.push_back(set);
  return set.result;
}

void FakeApi::CGDisplayRestoreColorSyncSettings() {
  std::lock_guard lock(mutex_);
  note("CGDisplayRestoreColorSyncSettings()");
  // Covers offline displays too. Only the three tables go back; scripted errors and other settings
  // stay.
  for (auto& [id, d] : displays_) {
    d.now.red = d.colorsync.red;
    d.now.green = d.colorsync.green;
    d.now.blue = d.colorsync.blue;
  }
}

CFUUIDRef FakeApi::CGDisplayCreateUUIDFromDisplayID(CGDirectDisplayID display) {
  std::lock_guard lock(mutex_);
  note(fmt::format("CGDisplayCreateUUIDFromDisplayID({})", display));
  KnownDisplay* d = known(display);
  // A display scripted without a UUID gives NULL, just as an unknown one does.
  if (d == nullptr || !d->now.uuid) return nullptr;
  Object& u = make(Kind::uuid, "CGDisplayCreateUUIDFromDisplayID", nullptr);
  u.bytes = *d->now.uuid;
  return reinterpret_cast<CFUUIDRef>(&u);
}

// ---- Api: CoreFoundation

CFStringRef FakeApi::CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
  std::lock_guard lock(mutex_);
  note("CFUUIDCreateString(uuid)");
  Object* u = use(uuid, Kind::uuid, "CFUUIDCreateString");
  if (u == nullptr) return nullptr;
  // An owned object with its own copy of the text, so it outlives the UUID and needs its own
  // release.
  Object& text = make(Kind::string, "CFUUIDCreateString", nullptr);
  text.bytes = u->bytes;
  return reinterpret_cast<CFStringRef>(&text);
}

CFRunLoopSourceRef FakeApi::CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port, CFIndex order) {
  std::lock_guard lock(mutex_);
  note(fmt::format("CFMachPortCreateRunLoopSource(tap, {})", order));
  Object* t = use(port, Kind::tap, "CFMachPortCreateRunLoopSource");
  if (t == nullptr) return nullptr;
  Object& source = make(Kind::run_loop_source, "CFMachPortCreateRunLoopSource", nullptr);
  // A plain pointer that adds no reference to the tap: releasing the tap while the source is still
  // in the run loop ends delivery, as installed_tap checks both.
  source.port = t;
  return reinterpret_cast<CFRunLoopSourceRef>(&source);
}

CFRunLoopRef FakeApi::CFRunLoopGetMain() {
  std::lock_guard lock(mutex_);
  note("CFRunLoopGetMain()");
  // The member's address serves only as a token to compare with. It is not registered as a handle,
  // so releasing it is reported as an unknown handle.
  return reinterpret_cast<CFRunLoopRef>(&main_run_loop_);
}

void FakeApi::CFRunLoopAddSource(CFRunLoopRef run_loop, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  std::lock_guard lock(mutex_);
  const bool common = mode == CFRunLoopMode::kCFRunLoopCommonModes;
  note(fmt::format("CFRunLoopAddSource(main, source, {})", common ? "kCFRunLoopCommonModes" : "other"));
  if (reinterpret_cast<int*>(run_loop) != &main_run_loop_) ADD_FAILURE() << "CFRunLoopAddSource: not the main run loop";
  // Only the common modes count as installed. A source added in another mode is noted but receives
  // nothing from deliver. A wrong run loop is reported, yet the source is still added.
  if (Object* s = use(source, Kind::run_loop_source, "CFRunLoopAddSource"); s && common) s->in_run_loop = true;
}

void FakeApi::CFRunLoopRemoveSource(CFRunLoopRef run_loop, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  std::lock_guard lock(mutex_);
  const bool common = mode == CFRunLoopMode::kCFRunLoopCommonModes;
  note(fmt::format("CFRunLoopRemoveSource(main, source, {})", common ? "kCFRunLoopCommonModes" : "other"));
  if (reinterpret_cast<int*>(run_loop) != &main_run_loop_)
    ADD_FAILURE() << "CFRunLoopRemoveSource: not the main run loop";
  // Removal has to name the common modes too; with another mode the source stays installed.
  if (Object* s = use(source, Kind::run_loop_source, "CFRunLoopRemoveSource"); s && common) s->in_run_loop = false;
}

CFAbsoluteTime FakeApi::CFAbsoluteTimeGetCurrent() {
  std::lock_guard lock(mutex_);
  // Follows the virtual clock: a reading of 3'600'000'000'000 ns with an offset of 100 gives 3700
  // seconds. The lock is for the offset.
  return static_cast<double>(clock_.now_ns()) / 1e9 + absolute_offset_;
}

void FakeApi::NSLogv(const char* format, va_list args) {
  va_list copy;
  // The text is formatted twice, first to measure and then to write. Measuring uses up a va_list,
  // hence the copy.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  // The size passed includes the terminator, which lands on the string's own: "n=%d" with 42
  // measures 4 and writes 5 bytes. An empty result or a format error is logged as an empty line.
  if (n > 0) std::vsnprintf(line.data(), line.size() + 1, format, args);
  std::lock_guard lock(mutex_);
  note("NSLog(" + line + ")");
  logs_.push_back(std::move(line));
}

}  // namespace macos_api::testing
