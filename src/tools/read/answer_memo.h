// Answers rendered from one index version, kept beside it (in a FileMapMemo
// slot of the version). The file map never changes under its identity, so
// an answer made from it answers every later request with the same key
// against that map; the slot starts a new memo once the map changes. What
// an answer reads from outside the version (the git history record) is kept
// with its entry, by identity: a newer record is a miss, never a stale hit.
// Bounded in bytes: once full, answers are still rendered, just not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tessarin::tools::read_tools {

class AnswerMemo {
 public:
  struct Answer {
    std::string text;
    std::uint64_t saved = 0;  // the tokens-saved figure the text was made with
  };

  static constexpr std::size_t kMaxBytes = 4u << 20;

  AnswerMemo() = default;
  // Moved only while empty, into its slot.
  AnswerMemo(AnswerMemo&&) noexcept {}

  std::optional<Answer> find(const std::string& key, const std::shared_ptr<const void>& outside) const;
  void keep(std::string key, const std::shared_ptr<const void>& outside, const Answer& answer) const;

 private:
  struct Entry {
    std::weak_ptr<const void> outside;
    Answer answer;
  };
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, Entry> entries_;
  mutable std::size_t bytes_ = 0;
};

}  // namespace tessarin::tools::read_tools
