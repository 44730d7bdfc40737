// The JSON tree and the refusal texts shared by the readers and the decoders.
#include <fmt/format.h>

#include <cmath>

#include "qor_common/json.hpp"

namespace qor_common::json {

Value Value::from_number(Number n) {
  Value out;
  // The visitor assigns whichever alternative is active, so unsigned, signed and floating point
  // stay distinct in the tree.
  std::visit([&](auto x) { out.v = x; }, n);
  return out;
}

// Maps the variant's position to a kind; the three number representations at 2, 3 and 4 share one.
// Reordering the alternatives would break this switch and the one in describe without a compile
// error.
Kind Value::kind() const {
  switch (v.index()) {
    case 0:
      return Kind::null;
    case 1:
      return Kind::boolean;
    case 2:
    case 3:
    case 4:
      return Kind::number;
    case 5:
      return Kind::string;
    case 6:
      return Kind::array;
    default:
      return Kind::object;
  }
}

// Scans in stored order, so the first of several equal names wins. Null means either no such
// member or not an object. The pointer refers into this value and lasts only while that object is
// left unchanged.
const Value* Value::find(std::string_view name) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  for (const auto& [k, val] : *o)
    if (k == name) return &val;
  return nullptr;
}

Error invalid_type(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", found, expected));
}

Error invalid_length(std::size_t n, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", n, expected));
}

Error missing_field(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }

Error duplicate_field(std::string_view name) { return Error(fmt::format("duplicate field `{}`", name)); }

Error unknown_variant(std::string_view name, std::string_view expected_list) {
  return Error(fmt::format("unknown variant `{}`, expected {}", name, expected_list));
}

std::string describe(const Number& n) {
  struct Visit {
    std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(double d) const {
      std::string s = "floating point `";
      write_f64(s, d);
      // write_f64 writes "null" for a non-finite number, and those four characters are swapped for
      // the real name: negative infinity ends as "floating point `-inf`". NaN is tested first
      // because d < 0 is false for it.
      if (!std::isfinite(d)) s.replace(s.size() - 4, 4, std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf"));
      s.push_back('`');
      return s;
    }
  };
  return std::visit(Visit{}, n);
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  write_string(out, s);
  return out;
}

std::string describe(const Value& v) {
  switch (v.v.index()) {
    case 0:
      return "null";
    case 1:
      return std::get<bool>(v.v) ? "boolean `true`" : "boolean `false`";
    case 2:
      // Wrapping in Number selects the overload above, so a bare number and one in a tree read the
      // same.
      return describe(Number(std::get<std::uint64_t>(v.v)));
    case 3:
      return describe(Number(std::get<std::int64_t>(v.v)));
    case 4:
      return describe(Number(std::get<double>(v.v)));
    case 5:
      return describe_string(std::get<std::string>(v.v));
    case 6:
      return "sequence";
    default:
      return "map";
  }
}

}  // namespace qor_common::json
