#pragma once
// A payload table run through every form of a message: "t" first and the array form (the payload
// read from the text), and "c" first (the payload buffered as a tree before the variant is known).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "ipc/codec/decode.hpp"
#include "support/message_forms.hpp"

namespace libvexaloom::ipc::testing {

/// The decoded value, or the beginning of the refusal text.
struct Expect {
  std::optional<wire::Data> value;
  std::string error;
};
inline Expect ok(wire::Data d) { return {std::move(d), {}}; }
inline Expect refused(std::string error) { return {std::nullopt, std::move(error)}; }

struct PayloadCase {
  std::string name;                           // variant
  std::string payload;                        // JSON text of "c"
  Expect text;                                // from the text ("t" first and the array form)
  std::optional<Expect> tree = std::nullopt;  // from a tree, where it differs
};

inline void check_form(const std::string& message, const Expect& e) {
  auto d = codec::decode_data(message);
  if (e.value) {
    ASSERT_TRUE(d) << message << ": " << d.error().message;
    EXPECT_EQ(*d, *e.value) << message;
  } else {
    ASSERT_FALSE(d) << message << " was accepted";
    EXPECT_EQ(d.error().message.substr(0, e.error.size()), e.error) << message;
  }
}

inline void check_payload(const PayloadCase& c) {
  SCOPED_TRACE(c.name + " " + c.payload);
  check_form(t_first(c.name, c.payload), c.text);
  check_form(array_form(c.name, c.payload), c.text);
  check_form(c_first(c.name, c.payload), c.tree ? *c.tree : c.text);
}

}  // namespace libvexaloom::ipc::testing
