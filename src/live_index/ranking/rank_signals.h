// Rank signals: scores of one candidate path against a path query, and the
// order of the path search built on them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessarin::live_index {

struct CoChangePartner {
  std::uint32_t shared_commits = 0;
  float coupling_score = 0.0f;
};
using CoChangePartners = std::unordered_map<std::string, CoChangePartner>;

struct CoChangeAnchor {
  std::string anchor_path;
  CoChangePartners partners;
};

// Borrowed from its builder for one scoring call.
struct SignalContext {
  std::optional<std::uint32_t> shared_commits;
  std::optional<float> coupling_score;
  std::string_view query;  // normalised, letter case kept
  std::span<const std::string> query_tokens;
  std::optional<std::string_view> current_file;
  std::optional<std::string_view> anchor_path;
};

class RankSignal {
 public:
  virtual ~RankSignal() = default;
  virtual std::string_view name() const = 0;
  virtual float weight() const = 0;
  virtual float score(std::string_view path, const SignalContext& context) const = 0;
};

// Built once, never changed: path_match, then co_change.
std::span<const RankSignal* const> rank_signal_registry();

float combined_signal_score(std::string_view path, const SignalContext& context);
float path_match_score(std::string_view path, const SignalContext& context);
float co_change_score(std::string_view path, const SignalContext& context);

// The (shared commit count, coupling score) of an accepted partner.
std::optional<std::pair<std::uint32_t, float>> co_change_boost(std::string_view path, std::string_view query,
                                                               std::span<const std::string> query_tokens,
                                                               std::optional<std::string_view> current_file,
                                                               const CoChangeAnchor* anchor);

std::size_t shared_path_prefix_len(std::string_view anchor, std::string_view path);

// Some "/"-separated piece of `path` equals `token`, ASCII case ignored.
bool has_path_piece_ignoring_case(std::string_view path, std::string_view token);

// The last normal component ("/" and "\" separate; none after ".."); empty
// when there is none or it is not valid UTF-8.
std::string_view path_file_name(std::string_view path);
// The file name without its last extension; a leading dot does not count.
std::string_view path_file_stem(std::string_view path);

// The search order, built once per search. `key` computes what the order
// reads of one path; comparing keys equals comparing the paths.
class RankedCandidateOrder {
 public:
  RankedCandidateOrder(std::string_view query, std::span<const std::string> query_tokens,
                       std::optional<std::string_view> current_file, const CoChangeAnchor* anchor);

  struct Key {
    float score = 0.0f;
    bool equals_query = false;
    bool ends_with_query = false;
    std::size_t shared_prefix = 0;
    std::string_view path;
  };
  Key key(std::string_view path) const;
  // The same, with the path_match score already known to the caller.
  Key key(std::string_view path, std::optional<float> path_match) const;
  static bool before(const Key& a, const Key& b);
  bool operator()(std::string_view a, std::string_view b) const { return before(key(a), key(b)); }

 private:
  std::string_view query_;
  std::string lowered_query_;
  bool has_slash_ = false;
  std::span<const std::string> tokens_;
  std::optional<std::string_view> current_file_;
  const CoChangeAnchor* anchor_ = nullptr;
};

}  // namespace tessarin::live_index
