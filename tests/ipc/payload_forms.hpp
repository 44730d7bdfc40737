#pragma once
// Helpers of the payload decoder tests: one payload tried on both decoding paths of a message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ipc/codec/decode.hpp"
#include "ipc/codec/encode.hpp"
#include "support/message_forms.hpp"

namespace libvexaloom::ipc::testing {

/// What a decoding gave: the payload as the writer writes it again, or "!" and the refusal.
inline std::string outcome(const qor_common::Result<wire::Data>& d) {
  if (!d) return "!" + d.error().message;
  const std::string text = codec::encode_data(*d);
  const std::string head = "{\"t\":\"" + std::string(wire::data_name(*d)) + "\",\"c\":";
  if (!text.starts_with(head)) return text;  // no payload
  return text.substr(head.size(), text.size() - head.size() - 1);
}

/// The payload text of a value as written.
inline std::string payload_of(const wire::Data& d) { return outcome(d); }

/// One payload and what each path must give ("!" and the refusal, or the payload as rewritten);
/// an empty `tree` means the same as `text`.
struct PathCase {
  std::string payload;
  std::string text;
  std::string tree = {};
};

inline void check_paths(std::string_view variant, const std::vector<PathCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(outcome(codec::decode_data(t_first(variant, c.payload))), c.text) << "from the text";
    EXPECT_EQ(outcome(codec::decode_data(c_first(variant, c.payload))), c.tree.empty() ? c.text : c.tree)
        << "from a tree";
  }
}

/// A value written, then read back on both paths and in the array form.
inline void expect_round_trip(const wire::Data& d) {
  const std::string text = codec::encode_data(d);
  const std::string payload = payload_of(d);
  const std::string name(wire::data_name(d));
  for (const std::string& form : {text, c_first(name, payload), array_form(name, payload)}) {
    auto back = codec::decode_data(form);
    ASSERT_TRUE(back) << form << ": " << back.error().message;
    EXPECT_TRUE(*back == d) << form;
  }
}

}  // namespace libvexaloom::ipc::testing
