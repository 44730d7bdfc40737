// Prints what the codec makes of a fixed set of inputs, so that two builds of it can be compared
// byte for byte: a reshaping of the codec must leave this output unchanged.
//
// Usage: codec_differential DIR...
// Every file of the directories (sorted by name) is read as one IPC message (the whole text, and
// its first byte as variant picker with the rest as payload in the three envelope forms) and as
// the TOML text of the Config and Config2 records. Then generated values of every message variant
// (fixed seed) are written, read back and written again, and the records inside a SyncConfig also
// go through their TOML text.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/codec/codec.hpp"
#include "ipc/value_gen.hpp"
#include "qor_common/config/config.hpp"
#include "support/message_forms.hpp"

namespace {

namespace ipc = libvexaloom::ipc;
using qor_common::config::Config;
using qor_common::config::Config2;

// Bytes outside printable ASCII as \xHH, so the output is one line per result.
std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

void print(std::string_view label, std::string_view text) {
  std::fputs(std::string(label).c_str(), stdout);
  std::fputs(" ", stdout);
  std::fputs(shown(text).c_str(), stdout);
  std::fputs("\n", stdout);
}

// The message's written text, then whether that decodes again and how it is written then.
void message_result(std::string_view label, const qor_common::Result<ipc::wire::Data>& d) {
  if (!d) {
    print(label, "error: " + d.error().message);
    return;
  }
  const std::string text = ipc::codec::encode_data(*d);
  print(label, "ok: " + text);
  auto back = ipc::codec::decode_data(text);
  if (!back) {
    print(label, "again error: " + back.error().message);
  } else {
    print(label, std::string(*back == *d ? "again same: " : "again differs: ") + ipc::codec::encode_data(*back));
  }
}

template <class R>
void record_toml(std::string_view label, std::string_view text) {
  auto r = R::from_toml_text(text);
  if (!r) {
    print(label, "error: " + r.error().message);
    return;
  }
  auto written = r->to_toml_text();
  if (!written) {
    print(label, "write error: " + written.error().message);
    return;
  }
  print(label, "ok: " + *written);
  auto back = R::from_toml_text(*written);
  if (!back) {
    print(label, "again error: " + back.error().message);
    return;
  }
  auto again = back->to_toml_text();
  print(label, again ? "again: " + *again : "again write error: " + again.error().message);
}

void one_input(const std::string& name, const std::string& bytes) {
  message_result(name + " whole", ipc::codec::decode_data(bytes));
  if (!bytes.empty()) {
    const std::string_view variant =
        ipc::wire::kDataVariants[static_cast<unsigned char>(bytes[0]) % ipc::wire::kDataVariantCount].name;
    const std::string_view payload = std::string_view(bytes).substr(1);
    message_result(name + " t_first", ipc::codec::decode_data(ipc::testing::t_first(variant, payload)));
    message_result(name + " c_first", ipc::codec::decode_data(ipc::testing::c_first(variant, payload)));
    message_result(name + " array", ipc::codec::decode_data(ipc::testing::array_form(variant, payload)));
  }
  record_toml<Config>(name + " Config", bytes);
  record_toml<Config2>(name + " Config2", bytes);
}

template <std::size_t I>
void generated(ipc::testing::ValueGen& gen, int count) {
  using T = std::variant_alternative_t<I, ipc::wire::Data>;
  for (int n = 0; n < count; ++n) {
    ipc::wire::Data d{std::in_place_index<I>};
    gen.fill(std::get<I>(d));
    const std::string label = "gen " + std::string(ipc::wire::kDataVariants[I].name) + " " + std::to_string(n);
    const std::string text = ipc::codec::encode_data(d);
    print(label + " written", text);
    message_result(label, ipc::codec::decode_data(text));
    if constexpr (std::is_same_v<T, ipc::wire::data::SyncConfig>) {
      if (auto& records = std::get<I>(d).value) {
        auto head = records->first.to_toml_text();
        if (head) record_toml<Config>(label + " Config", *head);
        auto tail = records->second.to_toml_text();
        if (tail) record_toml<Config2>(label + " Config2", *tail);
      }
    }
  }
}

template <std::size_t... I>
void all_generated(ipc::testing::ValueGen& gen, int count, std::index_sequence<I...>) {
  (generated<I>(gen, count), ...);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(argv[i]))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      one_input(f.parent_path().parent_path().filename().string() + "/" + f.filename().string(), bytes);
    }
  }
  ipc::testing::ValueGen gen;
  all_generated(gen, 40, std::make_index_sequence<ipc::wire::kDataVariantCount>{});
  return 0;
}
