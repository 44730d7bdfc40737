#include "qor_common/config/option_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor_common::config {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using Model = std::map<std::string, std::string>;

Entries entries_of(const OptionMap& m) { return Entries(m.begin(), m.end()); }
Entries entries_of(const Model& m) { return Entries(m.begin(), m.end()); }

// Keys that order differently under a signed and an unsigned byte compare, a prefix and its
// extension, the empty key and upper before lower case.
const std::vector<std::string> kKeys = {"", "a", "ab", "abc", "b", "B", "z", "\xc3\xa9", "\x7f", "a\xff", "a-b", "a_b"};

// Random changes through every mutating call, each mirrored on a std::map: the entries (their
// order, one per key, which value stayed) and every call's answer must match after each step.
TEST(OptionMap, ChangesInRandomOrderKeepTheMapOfATreeMap) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    OptionMap m;
    Model model;
    for (int step = 0; step < 60; ++step) {
      const std::string& key = kKeys[rng() % kKeys.size()];
      const std::string value = std::to_string(rng() % 5);
      switch (rng() % 6) {
        case 0:
          m[key] = value;
          model[key] = value;
          break;
        case 1: {
          const bool added = m.insert_or_assign(key, value).second;
          ASSERT_EQ(added, model.insert_or_assign(key, value).second);
          break;
        }
        case 2: {
          const auto [at, added] = m.try_emplace(std::string_view(key), value);
          const auto [model_at, model_added] = model.try_emplace(key, value);
          ASSERT_EQ(added, model_added);
          ASSERT_EQ(at->second, model_at->second);  // the value that stayed
          break;
        }
        case 3:
          ASSERT_EQ(m.erase(key), model.erase(key));
          break;
        case 4: {
          // An erase through a found entry gives the entry that followed it.
          auto at = m.find(key);
          auto model_at = model.find(key);
          ASSERT_EQ(at == m.end(), model_at == model.end());
          if (at == m.end()) break;
          auto next = m.erase(at);
          auto model_next = model.erase(model_at);
          ASSERT_EQ(next == m.end(), model_next == model.end());
          if (next != m.end()) {
            ASSERT_EQ(next->first, model_next->first);
          }
          break;
        }
        default:
          ASSERT_EQ(std::string(m[key]), model[key]);  // a read that adds the key as empty
          break;
      }
      ASSERT_EQ(entries_of(m), entries_of(model)) << "round " << round << " step " << step;
      ASSERT_EQ(m.size(), model.size());
    }
  }
}

TEST(OptionMap, BuiltFromEntriesInAnyOrderKeepsTheEntryTheRuleNames) {
  using R = OptionMap::Repeated;
  struct Case {
    const char* name;
    Entries appended;
    R rule;
    Entries expected;
  } cases[] = {
      {"ascending, nothing to sort",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       R::last_stays,
       {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"ascending but a key twice in a row",
       {{"a", "1"}, {"b", "2"}, {"b", "3"}, {"c", "4"}},
       R::last_stays,
       {{"a", "1"}, {"b", "3"}, {"c", "4"}}},
      {"the same, first stays",
       {{"a", "1"}, {"b", "2"}, {"b", "3"}, {"c", "4"}},
       R::first_stays,
       {{"a", "1"}, {"b", "2"}, {"c", "4"}}},
      {"descending", {{"c", "3"}, {"b", "2"}, {"a", "1"}}, R::last_stays, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"repeats far apart, last stays",
       {{"b", "1"}, {"a", "x"}, {"b", "2"}, {"c", "y"}, {"b", "3"}},
       R::last_stays,
       {{"a", "x"}, {"b", "3"}, {"c", "y"}}},
      {"repeats far apart, first stays",
       {{"b", "1"}, {"a", "x"}, {"b", "2"}, {"c", "y"}, {"b", "3"}},
       R::first_stays,
       {{"a", "x"}, {"b", "1"}, {"c", "y"}}},
      {"one key only", {{"k", "1"}, {"k", "2"}, {"k", "3"}}, R::last_stays, {{"k", "3"}}},
      {"repeats of the first and the last key",
       {{"z", "1"}, {"a", "1"}, {"z", "2"}, {"a", "2"}},
       R::last_stays,
       {{"a", "2"}, {"z", "2"}}},
      {"bytes above 0x7f after ASCII",
       {{"\xc3\xa9", "e"}, {"z", "z"}, {"", "0"}},
       R::last_stays,
       {{"", "0"}, {"z", "z"}, {"\xc3\xa9", "e"}}},
      {"a prefix before its extension", {{"ab", "2"}, {"a", "1"}}, R::last_stays, {{"a", "1"}, {"ab", "2"}}},
      {"nothing", {}, R::last_stays, {}},
  };
  for (const auto& c : cases) {
    OptionMap::Builder b;
    for (const auto& [k, v] : c.appended) b.append(k, v);
    EXPECT_EQ(entries_of(std::move(b).build(c.rule)), c.expected) << c.name;
  }
}

// Random lists against a std::map filled the same way: insert_or_assign for the last value staying,
// emplace for the first.
TEST(OptionMap, BuiltFromRandomListsAsATreeMapWouldHoldThem) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    const bool last = round % 2 == 0;
    OptionMap::Builder b;
    Model model;
    const int n = static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) {
      const std::string& key = kKeys[rng() % kKeys.size()];
      const std::string value = std::to_string(i);
      b.append(key, value);
      if (last)
        model.insert_or_assign(key, value);
      else
        model.emplace(key, value);
    }
    const auto rule = last ? OptionMap::Repeated::last_stays : OptionMap::Repeated::first_stays;
    ASSERT_EQ(entries_of(std::move(b).build(rule)), entries_of(model)) << "round " << round;
  }
}

TEST(OptionMap, LooksUpByAnyTextOfTheKeyAlone) {
  const OptionMap m = {{"", "empty"}, {"proxy", "p"}, {"proxy-url", "u"}, {"proxy-username", "n"}};
  const std::string buffer = "proxy-url-and-more";
  struct Case {
    std::string_view key;
    const char* expected;  // nullptr: not found
  } cases[] = {
      {std::string_view(buffer).substr(0, 9), "u"},  // a view into a longer text
      {std::string_view(buffer).substr(0, 5), "p"},
      {"proxy-u", nullptr},  // between two keys
      {"proxy-usernames", nullptr},
      {"", "empty"},
      {"a", nullptr},    // before the first key
      {"zzz", nullptr},  // behind the last
  };
  for (const auto& c : cases) {
    auto it = m.find(c.key);
    if (!c.expected) {
      EXPECT_EQ(it, m.end()) << c.key;
      EXPECT_FALSE(m.contains(c.key)) << c.key;
      EXPECT_EQ(m.count(c.key), 0u) << c.key;
      EXPECT_THROW((void)m.at(c.key), std::out_of_range) << c.key;
      continue;
    }
    ASSERT_NE(it, m.end()) << c.key;
    EXPECT_EQ(it->first, c.key);
    EXPECT_EQ(it->second, c.expected);
    EXPECT_EQ(m.at(c.key), c.expected);
    EXPECT_EQ(m.count(c.key), 1u);
  }
}

TEST(OptionMap, ErasingWhileWalkingKeepsTheRest) {
  OptionMap m = {{"a", "Y"}, {"b", "N"}, {"c", "Y"}, {"d", "N"}, {"e", "Y"}};
  // Through the iterator each erase gives.
  for (auto it = m.begin(); it != m.end();) it = it->second == "N" ? m.erase(it) : std::next(it);
  EXPECT_EQ(entries_of(m), (Entries{{"a", "Y"}, {"c", "Y"}, {"e", "Y"}}));
  // By a predicate: the count, and the order of what is left.
  m.insert_or_assign("b", "N");
  m.insert_or_assign("f", "N");
  EXPECT_EQ(erase_if(m, [](const auto& e) { return e.first == "a" || e.second == "N"; }), 3u);
  EXPECT_EQ(entries_of(m), (Entries{{"c", "Y"}, {"e", "Y"}}));
  // The last entry: the end follows it.
  const auto after_last = m.erase(m.find("e"));
  EXPECT_EQ(after_last, m.end());
  EXPECT_EQ(entries_of(m), (Entries{{"c", "Y"}}));
}

TEST(OptionMap, EqualWhenTheSameEntriesWhateverTheOrderTheyCameIn) {
  OptionMap::Builder b;
  b.append("b", "2");
  b.append("a", "1");
  const OptionMap built = std::move(b).build(OptionMap::Repeated::last_stays);
  OptionMap inserted;
  inserted["b"] = "2";
  inserted["a"] = "1";
  struct Case {
    const char* name;
    OptionMap other;
    bool equal;
  } cases[] = {
      {"listed in order", {{"a", "1"}, {"b", "2"}}, true},
      {"listed in reverse", {{"b", "2"}, {"a", "1"}}, true},
      // A list keeps the first of a repeated key, as a std::map made from it.
      {"a repeat in the list", {{"a", "1"}, {"b", "2"}, {"a", "9"}}, true},
      {"another value", {{"a", "1"}, {"b", "3"}}, false},
      {"another key", {{"a", "1"}, {"c", "2"}}, false},
      {"one entry more", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, false},
      {"one entry less", {{"a", "1"}}, false},
  };
  EXPECT_EQ(built, inserted);
  for (const auto& c : cases) {
    EXPECT_EQ(c.other == built, c.equal) << c.name;
    EXPECT_EQ(c.other == inserted, c.equal) << c.name;
  }
}

}  // namespace
}  // namespace qor_common::config
