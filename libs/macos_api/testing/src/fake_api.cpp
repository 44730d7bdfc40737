#include "macos_api/testing/fake_api.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace macos_api::testing {

enum class FakeApi::Kind : std::uint8_t { event_source, event, input_source, data, string };

namespace {
std::string_view kind_name(int kind) {
  static constexpr std::string_view names[] = {"event source", "event", "input source", "data", "string"};
  return names[kind];
}
}  // namespace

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

  bool owned() const { return parent == nullptr; }
  bool alive() const { return owned() ? refs > 0 : parent->alive(); }
};

FakeApi::FakeApi(VirtualClock& clock) : clock_(clock) {}

FakeApi::~FakeApi() {
  for (const auto& o : objects_)
    if (o->owned() && o->refs > 0)
      ADD_FAILURE() << "leaked " << kind_name(static_cast<int>(o->kind)) << " handle from " << o->origin;
}

// ---- scripting

void FakeApi::set_input_source(Slot slot, std::optional<InputSource> source) {
  std::lock_guard lock(mutex_);
  sources_[static_cast<int>(slot)] = std::move(source);
}

void FakeApi::set_layout(const std::string& blob, Layout layout) {
  std::lock_guard lock(mutex_);
  layouts_[blob] = std::move(layout);
}

void FakeApi::set_kbd_type(std::uint8_t type) {
  std::lock_guard lock(mutex_);
  kbd_type_ = type;
}

void FakeApi::set_double_click_interval(std::optional<double> seconds) {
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
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
    return c.size() > name.size() && c.compare(0, name.size(), name) == 0 && c[name.size()] == '(';
  }));
}

void FakeApi::clear_records() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  posted_.clear();
  translations_.clear();
}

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
  auto o = std::make_unique<Object>();
  o->kind = kind;
  o->origin = std::move(origin);
  o->parent = parent;
  if (parent != nullptr) o->refs = 0;
  Object& ref = *o;
  by_handle_[&ref] = &ref;
  objects_.push_back(std::move(o));
  return ref;
}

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

TISInputSourceRef FakeApi::copy_source(Slot slot, std::string_view call) {
  note(fmt::format("{}()", call));
  const auto& scripted = sources_[static_cast<int>(slot)];
  if (!scripted) return nullptr;
  Object& src = make(Kind::input_source, std::string(call), nullptr);
  src.source = *scripted;
  if (scripted->layout) {
    Object& data = make(Kind::data, "kTISPropertyUnicodeKeyLayoutData", &src);
    data.bytes = *scripted->layout;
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
  if (source_creation_fails_) return nullptr;
  return reinterpret_cast<CGEventSourceRef>(&make(Kind::event_source, "CGEventSourceCreate", nullptr));
}

CGEventRef FakeApi::CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtual_key, bool key_down) {
  std::lock_guard lock(mutex_);
  note(fmt::format("CGEventCreateKeyboardEvent({}, {}, {})", source ? "source" : "NULL", virtual_key, key_down));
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
  note(fmt::format("CGEventSetIntegerValueField(event, {}, {:#x})", field, static_cast<std::uint64_t>(value)));
  if (Object* e = use(event, Kind::event, "CGEventSetIntegerValueField")) e->event.fields[field] = value;
}

void FakeApi::CGEventPost(CGEventTapLocation tap, CGEventRef event) {
  std::lock_guard lock(mutex_);
  note(fmt::format("CGEventPost({}, event)", tap));
  if (Object* e = use(event, Kind::event, "CGEventPost")) {
    PostedEvent p = e->event;
    p.location = tap;
    posted_.push_back(std::move(p));
    last_post_thread_ = std::this_thread::get_id();
  }
}

void FakeApi::CFRelease(CFTypeRef cf) {
  std::lock_guard lock(mutex_);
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
  if (!o->owned()) {
    ADD_FAILURE() << "CFRelease of a " << kind_name(static_cast<int>(o->kind)) << " the input source owns ("
                  << o->origin << ")";
    return;
  }
  if (o->refs == 0) {
    ADD_FAILURE() << "second CFRelease of a " << kind_name(static_cast<int>(o->kind)) << " from " << o->origin;
    return;
  }
  --o->refs;
}

const std::uint8_t* FakeApi::CFDataGetBytePtr(CFDataRef data) {
  std::lock_guard lock(mutex_);
  note("CFDataGetBytePtr(data)");
  Object* o = use(data, Kind::data, "CFDataGetBytePtr");
  return o ? reinterpret_cast<const std::uint8_t*>(o->bytes.data()) : nullptr;
}

bool FakeApi::CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size, CFStringEncoding encoding) {
  std::lock_guard lock(mutex_);
  note(fmt::format("CFStringGetCString(string, buffer, {}, {:#x})", buffer_size, encoding));
  Object* o = use(string, Kind::string, "CFStringGetCString");
  if (o == nullptr || encoding != kCFStringEncodingUTF8 || buffer_size <= 0) return false;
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
  const bool layout = property == InputSourceProperty::kTISPropertyUnicodeKeyLayoutData;
  note(fmt::format("TISGetInputSourceProperty(source, {})",
                   layout ? "kTISPropertyUnicodeKeyLayoutData" : "kTISPropertyInputSourceID"));
  Object* o = use(source, Kind::input_source, "TISGetInputSourceProperty");
  if (o == nullptr) return nullptr;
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
  auto it = by_bytes_.find(layout);
  if (it == by_bytes_.end()) {
    ADD_FAILURE() << "UCKeyTranslate: not the bytes of a layout-data property";
    return paramErr;
  }
  if (!it->second->alive()) {
    ADD_FAILURE() << "UCKeyTranslate: layout data used after its input source was released";
    return paramErr;
  }
  if (dead_key_state == nullptr || actual_string_length == nullptr) {
    ADD_FAILURE() << "UCKeyTranslate: NULL dead-key state or length";
    return paramErr;
  }
  const std::string& blob = it->second->bytes;
  translations_.push_back(Translation{blob, virtual_key_code, key_action, modifier_key_state, keyboard_type,
                                      key_translate_options, *dead_key_state, max_string_length});
  *actual_string_length = 0;
  auto table = layouts_.find(blob);
  if (table == layouts_.end()) return noErr;
  auto key = table->second.find(virtual_key_code);
  if (key == table->second.end()) return noErr;
  const KeyOutput& out = key->second;
  switch (out.kind) {
    case KeyOutput::Kind::error:
      return out.status;
    case KeyOutput::Kind::dead_key:
      *dead_key_state = 1;
      return noErr;
    case KeyOutput::Kind::text: {
      // The whole length is reported; only what fits is written.
      const std::size_t n = std::min<std::size_t>(out.text.size(), max_string_length);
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

Timespec FakeApi::clock_gettime_uptime_raw() { return clock_.now(); }

}  // namespace macos_api::testing
