// The sections that read project files: the hook adoption log and the
// frecency database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/text.h"
#include "install/runtime_files.h"
#include "platform/platform.h"
#include "tools/render/health_sections.h"
#include "tools/render/provenance.h"

namespace tessarin::tools::render {

namespace fs = std::filesystem;
namespace li = live_index;

namespace {

// The position of a word here is the HookWorkflow value and also the index into
// HookAdoptionCounts::workflows, so this list, the labels below and the enum must keep the same
// order. A word moved alone would put its counts under another workflow's label.
constexpr std::string_view kWorkflowWords[] = {"source-read", "source-search", "repo-start", "prompt-context",
                                               "post-edit-impact"};
constexpr std::string_view kWorkflowLabels[] = {"Source read", "Source search", "Repo start", "Prompt context",
                                                "Post-edit impact"};
// Same order as HookOutcome: count_line casts a position in this list to the enum, and
// render_hook_adoption casts the enum back to print the word.
constexpr std::string_view kOutcomeWords[] = {"routed", "no-sidecar", "sidecar-error", "daemon-fallback"};

// The match is exact and case-sensitive; -1 means the word is not in the list, which count_line
// takes as a reason to skip the line.
template <std::size_t N>
int word_index(const std::string_view (&words)[N], std::string_view w) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == w) return static_cast<int>(i);
  return -1;
}

// Counts one log line; false when it is not UTF-8 (the whole log then counts nothing).
bool count_line(std::string_view line, const std::optional<std::string>& session, HookAdoptionCounts& counts) {
  // Validity is checked on whole lines, not on read chunks, because a chunk may end inside a
  // multi-byte character while a newline byte never occurs within one.
  if (!text::is_valid_utf8(line)) return false;
  // The fields are session, workflow, outcome and, optionally, more text after a third tab that is
  // ignored: "s1\trepo-start\trouted\tx" counts one routed repo start for session s1. A line with
  // fewer than two tabs is skipped without failing the log.
  const std::size_t t1 = line.find('\t');
  if (t1 == std::string_view::npos) return true;
  const std::size_t t2 = line.find('\t', t1 + 1);
  if (t2 == std::string_view::npos) return true;
  const std::size_t t3 = line.find('\t', t2 + 1);
  // With no session id nothing is filtered, so the lines of all sessions in the log are counted
  // together.
  if (session && line.substr(0, t1) != *session) return true;
  const int wf = word_index(kWorkflowWords, line.substr(t1 + 1, t2 - t1 - 1));
  const std::string_view outcome_word =
      t3 == std::string_view::npos ? line.substr(t2 + 1) : line.substr(t2 + 1, t3 - t2 - 1);
  const int oc = word_index(kOutcomeWords, outcome_word);
  // An unknown workflow or outcome drops only this line. The check must come before the index is
  // used, since -1 would reach outside the workflows array.
  if (wf < 0 || oc < 0) return true;
  HookRouting& r = counts.workflows[wf];
  switch (static_cast<HookOutcome>(oc)) {
    case HookOutcome::Routed: ++r.routed; break;
    case HookOutcome::NoSidecar: ++r.no_sidecar; break;
    case HookOutcome::SidecarError: ++r.sidecar_errors; break;
    case HookOutcome::DaemonFallback: ++r.daemon_fallback; break;
  }
  // Set once and then left alone, so it holds the outcome of the earliest matching line in file
  // order; later repo starts only add to the counters.
  if (wf == static_cast<int>(HookWorkflow::RepoStart) && !counts.first_repo_start)
    counts.first_repo_start = static_cast<HookOutcome>(oc);
  return true;
}

// The whole must not be zero; render_hook_adoption returns before calling this when its total is
// 0. Halves round up: 1 of 8 is 12.5 and gives 13, 2 of 3 gives 67.
std::uint64_t percent_rounded(std::uint64_t part, std::uint64_t whole) {
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(part) / static_cast<double>(whole) * 100.0));
}

// Every row of the table scored as it is read; none when the statement or
// a row fails.
std::optional<std::vector<ScoredPath>> read_top_frecent(sqlite::Connection& conn, std::int64_t now) {
  auto st = conn.prepare("SELECT path, last_access_ts, hit_count FROM frecency");
  if (!st) return std::nullopt;
  FrecencyTop top;
  while (true) {
    auto more = st->step();
    // A failed step and the end of the rows are different results: the first discards everything
    // gathered so far, the second ends the loop normally.
    if (!more) return std::nullopt;
    if (!*more) break;
    auto path = st->column_text_view(0);
    auto ts = st->column_int64(1);
    auto hits = st->column_int64(2);
    if (!path || !ts || !hits) return std::nullopt;
    // The offer copies a path that places before the next step, after which sqlite may reuse the
    // row's text. The table is never held in memory as a whole, only the best ten rows.
    top.offer(*path, li::frecency_score(*hits, *ts, now));
  }
  return top.take();
}

}  // namespace

std::optional<std::string> read_sidecar_session_id(const fs::path& root) {
  const fs::path tagged = root / install::sidecar_session_file_path();
  auto text = install::read_runtime_file(tagged.parent_path(), tagged.filename().string(), "sidecar.session");
  if (!text.ok()) return std::nullopt;
  // Trimming matters for the comparison in count_line: a newline left at the end of the id would
  // make it differ from the first field of every log line.
  std::string id(text::trim(*text.value));
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<HookAdoptionCounts> count_hook_adoption(const fs::path& root, const std::optional<std::string>& session) {
  // Read as the hook writes it: in the data folder itself, never through a
  // link, a regular file only. A log a repository commits as a link to
  // /dev/zero would otherwise be read without end, its one line growing
  // until memory runs out.
  const platform::UniqueFd dir(platform::open_data_dir(root, false));
  if (!dir.ok()) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the file type check
  // that follows then turns it away.
  platform::UniqueFd fd(::openat(dir.get(), "hook-adoption.log", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  // The check is made on the open descriptor, so it describes the very file that is read, even if
  // the name is replaced in the meantime.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  HookAdoptionCounts counts;
  // Holds the start of a line that a read cut off. If one chunk ends in "s1\tsource-" and the next
  // begins with "read\trouted\n", the two are joined here before the line is counted.
  std::string carry;
  std::string buf(1 << 16, '\0');
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal has consumed nothing, so it is simply repeated; another
      // error gives up the counts.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(chunk);
        break;
      }
      std::string_view line = chunk.substr(0, nl);
      chunk.remove_prefix(nl + 1);
      // Only a line that began in an earlier chunk is copied; the others are viewed directly in
      // the buffer. After the join, line points into carry, which is why carry is cleared only
      // once count_line has returned.
      if (!carry.empty()) {
        carry.append(line);
        line = carry;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const bool ok = count_line(line, session, counts);
      carry.clear();
      if (!ok) return std::nullopt;
    }
  }
  // A last line without a newline is still in carry when the file ends and counts like the others.
  if (!carry.empty() && !count_line(carry, session, counts)) return std::nullopt;
  return counts;
}

void format_hook_routing(std::vector<std::string>& lines, std::string_view label, const HookRouting& c) {
  if (c.sum() == 0) return;
  // The routed figure is printed even when it is 0, the other three only when they occurred: "Repo
  // start: routed 0, no sidecar 2".
  std::string line = fmt::format("{}: routed {}", label, c.routed);
  if (c.daemon_fallback > 0) line += fmt::format(", daemon fallback {}", c.daemon_fallback);
  if (c.no_sidecar > 0) line += fmt::format(", no sidecar {}", c.no_sidecar);
  if (c.sidecar_errors > 0) line += fmt::format(", sidecar errors {}", c.sidecar_errors);
  lines.push_back(std::move(line));
}

std::string render_hook_adoption(const HookAdoptionCounts& counts) {
  HookRouting t;
  for (const HookRouting& w : counts.workflows) {
    t.routed += w.routed;
    t.no_sidecar += w.no_sidecar;
    t.sidecar_errors += w.sidecar_errors;
    t.daemon_fallback += w.daemon_fallback;
  }
  const std::uint64_t total = t.sum();
  if (total == 0) return {};
  // A daemon fallback counts as success here. With 6 routed, 2 daemon fallbacks, 1 no sidecar and
  // 1 sidecar error the report says 8/10 (80%) and 2 fail-open outcomes.
  const std::uint64_t routed_work = t.routed + t.daemon_fallback;
  const std::uint64_t fail_open = t.no_sidecar + t.sidecar_errors;
  std::vector<std::string> lines;
  lines.emplace_back("\u2500\u2500 Hook Adoption (current session) \u2500\u2500");
  lines.push_back(
      fmt::format("Owned workflows routed: {}/{} ({}%)", routed_work, total, percent_rounded(routed_work, total)));
  if (fail_open > 0) {
    lines.push_back(fmt::format("Fail-open outcomes: {} (no sidecar {}, sidecar errors {})", fail_open, t.no_sidecar,
                                t.sidecar_errors));
  } else {
    lines.emplace_back("Fail-open outcomes: 0");
  }
  if (t.daemon_fallback > 0) {
    lines.push_back(fmt::format("Daemon fallback routed: {}", t.daemon_fallback));
    lines.emplace_back(
        "Daemon fallback counts as routed work: the hook reached the daemon even though the sidecar was unavailable.");
  }
  for (std::size_t i = 0; i < 5; ++i) format_hook_routing(lines, kWorkflowLabels[i], counts.workflows[i]);
  if (counts.first_repo_start)
    lines.push_back(fmt::format("First repo start: {}", kOutcomeWords[static_cast<int>(*counts.first_repo_start)]));
  if (fail_open > 0) {
    lines.emplace_back();
    // The order of these cases matters: with some work routed, even one sidecar error selects this
    // note over the benign one. The last case is reached only when nothing was routed at all.
    if (routed_work > 0 && t.sidecar_errors > 0) {
      lines.emplace_back(
          "Actionable note: sidecar errors are real routing failures and worth investigating separately from "
          "no-sidecar outcomes.");
    } else if (routed_work > 0) {
      lines.emplace_back(
          "Fail-open here is mostly benign: hooks fired before a sidecar was reachable or on workflows intentionally "
          "left pass-through.");
    } else {
      lines.emplace_back("\u26a0 All hook attempts failed open (no sidecar found).");
      // The command line has no "daemon start"; the daemon starts as `tessarin daemon`.
      lines.emplace_back("  Start Tessarin as an MCP server or run 'tessarin daemon'.");
    }
  }
  return fmt::format("\n{}", fmt::join(lines, "\n"));
}

void FrecencyTop::offer(std::string_view path, double score) {
  constexpr std::size_t kKeep = 10;
  // best_ is kept in descending order, so its last element is the lowest score still placed. Once
  // ten are held, a score equal to it is refused too, because the earlier row wins a tie; this
  // return also comes before the path is copied.
  if (best_.size() == kKeep && !(score > best_.back().score)) return;
  // Finds the first element with a lower score, which is behind the equal ones: offering 3 to 5,
  // 3, 3, 1 inserts just before the 1.
  auto at = std::upper_bound(best_.begin(), best_.end(), score,
                             [](double s, const ScoredPath& p) { return s > p.score; });
  if (best_.size() == kKeep) best_.pop_back();
  best_.insert(at, ScoredPath{std::string(path), score});
}

std::vector<ScoredPath> top_frecent_files(const std::vector<li::FrecencyEntry>& rows, std::int64_t now) {
  FrecencyTop top;
  for (const li::FrecencyEntry& r : rows) top.offer(r.path, li::frecency_score(r.hit_count, r.last_access_ts, now));
  return top.take();
}

// Rows are printed in the order given, so the caller must pass them already ranked, as FrecencyTop
// leaves them.
std::string format_top_frecent_files(const std::vector<ScoredPath>& rows) {
  std::string out = "\u2500\u2500 Top frecent files \u2500\u2500";
  if (rows.empty()) out += "\n  (no frecency rows recorded yet)";
  for (const ScoredPath& r : rows) out += fmt::format("\n  {:.2f}  {}", r.score, r.path);
  return out;
}

// The ten in the heading is not enforced here: each entry passed in gets a line, so the limit has
// to come from the query.
std::string format_frecency_rows(const std::vector<li::FrecencyEntry>& entries) {
  std::string out = "\u2500\u2500 Last 10 frecency bumps \u2500\u2500";
  if (entries.empty()) out += "\n  (no frecency rows recorded yet)";
  for (const li::FrecencyEntry& e : entries)
    out += fmt::format("\n  ts={} hits={}  {}", e.last_access_ts, e.hit_count, e.path);
  return out;
}

std::string render_frecency_sections(const std::optional<fs::path>& root, std::int64_t now) {
  if (platform::get_env("TESSARIN_FRECENCY") != std::optional<std::string>("1")) return {};
  if (!root) return {};
  // Only this report uses the connection: sqlite's own locking is not needed.
  auto conn = li::open_frecency_db(li::frecency_db_path(*root), SQLITE_OPEN_NOMUTEX);
  if (!conn) return {};
  li::FrecencyStore store(std::move(*conn));
  // Stays unset when the lock is poisoned or the query fails, and the section is then left out. An
  // empty list is different: it prints the heading with the "no frecency rows" note.
  std::optional<std::vector<ScoredPath>> top;
  {
    // The lock covers just the direct use of the connection and is released at the end of this
    // block, before the store is handed to recent_frecency_entries.
    auto guard = store.mutex().lock();
    if (!guard.poisoned()) top = read_top_frecent(store.connection(), now);
  }
  std::string out;
  if (top) out += fmt::format("\n{}", format_top_frecent_files(*top));
  // The list of recent bumps also needs TESSARIN_DEBUG_RANKING switched on; the top list above
  // does not depend on it.
  if (debug_ranking_setting() == RankingDiagnosticsMode::DefaultOn) {
    if (auto recent = li::recent_frecency_entries(store)) out += fmt::format("\n{}", format_frecency_rows(*recent));
  }
  return out;
}

}  // namespace tessarin::tools::render
