/*
 * Fills a message value by recursion: the type's shape picks one branch at compile time, and
 * containers, variants and aggregates hand their parts back to the same function until a scalar,
 * text or key is reached. Each draw advances one shared generator, so a value depends on all the
 * draws before it. An extra draw, or a reordered member, therefore changes everything generated
 * afterwards.
 */
#pragma once
// Random values of the message types for the round-trip tests, from a fixed seed: every member
// filled, integers often at their limits, texts of the pieces a writer must escape.
#include <boost/pfr.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "ipc/codec/codec.hpp"
#include "support/message_forms.hpp"

namespace libvexaloom::ipc::testing {

struct ValueGen {
  std::mt19937_64 rng{20261221};

  // Yields 0 to n - 1; n must not be zero, since it is the divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng() % n); }

  std::string text() { return random_text(rng); }

  char32_t character() {
    static const char32_t some[] = {U'a', U'"', U'\\', U'\n', 0xE9, 0xFFFF, 0x1F600, 0x10FFFF};
    if (below(2)) return some[below(std::size(some))];
    // The range is 1 to 0x10FFFF, so NUL is never drawn; surrogates such as 0xD800 are no
    // characters and become 'x'.
    const char32_t c = static_cast<char32_t>(below(0x10FFFF) + 1);
    return (c >= 0xD800 && c <= 0xDFFF) ? U'x' : c;
  }

  float finite_float() {
    static const float some[] = {0.0f, -0.0f, 1.5f, 0.1f, 1e-7f, 1e13f, 123456.5f, 3.4028235e38f, -1.17549435e-38f};
    if (below(2)) return some[below(std::size(some))];
    // Random bits can spell an infinity or a NaN, so drawing repeats until the value is finite.
    for (;;) {
      const auto bits = static_cast<std::uint32_t>(rng());
      float f;
      std::memcpy(&f, &bits, sizeof f);
      if (std::isfinite(f)) return f;
    }
  }

  template <class V, std::size_t... I>
  void fill_variant(V& v, std::size_t which, std::index_sequence<I...>) {
    (void)((which == I ? (v.template emplace<I>(), fill(std::get<I>(v)), true) : false) || ...);
  }

  template <class T>
  void fill(T& v) {
    // Tested before the integers, because bool is an integral type too.
    if constexpr (std::is_same_v<T, bool>) {
      v = rng() & 1;
    } else if constexpr (std::is_integral_v<T>) {
      v = random_integer<T>(rng);
    } else if constexpr (std::is_same_v<T, float>) {
      v = finite_float();
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = text();
    } else if constexpr (std::is_same_v<T, vantrel::Key>) {
      const auto id = static_cast<vantrel::Key::Id>(below(vantrel::kKeyCount));
      // These two ids are built with a value of their own, so the id alone is not enough.
      if (id == vantrel::Key::Layout)
        v = vantrel::Key::layout(character());
      else if (id == vantrel::Key::Raw)
        v = vantrel::Key::raw(static_cast<std::uint16_t>(rng()));
      else
        v = vantrel::Key(id);
    } else if constexpr (std::is_same_v<T, vantrel::MouseButton>) {
      v = static_cast<T>(below(vantrel::kMouseButtonCount));
    } else if constexpr (std::is_same_v<T, wire::SwitchSidesUuidMode>) {
      v = static_cast<T>(below(2));
    } else if constexpr (requires {
                           v.has_value();
                           v.reset();
                         }) {
      // One time in three the value stays empty.
      if (below(3) == 0) {
        v.reset();
      } else {
        std::remove_cvref_t<decltype(*v)> inner{};
        fill(inner);
        v = std::move(inner);
      }
    } else if constexpr (requires {
                           v.first;
                           v.second;
                         }) {
      fill(v.first);
      fill(v.second);
    } else if constexpr (requires { std::tuple_size<T>::value; }) {
      std::apply([&](auto&... e) { (fill(e), ...); }, v);
    } else if constexpr (requires { std::variant_size<T>::value; }) {
      fill_variant(v, below(std::variant_size_v<T>), std::make_index_sequence<std::variant_size_v<T>>{});
    } else if constexpr (requires { typename T::mapped_type; }) {
      // Up to two entries; a repeated key refills the same entry, leaving fewer.
      for (auto n = below(3); n > 0; --n) fill(v[text()]);
    } else if constexpr (requires { v.push_back(*v.begin()); }) {
      // Zero to three elements. Strings also have push_back, but their earlier branch catches
      // them.
      v.resize(below(4));
      for (auto& e : v) fill(e);
    } else {
      static_assert(std::is_aggregate_v<T>, "no generator for this type");
      boost::pfr::for_each_field(v, [&](auto& f) { fill(f); });
    }
  }
};

}  // namespace libvexaloom::ipc::testing
