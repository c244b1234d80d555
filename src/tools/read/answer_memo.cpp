#include "tools/read/answer_memo.h"

namespace tessarin::tools::read_tools {

namespace {

// Same owner, or both empty. A weak pointer holds its control block, so a
// record made after the kept one was freed never compares equal to it.
bool same_owner(const std::weak_ptr<const void>& kept, const std::shared_ptr<const void>& now) {
  return !kept.owner_before(now) && !now.owner_before(kept);
}

}  // namespace

std::optional<AnswerMemo::Answer> AnswerMemo::find(const std::string& key,
                                                   const std::shared_ptr<const void>& outside) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !same_owner(it->second.outside, outside)) return std::nullopt;
  return it->second.answer;
}

void AnswerMemo::keep(std::string key, const std::shared_ptr<const void>& outside, const Answer& answer) const {
  const std::size_t size = key.size() + answer.text.size();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    bytes_ -= it->first.size() + it->second.answer.text.size();
    entries_.erase(it);
  }
  if (bytes_ + size > kMaxBytes) return;
  bytes_ += size;
  entries_.emplace(std::move(key), Entry{outside, answer});
}

}  // namespace tessarin::tools::read_tools
