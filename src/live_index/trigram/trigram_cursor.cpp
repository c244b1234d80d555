/*
 * Walks two ascending id sources in step, the base list of a key and the delta entries whose set
 * holds it. The constructor, next() and seek() only move the raw positions; each then calls
 * settle(), which restores the invariant that current_ is the smallest live id.
 * intersect_postings() drives several such cursors by the one with the lowest size bound.
 */
#include "live_index/trigram/trigram_cursor.h"

#include <algorithm>

namespace tessarin::live_index {

PostingCursor::PostingCursor(const TrigramIndex& index, std::uint32_t key) : key_(key), delta_(index.delta.get()) {
  if (const PostingsBase* b = index.base.get()) {
    const std::size_t k = b->find(key);
    if (k != b->keys.size()) base_ = PostingsReader(*b, k);
  }
  if (delta_ != nullptr) {
    // An entry with null trigrams adds nothing here, yet still voids its base id in settle().
    for (const DeltaEntry& e : *delta_) delta_matches_ += e.trigrams && e.trigrams->contains_key(key) ? 1 : 0;
  }
  settle();
}

// Skips voided base ids and delta entries without the key, then picks the
// smaller head.
void PostingCursor::settle() {
  const std::size_t dn = delta_ != nullptr ? delta_->size() : 0;
  while (!base_.done()) {
    while (mask_ < dn && (*delta_)[mask_].id < base_.id()) ++mask_;
    // Any delta entry voids the id, even one lacking the key: the file's new text may have lost
    // it.
    if (mask_ < dn && (*delta_)[mask_].id == base_.id()) {
      base_.next();  // its delta entry speaks for it
      continue;
    }
    break;
  }
  while (added_ < dn && !((*delta_)[added_].trigrams && (*delta_)[added_].trigrams->contains_key(key_))) ++added_;
  // An exhausted side reads as kEnd, so current_ is kEnd only once both are.
  const std::uint64_t b = !base_.done() ? base_.id() : kEnd;
  const std::uint64_t d = added_ < dn ? (*delta_)[added_].id : kEnd;
  current_ = std::min(b, d);
}

void PostingCursor::next() {
  if (current_ == kEnd) return;
  // After settle() the two heads never share an id, so just one side advances.
  if (!base_.done() && base_.id() == current_) base_.next();
  const std::size_t dn = delta_ != nullptr ? delta_->size() : 0;
  if (added_ < dn && (*delta_)[added_].id == current_) ++added_;
  settle();
}

void PostingCursor::seek(std::uint64_t target) {
  if (current_ == kEnd || current_ >= target) return;
  base_.seek(target);
  if (delta_ != nullptr) {
    auto by_id = [](const DeltaEntry& e, std::uint64_t t) { return e.id < t; };
    // Positions only move forward, so the search starts at the current one.
    mask_ = static_cast<std::size_t>(
        std::lower_bound(delta_->begin() + static_cast<std::ptrdiff_t>(mask_), delta_->end(), target, by_id) -
        delta_->begin());
    added_ = static_cast<std::size_t>(
        std::lower_bound(delta_->begin() + static_cast<std::ptrdiff_t>(added_), delta_->end(), target, by_id) -
        delta_->begin());
  }
  settle();
}

std::vector<std::uint64_t> intersect_postings(std::vector<PostingCursor> cursors) {
  std::vector<std::uint64_t> out;
  if (cursors.empty()) return out;
  std::stable_sort(cursors.begin(), cursors.end(),
                   [](const PostingCursor& a, const PostingCursor& b) { return a.size_bound() < b.size_bound(); });
  PostingCursor& lead = cursors[0];
  while (!lead.done()) {
    const std::uint64_t candidate = lead.id();
    std::uint64_t highest = candidate;
    for (std::size_t i = 1; i < cursors.size(); ++i) {
      cursors[i].seek(candidate);
      if (cursors[i].done()) return out;
      highest = std::max(highest, cursors[i].id());
    }
    // Lists {2, 9} and {5, 9, 12}: candidate 2 gives highest 5, the lead seeks to 9, and 9
    // matches.
    if (highest == candidate) {
      out.push_back(candidate);
      lead.next();
    } else {
      lead.seek(highest);
    }
  }
  return out;
}

}  // namespace tessarin::live_index
