#pragma once
// The TOML file form of a record, walked over its field list (qor_common/fields.hpp): the writer
// writes the listed members in list order (an absent optional and an empty omit_empty member left
// out); the reader takes each listed key where it is found, a lenient member as its default when
// the value is of another kind, a strict one (a nested record) refusing.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qor_common/config/option_map.hpp"
#include "qor_common/fields.hpp"
#include "qor_common/result.hpp"
#include "qor_common/toml.hpp"

namespace qor_common::config::detail {

/// How a member type is held in TOML: read(v) gives the value, or nothing when v is of another
/// kind; write(m) its value.
template <class M>
struct TomlForm;

template <>
struct TomlForm<std::string> {
  static std::optional<std::string> read(const toml::Value& v) {
    if (const auto* s = v.as_string()) return *s;
    return std::nullopt;
  }
  static toml::Value write(const std::string& s) { return toml::Value{s}; }
};

template <>
struct TomlForm<std::int32_t> {
  static std::optional<std::int32_t> read(const toml::Value& v) {
    const auto* n = v.as_integer();
    if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    return static_cast<std::int32_t>(*n);
  }
  static toml::Value write(std::int32_t n) { return toml::Value{std::int64_t{n}}; }
};

template <>
struct TomlForm<bool> {
  static std::optional<bool> read(const toml::Value& v) {
    if (const auto* b = v.as_bool()) return *b;
    return std::nullopt;
  }
  static toml::Value write(bool b) { return toml::Value{b}; }
};

/// Bytes: an array of byte values.
template <>
struct TomlForm<std::vector<std::uint8_t>> {
  static std::optional<std::vector<std::uint8_t>> read(const toml::Value& v) {
    const auto* arr = v.as_array();
    if (!arr) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(arr->size());
    for (const auto& e : *arr) {
      const auto* n = e.as_integer();
      if (!n || *n < 0 || *n > 255) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(*n));
    }
    return out;
  }
  static toml::Value write(const std::vector<std::uint8_t>& bytes) {
    toml::Array out;
    out.reserve(bytes.size());
    for (auto b : bytes) out.push_back(toml::Value{std::int64_t{b}});
    return toml::Value{std::move(out)};
  }
};

/// A pair: an array of exactly two values.
template <class A, class B>
struct TomlForm<std::pair<A, B>> {
  static std::optional<std::pair<A, B>> read(const toml::Value& v) {
    const auto* arr = v.as_array();
    if (!arr || arr->size() != 2) return std::nullopt;
    auto a = TomlForm<A>::read((*arr)[0]);
    auto b = TomlForm<B>::read((*arr)[1]);
    if (!a || !b) return std::nullopt;
    return std::pair<A, B>(std::move(*a), std::move(*b));
  }
  static toml::Value write(const std::pair<A, B>& p) {
    toml::Array out;
    out.push_back(TomlForm<A>::write(p.first));
    out.push_back(TomlForm<B>::write(p.second));
    return toml::Value{std::move(out)};
  }
};

/// A map: a table whose every value is of the map's kind (else none at all); a repeated key: the
/// later value wins.
template <class T>
struct TomlForm<std::map<std::string, T>> {
  static std::optional<std::map<std::string, T>> read(const toml::Value& v) {
    const auto* t = v.as_table();
    if (!t) return std::nullopt;
    std::map<std::string, T> out;
    for (const auto& [k, val] : t->entries) {
      auto e = TomlForm<T>::read(val);
      if (!e) return std::nullopt;
      out.insert_or_assign(k, std::move(*e));
    }
    return out;
  }
  static toml::Value write(const std::map<std::string, T>& m) {
    toml::Table out;
    for (const auto& [k, val] : m) out.entries.emplace_back(k, TomlForm<T>::write(val));
    return toml::Value{std::move(out)};
  }
};

/// The option map: a table whose every value is a text (else none at all); a repeated key: the
/// later value wins.
template <>
struct TomlForm<OptionMap> {
  static std::optional<OptionMap> read(const toml::Value& v) {
    const auto* t = v.as_table();
    if (!t) return std::nullopt;
    OptionMap::Builder out;
    out.reserve(t->entries.size());
    for (const auto& [k, val] : t->entries) {
      const auto* s = val.as_string();
      if (!s) return std::nullopt;
      out.append(k, *s);
    }
    return std::move(out).build(OptionMap::Repeated::last_stays);
  }
  static toml::Value write(const OptionMap& m) {
    toml::Table out;
    out.entries.reserve(m.size());
    for (const auto& [k, val] : m) out.entries.emplace_back(k, toml::Value{val});
    return toml::Value{std::move(out)};
  }
};

template <fields::Record T>
toml::Table write_record(const T& record);
template <fields::Record T>
Result<T> read_nested_record(const toml::Value& v);

/// A nested record: a table of its fields.
template <fields::Record T>
struct TomlForm<T> {
  static toml::Value write(const T& v) { return toml::Value{write_record(v)}; }
};

/// The members of a record's field list as a table, in list order.
template <fields::Record T>
toml::Table write_record(const T& record) {
  toml::Table t;
  std::apply(
      [&](const auto&... f) {
        const auto entry = [&](const auto& field) {
          if (!fields::written(field, record)) return;
          const auto& m = record.*field.member;
          using M = std::remove_cvref_t<decltype(m)>;
          if constexpr (requires { m.has_value(); }) {
            if (m) t.entries.emplace_back(field.name, TomlForm<typename M::value_type>::write(*m));
          } else {
            t.entries.emplace_back(field.name, TomlForm<M>::write(m));
          }
        };
        (entry(f), ...);
      },
      T::field_list());
  return t;
}

/// The first field of T's list that occurs more than once among the table's keys.
template <fields::Record T>
std::optional<std::string_view> repeated_field(const toml::Table& t) {
  std::optional<std::string_view> found;
  std::apply([&](const auto&... f) { ((!found && t.count(f.name) > 1 ? void(found = f.name) : void()), ...); },
             T::field_list());
  return found;
}

/// The listed members of `out` from the keys of t where found (the others keep their defaults).
template <fields::Record T>
Status read_fields(const toml::Table& t, T& out) {
  Status st;
  std::apply(
      [&](const auto&... f) {
        const auto one = [&](const auto& field) {
          using F = std::remove_cvref_t<decltype(field)>;
          using M = typename F::member_type;
          const toml::Value* v = t.find(field.name);
          if (!v) return true;
          if constexpr (F::reading == fields::Reading::lenient) {
            out.*field.member = TomlForm<M>::read(*v).value_or(M{});
          } else {
            // The strict members are optional nested records: a present key gives one or refuses.
            static_assert(fields::Record<typename M::value_type>, "a strict TOML member is an optional record");
            auto r = read_nested_record<typename M::value_type>(*v);
            if (!r) {
              st = r.error();
              return false;
            }
            out.*field.member = std::move(*r);
          }
          return true;
        };
        (void)(one(f) && ...);
      },
      T::field_list());
  return st;
}

/// A nested record: a table of its fields (each at most once), or an array of at most as many
/// values in list order; anything else is no such record.
template <fields::Record T>
Result<T> read_nested_record(const toml::Value& v) {
  const std::string name(T::record_name);
  T out;
  if (const auto* t = v.as_table()) {
    if (auto key = repeated_field<T>(*t)) return fail("duplicate field `" + std::string(*key) + "`");
    if (auto s = read_fields(*t, out); !s) return s.error();
    return out;
  }
  if (const auto* a = v.as_array()) {
    constexpr std::size_t n = std::tuple_size_v<decltype(T::field_list())>;
    if (a->size() > n) return fail("invalid length for struct " + name);
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          const auto one = [&](const auto& field) {
            using F = std::remove_cvref_t<decltype(field)>;
            using M = typename F::member_type;
            static_assert(F::reading == fields::Reading::lenient, "the array form holds lenient members");
            if (i < a->size()) out.*field.member = TomlForm<M>::read((*a)[i]).value_or(M{});
            ++i;
          };
          (one(f), ...);
        },
        T::field_list());
    return out;
  }
  // Strings, numbers, booleans and date-times are no record.
  return fail("invalid type for struct " + name);
}

}  // namespace qor_common::config::detail
