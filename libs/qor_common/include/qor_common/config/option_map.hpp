#pragma once
// OptionMap: option key to value, held as one vector of (key, value) entries in ascending key
// order (the order of std::less<std::string>), each key once. A lookup is a binary search, by any
// text, without building a std::string; a map read from the wire or a file is built by
// OptionMap::Builder in one pass.
//
// Unlike a tree map, an insert or an erase moves the entries behind it: an iterator, reference or
// pointer into the map is good only until the map is next changed. Entries are changed through the
// map only (its iterators are constant), so the order always holds.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor_common::config {

/// Option key to value. Flags are "Y" or "N"; an unset option reads as the empty text.
class OptionMap {
 public:
  using key_type = std::string;
  using mapped_type = std::string;
  using value_type = std::pair<std::string, std::string>;
  using size_type = std::size_t;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;

  /// Which of the entries given for one key a built map keeps.
  enum class Repeated { first_stays, last_stays };

  class Builder;

  OptionMap() = default;
  /// Of repeated keys the first stays, as in a std::map made from the same list.
  OptionMap(std::initializer_list<value_type> entries);

  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  size_type size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }

  const_iterator find(std::string_view key) const {
    auto it = lower_bound(key);
    return it != end() && it->first == key ? it : end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  /// The key's value; throws std::out_of_range when the key is missing.
  const std::string& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("OptionMap::at: no such key");
    return it->second;
  }

  /// The value of the key, inserted as the empty text when missing.
  template <class K>
  requires std::convertible_to<const K&, std::string_view> std::string& operator[](K&& key) {
    return place(std::forward<K>(key)).first->second;
  }
  /// Sets the key's value; true when the key was new.
  template <class K, class V>
  requires std::convertible_to<const K&, std::string_view> std::pair<iterator, bool> insert_or_assign(K&& key,
                                                                                                      V&& value) {
    auto [at, added] = place(std::forward<K>(key));
    at->second = std::forward<V>(value);
    return {at, added};
  }
  /// Adds the key with this value unless it is there (then nothing changes); true when added.
  template <class K, class V>
  requires std::convertible_to<const K&, std::string_view> std::pair<iterator, bool> try_emplace(K&& key, V&& value) {
    auto [at, added] = place(std::forward<K>(key));
    if (added) at->second = std::forward<V>(value);
    return {at, added};
  }

  /// Removes the entry; gives the one that followed it.
  iterator erase(const_iterator at) { return entries_.erase(at); }
  /// Removes the key's entry; gives how many were removed (0 or 1).
  size_type erase(std::string_view key) {
    auto at = find(key);
    if (at == end()) return 0;
    entries_.erase(at);
    return 1;
  }
  /// Removes every entry for which pred(entry) holds; gives how many.
  template <class Pred>
  friend size_type erase_if(OptionMap& m, Pred pred) {
    return std::erase_if(m.entries_, [&](const value_type& e) { return pred(e); });
  }

  friend bool operator==(const OptionMap&, const OptionMap&) = default;

 private:
  const_iterator lower_bound(std::string_view key) const {
    return std::lower_bound(begin(), end(), key, [](const value_type& e, std::string_view k) { return e.first < k; });
  }
  // The key's entry as a place to write, added with an empty value when missing; true when added.
  template <class K>
  std::pair<std::vector<value_type>::iterator, bool> place(K&& key) {
    const std::string_view k(key);
    auto at = entries_.begin() + (lower_bound(k) - begin());
    if (at != entries_.end() && at->first == k) return {at, false};
    return {entries_.emplace(at, std::string(std::forward<K>(key)), std::string()), true};
  }

  std::vector<value_type> entries_;
};

/// Gathers entries in the order they come (a decoder's wire order, a file's), then makes them a map
/// in one pass: nothing to do when every key is above the one before (what our writers give);
/// otherwise one stable sort by key and one pass that keeps one entry of each key.
class OptionMap::Builder {
 public:
  void reserve(size_type n) { entries_.reserve(n); }
  template <class K, class V>
  void append(K&& key, V&& value) {
    if (ordered_ && !entries_.empty() && !(entries_.back().first < std::string_view(key))) ordered_ = false;
    entries_.emplace_back(std::string(std::forward<K>(key)), std::string(std::forward<V>(value)));
  }
  /// The map of the entries appended; of repeated keys the one `rule` names stays.
  OptionMap build(Repeated rule) &&;

 private:
  std::vector<value_type> entries_;
  bool ordered_ = true;  // every key above the one before
};

}  // namespace qor_common::config
