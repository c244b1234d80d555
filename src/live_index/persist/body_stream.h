// A snapshot body made of pieces, each encoded on its own, handed out in
// order. With `parallel`, the pieces of a wave are encoded on the indexing
// pool while a writer thread hands the previous wave to the sink, and the
// body's 1 MiB blocks are hashed on the pool as soon as their bytes are
// there. Whoever runs what, the bytes, their order and the digest (the
// SHA-256 of the blocks' SHA-256s) are the same. At most a few waves of
// pieces are held at once; bytes a piece lends (a file's content, the
// trigram postings) are never copied.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hash/sha256.h"

namespace tessarin::live_index::persist {

// The bytes of one piece: its own, with lent views spliced in where they
// were lent. A lent view must outlive the stream.
class Piece {
 public:
  std::string& bytes() { return bytes_; }
  // Placed after what bytes() holds now.
  void lend(std::string_view s) {
    if (!s.empty()) lent_.emplace_back(bytes_.size(), s);
  }
  // Before everything put or lent so far.
  void prepend(std::string_view s);
  void clear() {
    bytes_.clear();
    lent_.clear();
  }
  // f(view) for each part, in order, none empty.
  template <typename F>
  void for_each_part(F&& f) const {
    std::size_t at = 0;
    for (const auto& [place, view] : lent_) {
      if (place > at) f(std::string_view(bytes_).substr(at, place - at));
      f(view);
      at = place;
    }
    if (bytes_.size() > at) f(std::string_view(bytes_).substr(at));
  }

 private:
  std::string bytes_;
  std::vector<std::pair<std::size_t, std::string_view>> lent_;
};

struct BodyPlan {
  std::size_t pieces = 0;
  // Roughly the bytes piece i will own, to size the waves.
  std::function<std::uint64_t(std::size_t)> estimate;
  // Fills piece i (given empty); called once for each, on any thread.
  std::function<void(std::size_t, Piece&)> produce;
  // A wave ends past this many estimated bytes or pieces. Up to three
  // waves are held at once, on top of the index being written: 4 MiB still
  // gives each of a pool's threads a piece or more.
  std::uint64_t wave_bytes = std::uint64_t{4} << 20;
  std::size_t wave_pieces = 64;
};

// Takes the body's bytes in order, a run of parts at a time; the views hold
// until it returns. False stops the stream.
using PartsSink = std::function<bool(std::span<const std::string_view>)>;

struct BodyEnd {
  std::uint64_t bytes = 0;
  hash::Sha256Digest digest{};  // of the blocks' digests, in order
};

// None once the sink refused. A piece's exception is rethrown here, after
// the writer has stopped.
std::optional<BodyEnd> stream_body(const BodyPlan& plan, const PartsSink& sink, bool parallel);

}  // namespace tessarin::live_index::persist
