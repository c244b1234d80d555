// Data derived from a version's file map, built by the first query that
// needs it and shared, unchanged, by every later one. The value is kept with
// the identity of the file map it was built from, so a map changed since (a
// version updated in place) is never answered from the old value; a copy of
// a version starts without one.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tessarin::live_index {

class FileMapMemo {
 public:
  FileMapMemo() = default;
  FileMapMemo(const FileMapMemo&) noexcept {}
  FileMapMemo& operator=(const FileMapMemo&) {
    std::lock_guard lock(mu_);
    value_.reset();
    built_for_.reset();
    return *this;
  }

  // The value for `files`, made by `build()` when there is none for this map
  // yet. One slot holds one type: every caller of a slot asks for the same T.
  // Concurrent first callers wait for the one build.
  template <typename T, typename Map, typename Build>
  std::shared_ptr<const T> get(const Map& files, Build&& build) const {
    std::shared_ptr<const void> identity = files.identity();
    std::lock_guard lock(mu_);
    if (value_ && built_for_ == identity) return std::static_pointer_cast<const T>(value_);
    auto made = std::make_shared<const T>(std::forward<Build>(build)());
    value_ = made;
    built_for_ = std::move(identity);
    return made;
  }

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const void> value_;
  mutable std::shared_ptr<const void> built_for_;
};

}  // namespace tessarin::live_index
