// Every indexed path of one index version in one buffer, with an
// ASCII-lower-cased twin at the same offsets, so path scans run over
// contiguous memory and substring tests search the whole buffer at once.
// Built once per version and shared by the queries on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/version/store.h"

namespace tessarin::live_index {

class PathArena {
 public:
  explicit PathArena(const FileMap& files);

  std::size_t size() const { return starts_.size() - 1; }
  std::string_view path(std::size_t i) const { return slice(text_, i); }
  std::string_view lowered(std::size_t i) const { return slice(lowered_, i); }
  // The noise filter's verdict on path i, worked out on first use.
  bool admissible(std::size_t i, bool include_vendor, bool include_personal_tooling) const;

  // f(i) once for every path whose text (the lowered twin when `fold` is
  // set) contains `needle`, in arena order.
  template <typename F>
  void for_each_containing(std::string_view needle, bool fold, F&& f) const {
    if (needle.empty()) {
      for (std::size_t i = 0; i < size(); ++i) f(i);
      return;
    }
    const std::string& hay = fold ? lowered_ : text_;
    std::size_t from = 0;
    std::size_t i = 0;
    while (from < hay.size()) {
      const std::size_t at = find(hay, needle, from);
      if (at == std::string::npos) return;
      i = path_at(at, i);
      if (at + needle.size() < starts_[i + 1]) {
        f(i);
        from = starts_[i + 1];
      } else {
        from = at + 1;  // ran into the separator
      }
    }
  }

 private:
  std::string_view slice(const std::string& s, std::size_t i) const {
    return std::string_view(s).substr(starts_[i], starts_[i + 1] - starts_[i] - 1);
  }
  static std::size_t find(const std::string& hay, std::string_view needle, std::size_t from);
  // The path holding byte `at`, searching from path `hint` on.
  std::size_t path_at(std::size_t at, std::size_t hint) const;

  std::string text_;     // each path followed by a NUL
  std::string lowered_;  // the same, ASCII-lower-cased
  std::vector<std::size_t> starts_;
  // Per path: 0 not yet known, else kKnown | kVendor | kTooling.
  std::unique_ptr<std::atomic<std::uint8_t>[]> noise_;
};

std::shared_ptr<const PathArena> path_arena(const LiveIndex& index);
// Drops the kept listings of versions that are gone: a closed project's
// would otherwise stay until the next listing is made.
void release_kept_path_arenas();

}  // namespace tessarin::live_index
