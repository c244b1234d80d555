// An optional that spends no byte on its flag: absence is one value the
// field never takes (`Traits::none()`), so a record of millions keeps the
// size of its plain members. Reads and writes like std::optional.
#pragma once

#include <compare>
#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

namespace tessarin::parsing {

// Holds one plain T and derives presence from its value: Traits::none() writes the absent value,
// Traits::is_none() recognises it, and the queries, comparisons and conversion to std::optional go
// through has_value(). Storing a T that is_none() accepts therefore leaves the object empty,
// whichever constructor or assignment brought it in. Keeping real data off that value is up to the
// code that picks the Traits.
template <typename T, typename Traits>
class CompactOptional {
 public:
  using value_type = T;

  constexpr CompactOptional() : v_(Traits::none()) {}
  constexpr CompactOptional(std::nullopt_t) : v_(Traits::none()) {}  // NOLINT
  constexpr CompactOptional(const T& v) : v_(v) {}                   // NOLINT
  constexpr CompactOptional(T&& v) : v_(std::move(v)) {}              // NOLINT
  // The exclusions leave T, nullopt and CompactOptional itself to their own constructors. Without
  // the last one, copying a non-const CompactOptional could prefer this template, as U&& binds
  // more closely than const&.
  template <typename U>
    requires(std::constructible_from<T, U &&> && !std::same_as<std::remove_cvref_t<U>, T> &&
             !std::same_as<std::remove_cvref_t<U>, CompactOptional> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t>)
  CompactOptional(U&& v) : v_(std::forward<U>(v)) {}  // NOLINT
  template <typename U>
    requires std::constructible_from<T, const U&>
  CompactOptional(const std::optional<U>& o) : v_(o ? T(*o) : Traits::none()) {}  // NOLINT

  CompactOptional& operator=(std::nullopt_t) {
    v_ = Traits::none();
    return *this;
  }
  CompactOptional& operator=(const T& v) {
    v_ = v;
    return *this;
  }
  CompactOptional& operator=(T&& v) {
    v_ = std::move(v);
    return *this;
  }
  template <typename U>
    requires(std::constructible_from<T, U &&> && !std::same_as<std::remove_cvref_t<U>, T> &&
             !std::same_as<std::remove_cvref_t<U>, CompactOptional> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t>)
  CompactOptional& operator=(U&& v) {
    v_ = T(std::forward<U>(v));
    return *this;
  }

  constexpr bool has_value() const { return !Traits::is_none(v_); }
  constexpr explicit operator bool() const { return has_value(); }
  void reset() { v_ = Traits::none(); }

  // Access through * and -> makes no presence check; on an empty object it yields the stored none
  // value. Only value() throws.
  const T& operator*() const { return v_; }
  T& operator*() { return v_; }
  const T* operator->() const { return &v_; }
  T* operator->() { return &v_; }
  const T& value() const {
    if (!has_value()) throw std::bad_optional_access();
    return v_;
  }
  template <typename U>
  T value_or(U&& fallback) const {
    return has_value() ? v_ : static_cast<T>(std::forward<U>(fallback));
  }

  operator std::optional<T>() const { return has_value() ? std::optional<T>(v_) : std::nullopt; }  // NOLINT

  friend bool operator==(const CompactOptional& a, const CompactOptional& b) {
    // Two empty objects are equal without comparing v_, which matters when the none value is
    // unequal to itself, as a NaN is.
    return a.has_value() == b.has_value() && (!a.has_value() || a.v_ == b.v_);
  }
  friend bool operator==(const CompactOptional& a, std::nullopt_t) { return !a.has_value(); }
  template <typename U>
    requires(!std::same_as<U, CompactOptional> && !std::same_as<U, std::nullopt_t> &&
             requires(const T& t, const U& u) { t == u; })
  friend bool operator==(const CompactOptional& a, const U& u) {
    // An empty object equals no plain value, not even the none value itself.
    return a.has_value() && a.v_ == u;
  }
  // Absent first, then by value, as std::optional orders.
  friend auto operator<=>(const CompactOptional& a, const CompactOptional& b)
    requires std::three_way_comparable<T>
  {
    if (a.has_value() && b.has_value()) return a.v_ <=> b.v_;
    return static_cast<std::compare_three_way_result_t<T>>(a.has_value() <=> b.has_value());
  }

 private:
  T v_;
};

}  // namespace tessarin::parsing
