#include "live_index/relations/git_temporal.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <exception>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/detached.hpp>

#include "common/release_storage.h"
#include "common/text.h"
#include "git/history.h"
#include "git/libgit2.h"
#include "git/repo_read.h"
#include "live_index/version/shared_index.h"
#include "observability/log.h"
#include "platform/memory.h"
#include "runtime/runtime.h"

namespace tessarin::live_index {
namespace {

constexpr std::string_view kTarget = "tessarin::live_index::git_temporal";
constexpr std::uint64_t kMaxCommits = 500;
constexpr std::int64_t kWindowSeconds = 7'776'000;
constexpr double kChurnDecay = -0.049510512897138946;  // -ln 2 / 14 days
constexpr std::size_t kMaxPairPaths = 50;
// The walk reads only the subtrees a commit changed, so two threads keep
// up; each more holds a repository handle's caches and pack buffers.
constexpr unsigned kWalkThreads = 2;
constexpr float kStrongJaccard = 0.15f;
constexpr float kWeakJaccard = 0.05f;

// libgit2's object cache (one limit for the whole process, 256 MiB by
// default) is held low while a pass runs: each walk thread's handle filled
// it with the trees of the commits it read, some 6 MiB on top of a Java
// tree's steady index, and reading them again costs the walk nothing it
// measures. So are its pack windows (1 GiB each, up to 8 GiB mapped): the
// walk reads trees all over the pack, and every page of it the walk
// touched stayed mapped, in the resident size, until the pass closed its
// handles (7 MiB of a 23 MiB pack on a Java tree's history). Small windows
// under a small limit are closed as the walk moves on; a window opened
// again maps pages the page cache still holds. The first pass in lowers
// the limits and the last one out puts back what it found.
constexpr ssize_t kPassCacheBytes = ssize_t{2} << 20;
constexpr std::size_t kPassWindowBytes = std::size_t{256} << 10;
constexpr std::size_t kPassMappedBytes = std::size_t{4} << 20;

class PassCacheLimit {
 public:
  PassCacheLimit() {
    std::lock_guard lock(mu());
    if (passes()++ > 0) return;
    ssize_t current = 0;
    if (git_libgit2_opts(GIT_OPT_GET_CACHED_MEMORY, &current, &saved()) != 0) saved() = -1;
    if (saved() > kPassCacheBytes) (void)git_libgit2_opts(GIT_OPT_SET_CACHE_MAX_SIZE, kPassCacheBytes);
    if (git_libgit2_opts(GIT_OPT_GET_MWINDOW_SIZE, &saved_window()) != 0) saved_window() = 0;
    if (git_libgit2_opts(GIT_OPT_GET_MWINDOW_MAPPED_LIMIT, &saved_mapped()) != 0) saved_mapped() = 0;
    if (saved_window() > kPassWindowBytes) (void)git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, kPassWindowBytes);
    if (saved_mapped() > kPassMappedBytes) (void)git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, kPassMappedBytes);
  }
  ~PassCacheLimit() {
    std::lock_guard lock(mu());
    if (--passes() > 0) return;
    if (saved() > kPassCacheBytes) (void)git_libgit2_opts(GIT_OPT_SET_CACHE_MAX_SIZE, saved());
    if (saved_window() > kPassWindowBytes) (void)git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, saved_window());
    if (saved_mapped() > kPassMappedBytes) (void)git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, saved_mapped());
  }
  PassCacheLimit(const PassCacheLimit&) = delete;
  PassCacheLimit& operator=(const PassCacheLimit&) = delete;

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static int& passes() {
    static int n = 0;
    return n;
  }
  static ssize_t& saved() {
    static ssize_t limit = -1;
    return limit;
  }
  static std::size_t& saved_window() {
    static std::size_t bytes = 0;
    return bytes;
  }
  static std::size_t& saved_mapped() {
    static std::size_t bytes = 0;
    return bytes;
  }
};

const git::HistoryStepTexts kTexts{"revwalk failed", "cannot push HEAD", "cannot set sorting", "revwalk error",
                                   "cannot find commit", "cannot get commit tree", "diff failed"};

struct HistoryCommit {
  std::string short_id, date, author, summary;
  std::vector<std::string> paths;
  std::int64_t time = 0;
  double age_days = 0.0;
};

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::string format_commit_date(std::int64_t time, int offset_minutes) {
  const std::int64_t local = time + static_cast<std::int64_t>(offset_minutes) * 60;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  const int abs_off = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", y, m, d, secs / 3600, (secs / 60) % 60,
                     secs % 60, offset_minutes < 0 ? '-' : '+', abs_off / 60, abs_off % 60);
}

std::string first_line(const char* message) {
  if (message == nullptr) return {};
  std::string_view all(message);
  if (!text::is_valid_utf8(all)) return {};
  std::string_view line = all.substr(0, all.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// More than 72 characters become the first 69 and "...".
std::string shorten_summary(const std::string& s) {
  std::size_t chars = 0, cut = std::string::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == 69) cut = i;
    ++chars;
  }
  if (chars <= 72) return s;
  return s.substr(0, cut) + "...";
}

struct FileAccumulator {
  std::vector<std::size_t> commits;
  std::map<std::string, std::uint32_t> authors;
  double churn = 0.0;
  std::size_t newest = 0;
};

GitTemporalIndex build_at(const std::filesystem::path& root, std::int64_t now_unix, bool fixed_now) {
  const auto started = std::chrono::steady_clock::now();
  auto opened = git::open_repo_or_message(root);
  if (!opened) return GitTemporalIndex::empty(GitTemporalState::unavailable(opened.error().message()));
  git::Repository repo = std::move(opened).value();
  const git::HistoryScope scope = git::history_scope(repo.get(), root.string());
  const auto wall_now = [&] {
    return fixed_now ? now_unix
                     : std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  };
  const PassCacheLimit low_cache;
  auto ids = git::collect_commit_ids(repo.get(), scope, wall_now() - kWindowSeconds, kMaxCommits, kTexts);
  if (!ids) return GitTemporalIndex::empty(GitTemporalState::unavailable(ids.error().message()));

  std::vector<HistoryCommit> commits(ids->size());
  auto visited = git::visit_commit_paths(
      repo.get(), scope, *ids, kTexts,
      [&](const git::CommitPaths& v) -> Result<void> {
        HistoryCommit& c = commits[v.index];
        char hex[GIT_OID_HEXSZ + 1] = {};
        git_oid_tostr(hex, sizeof hex, git_commit_id(v.commit));
        c.short_id.assign(hex, std::min<std::size_t>(7, std::char_traits<char>::length(hex)));
        c.time = git_commit_time(v.commit);
        c.date = format_commit_date(c.time, git_commit_time_offset(v.commit));
        const git_signature* author = git_commit_author(v.commit);
        const char* name = author != nullptr && author->name != nullptr ? author->name : "";
        c.author = text::is_valid_utf8(name) ? std::string(name) : std::string("unknown");
        c.summary = first_line(git_commit_message(v.commit));
        if (v.diffed) {
          for (const auto& p : *v.paths) {
            if (!text::is_valid_utf8(p)) continue;
            if (auto scoped = git::scoped_path(scope, p.c_str())) c.paths.push_back(std::move(*scoped));
          }
        }
        return {};
      },
      kWalkThreads, git::MergeDiffs::Skip);
  if (!visited) return GitTemporalIndex::empty(GitTemporalState::unavailable(visited.error().message()));
  const std::int64_t now = wall_now();
  for (auto& c : commits) c.age_days = std::max(static_cast<double>(now - c.time) / 86400.0, 0.0);
  repo.reset();

  GitTemporalIndex out = GitTemporalIndex::empty(GitTemporalState{GitTemporalState::Kind::Ready, {}});
  out.commits_analyzed = static_cast<std::uint32_t>(commits.size());
  if (commits.empty()) {
    out.compute_duration = std::chrono::steady_clock::now() - started;
    return out;
  }

  // Per file, over the distinct paths of each commit.
  std::unordered_map<std::string, FileAccumulator> acc;
  std::vector<std::vector<std::string>> distinct(commits.size());
  for (std::size_t i = 0; i < commits.size(); ++i) {
    HistoryCommit& c = commits[i];
    const double w = std::exp(c.age_days * kChurnDecay);
    auto& paths = distinct[i];
    paths = std::move(c.paths);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    for (const auto& p : paths) {
      auto [it, fresh] = acc.try_emplace(p);
      FileAccumulator& f = it->second;
      f.commits.push_back(i);
      ++f.authors[c.author];
      f.churn += w;
      if (fresh || c.age_days < commits[f.newest].age_days) f.newest = i;
    }
  }

  // Churn rank, least churned first.
  std::vector<std::pair<std::string, double>> by_churn;
  by_churn.reserve(acc.size());
  for (const auto& [p, f] : acc) by_churn.emplace_back(p, f.churn);
  std::stable_sort(by_churn.begin(), by_churn.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::unordered_map<std::string, float> churn_score;
  const std::size_t n = by_churn.size();
  for (std::size_t k = 0; k < n; ++k) {
    churn_score[by_churn[k].first] =
        n >= 2 ? static_cast<float>(k) / static_cast<float>(n - 1) : (by_churn[k].second > 0.0 ? 1.0f : 0.0f);
  }

  // Each path by its rank in byte order: a pair of ranks orders as the pair
  // of paths does, and the pairs and partner lists below hold ranks, not
  // copies of both paths (tens of thousands of pairs on a large tree).
  std::vector<const std::pair<const std::string, FileAccumulator>*> ranked;
  ranked.reserve(acc.size());
  for (const auto& entry : acc) ranked.push_back(&entry);
  std::sort(ranked.begin(), ranked.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<std::string_view> names(ranked.size());
  std::vector<std::uint32_t> commit_counts(ranked.size());
  std::unordered_map<std::string_view, std::uint32_t> rank_of;
  rank_of.reserve(ranked.size());
  for (std::uint32_t r = 0; r < ranked.size(); ++r) {
    names[r] = ranked[r]->first;
    commit_counts[r] = static_cast<std::uint32_t>(ranked[r]->second.commits.size());
    rank_of.emplace(names[r], r);
  }
  common::release_storage(ranked);

  // Pairs of the commits of at most 50 distinct paths, in the order of
  // their paths: each pair's two ranks in one word, counted by a sort.
  std::vector<std::uint64_t> pair_words;
  for (const auto& paths : distinct) {
    if (paths.size() > kMaxPairPaths) continue;
    std::vector<std::uint32_t> ranks;
    ranks.reserve(paths.size());
    for (const auto& p : paths) ranks.push_back(rank_of.at(p));
    for (std::size_t j = 0; j < ranks.size(); ++j)
      for (std::size_t k = j + 1; k < ranks.size(); ++k)
        pair_words.push_back(std::uint64_t{ranks[j]} << 32 | ranks[k]);
  }
  std::sort(pair_words.begin(), pair_words.end());
  struct Partner {
    std::uint32_t rank;
    float jaccard;
    std::uint32_t shared_commits;
  };
  struct StrongPair {
    std::uint32_t a, b;
    float jaccard;
  };
  std::vector<std::vector<Partner>> strong(names.size()), weak(names.size());
  std::vector<StrongPair> strong_pairs;
  for (std::size_t i = 0; i < pair_words.size();) {
    std::size_t end = i;
    while (end < pair_words.size() && pair_words[end] == pair_words[i]) ++end;
    const auto s = static_cast<std::uint32_t>(end - i);
    const auto ra = static_cast<std::uint32_t>(pair_words[i] >> 32);
    const auto rb = static_cast<std::uint32_t>(pair_words[i] & 0xffffffffu);
    i = end;
    const std::uint32_t uni = commit_counts[ra] + commit_counts[rb] - s;
    if (uni == 0) continue;
    const float j = static_cast<float>(s) / static_cast<float>(uni);
    if (s >= 2 && j >= kStrongJaccard) {
      strong[ra].push_back({rb, j, s});
      strong[rb].push_back({ra, j, s});
      strong_pairs.push_back({ra, rb, j});
    } else if (j >= kWeakJaccard) {
      weak[ra].push_back({rb, j, s});
      weak[rb].push_back({ra, j, s});
    }
  }
  common::release_storage(pair_words);
  // Ranks order as their paths do.
  const auto partner_order = [](const Partner& a, const Partner& b) {
    if (a.jaccard > b.jaccard) return true;
    if (b.jaccard > a.jaccard) return false;
    if (a.shared_commits != b.shared_commits) return a.shared_commits > b.shared_commits;
    return a.rank < b.rank;
  };
  const auto take_list = [&](std::vector<std::vector<Partner>>& lists, const std::string& path, std::size_t cap) {
    std::vector<Partner>& gathered = lists[rank_of.at(path)];
    std::sort(gathered.begin(), gathered.end(), partner_order);
    std::vector<HistoryCoChange> list;
    list.reserve(std::min(cap, gathered.size()));
    for (std::size_t k = 0; k < gathered.size() && k < cap; ++k)
      list.push_back({std::string(names[gathered[k].rank]), gathered[k].jaccard, gathered[k].shared_commits});
    common::release_storage(gathered);
    return list;
  };

  std::vector<std::shared_ptr<const CommitSummary>> summaries(commits.size());
  for (auto& [path, f] : acc) {
    FileHistory h;
    const HistoryCommit& newest = commits[f.newest];
    std::shared_ptr<const CommitSummary>& shared = summaries[f.newest];
    if (!shared) {
      shared = std::make_shared<const CommitSummary>(CommitSummary{
          newest.short_id, newest.date, newest.author, shorten_summary(newest.summary), newest.age_days});
    }
    h.last_commit = shared;
    std::uint32_t total = 0;
    for (const auto& [a, count] : f.authors) total += count;
    for (const auto& [a, count] : f.authors)
      h.ownership.push_back({a, count, 100.0f * (static_cast<float>(count) / static_cast<float>(total))});
    std::stable_sort(h.ownership.begin(), h.ownership.end(),
                     [](const AuthorShare& a, const AuthorShare& b) { return a.percent > b.percent; });
    if (h.ownership.size() > 5) h.ownership.resize(5);
    h.ownership.shrink_to_fit();
    h.co_changes = take_list(strong, path, 5);
    h.weak_co_changes = take_list(weak, path, 3);
    h.commit_count = static_cast<std::uint32_t>(f.commits.size());
    h.churn_score = churn_score[path];
    out.hotspots.push_back({path, h.churn_score});
    out.files.emplace(path, std::move(h));
  }
  std::sort(out.hotspots.begin(), out.hotspots.end(), [](const Hotspot& a, const Hotspot& b) {
    return a.churn_score != b.churn_score ? a.churn_score > b.churn_score : a.path < b.path;
  });
  if (out.hotspots.size() > 10) out.hotspots.resize(10);
  std::stable_sort(strong_pairs.begin(), strong_pairs.end(),
                   [](const StrongPair& a, const StrongPair& b) { return a.jaccard > b.jaccard; });
  if (strong_pairs.size() > 10) strong_pairs.resize(10);
  for (const StrongPair& p : strong_pairs)
    out.co_change_pairs.push_back({std::string(names[p.a]), std::string(names[p.b]), p.jaccard});
  out.compute_duration = std::chrono::steady_clock::now() - started;
  out.computed_at = std::chrono::system_clock::now();
  return out;
}

// The same record in fresh blocks, a commit shared by many files still
// one summary.
GitTemporalIndex packed(const GitTemporalIndex& built) {
  GitTemporalIndex out = GitTemporalIndex::empty(built.state);
  out.hotspots = built.hotspots;
  out.co_change_pairs = built.co_change_pairs;
  out.compute_duration = built.compute_duration;
  out.computed_at = built.computed_at;
  out.commits_analyzed = built.commits_analyzed;
  out.window_days = built.window_days;
  std::unordered_map<const CommitSummary*, SharedCommit> summaries;
  out.files.reserve(built.files.size());
  for (const auto& [path, h] : built.files) {
    FileHistory copy = h;
    auto [it, fresh] = summaries.try_emplace(&*h.last_commit);
    if (fresh) it->second = SharedCommit(std::make_shared<const CommitSummary>(*h.last_commit));
    copy.last_commit = it->second;
    out.files.emplace(path, std::move(copy));
  }
  return out;
}

// The pass runs on a thread of its own and the caller keeps a copy of its
// record. The pass's working sets (libgit2's objects and caches, the
// commits, the pair counts) came and went among the record's blocks, so a
// record built in a long-lived thread's arena left each page one of its
// blocks sat on resident for the session: on a Java tree some 8 MiB around
// a 3 MiB record. The pass's own arena holds nothing once its record goes,
// and the pass's thread frees it and trims that arena's end before it ends
// (no trim from another thread shortens an arena's end).
GitTemporalIndex compute_at(const std::filesystem::path& root, std::int64_t now_unix, bool fixed_now) {
  std::optional<GitTemporalIndex> built;
  std::exception_ptr failed;
  std::latch done(1), copied(1);
  const auto pass = [&](bool own_thread) {
    try {
      built.emplace(build_at(root, now_unix, fixed_now));
    } catch (...) {
      failed = std::current_exception();
    }
    if (!own_thread) return;
    done.count_down();
    copied.wait();
    built.reset();
    platform::release_thread_memory();
  };
  std::optional<GitTemporalIndex> out;
  std::optional<std::jthread> helper;
  try {
    helper.emplace(pass, true);
  } catch (const std::system_error&) {
    // No thread to be had: the pass runs here.
  }
  if (helper) {
    done.wait();
    try {
      if (built) out.emplace(packed(*built));
    } catch (...) {
      copied.count_down();  // the helper must not wait on a copy that failed
      throw;
    }
    copied.count_down();
    helper.reset();
  } else {
    pass(false);
    if (built) out.emplace(packed(*built));
  }
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

std::atomic<GitTemporalIndex (*)(const std::filesystem::path&)> g_compute_for_testing{nullptr};
std::atomic<std::uint64_t> g_next_task_id{1};

std::uint64_t duration_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The computation's outcome on the pool: a record, or the text of what it threw.
struct JobOutcome {
  std::optional<GitTemporalIndex> record;
  std::optional<std::string> panic;  // the message, when the throw carried one
};

runtime::asio::awaitable<void> run_git_temporal_job(std::filesystem::path root, std::shared_ptr<SharedIndex> shared,
                                                    std::uint64_t generation, bool had_ready,
                                                    runtime::BlockingPool* pool, std::uint64_t task_id) {
  auto outcome = std::make_shared<JobOutcome>();
  // Built outside the co_await: g++ 12 mishandles lambda temporaries there.
  std::function<void()> job = [outcome, root] {
    try {
      auto compute = g_compute_for_testing.load();
      outcome->record.emplace(compute != nullptr ? compute(root) : compute_git_temporal_index(root));
      // The walk's storage is free now; what it kept is small.
      platform::release_free_memory();
      platform::release_idle_arenas();
    } catch (const std::exception& e) {
      outcome->panic = e.what();
    } catch (...) {
      outcome->panic.emplace();
    }
  };
  auto ex = co_await runtime::asio::this_coro::executor;
  bool ran = true;
  try {
    co_await runtime::run_on_pool(*pool, ex, std::move(job));
  } catch (...) {
    ran = false;  // the pool could not take the job; nothing is published
  }
  if (!ran) co_return;
  if (outcome->record) {
    const std::uint64_t files = outcome->record->files.size();
    const std::uint64_t commits = outcome->record->commits_analyzed;
    const std::uint64_t ms = duration_ms(outcome->record->compute_duration);
    if (publish_git_temporal_state(*shared, std::move(*outcome->record), generation)) {
      log::info(kTarget, "git temporal index computed", {{"files", files}, {"commits", commits}, {"duration_ms", ms}});
    } else {
      log::trace(kTarget, "stale git temporal publication skipped",
                 {{"expected_gen", generation}, {"files", files}, {"commits", commits}, {"duration_ms", ms}});
    }
    co_return;
  }
  const std::string description =
      outcome->panic && !outcome->panic->empty()
          ? fmt::format("task {} panicked with message {:?}", task_id, *outcome->panic)
          : fmt::format("task {} panicked", task_id);
  log::warn(kTarget, fmt::format("git temporal computation panicked: {}", description));
  if (had_ready) co_return;
  if (!publish_git_temporal_state(
          *shared, GitTemporalIndex::empty(GitTemporalState::unavailable("computation panicked: " + description)),
          generation)) {
    log::trace(kTarget, "stale git temporal panic-state publication skipped", {{"expected_gen", generation}});
  }
}

}  // namespace

GitTemporalIndex GitTemporalIndex::empty(GitTemporalState state) {
  GitTemporalIndex out;
  out.state = std::move(state);
  return out;
}

GitTemporalIndex compute_git_temporal_index(const std::filesystem::path& root) { return compute_at(root, 0, false); }

GitTemporalIndex compute_git_temporal_index_at(const std::filesystem::path& root, std::int64_t now_unix) {
  return compute_at(root, now_unix, true);
}

void start_git_temporal_computation(std::shared_ptr<SharedIndex> shared, std::filesystem::path root,
                                    std::uint64_t generation) {
  runtime::Runtime* rt = runtime::current();
  if (rt == nullptr || shared == nullptr) return;
  const bool had_ready = load_git_temporal_state(*shared)->state.kind == GitTemporalState::Kind::Ready;
  if (!had_ready &&
      !publish_git_temporal_state(*shared, GitTemporalIndex::empty(GitTemporalState{GitTemporalState::Kind::Computing, {}}),
                                  generation)) {
    log::trace(kTarget, "stale git temporal computing-state publication skipped", {{"expected_gen", generation}});
  }
  const std::uint64_t task_id = g_next_task_id.fetch_add(1);
  runtime::asio::co_spawn(rt->executor(),
                          run_git_temporal_job(std::move(root), std::move(shared), generation, had_ready,
                                               &rt->blocking(), task_id),
                          runtime::asio::detached);
}

std::string format_relative_age(double days) {
  const auto count = [](double v) -> std::uint64_t {
    const double r = std::round(v);  // halves away from zero
    if (!(r >= 0.0)) return 0;
    if (r >= 4294967295.0) return 4294967295ull;
    return static_cast<std::uint64_t>(r);
  };
  if (days < 0) return "just now";
  if (days < 1) return "today";
  if (days < 7) return fmt::format("{}d ago", count(days));
  if (days < 30) return fmt::format("{}w ago", count(days / 7));
  return fmt::format("{}mo ago", count(days / 30));
}

void set_git_temporal_compute_for_testing(GitTemporalIndex (*compute)(const std::filesystem::path& root)) {
  g_compute_for_testing.store(compute);
}

}  // namespace tessarin::live_index
