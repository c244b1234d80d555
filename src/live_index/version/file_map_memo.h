// Data derived from a version's file map, built by the first query that
// needs it and shared, unchanged, by every later one. The value is kept with
// the identity of the file map it was built from, so a map changed since (a
// version updated in place) is never answered from the old value; a copy of
// a version starts without one. A memo made to carry hands the old value to
// the next build (its copy's, or its own after an in-place change) as a base
// to update from; it is never answered as it is.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tessarin::live_index {

class FileMapMemo {
 public:
  struct Carry {};
  static constexpr Carry kCarry{};

  FileMapMemo() = default;
  explicit FileMapMemo(Carry) : carry_(true) {}
  FileMapMemo(const FileMapMemo& o) noexcept : carry_(o.carry_) {
    if (carry_) base_ = o.carried();
  }
  FileMapMemo& operator=(const FileMapMemo& o) {
    if (this == &o) return *this;
    std::shared_ptr<const void> base = o.carry_ ? o.carried() : nullptr;
    std::lock_guard lock(mu_);
    value_.reset();
    built_for_.reset();
    carry_ = o.carry_;
    base_ = std::move(base);
    return *this;
  }

  // The value for `files`, made by `build()` when there is none for this map
  // yet. One slot holds one type: every caller of a slot asks for the same T.
  // Concurrent first callers wait for the one build.
  template <typename T, typename Map, typename Build>
  std::shared_ptr<const T> get(const Map& files, Build&& build) const {
    return get_from<T>(files, [&](const T*) { return std::forward<Build>(build)(); });
  }

  // The same, with `build(base)` given the value of an earlier map when the
  // memo carries one (else null): for data that an update changes in a few
  // entries only.
  template <typename T, typename Map, typename Build>
  std::shared_ptr<const T> get_from(const Map& files, Build&& build) const {
    std::shared_ptr<const void> identity = files.identity();
    std::lock_guard lock(mu_);
    if (value_ && built_for_ == identity) return std::static_pointer_cast<const T>(value_);
    std::shared_ptr<const void> base = value_ ? value_ : base_;
    auto made = std::make_shared<const T>(std::forward<Build>(build)(static_cast<const T*>(base.get())));
    value_ = made;
    built_for_ = std::move(identity);
    base_.reset();
    return made;
  }

 private:
  std::shared_ptr<const void> carried() const {
    std::lock_guard lock(mu_);
    return value_ ? value_ : base_;
  }

  mutable std::mutex mu_;
  bool carry_ = false;
  mutable std::shared_ptr<const void> value_;
  mutable std::shared_ptr<const void> built_for_;
  mutable std::shared_ptr<const void> base_;  // carried only
};

}  // namespace tessarin::live_index
