/*
 * Reports which symbols were added, removed or modified between two revisions, or between a
 * revision and the working tree. For each changed path, SideReader fetches both texts, symbol_map
 * turns each into fingerprints by name, and compare_same_named pairs them up. The main loop does
 * this in batches: files are read one after another on the calling thread, then their symbols are
 * extracted in parallel. A text that can't be read counts as empty, so its symbols appear as added
 * or removed.
 */
#include "tools/render/symbol_diff.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include <git2.h>

#include "common/text.h"
#include "discovery/admission.h"
#include "git/libgit2.h"
#include "git/repo_read.h"
#include "live_index/build/indexing_pool.h"
#include "parsing/symbol_hashes.h"
#include "platform/git_open_guard.h"
#include "tools/render/chars.h"
#include "tools/render/declaration_names.h"

namespace tessarin::tools::render {
namespace {

// Symbols of one side by name, each name's fingerprints in file order, so
// that two methods of one name are told apart.
using SymbolMap = std::map<std::string, std::vector<std::string>>;

SymbolMap symbol_map(std::string_view path, std::string_view text) {
  auto hashes = parsing::symbol_content_hashes(path, text);
  // When no hashes come back for this path, the line-based fallback supplies the names and
  // fingerprints, so the comparison below works the same way for both.
  std::vector<std::pair<std::string, std::string>> items = hashes ? std::move(*hashes) : fallback_symbol_lines(text);
  SymbolMap out;
  for (auto& [name, fingerprint] : items) out[std::move(name)].push_back(std::move(fingerprint));
  return out;
}

struct NameChanges {
  std::size_t added = 0;
  std::size_t removed = 0;
  std::size_t modified = 0;
};

// Same-named symbols first pair with an unchanged twin wherever it stands,
// then the rest pair in file order: one overload removed or inserted above
// its siblings leaves them unchanged instead of shifting every pair.
NameChanges compare_same_named(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  // Counts each fingerprint still free on the old side. Old A, B against new B finds one twin and
  // reports one removal; old A, B, C against new B, C, D finds two twins and pairs A with D as one
  // modification.
  std::unordered_map<std::string_view, std::size_t> unpaired;
  for (const std::string& fp : before) ++unpaired[fp];
  std::size_t twins = 0;
  for (const std::string& fp : after) {
    auto it = unpaired.find(fp);
    // A twin is used up once matched, so old A against new A, A gives one pair and one addition.
    if (it != unpaired.end() && it->second > 0) {
      --it->second;
      ++twins;
    }
  }
  NameChanges out;
  // Each twin takes one entry from both sides, so neither subtraction can go below zero.
  const std::size_t left_before = before.size() - twins, left_after = after.size() - twins;
  out.modified = std::min(left_before, left_after);
  out.added = left_after - out.modified;
  out.removed = left_before - out.modified;
  return out;
}

// One side of the comparison: a revision's tree, resolved once, or the
// working tree when the revision is empty.
class SideReader {
 public:
  // Does not report failure: a revision that can't be resolved leaves tree_ empty, and read then
  // returns empty text for each path.
  SideReader(git_repository* repo, std::string_view revision) : repo_(repo), workdir_(revision.empty()) {
    // The revision is handed on as a C string, which an embedded NUL would cut short and so turn
    // into another name.
    if (workdir_ || repo == nullptr || revision.find('\0') != std::string_view::npos) return;
    git::ensure_libgit2();
    const std::string rev(revision);
    git_object* raw = nullptr;
    // The reference check has to stay first: when it reports a blocking file, libgit2 is not asked
    // to resolve the revision at all.
    if (platform::blocking_reference_file(git_repository_path(repo), git_repository_commondir(repo), rev) ||
        git_revparse_single(&raw, repo, rev.c_str()) != 0)
      return;
    // Takes ownership before raw is reused for the peeled object; otherwise the resolved object
    // would leak.
    git::ObjectHolder obj(raw);
    // Follows a tag or commit down to its tree, since paths are looked up in a tree.
    if (git_object_peel(&raw, obj.get(), GIT_OBJECT_TREE) != 0) return;
    tree_.reset(raw);
  }

  // Missing, binary, unreadable or non-UTF-8 content reads as empty, and
  // so does a file over the size the load skips (its blob not inflated).
  std::string read(const std::string& path) const {
    if (workdir_) {
      auto r = git::read_workdir_file(repo_, path, discovery::kHardSkipBytes);
      if (!r.ok() || !r.value()) return {};
      std::string& text = *r.value();
      if (git_blob_data_is_binary(text.data(), text.size())) return {};
      return std::move(text);
    }
    if (!tree_ || path.empty() || path.find('\0') != std::string::npos) return {};
    git_tree_entry* raw_entry = nullptr;
    // The cast holds because the constructor peeled the object to a tree before storing it.
    if (git_tree_entry_bypath(&raw_entry, reinterpret_cast<git_tree*>(tree_.get()), path.c_str()) != 0) return {};
    git::TreeEntryHolder entry(raw_entry);
    // A path can also name a folder or a submodule, which has no text to compare.
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return {};
    // The size is checked before the lookup below, so a huge blob is not loaded just to be
    // refused.
    const auto size = git::object_size(repo_, *git_tree_entry_id(entry.get()));
    if (!size || *size > discovery::kHardSkipBytes) return {};
    git_blob* raw_blob = nullptr;
    if (git_blob_lookup(&raw_blob, repo_, git_tree_entry_id(entry.get())) != 0) return {};
    git::Held<git_blob, git_blob_free> blob(raw_blob);
    if (git_blob_is_binary(blob.get())) return {};
    // The raw content belongs to the blob, so it is copied before the holder releases it on
    // return.
    std::string content(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                        static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    if (!text::is_valid_utf8(content)) return {};
    return content;
  }

 private:
  // Borrowed from the caller and not freed here; it must outlive the reader.
  git_repository* repo_;
  bool workdir_;
  git::ObjectHolder tree_;
};

struct SidePair {
  SymbolMap before;
  SymbolMap after;
};

// Blobs are read on the caller's thread (the repository handle is not
// shared), symbols extracted on the indexing pool; batches bound how much
// file text is held at once: a batch ends at kBatchPaths paths or once its
// texts reach kBatchBytes (files up to 100 MiB each would hold gigabytes).
constexpr std::size_t kBatchPaths = 128;
// 256 MiB. The sum is tested before each path is read, so a batch can exceed this by the last pair
// of texts.
constexpr std::size_t kBatchBytes = std::size_t{256} << 20;

// Element i of the result belongs to texts[i], and display[i] is the path given to the parser for
// it, so both lists need the same length.
std::vector<SidePair> extract_batch(const std::vector<std::pair<std::string, std::string>>& texts,
                                    const std::vector<std::string_view>& display) {
  auto one = [&](std::size_t i) {
    return SidePair{symbol_map(display[i], texts[i].first), symbol_map(display[i], texts[i].second)};
  };
  // One slot per file lets each worker write its own element without a lock.
  std::vector<std::optional<SidePair>> slots(texts.size());
  bool pooled = false;
  if (texts.size() > 1) {
    try {
      live_index::indexing_pool().parallel_for(texts.size(), [&](std::size_t i) { slots[i].emplace(one(i)); });
      // Set only after every slot is filled. If the pool fails part way, the flag stays false and
      // the loop below extracts each file again from the unchanged texts.
      pooled = true;
    } catch (const live_index::InternalError&) {
      // No pool: extract here.
    }
  }
  std::vector<SidePair> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(pooled ? std::move(*slots[i]) : one(i));
  return out;
}

}  // namespace

// Takes its own copy, so sorting leaves the caller's list alone. Names a to e give "a, b, c, ...
// +2 more"; up to three names are printed in full.
std::string format_name_list(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  if (names.size() <= 3) return fmt::format("{}", fmt::join(names, ", "));
  return fmt::format("{}, ... +{} more", fmt::join(names.begin(), names.begin() + 3, ", "), names.size() - 3);
}

// read_prefix is put in front of a path only for reading; the output and the parser get the path
// as passed in. An empty target stands for the working tree.
std::string format_symbol_diff(std::string_view base, std::string_view target, const std::vector<std::string>& paths,
                               git_repository* repository, bool compact, bool summary_only,
                               std::string_view read_prefix) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Symbol diff: {}...{}", base, target.empty() ? std::string_view("working tree") : target));
  lines.push_back(fmt::format("{} files changed", paths.size()));
  lines.emplace_back();
  std::uint64_t added_total = 0, removed_total = 0, modified_total = 0, reported = 0;
  const SideReader base_side(repository, base);
  const SideReader target_side(repository, target);
  std::vector<SidePair> sides;
  // The loaded batch covers the paths from batch_start up to, but not including, batch_end. Both
  // start at 0, so the first path triggers the first load.
  std::size_t batch_start = 0, batch_end = 0;
  for (std::size_t index = 0; index < paths.size(); ++index) {
    const std::string& path = paths[index];
    if (index == batch_end) {
      batch_start = index;
      const std::size_t end = std::min(paths.size(), index + kBatchPaths);
      std::vector<std::pair<std::string, std::string>> texts;
      std::vector<std::string_view> display;
      std::size_t bytes = 0;
      // bytes starts at 0, so a batch takes at least one path and the loop moves forward even when
      // one file exceeds the limit. With 300 small files, batches start at 0, 128 and 256.
      for (std::size_t j = index; j < end && bytes < kBatchBytes; ++j) {
        const std::string stored = std::string(read_prefix) + paths[j];
        texts.emplace_back(base_side.read(stored), target_side.read(stored));
        bytes += texts.back().first.size() + texts.back().second.size();
        display.emplace_back(paths[j]);
      }
      // Uses the number of texts really read, which is below the path limit when the byte limit
      // ended the batch.
      batch_end = index + texts.size();
      sides = extract_batch(texts, display);
    }
    SymbolMap& before = sides[index - batch_start].before;
    SymbolMap& after = sides[index - batch_start].after;
    std::vector<std::string> added, removed, modified;
    static const std::vector<std::string> kNone;
    // Adds the name once per change, so two new overloads of one name are listed and counted
    // twice.
    auto note = [&](const std::string& name, const std::vector<std::string>& was, const std::vector<std::string>& is) {
      const NameChanges c = compare_same_named(was, is);
      added.insert(added.end(), c.added, name);
      removed.insert(removed.end(), c.removed, name);
      modified.insert(modified.end(), c.modified, name);
    };
    // The first pass covers names on the new side, the second those found only on the old side, so
    // no name is compared twice.
    for (const auto& [name, fps] : after) {
      auto it = before.find(name);
      note(name, it == before.end() ? kNone : it->second, fps);
    }
    for (const auto& [name, fps] : before)
      if (!after.contains(name)) note(name, fps, kNone);
    // A file without symbol changes prints nothing and stays out of reported, which the closing
    // count for compact output relies on.
    if (added.empty() && removed.empty() && modified.empty()) continue;
    added_total += added.size();
    removed_total += removed.size();
    modified_total += modified.size();
    ++reported;
    // Leaves after the totals are updated, so the summary still covers files that get no lines.
    if (summary_only) continue;
    if (compact) {
      std::vector<std::string> groups;
      if (!added.empty()) groups.push_back(fmt::format("+{}: {}", added.size(), format_name_list(added)));
      if (!removed.empty()) groups.push_back(fmt::format("-{}: {}", removed.size(), format_name_list(removed)));
      if (!modified.empty()) groups.push_back(fmt::format("~{}: {}", modified.size(), format_name_list(modified)));
      lines.push_back(fmt::format("  {} ({})", path, fmt::join(groups, ", ")));
    } else {
      lines.push_back(fmt::format("\xE2\x94\x80\xE2\x94\x80 {} \xE2\x94\x80\xE2\x94\x80", path));
      // Removed names come from both passes and may be out of order; the compact form leaves the
      // sorting to format_name_list.
      for (auto* group : {&added, &removed, &modified}) std::sort(group->begin(), group->end());
      for (const auto& n : added) lines.push_back("  + " + n);
      for (const auto& n : removed) lines.push_back("  - " + n);
      for (const auto& n : modified) lines.push_back("  ~ " + n);
      lines.emplace_back();
    }
  }
  lines.push_back(
      fmt::format("Summary: +{} added, -{} removed, ~{} modified", added_total, removed_total, modified_total));
  if (added_total == 0 && removed_total == 0 && modified_total == 0 && !paths.empty()) {
    lines.push_back(fmt::format(
        "Note: {} file(s) changed but no symbol boundaries were affected (changes in comments, whitespace, or "
        "non-symbol code).",
        paths.size()));
  }
  // With 10 paths and 3 reported, 7 are given as omitted. When none is reported, the note above
  // has already said so.
  if (compact && reported > 0 && reported < paths.size()) {
    lines.push_back(fmt::format("({} file(s) with only non-symbol changes omitted)", paths.size() - reported));
  }
  return join_lines(lines);
}

}  // namespace tessarin::tools::render
