#pragma once
// TOML 1.0 reader and writer for the record files. Module qor_common::toml.
//
// The tree keeps what a record reader needs to apply its own rules about repeats:
//  - A table is an ordered list of entries. A plain key given twice in one table is not an error:
//    both entries are kept, in document order (the record readers decide what a repeat means).
//  - A [header] naming a table that a header (or dotted keys) already defined does not merge into
//    it: it adds a second entry of that name. A table created only implicitly, as the parent in a
//    longer header such as [a.b], is defined by a later [a] in place.
//  - Dotted keys and the parent parts of headers descend into the most recent entry of a name (the
//    last element for an array of tables).
//  - Still refused, as TOML refuses them: a key used both as a value and as a table (a = 1 then
//    a.b = 2 or [a]; a.b = 1 then a = 2), extending an inline table or a static array, dotted keys
//    reaching into a table that headers created, [a] against [[a]].
// Date-times are validated and kept as the text of the document. Strings are UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor_common/result.hpp"

namespace qor_common::toml {

struct Value;
using Array = std::vector<Value>;

/// An offset or local date-time, a local date or a local time, as written ("1979-05-27T07:32:00Z").
struct Datetime {
  std::string text;
  friend bool operator==(const Datetime&, const Datetime&) = default;
};

/// Ordered entries; repeated keys are kept as separate entries (see the rules above).
struct Table {
  std::vector<std::pair<std::string, Value>> entries;

  // Declared here and defaulted below, where Value is complete: every compiler can then build
  // Value's variant over Table without looking into the entries.
  Table();
  Table(std::vector<std::pair<std::string, Value>> entries);
  Table(const Table&);
  Table(Table&&) noexcept;
  Table& operator=(const Table&);
  Table& operator=(Table&&) noexcept;
  ~Table();

  /// First entry with this key, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  /// How often the key occurs among the entries.
  std::size_t count(std::string_view key) const;
  /// Appends an entry (repeats are the caller's business).
  void add(std::string key, Value value);

  /// Same entries in the same order (defined below, where Value is complete).
  friend bool operator==(const Table& a, const Table& b);
};

struct Value {
  std::variant<std::string, std::int64_t, double, bool, Datetime, Array, Table> v;

  bool is_string() const { return std::holds_alternative<std::string>(v); }
  bool is_integer() const { return std::holds_alternative<std::int64_t>(v); }
  bool is_float() const { return std::holds_alternative<double>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_datetime() const { return std::holds_alternative<Datetime>(v); }
  bool is_array() const { return std::holds_alternative<Array>(v); }
  bool is_table() const { return std::holds_alternative<Table>(v); }

  // Each gives nullptr when the value is of another type.
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&v); }
  const double* as_float() const { return std::get_if<double>(&v); }
  const bool* as_bool() const { return std::get_if<bool>(&v); }
  const Datetime* as_datetime() const { return std::get_if<Datetime>(&v); }
  const Array* as_array() const { return std::get_if<Array>(&v); }
  const Table* as_table() const { return std::get_if<Table>(&v); }
  Array* as_array() { return std::get_if<Array>(&v); }
  Table* as_table() { return std::get_if<Table>(&v); }

  /// Same type and value; two NaNs are equal (so a tree equals its own round trip).
  friend bool operator==(const Value& a, const Value& b);
};

inline Table::Table() = default;
inline Table::Table(std::vector<std::pair<std::string, Value>> e) : entries(std::move(e)) {}
inline Table::Table(const Table&) = default;
inline Table::Table(Table&&) noexcept = default;
inline Table& Table::operator=(const Table&) = default;
inline Table& Table::operator=(Table&&) noexcept = default;
inline Table::~Table() = default;
inline bool operator==(const Table& a, const Table& b) { return a.entries == b.entries; }

/// Reads a TOML 1.0 document. A leading U+FEFF is skipped. The error text names the line.
Result<Table> parse(std::string_view text);

/// Writes the tree as TOML that parse() reads back to an equal tree. Entries keep their order: the
/// plain values of a table come first; the trailing run of tables and arrays of tables becomes
/// [a.b] and [[a.b]] sections (empty tables too); a table entry that precedes a plain value, or
/// whose name a section could not repeat (after a plain or inline entry of that name, or an array
/// of tables next to another entry of its name), is written inline to keep order and repeats. Keys that are not bare (A-Za-z0-9_-) are quoted; strings are basic strings with every
/// quote, backslash and control character escaped; bytes that are not UTF-8 become U+FFFD; a
/// Datetime whose text is not a valid date-time is written as a string.
std::string write(const Table& root);

}  // namespace qor_common::toml
