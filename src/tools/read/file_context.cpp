/*
 * Renders the text summary of one indexed file: its symbols, imports, users, key references and
 * git activity, headed by provenance and fitted to a budget. render_file_context first runs
 * check_path_freshness, which may bring the index up to date from disk, and only then does
 * answer_from_version load a version, so the text shows the refreshed file. Rendered texts stay in
 * the AnswerMemo of that version and serve repeated requests. kept_file_context is the short way:
 * it gives back a text already kept, and neither runs the freshness guard nor renders.
 */
#include "tools/read/file_context.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "analytics/token_stats.h"
#include "common/text.h"
#include "edit_safety/paths.h"
#include "live_index/build/file_indexing.h"
#include "live_index/relations/importers.h"
#include "live_index/version/file_lookup.h"
#include "live_index/version/shared_index.h"
#include "tools/read/answer_memo.h"
#include "tools/render/budget.h"
#include "tools/render/provenance.h"
#include "watcher/freshness.h"

namespace tessarin::tools::handlers {

namespace {

namespace fs = std::filesystem;

// The position of a name is its slot in `selected` in render_answer: 0 is outline, 4 is git.
// Reordering or adding names means changing the slots and the two counts of 5 there.
constexpr std::string_view kSectionNames[] = {"outline", "imports", "consumers", "references", "git"};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Higher count first, then the key in byte order.
template <typename Map>
std::vector<std::pair<std::string_view, std::uint64_t>> ranked(const Map& counts) {
  // The rows hold views of the map's keys, so they are valid only as long as the text behind those
  // keys. The map has no fixed order; the tie-break on the key is what makes equal counts come out
  // the same way each time.
  std::vector<std::pair<std::string_view, std::uint64_t>> rows(counts.begin(), counts.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return rows;
}

// An empty line, the title, the first ten rows and a count of the rest.
void append_ranked(std::vector<std::string>& lines, std::string title,
                   const std::unordered_map<std::string_view, std::uint64_t>& counts, std::string_view unit) {
  lines.emplace_back();
  lines.push_back(std::move(title));
  const auto rows = ranked(counts);
  for (std::size_t i = 0; i < rows.size() && i < 10; ++i) {
    lines.push_back(fmt::format("  {} ({} {})", rows[i].first, rows[i].second, unit));
  }
  // With 12 rows this prints "...and 2 more".
  if (rows.size() > 10) lines.push_back(fmt::format("  ...and {} more", rows.size() - 10));
}

// Formats the float itself, without widening it: 33.3f prints as 33.3, where a double made from it
// would show 33.2999 and further digits.
std::string shortest_float(float v) { return fmt::format("{}", v); }

}  // namespace

// True means there is nothing to refresh or the file is proved unchanged; none means the guard has
// to decide. False is never returned.
std::optional<bool> freshness_without_guard(const SidecarState& state, std::string_view path) {
  // check_path_freshness also leans on this test: once it gets none back, it dereferences both the
  // root and the index.
  if (!state.repo_root || !state.index) return true;
  const fs::path p{std::string(path)};
  // Absolute paths, and paths with a ".." part, are answered without looking at the disk, so a
  // path that could lead out of the root does not reach the guard.
  if (p.is_absolute()) return true;
  for (const fs::path& part : p) {
    if (part == "..") return true;
  }
  // Only the index's own key form is checked: "./a.rs" would enter a second entry for a.rs.
  if (live_index::normalize_index_path(path) != path) return true;
  auto version = live_index::load_live_index(*state.index);
  if (version->is_empty || version->circuit_breaker.tripped) return true;
  // A regular file whose stamp proves it unchanged is what the guard would
  // find current, wherever its folders lead: no need to resolve the path.
  const live_index::IndexedFile* file = version->file(path);
  // A path the index does not know goes on to none, since the file may have appeared on disk since
  // the version was made.
  if (file != nullptr && watcher::regular_file_proves_unchanged(*state.repo_root / p, *file)) return true;
  return std::nullopt;
}

bool check_path_freshness(const SidecarState& state, std::string_view path) {
  // Read before anything else, so the guard is given the generation from before these checks and
  // not one that came up while they ran.
  const std::uint64_t generation = state.index ? state.index->project_generation.load() : 0;
  if (std::optional<bool> quick = freshness_without_guard(state, path)) return *quick;
  const std::string relative(path);
  const bool indexed = live_index::load_live_index(*state.index)->file(relative) != nullptr;
  // Outside the root ends the check: a link out is never read into the index.
  auto resolved = edit_safety::resolve_edit_path(*state.repo_root, path);
  if (!resolved.ok()) return true;
  std::error_code ec;
  // Neither indexed nor on disk leaves nothing to refresh. An indexed file that has vanished still
  // goes on to the guard. The link itself is examined, not its target, so a dangling link counts
  // as present.
  if (!indexed && !fs::exists(fs::symlink_status(*resolved, ec))) return true;
  const watcher::FreshnessOutcome outcome = watcher::freshness_guard(relative, *resolved, state.index, generation);
  // The result becomes the source label of the answer: true reads "current index", false
  // "disk-refreshed".
  return outcome.kind != watcher::FreshnessKind::Refreshed && outcome.kind != watcher::FreshnessKind::ReadFailed;
}

std::string format_sidecar_provenance(std::string_view match_type, bool fresh, std::string_view parse_state,
                                      std::string_view completeness, std::string_view scope,
                                      std::string_view evidence) {
  tools::render::Provenance p;
  p.match_type = match_type;
  p.source_authority = fresh ? "current index" : "disk-refreshed";
  p.parse_state = parse_state;
  p.completeness = completeness;
  p.scope = scope;
  p.evidence = evidence;
  return tools::render::write_provenance_footer(p);
}

// Each bound belongs to the upper level and the tests run from the top down: 0.6 is hot, 0.59 is
// warm. A NaN fails every comparison and ends as frozen.
std::string_view heat_level(float churn) {
  if (churn >= 0.8f) return "critical";
  if (churn >= 0.6f) return "hot";
  if (churn >= 0.4f) return "warm";
  if (churn >= 0.2f) return "cool";
  return "frozen";
}

namespace {

// Every part of the request that shapes the text, each field delimited.
std::string answer_key(const OutlineQuery& query, bool show_saved_line, bool fresh) {
  // With the saved line shown, a fresh file, max_tokens 200, path a.rs and the one section git,
  // the key is "SF200;4:a.rs[3:git". The lengths keep the section lists {"ab", "c"} and {"a",
  // "bc"} apart, which would otherwise both read "abc".
  std::string key;
  auto field = [&](std::string_view v) {
    key += std::to_string(v.size());
    key += ':';
    key += v;
  };
  key += show_saved_line ? 'S' : '-';
  key += fresh ? 'F' : '-';
  key += query.max_tokens ? std::to_string(*query.max_tokens) : "none";
  // Ends the budget, so that its digits cannot run into the length of the path.
  key += ';';
  field(query.path);
  // The bracket separates a request without a section list from one whose list is empty.
  if (query.sections) {
    key += '[';
    for (const std::string& s : *query.sections) field(s);
  }
  return key;
}

// Gathers the whole text as lines first and applies the budget once at the end. `file` must come
// from `index`, as the sections combine the file's own records with hits found in the index.
// Whatever changes the text has to be part of the memo key, the version or the git record;
// otherwise a kept text would answer the wrong request.
read_tools::AnswerMemo::Answer render_answer(const live_index::LiveIndex& index, const live_index::IndexedFile* file,
                                             const OutlineQuery& query, bool fresh, bool show_saved_line,
                                             const live_index::GitTemporalIndex* git) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("── {} ({} symbols, {}) ──", query.path, file->symbols.size(),
                              parsing::language_name(file->language)));
  if (file->parse_status.state != live_index::ParseState::Parsed) {
    lines.push_back(file->parse_status.state == live_index::ParseState::Partial ? "Parse status: partial"
                                                                               : "Parse status: failed");
    lines.push_back("Diagnostic: " + (file->diagnostic ? live_index::format_parse_diagnostic(*file->diagnostic)
                                                       : file->parse_status.message));
    if (file->diagnostic && file->diagnostic->span) {
      lines.push_back(fmt::format("Byte span: {}..{}", file->diagnostic->span->first, file->diagnostic->span->second));
    }
  }

  // Without a list all sections are on; a given list starts from none and switches on what it
  // names.
  bool selected[5] = {true, true, true, true, true};
  if (query.sections) {
    std::fill(std::begin(selected), std::end(selected), false);
    std::vector<std::string_view> unknown;
    for (const std::string& name : *query.sections) {
      bool known = false;
      for (std::size_t i = 0; i < 5; ++i) {
        if (ascii_iequal(name, kSectionNames[i])) selected[i] = known = true;
      }
      // An unknown name costs a warning line, not the answer: the sections that were recognised
      // are still rendered.
      if (!known) unknown.push_back(name);
    }
    if (!unknown.empty()) {
      lines.push_back(fmt::format("Warning: unknown section(s): {}. Valid: {}.", fmt::join(unknown, ", "),
                                  fmt::join(kSectionNames, ", ")));
    }
  }

  bool cut = false;
  if (selected[0]) {
    const std::uint64_t total = file->symbols.size();
    std::uint64_t cap = total;
    // A budget of 0 is no budget: every symbol is listed.
    if (query.max_tokens && *query.max_tokens > 0) {
      // Allows one symbol per 12 tokens, but at least 25, and no more than 500 or the file has.
      // For a file of 800 symbols, max_tokens 240 gives 20 and is raised to 25, 1200 gives 100,
      // and 12000 gives 1000 and is cut to 500.
      cap = std::min<std::uint64_t>({std::max<std::uint64_t>(*query.max_tokens / 12, 25), total, 500});
    }
    for (std::uint64_t i = 0; i < cap; ++i) {
      const parsing::SymbolRecord& s = file->symbols[i];
      const std::string_view kind = parsing::symbol_kind_word(s.kind);
      std::string_view name = s.name;
      // Drops a kind word that the name repeats: with the kind `fn`, "fn main" is listed as
      // "main". The space is required, so a name like "fnord" stays whole.
      if (name.size() > kind.size() && name.starts_with(kind) && name[kind.size()] == ' ') {
        name.remove_prefix(kind.size() + 1);
      }
      // Built by hand: a format string parsed per symbol was most of the cost.
      // The kind words are ASCII, so padding them by bytes pads by width.
      std::string line;
      // Room for indent, padded kind and name, with 44 more for the separators and both line
      // numbers, so the appends seldom have to reallocate.
      line.reserve(2 * std::size_t{s.depth} + 2 + std::max<std::size_t>(kind.size(), 10) + name.size() + 44);
      line.append(2 * std::size_t{s.depth} + 2, ' ');
      line += kind;
      if (kind.size() < 10) line.append(10 - kind.size(), ' ');
      line += ' ';
      line += name;
      line += "  L";
      // Stored lines count from 0 and shown ones from 1: 0 and 9 print as L1-10. Widening before
      // the addition keeps a narrower type from wrapping.
      const fmt::format_int start(std::uint64_t{s.line_start} + 1), end(std::uint64_t{s.line_end} + 1);
      line.append(start.data(), start.size()).append(1, '-').append(end.data(), end.size());
      lines.push_back(std::move(line));
    }
    if (cap < total) {
      lines.push_back(fmt::format("  ...omitted {} symbols due to budget; pass a larger max_tokens or request "
                                  "get_file_content(start_line,end_line) for exact text",
                                  total - cap));
      // Marks the answer as budget-limited even if the lines that remain all fit.
      cut = true;
    }
  }

  if (selected[1]) {
    std::unordered_map<std::string_view, std::uint64_t> imports;
    for (const parsing::ReferenceRecord& r : file->references) {
      if (r.kind != parsing::ReferenceKind::Import) continue;
      // Groups by the qualified name where there is one. The keys are views into the file's
      // records, which outlive the map.
      ++imports[r.qualified_name ? std::string_view(*r.qualified_name) : std::string_view(r.name)];
    }
    if (!imports.empty()) {
      append_ranked(lines, fmt::format("Imports from ({} sources):", imports.size()), imports, "symbols");
    }
  }

  if (selected[2] || selected[3]) {
    // The lookup serves both sections, so it runs once, and not at all when neither is wanted.
    const std::vector<live_index::ReferenceHit> importers = live_index::find_file_importers(index, query.path);
    if (selected[2]) {
      std::unordered_map<std::string_view, std::uint64_t> users;
      for (const live_index::ReferenceHit& h : importers) ++users[h.path];
      if (!users.empty()) {
        append_ranked(lines, fmt::format("Used by ({} files):", users.size()), users, "refs");
      }
    }
    if (selected[3]) {
      struct Key {
        std::string_view name;
        std::vector<std::pair<std::string_view, std::uint64_t>> sites;
      };
      std::vector<Key> keys;
      for (const parsing::SymbolRecord& s : file->symbols) {
        Key k{s.name, {}};
        for (const live_index::ReferenceHit& h : importers) {
          // References are matched to a symbol by name alone. Imports are passed over because they
          // show that a name is brought in, not where it is used.
          if (h.reference->kind == parsing::ReferenceKind::Import || h.reference->name != s.name) continue;
          k.sites.emplace_back(h.path, std::uint64_t{h.reference->line_start} + 1);
          // Three sites are enough for display, and stopping there shortens the scan, which runs
          // over the importers again for each symbol.
          if (k.sites.size() == 3) break;
        }
        if (!k.sites.empty()) keys.push_back(std::move(k));
      }
      // Sorts by the sites collected, at most three, so a symbol used 40 times ties with one used
      // three times. The stable sort then keeps tied symbols in the file's own order.
      std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.sites.size() > b.sites.size(); });
      if (keys.size() > 5) keys.resize(5);
      if (!keys.empty()) {
        lines.emplace_back();
        lines.push_back("Key references:");
        for (const Key& k : keys) {
          lines.push_back(fmt::format("  {}()", k.name));
          for (const auto& [path, line] : k.sites) lines.push_back(fmt::format("    {}  line {}", path, line));
        }
      }
    }
  }
  const std::uint64_t file_size = file->content.size();
  const std::string_view parse_state = file->parse_status.state == live_index::ParseState::Parsed    ? "parsed"
                                       : file->parse_status.state == live_index::ParseState::Partial ? "partial"
                                                                                                     : "degraded";

  if (selected[4]) {
    // A record that is absent, not ready or empty leaves the section out without a message, as
    // does a path it does not hold.
    if (git && git->state.kind == live_index::GitTemporalState::Kind::Ready && !git->files.empty()) {
      if (auto it = git->files.find(query.path); it != git->files.end()) {
        const live_index::FileHistory& h = it->second;
        lines.emplace_back();
        lines.push_back(fmt::format("Git activity:  {} {:.2f} ({})    {} commits, last {}",
                                    tools::render::render_heat_bar(h.churn_score), h.churn_score,
                                    heat_level(h.churn_score), h.commit_count,
                                    live_index::format_relative_age(h.last_commit->age_days)));
        lines.push_back(fmt::format("  Last:  {} \"{}\" ({}, {})", h.last_commit->short_id, h.last_commit->summary,
                                    h.last_commit->author, h.last_commit->date));
        if (!h.ownership.empty()) {
          std::vector<std::string> owners;
          for (const auto& o : h.ownership) owners.push_back(fmt::format("{} {}%", o.author, shortest_float(o.percent)));
          lines.push_back(fmt::format("  Owners: {}", fmt::join(owners, ", ")));
        }
        if (!h.co_changes.empty()) {
          lines.push_back("  Co-changes:");
          for (const auto& c : h.co_changes) {
            lines.push_back(fmt::format("    {}  ({:.2f} coupling, {} shared commits)", c.path, c.jaccard, c.shared_commits));
          }
        }
      }
    }
  }

  std::uint64_t budget = 0;
  if (query.max_tokens) {
    // Four to a token, so 500 tokens give 2000. A value too large to multiply without wrapping
    // becomes 0, which means no limit.
    budget = *query.max_tokens > UINT64_MAX / 4 ? 0 : *query.max_tokens * 4;
  } else if (show_saved_line) {
    // Without max_tokens, an answer with the saved line gets what a max_tokens of 200 would give;
    // other answers are unlimited.
    budget = 800;
  }
  // The budget covers the body alone. The provenance and the saved line are added afterwards and
  // come on top of it.
  auto [body, left_out] = tools::render::join_within_budget(lines, budget);
  const std::string_view completeness = left_out > 0 || cut ? "budget-limited" : "full";
  const std::string scope = query.sections && !query.sections->empty()
                                ? fmt::format("path `{}`; sections {}", query.path, fmt::join(*query.sections, ", "))
                                : fmt::format("path `{}`; all sections", query.path);
  std::string answer = format_sidecar_provenance("exact", fresh, parse_state, completeness, scope,
                                                 fmt::format("file anchor `{}`", query.path));
  answer += "\n\n";
  answer += body;
  // Taken before the saved line is appended: a file of 10000 bytes and an answer of 2000 save 2000
  // tokens. The comparison keeps the unsigned subtraction from wrapping when the answer is the
  // longer one.
  const std::uint64_t saved = file_size > answer.size() ? (file_size - answer.size()) / 4 : 0;
  if (show_saved_line) answer += fmt::format("\n[~{} tokens saved]", saved);
  return {std::move(answer), saved};
}

// The text is a function of the version, the git record and the request:
// a repeated request is answered from the version's memo. Null when the
// path is not indexed; with `render` false, also when the text is not kept.
std::optional<std::string> answer_from_version(const SidecarState& state, const OutlineQuery& query,
                                               bool show_saved_line, bool count_fire, bool fresh, bool render) {
  if (!state.index) return std::nullopt;
  // `file` points into this version, so the version has to stay held until the text is rendered.
  auto version = live_index::load_live_index(*state.index);
  const live_index::IndexedFile* file = version->file(query.path);
  if (file == nullptr) return std::nullopt;
  // The git record is loaded apart from the version and can be replaced on its own, which is why
  // the memo is asked with both key and record.
  const std::shared_ptr<const live_index::GitTemporalIndex> git = live_index::load_git_temporal_state(*state.index);
  const auto memo =
      version->rendered_answers_memo.get<read_tools::AnswerMemo>(version->files, [] { return read_tools::AnswerMemo(); });
  std::string key = answer_key(query, show_saved_line, fresh);
  std::optional<read_tools::AnswerMemo::Answer> answer = memo->find(key, git);
  if (!answer) {
    if (!render) return std::nullopt;
    answer = render_answer(*version, file, query, fresh, show_saved_line, git.get());
    // find and keep lock separately, so two threads may render the same answer at once; the later
    // keep just replaces the entry. If the memo is full the text is still returned.
    memo->keep(std::move(key), git, *answer);
  }
  // Counts answers given, not renderings: a repeat from the memo adds the saved figure kept with
  // the text.
  if (count_fire) {
    state.token_stats->read_fires.fetch_add(1);
    state.token_stats->read_saved_tokens.fetch_add(answer->saved);
  }
  return std::move(answer->text);
}

}  // namespace

std::variant<std::string, NotFound> render_file_context(const SidecarState& state, OutlineQuery query,
                                                        bool show_saved_line, bool count_fire) {
  // Has to come before the version is loaded. In the other order the answer could show the old
  // content under the label "disk-refreshed".
  const bool fresh = check_path_freshness(state, query.path);
  std::optional<std::string> out = answer_from_version(state, query, show_saved_line, count_fire, fresh, true);
  if (!out) return NotFound{};
  return std::move(*out);
}

std::optional<std::string> kept_file_context(const SidecarState& state, const OutlineQuery& query,
                                             bool show_saved_line, bool count_fire) {
  const std::optional<bool> fresh = freshness_without_guard(state, query.path);
  // None here does not mean the file is unknown, only that no answer can be given this way;
  // render_file_context settles whether the path is indexed.
  if (!fresh) return std::nullopt;
  return answer_from_version(state, query, show_saved_line, count_fire, *fresh, false);
}

}  // namespace tessarin::tools::handlers
