// A forward cursor over one trigram's ascending file ids, merging the base
// postings with the version's delta in place: nothing is copied. seek()
// jumps by the base list's skip entries, so probing a long list for the ids
// of a short one costs about what a binary search per id would.
#pragma once

#include <cstdint>
#include <vector>

#include "live_index/trigram/trigram_index.h"

namespace tessarin::live_index {

class PostingCursor {
 public:
  PostingCursor(const TrigramIndex& index, std::uint32_t key);

  bool done() const { return current_ == kEnd; }
  std::uint64_t id() const { return current_; }
  void next();
  // Moves to the first id at or after `target` (stays when already there).
  void seek(std::uint64_t target);
  // An upper bound of the list's length (voided base ids still count).
  std::size_t size_bound() const { return base_.count() + delta_matches_; }

 private:
  static constexpr std::uint64_t kEnd = UINT64_MAX;
  void settle();

  std::uint32_t key_;
  PostingsReader base_;
  const PostingsDelta* delta_ = nullptr;
  std::size_t mask_ = 0;   // first delta entry whose id is not below the base's
  std::size_t added_ = 0;  // next delta entry that may hold the key
  std::size_t delta_matches_ = 0;
  std::uint64_t current_ = kEnd;
};

// The ids in every list (leapfrog over the cursors).
std::vector<std::uint64_t> intersect_postings(std::vector<PostingCursor> cursors);

}  // namespace tessarin::live_index
