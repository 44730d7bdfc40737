/*
 * Sorts appended entries by key and compacts each run of equal keys in place, so one entry per key
 * survives, picked by the given rule.
 */
#include "qor_common/config/option_map.hpp"

namespace qor_common::config {

OptionMap::OptionMap(std::initializer_list<value_type> entries) {
  Builder b;
  b.reserve(entries.size());
  for (const auto& [k, v] : entries) b.append(k, v);
  *this = std::move(b).build(Repeated::first_stays);
}

OptionMap OptionMap::Builder::build(Repeated rule) && {
  OptionMap out;
  if (!ordered_) {
    const auto by_key = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    std::stable_sort(entries_.begin(), entries_.end(), by_key);
    // The entries of one key are now side by side, in the order they were appended.
    auto kept = entries_.begin();
    for (auto run = entries_.begin(); run != entries_.end();) {
      auto next = std::find_if(run + 1, entries_.end(), [&](const value_type& e) { return e.first != run->first; });
      // With a=1 then a=2 appended, first_stays keeps a=1 and last_stays keeps a=2.
      auto& chosen = rule == Repeated::last_stays ? *(next - 1) : *run;
      // Moving a string onto itself could empty it, so an entry already in place is skipped.
      if (&*kept != &chosen) *kept = std::move(chosen);
      ++kept;
      run = next;
    }
    entries_.erase(kept, entries_.end());
  }
  out.entries_ = std::move(entries_);
  return out;
}

}  // namespace qor_common::config
