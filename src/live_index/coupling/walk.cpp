/*
 * Turns recent git history into weighted co-change edges between files and, on request, between
 * symbols. The walk resolves HEAD, collects commit ids inside the time window, diffs each commit
 * and maps its changed paths to keys; the distinct keys of one commit are then paired in both
 * directions. For symbols, the hunks of a diff are laid over the parsed new version of the file to
 * find what was touched. Repository and diff errors end the walk, while a file whose symbols
 * cannot be read merely yields none.
 */
#include "live_index/coupling/walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "common/text.h"
#include "discovery/admission.h"
#include "git/history.h"
#include "git/libgit2.h"
#include "git/repo_read.h"
#include "parsing/parse.h"

namespace tessarin::live_index {
namespace {

const git::HistoryStepTexts kTexts{"revwalk init", "push_head", "set_sorting", "revwalk",
                                   "find_commit",  "tree",      "diff_tree_to_tree"};

// The sort is needed for std::unique, which drops adjacent duplicates only. Distinct keys keep
// emit_key_pairs from pairing a key with itself and keep the weight from counting one twice.
void sort_unique(std::vector<std::string>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

std::string oid_text(const git_oid* id) {
  // One extra byte for the terminator that git_oid_tostr writes.
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, id);
  return hex;
}

// The commit's changed files; hunks only when they are asked for.
Result<std::vector<ChangedFile>> changed_files(const git::HistoryScope& scope, git_diff* diff, bool with_hunks) {
  std::vector<ChangedFile> out;
  const std::size_t n = git_diff_num_deltas(diff);
  for (std::size_t i = 0; i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff, i);
    if (d == nullptr) continue;
    const char* raw = d->new_file.path != nullptr ? d->new_file.path : d->old_file.path;
    // Files without a usable path are left out here, so they count neither towards the
    // changed-file limit nor towards the weight.
    if (raw == nullptr || *raw == '\0' || !text::is_valid_utf8(raw)) continue;
    auto path = git::scoped_path(scope, raw);
    if (!path) continue;
    ChangedFile f;
    f.path = std::move(*path);
    // A deleted file has an all-zero new id; leaving the blob unset lets it pair as a file but
    // yield no symbols.
    if (!git_oid_is_zero(&d->new_file.id)) f.new_blob_id = d->new_file.id;
    if (with_hunks) {
      git_patch* raw_patch = nullptr;
      if (const int rc = git_patch_from_diff(&raw_patch, diff, i); rc != 0)
        return Error(git::failure("patch from_diff", rc));
      git::PatchHolder patch(raw_patch);
      // libgit2 may hand back no patch, for a binary file for instance, and the file is then kept
      // without hunks.
      const std::size_t hunks = patch ? git_patch_num_hunks(patch.get()) : 0;
      for (std::size_t h = 0; h < hunks; ++h) {
        const git_diff_hunk* hunk = nullptr;
        std::size_t lines = 0;
        if (git_patch_get_hunk(&hunk, &lines, patch.get(), h) != 0 || hunk == nullptr) continue;
        f.hunks.push_back({hunk->old_start, hunk->old_lines, hunk->new_start, hunk->new_lines});
      }
      git_error_clear();
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// Backslashes become slashes so that one file has one key whatever separator its path came with:
// src\a.cpp gives file:src/a.cpp.
std::string coupling_file_key(std::string_view path) {
  std::string key = "file:";
  key += path;
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

std::string symbol_coupling_key(std::string_view path, std::string_view name, std::string_view kind_label) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return fmt::format("symbol:{}#{}#{}", p, name, kind_label);
}

// The labels become part of symbol keys, so changing one makes new keys differ from those made
// earlier for the same symbol.
std::string_view coupling_kind_label(parsing::SymbolKind kind) {
  using K = parsing::SymbolKind;
  switch (kind) {
    case K::Function: return "fn";
    case K::Method: return "method";
    case K::Class: return "class";
    case K::Struct: return "struct";
    case K::Enum: return "enum";
    case K::Interface: return "interface";
    case K::Module: return "mod";
    case K::Constant: return "const";
    case K::Variable: return "var";
    case K::Type: return "type";
    case K::Trait: return "trait";
    case K::Impl: return "impl";
    case K::Other: return "other";
    case K::Key: return "key";
    case K::Section: return "section";
  }
  return "other";
}

// Emits n * (n - 1) edges for n keys, so 3 keys give 6 and 200 give 39800, which is why callers
// cap the changed files first. Keys must be distinct, as only positions are compared.
void emit_key_pairs(const std::vector<std::string>& keys, const std::string& commit_oid, std::int64_t commit_ts,
                    double weight, std::vector<CommitEdge>& edges) {
  for (std::size_t a = 0; a < keys.size(); ++a)
    for (std::size_t b = 0; b < keys.size(); ++b)
      if (a != b) edges.push_back({commit_oid, keys[a], keys[b], 1, weight, commit_ts});
}

std::vector<TouchedSymbol> parse_blob_symbols(std::string_view text, parsing::LanguageId language,
                                              const std::vector<HunkRange>& hunks) {
  auto parsed = parsing::parse_source(text, language);
  if (!parsed) return {};
  const auto& symbols = parsed->symbols;
  // A set, so a symbol hit by several lines or hunks is reported once. Symbols sharing both name
  // and kind, such as overloads, merge into one entry.
  std::set<std::pair<std::string, std::string>> touched;
  for (const auto& h : hunks) {
    // A pure deletion leaves no lines in the new text to match against symbols.
    if (h.new_lines == 0) continue;
    const auto start = static_cast<std::uint32_t>(h.new_start);
    const auto count = static_cast<std::uint32_t>(h.new_lines);
    const std::uint32_t first = start == 0 ? 0 : start - 1;
    const std::uint64_t sum = std::min<std::uint64_t>(std::uint64_t{start} + count, 4294967295ull);
    std::uint32_t last = sum >= 2 ? static_cast<std::uint32_t>(sum - 2) : 0;
    // Capping the sum can put last below first: a start of 4294967295 with one line gives first
    // 4294967294 but last 4294967293. The range is then held to one line.
    if (last < first) last = first;
    for (std::uint64_t line = first; line <= last; ++line) {
      const parsing::SymbolRecord* pick = nullptr;
      for (const auto& s : symbols) {
        if (s.line_start <= line && line <= s.line_end && (pick == nullptr || s.line_start > pick->line_start))
          pick = &s;
      }
      if (pick != nullptr) touched.emplace(pick->name, std::string(coupling_kind_label(pick->kind)));
    }
  }
  std::vector<TouchedSymbol> out;
  for (auto& [name, kind] : touched) out.push_back({name, kind});
  return out;
}

// Every obstacle, from an unknown extension to a failed lookup, gives an empty list, so one odd
// file does not stop the walk. Data and markup formats are left out even though they have a
// language.
std::vector<std::string> symbol_keys_of(git_repository* repo, const ChangedFile& file) {
  const auto dot = file.path.rfind('.');
  if (dot == std::string::npos) return {};
  const auto language = parsing::language_from_extension(std::string_view(file.path).substr(dot + 1));
  using L = parsing::LanguageId;
  if (!language || *language == L::Json || *language == L::Toml || *language == L::Yaml ||
      *language == L::Markdown || *language == L::Env)
    return {};
  if (!file.new_blob_id) return {};
  // A blob over the size the load skips is neither inflated nor parsed.
  const auto size = git::object_size(repo, *file.new_blob_id);
  if (!size || *size > discovery::kHardSkipBytes) return {};
  git_blob* raw = nullptr;
  if (git_blob_lookup(&raw, repo, &*file.new_blob_id) != 0) {
    git_error_clear();
    return {};
  }
  git::Held<git_blob, git_blob_free> blob(raw);
  if (git_blob_is_binary(blob.get())) return {};
  // The view borrows the blob's memory, so `blob` must outlive the parse below.
  std::string_view content(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                           static_cast<std::size_t>(git_blob_rawsize(blob.get())));
  if (!text::is_valid_utf8(content)) return {};
  std::vector<std::string> keys;
  for (const auto& s : parse_blob_symbols(content, *language, file.hunks))
    keys.push_back(symbol_coupling_key(file.path, s.name, s.kind_label));
  return keys;
}

Result<CommitWalk> walk_commit_history(const std::string& repo_root, const CommitWalkOptions& options) {
  git::ensure_libgit2();
  git_repository* raw_repo = nullptr;
  const int rc = git::open_repository(&raw_repo, repo_root);
  if (rc != 0) return Error(fmt::format("opening repository at {}: {}", repo_root, git::error_text(rc)));
  git::Repository repo(raw_repo);

  CommitWalk out;
  git_reference* head_ref = nullptr;
  // A repository without commits has no HEAD to resolve. That is a successful, empty walk with no
  // head, and a delta built on it expires every stored commit.
  if (git_repository_head(&head_ref, repo.get()) != 0) {
    git_error_clear();
    return out;
  }
  git::Held<git_reference, git_reference_free> head(head_ref);
  const git_oid* target = git_reference_target(head.get());
  if (target == nullptr) return out;
  out.head_oid = oid_text(target);

  const git::HistoryScope scope = git::history_scope(repo.get(), repo_root);
  // The days are widened to 64 bits before multiplying; 1095 days make 94608000 seconds.
  const std::int64_t cutoff = options.reference_ts - static_cast<std::int64_t>(options.window_days) * 86400;
  auto ids = git::collect_commit_ids(repo.get(), scope, cutoff, options.max_commits, kTexts);
  if (!ids) return ids.error();

  git_diff_options diff_options;
  git_diff_init_options(&diff_options, GIT_DIFF_OPTIONS_VERSION);
  // Without context lines a hunk covers changed lines alone; otherwise neighbouring untouched
  // symbols would count as changed.
  diff_options.context_lines = 0;
  // One slot per walked commit; commits that pair nothing stay unlisted.
  std::vector<std::optional<WalkedCommit>> slots(ids->size());
  auto visited = git::visit_commit_diffs(
      repo.get(), scope, *ids, &diff_options, kTexts, [&](const git::CommitVisit& v) -> Result<void> {
        if (v.diff == nullptr) return {};
        auto files = changed_files(scope, v.diff, options.symbol_level);
        if (!files) return files.error();
        WalkedCommit c;
        c.commit_oid = oid_text(git_commit_id(v.commit));
        c.commit_ts = git_commit_time(v.commit);
        // The commit is listed as oversized but gets no edges and is not marked as included, so
        // the store's sync passes over it.
        if (files->size() > options.max_changed_files) {
          c.oversized = true;
          slots[v.index] = std::move(c);
          return {};
        }
        std::vector<std::string> file_keys, symbol_keys;
        for (const auto& f : *files) {
          file_keys.push_back(coupling_file_key(f.path));
          if (options.symbol_level) {
            for (auto& k : symbol_keys_of(v.repo, f)) symbol_keys.push_back(std::move(k));
          }
        }
        sort_unique(file_keys);
        sort_unique(symbol_keys);
        // Checked after duplicates are removed. One changed file is not enough by itself, but two
        // touched symbols inside it are when symbols are asked for.
        if (file_keys.size() < 2 && symbol_keys.size() < 2) return {};
        // Larger commits say less about each pair: 2 keys weigh about 0.631, 3 weigh 0.5 and 7
        // weigh 0.333. Files and symbols are weighed separately, each by its own count.
        if (file_keys.size() >= 2)
          emit_key_pairs(file_keys, c.commit_oid, c.commit_ts, 1.0 / std::log2(static_cast<double>(file_keys.size()) + 1),
                         c.edges);
        if (symbol_keys.size() >= 2)
          emit_key_pairs(symbol_keys, c.commit_oid, c.commit_ts,
                         1.0 / std::log2(static_cast<double>(symbol_keys.size()) + 1), c.edges);
        c.included = true;
        // Storing by index keeps the result in the order of the collected ids, whatever order the
        // visits come in.
        slots[v.index] = std::move(c);
        return {};
      });
  if (!visited) return visited.error();
  for (auto& s : slots)
    if (s) out.commits.push_back(std::move(*s));
  return out;
}

}  // namespace tessarin::live_index
