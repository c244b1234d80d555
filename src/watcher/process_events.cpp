#include "watcher/process_events.h"

#include <sys/stat.h>

#include <set>

#include "common/text.h"
#include "discovery/discover.h"
#include "live_index/version/shared_index.h"
#include "watcher/freshness.h"
#include "watcher/sweep.h"

namespace fs = std::filesystem;

namespace tessarin::watcher {
namespace {

std::string_view without_verbatim_prefix(std::string_view s) {
  constexpr std::string_view kPrefix = "\\\\?\\";
  if (s.substr(0, kPrefix.size()) == kPrefix) s.remove_prefix(kPrefix.size());
  return s;
}

std::optional<std::string> strip_root(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    // A trailing separator of the root is an empty last component.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  std::string rel;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!rel.empty()) rel += '/';
    rel += p->native();
  }
  if (rel.empty()) return std::nullopt;
  return text::decode_utf8_lossy(rel);
}

// Discovery leaves out every path with a hidden component: the data folder's
// backups and records and the repository's internals are no project files.
bool has_hidden_component(std::string_view rel) {
  std::size_t start = 0;
  while (start <= rel.size()) {
    if (start < rel.size() && rel[start] == '.') return true;
    const std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

bool is_ignore_file_name(std::string_view name) { return name == ".gitignore" || name == ".ignore"; }

}  // namespace

std::optional<std::string> relative_event_path(const fs::path& path, const fs::path& root) {
  const fs::path p(std::string(without_verbatim_prefix(path.native())));
  if (auto rel = strip_root(p, root)) return rel;
  const std::string_view root_text = root.native();
  if (without_verbatim_prefix(root_text).size() != root_text.size())
    return strip_root(p, fs::path(std::string(without_verbatim_prefix(root_text))));
  return std::nullopt;
}

void record_burst_event(BurstEntry& entry, std::chrono::steady_clock::time_point now) {
  const auto since = now > entry.first_seen ? now - entry.first_seen : std::chrono::steady_clock::duration::zero();
  if (since > kBurstWindow) {
    entry.first_seen = now;
    entry.event_count = 1;
    entry.burst = false;
  } else {
    ++entry.event_count;
    if (entry.event_count > kBurstThreshold) entry.burst = true;
  }
  entry.last_seen = now;
}

void prune_burst_map(PathBurstMap& map, std::chrono::steady_clock::time_point now) {
  for (auto it = map.begin(); it != map.end();) {
    const auto age = now > it->second.last_seen ? now - it->second.last_seen : std::chrono::steady_clock::duration::zero();
    if (std::chrono::duration_cast<std::chrono::seconds>(age) >= kBurstEntryTtl) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

PathBurstMap process_events(std::vector<WatchEvent> events, const fs::path& root,
                            const std::shared_ptr<live_index::SharedIndex>& index,
                            const std::shared_ptr<WatcherStatus>& status, const std::atomic<bool>& cancel_flag,
                            std::uint64_t generation, PathBurstMap burst_map) {
  // The full build's walk decides what enters; its rules are read anew per batch.
  std::optional<discovery::DiscoveryFilter> filter;
  std::set<std::string> rule_folders;  // folders whose ignore file changed
  // Files gone when their change is applied wait for one shared ladder of
  // retries after the rest of the batch, so they hold up no other file.
  std::vector<MissingFile> missing;
  for (const WatchEvent& ev : events) {
    if (cancel_flag.load()) break;
    const bool change = ev.kind == WatchEventKind::Create || ev.kind == WatchEventKind::Modify;
    if (!change && ev.kind != WatchEventKind::Remove) continue;
    for (const fs::path& path : ev.paths) {
      if (cancel_flag.load()) break;
      const auto now = std::chrono::steady_clock::now();
      const std::optional<std::string> rel = relative_event_path(path, root);
      if (rel) status->tree_generation.fetch_add(1);
      if (!rel) continue;
      if (is_ignore_file_name(path.filename().string())) {
        const std::size_t slash = rel->rfind('/');
        const std::string folder = slash == std::string::npos ? "" : rel->substr(0, slash);
        if (!has_hidden_component(folder)) rule_folders.insert(folder);
        continue;
      }
      if (has_hidden_component(*rel)) continue;
      const std::optional<parsing::LanguageId> language = language_of_file_name(path);
      if (!language) continue;
      bool indexed = false;
      bool matcher_ignores = false;
      {
        std::shared_ptr<const live_index::LiveIndex> version = live_index::load_live_index(*index);
        indexed = version->file(*rel) != nullptr;
        matcher_ignores = version->gitignore_matcher && version->gitignore_matcher->matched_path_or_any_parents(
                                                            *rel, false) == discovery::IgnoreMatch::ignore;
      }
      // Two names swapped by one rename (an exchange) each read as moved
      // away last, though a file holds the name: the disk decides.
      struct stat st;
      const bool present = ::lstat(path.c_str(), &st) == 0;
      if (change || present) {
        if (!filter) filter.emplace(root);
        if (present && !S_ISDIR(st.st_mode) && !filter->lists(path)) {
          // Not a project file (a link, an ignored or hidden path): an old
          // entry goes, nothing new enters.
          if (!indexed) continue;
          live_index::apply_watcher_removal(*index, *rel, generation);
          std::lock_guard lock(status->mu);
          ++status->fields.events_processed;
          status->fields.last_change = std::chrono::system_clock::now();
          continue;
        }
        BurstEntry& entry = burst_map.try_emplace(path, BurstEntry{now, now, 0, false}).first->second;
        record_burst_event(entry, now);
        const bool burst = entry.burst;
        if (present) {
          reindex_or_remove_missing_file(index, *rel, path, *language, generation, &*filter);
        } else {
          missing.push_back({*rel, path, *language});
        }
        std::lock_guard lock(status->mu);
        ++status->fields.events_processed;
        status->fields.last_change = std::chrono::system_clock::now();
        status->fields.debounce_ms = burst ? kBurstDebounceMs : kNormalDebounceMs;
      } else {
        if (!indexed && matcher_ignores) continue;
        live_index::apply_watcher_removal(*index, *rel, generation);
        std::lock_guard lock(status->mu);
        ++status->fields.events_processed;
        status->fields.last_change = std::chrono::system_clock::now();
      }
    }
  }
  if (!missing.empty() && !cancel_flag.load()) {
    if (!filter) filter.emplace(root);
    reindex_or_remove_missing_files(index, std::move(missing), generation, &*filter);
  }
  // Changed rules: what they now exclude leaves, what they now admit enters.
  if (!rule_folders.empty() && !cancel_flag.load())
    reconcile_tree(root, index, cancel_flag, generation, {rule_folders.begin(), rule_folders.end()});
  prune_burst_map(burst_map, std::chrono::steady_clock::now());
  return burst_map;
}

}  // namespace tessarin::watcher
