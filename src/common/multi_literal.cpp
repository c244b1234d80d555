/*
 * Builds a table-driven matcher in the constructor and runs it in find_end with one table lookup
 * per text byte. Bytes are first mapped to small classes, so a table row needs one entry per class
 * rather than 256. Construction goes from classes to trie to completed table, each step relying on
 * the one before.
 */
#include "common/multi_literal.h"

#include <deque>

namespace tessarin::common {

namespace {
unsigned char fold(unsigned char c, bool ascii_fold) {
  return ascii_fold && c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}
}  // namespace

MultiLiteral::MultiLiteral(const std::vector<std::string>& terms, bool ascii_fold) {
  // Bytes that occur in no term share class 0.
  for (const std::string& t : terms) {
    for (char ch : t) {
      const unsigned char c = fold(static_cast<unsigned char>(ch), ascii_fold);
      if (byte_class_[c] == 0) byte_class_[c] = static_cast<std::uint8_t>(classes_++);
    }
  }
  if (ascii_fold) {
    // Upper case takes the lower-case class, so the trie loop and find_end can look up raw bytes
    // without folding them.
    for (unsigned c = 'A'; c <= 'Z'; ++c) byte_class_[c] = byte_class_[c + 32];
  }
  // The trie first (0 = no edge), then the failure links fill every gap.
  std::vector<std::uint32_t> trie(classes_, 0);
  accepting_.assign(1, false);
  for (const std::string& t : terms) {
    std::uint32_t s = 0;
    for (char ch : t) {
      const std::uint32_t k = byte_class_[static_cast<unsigned char>(ch)];
      if (trie[s * classes_ + k] == 0) {
        // No trie edge leads back to the root, which frees 0 to mean no edge.
        trie[s * classes_ + k] = static_cast<std::uint32_t>(accepting_.size());
        accepting_.push_back(false);
        trie.resize(accepting_.size() * classes_, 0);
      }
      s = trie[s * classes_ + k];
    }
    accepting_[s] = true;
  }
  next_ = trie;
  std::vector<std::uint32_t> failure(accepting_.size(), 0);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t k = 0; k < classes_; ++k) {
    if (trie[k] != 0) queue.push_back(trie[k]);
  }
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    // With terms he and she, the state for she fails to the one for he and inherits its
    // acceptance.
    if (accepting_[failure[s]]) accepting_[s] = true;
    for (std::uint32_t k = 0; k < classes_; ++k) {
      const std::uint32_t child = trie[s * classes_ + k];
      if (child != 0) {
        // Breadth-first order means the failure state is shallower than s, so its row is already
        // complete.
        failure[child] = next_[failure[s] * classes_ + k];
        queue.push_back(child);
        next_[s * classes_ + k] = child;
      } else {
        next_[s * classes_ + k] = next_[failure[s] * classes_ + k];
      }
    }
  }
}

std::optional<std::size_t> MultiLiteral::find_end(std::string_view text, std::size_t from) const {
  // An empty term makes the root accepting and matches at once.
  if (accepting_[0]) return from;
  std::uint32_t s = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    s = next_[s * classes_ + byte_class_[static_cast<unsigned char>(text[i])]];
    if (accepting_[s]) return i + 1;
  }
  return std::nullopt;
}

}  // namespace tessarin::common
