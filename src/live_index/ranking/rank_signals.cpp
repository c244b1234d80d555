/*
 * Scores one candidate path against a query and reduces the result to a sortable key. Two
 * stateless signals, path match and co-change, are summed; RankedCandidateOrder::key fills a
 * SignalContext, asks co_change_boost whether the path is an accepted partner, and stores the sum
 * beside the tie-breakers that before() reads. The co-change signal leans on the path signal: it
 * runs path_match_score on the anchor to see whether the query names it. Query, tokens, anchor and
 * paths are borrowed, so the caller keeps them alive while the order and its keys are in use.
 */
#include "live_index/ranking/rank_signals.h"

#include <array>
#include <cmath>

#include "common/text.h"

namespace tessarin::live_index {
namespace {

// The rules are tried strongest first and one value is returned, so these numbers never add up
// within path_match_score. kName is also the gate in co_change_score.
constexpr float kExactOrSuffix = 1000.0f;
constexpr float kNameWithDirs = 1000.0f;
constexpr float kName = 100.0f;
constexpr float kStemPrefix = 50.0f;
constexpr float kAllTokens = 10.0f;

// Works on a copy with "/" separators and no leading "./", so "./Cargo.lock" is compared as
// "Cargo.lock". File names match with letter case in any folder, while the workflow rule needs its
// folder at the start of the path.
bool is_excluded_anchor(std::string_view anchor) {
  std::string a(anchor);
  for (char& c : a) {
    if (c == '\\') c = '/';
  }
  std::string_view s = a;
  while (s.starts_with("./")) s.remove_prefix(2);
  const std::size_t slash = s.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  static constexpr std::array<std::string_view, 8> kChurnFiles = {
      "Cargo.lock",  "package-lock.json", "yarn.lock",    "pnpm-lock.yaml",
      "poetry.lock", "uv.lock",           "CHANGELOG.md", ".release-please-manifest.json"};
  for (std::string_view f : kChurnFiles) {
    if (name == f) return true;
  }
  constexpr std::string_view kWorkflows = ".github/workflows/";
  if (s.starts_with(kWorkflows)) {
    const std::string_view rest = s.substr(kWorkflows.size());
    if (rest.ends_with(".yml") || rest.ends_with(".yaml")) return true;
  }
  return false;
}

class PathMatchSignal final : public RankSignal {
 public:
  std::string_view name() const override { return "path_match"; }
  float weight() const override { return 1.0f; }
  float score(std::string_view path, const SignalContext& context) const override {
    return path_match_score(path, context);
  }
};

class CoChangeSignal final : public RankSignal {
 public:
  std::string_view name() const override { return "co_change"; }
  float weight() const override { return 1.0f; }
  float score(std::string_view path, const SignalContext& context) const override {
    return co_change_score(path, context);
  }
};

// key() recognises the path signal by the address of this object, so the registry must point at it
// and not at another instance.
const PathMatchSignal kPathMatch;
const CoChangeSignal kCoChange;
const std::array<const RankSignal*, 2> kRegistry = {&kPathMatch, &kCoChange};

}  // namespace

std::span<const RankSignal* const> rank_signal_registry() { return kRegistry; }

bool has_path_piece_ignoring_case(std::string_view path, std::string_view token) {
  std::size_t start = 0;
  // The bound is <= so that the empty piece after a trailing "/" is tested too: "a/" has the
  // pieces "a" and "". Then start becomes size + 1 and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (text::ascii_iequals(path.substr(start, end - start), token)) return true;
    start = end + 1;
  }
  return false;
}

// Walks from the end and returns a view into `path`. "src/foo/./" loses its slash, then its "."
// piece, and gives "foo".
std::string_view path_file_name(std::string_view path) {
  const auto sep = [](char c) { return c == '/' || c == '\\'; };
  std::size_t end = path.size();
  while (true) {
    while (end > 0 && sep(path[end - 1])) --end;
    if (end == 0) return {};
    std::size_t start = end;
    while (start > 0 && !sep(path[start - 1])) --start;
    const std::string_view piece = path.substr(start, end - start);
    if (piece == ".") {
      end = start;
      continue;
    }
    if (piece == ".." || !text::is_valid_utf8(piece)) return {};
    return piece;
  }
}

std::string_view path_file_stem(std::string_view path) {
  const std::string_view name = path_file_name(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

float path_match_score(std::string_view path, const SignalContext& context) {
  const auto tokens = context.query_tokens;
  if (tokens.empty()) return 0.0f;
  const std::string_view q = context.query;
  // The suffix rule needs a "/" in the query: "net/a.h" scores 1000 on "src/net/a.h", while "a.h"
  // alone falls through to the file-name rule below. The size test keeps the substr offset from
  // wrapping around.
  if (text::ascii_iequals(path, q) || (q.find('/') != std::string_view::npos && path.size() >= q.size() &&
                                       text::ascii_iequals(path.substr(path.size() - q.size()), q))) {
    return kExactOrSuffix;
  }
  const std::string& last = tokens.back();
  if (!last.empty() && text::ascii_iequals(path_file_name(path), last)) {
    if (tokens.size() < 2) return kName;
    // The earlier tokens must each equal a whole piece, in no particular order. For "src/net/a.h",
    // tokens "net" and "a.h" give 1000, but "ne" and "a.h" give 100.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      if (!has_path_piece_ignoring_case(path, tokens[i])) return kName;
    }
    return kNameWithDirs;
  }
  if (last.size() >= 3 && text::ascii_istarts_with(path_file_stem(path), last)) return kStemPrefix;
  for (const std::string& t : tokens) {
    if (!text::ascii_icontains(path, t)) return 0.0f;
  }
  return kAllTokens;
}

// The value depends on the context alone, which must already hold the partner's numbers for the
// path being scored. The anchor needs at least 100 from path_match_score, so a stem prefix (50) or
// scattered tokens (10) leave the signal off.
float co_change_score(std::string_view /*path*/, const SignalContext& context) {
  // Every gate must pass; the cheap ones go first.
  if (!context.anchor_path) return 0.0f;
  if (!context.shared_commits || *context.shared_commits < 2 || !context.coupling_score) return 0.0f;
  const float c = *context.coupling_score;
  // A NaN or infinity let through here would spread into the summed score and upset the order.
  if (!std::isfinite(c) || c <= 0.0f) return 0.0f;
  const std::string_view anchor = *context.anchor_path;
  if (is_excluded_anchor(anchor)) return 0.0f;
  // Only a query that names the anchor itself turns the signal on.
  if (path_match_score(anchor, context) < kName) return 0.0f;
  return c;
}

float combined_signal_score(std::string_view path, const SignalContext& context) {
  float total = 0.0f;
  for (const RankSignal* s : rank_signal_registry()) total += s->weight() * s->score(path, context);
  return total;
}

std::optional<std::pair<std::uint32_t, float>> co_change_boost(std::string_view path, std::string_view query,
                                                               std::span<const std::string> query_tokens,
                                                               std::optional<std::string_view> current_file,
                                                               const CoChangeAnchor* anchor) {
  if (anchor == nullptr || anchor->partners.empty()) return std::nullopt;
  const auto it = anchor->partners.find(std::string(path));
  if (it == anchor->partners.end()) return std::nullopt;
  SignalContext ctx;
  ctx.shared_commits = it->second.shared_commits;
  ctx.coupling_score = it->second.coupling_score;
  ctx.query = query;
  ctx.query_tokens = query_tokens;
  ctx.current_file = current_file;
  ctx.anchor_path = anchor->anchor_path;
  if (co_change_score(path, ctx) > 0.0f) return std::pair{it->second.shared_commits, it->second.coupling_score};
  return std::nullopt;
}

std::size_t shared_path_prefix_len(std::string_view anchor, std::string_view path) {
  const auto split = [](std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = s.find('/', start);
      if (end == std::string_view::npos) {
        out.push_back(s.substr(start));
        return out;
      }
      out.push_back(s.substr(start, end - start));
      start = end + 1;
    }
  };
  const auto a = split(anchor);
  const auto p = split(path);
  // The anchor's file name is left out, so "src/net/x.c" against "src/net/y.c" counts 2. An anchor
  // without folders keeps its single piece and counts 1 only for a path starting with that piece.
  const std::size_t anchor_dirs = a.size() == 1 ? 1 : a.size() - 1;
  const std::size_t n = std::min(p.size(), anchor_dirs);
  std::size_t count = 0;
  while (count < n && text::ascii_iequals(a[count], p[count])) ++count;
  return count;
}

RankedCandidateOrder::RankedCandidateOrder(std::string_view query, std::span<const std::string> query_tokens,
                                           std::optional<std::string_view> current_file,
                                           const CoChangeAnchor* anchor)
    : query_(query),
      lowered_query_(text::ascii_lower(query)),
      has_slash_(query.find('/') != std::string_view::npos),
      tokens_(query_tokens),
      current_file_(current_file),
      anchor_(anchor) {}

RankedCandidateOrder::Key RankedCandidateOrder::key(std::string_view path) const {
  return key(path, std::nullopt);
}

RankedCandidateOrder::Key RankedCandidateOrder::key(std::string_view path, std::optional<float> path_match) const {
  Key k;
  k.path = path;
  SignalContext ctx;
  ctx.query = query_;
  ctx.query_tokens = tokens_;
  ctx.current_file = current_file_;
  if (anchor_ != nullptr) ctx.anchor_path = anchor_->anchor_path;
  // A rejected partner leaves both fields empty, and co_change_score then returns 0.
  if (auto boost = co_change_boost(path, query_, tokens_, current_file_, anchor_)) {
    ctx.shared_commits = boost->first;
    ctx.coupling_score = boost->second;
  }
  if (path_match) {
    float total = 0.0f;
    for (const RankSignal* s : rank_signal_registry()) {
      // Only the path signal is replaced by the known value, which must equal path_match_score for
      // this path and query, or the order differs from the one-argument form.
      total += s->weight() * (s == &kPathMatch ? *path_match : s->score(path, ctx));
    }
    k.score = total;
  } else {
    k.score = combined_signal_score(path, ctx);
  }
  // Exact and suffix matches both score 1000; these flags part them. For the query "net/a.h",
  // "net/a.h" sorts ahead of "src/net/a.h".
  k.equals_query = text::ascii_iequals(path, lowered_query_);
  k.ends_with_query = has_slash_ && text::ascii_iends_with(path, lowered_query_);
  if (current_file_) k.shared_prefix = shared_path_prefix_len(*current_file_, path);
  return k;
}

// Meaningful only for keys built from the same query, anchor and current file. Equal scores go on
// to the tie-breakers, and the final byte comparison leaves no two different paths tied.
bool RankedCandidateOrder::before(const Key& a, const Key& b) {
  if (a.score > b.score) return true;
  if (b.score > a.score) return false;
  if (a.equals_query != b.equals_query) return a.equals_query;
  if (a.ends_with_query != b.ends_with_query) return a.ends_with_query;
  if (a.shared_prefix != b.shared_prefix) return a.shared_prefix > b.shared_prefix;
  if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
  return a.path < b.path;
}

}  // namespace tessarin::live_index
