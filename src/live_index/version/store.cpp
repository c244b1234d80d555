#include "live_index/version/store.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <iterator>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include "common/text.h"
#include "live_index/relations/import_rules.h"
#include "live_index/version/file_entries.h"
#include "observability/log.h"
#include "parsing/name_lookup.h"

namespace tessarin::live_index {
namespace {

constexpr std::string_view kTarget = "tessarin::live_index::store";

std::string ascii_lower(std::string_view s) { return ascii_lower_copy(s); }

void add_names(PathMap& by_name, PathMap& by_dir, std::string_view path) {
  if (auto name = lower_file_name(path)) {
    PathList list = by_name.find(*name) ? *by_name.find(*name) : PathList{};
    insert_sorted_path(list, path);
    by_name.set(std::move(*name), std::move(list));
  }
  for (std::string& comp : dir_components(path)) {
    PathList list = by_dir.find(comp) ? *by_dir.find(comp) : PathList{};
    insert_sorted_path(list, path);
    by_dir.set(std::move(comp), std::move(list));
  }
}

void remove_name(PathMap& map, const std::string& key, std::string_view path) {
  const PathList* found = map.find(key);
  if (found == nullptr) return;
  PathList list = *found;
  remove_sorted_path(list, path);
  if (list.empty()) {
    map.erase(key);
  } else {
    map.set(key, std::move(list));
  }
}

// Where `path` sits (or would) in a name's paths, found by halving.
std::size_t path_rank(const DefinitionPaths& paths, std::string_view path) {
  std::size_t lo = 0, hi = paths.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (paths[mid] < path) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The lists never change in place: the new one is built in one pass, with
// room for the path, instead of a copy that the insertion copies again.
void add_definition(DefinitionMap& map, std::uint32_t id, std::string_view path) {
  const DefinitionPaths* found = map.find(id);
  if (found == nullptr) {
    map.set(id, DefinitionPaths(path));
    return;
  }
  const std::size_t at = path_rank(*found, path);
  if (at < found->size() && (*found)[at] == path) return;
  std::vector<std::string_view> paths;
  paths.reserve(found->size() + 1);
  for (std::size_t i = 0; i < at; ++i) paths.push_back((*found)[i]);
  paths.push_back(path);
  for (std::size_t i = at; i < found->size(); ++i) paths.push_back((*found)[i]);
  map.set(id, DefinitionPaths(std::move(paths)));
}

void remove_definition(DefinitionMap& map, std::uint32_t id, std::string_view path) {
  const DefinitionPaths* found = map.find(id);
  if (found == nullptr) return;
  const std::size_t at = path_rank(*found, path);
  if (at == found->size() || (*found)[at] != path) return;
  std::vector<std::string_view> paths;
  paths.reserve(found->size() - 1);
  for (std::size_t i = 0; i < found->size(); ++i) {
    if (i != at) paths.push_back((*found)[i]);
  }
  map.set(id, DefinitionPaths(std::move(paths)));  // none left: the entry goes
}

// Drops one path's entry from the list under `key` (a RefList or an AliasList).
template <typename Map>
void remove_refs_of(Map& refs, const std::string& key, std::string_view path) {
  const auto* found = refs.find(key);
  if (found == nullptr || found->find(path) == nullptr) return;
  auto list = *found;
  list.erase(path);
  if (list.empty()) {
    refs.erase(key);
  } else {
    refs.set(key, std::move(list));
  }
}

// Sets one path's entry under each key, leaving unchanged entries alone.
template <typename Map, typename Grouped>
void set_entries_of(Map& refs, Grouped& grouped, std::string_view path) {
  for (auto& [name, entry] : grouped) {
    std::string key(name);
    const auto* found = refs.find(key);
    if (found != nullptr) {
      const auto* have = found->find(path);
      if (have != nullptr && *have == entry) continue;
    }
    auto list = found ? *found : std::remove_cvref_t<decltype(*found)>{};
    list.set(path, std::move(entry));
    refs.set(std::move(key), std::move(list));
  }
}

// The characters import segments are cut at ("/", "." and ":"), tested
// directly: a search of the three for every character of every import was
// most of the cost of cutting them.
inline bool is_segment_separator(char c) { return c == '/' || c == '.' || c == ':'; }

// Where the segment starting at `at` ends: the next separator, or the end.
std::size_t segment_end(std::string_view text, std::size_t at) {
  while (at < text.size() && !is_segment_separator(text[at])) ++at;
  return at;
}

// Calls `each` with every segment of `text` in order and where it starts.
template <typename F>
void for_each_segment(std::string_view text, F each) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = segment_end(text, at);
    if (end > at) each(text.substr(at, end - at), at);
    at = end + 1;
  }
}

}  // namespace

namespace file_entries {

// Imported name -> the file's aliases for it, in byte order.
GroupedAliases aliases_by_target(const IndexedFile& f) {
  GroupedAliases out;
  for (const auto& [alias, target] : f.import_aliases) out[target].push_back(alias);
  for (auto& [_, aliases] : out) std::sort(aliases.begin(), aliases.end());
  return out;
}

namespace {

std::vector<std::string_view> import_texts_segments(std::string_view name, const std::string_view* qualified) {
  std::vector<std::string_view> segments = import_segments(name);
  if (qualified != nullptr) {
    for (std::string_view s : import_segments(*qualified)) {
      if (std::find(segments.begin(), segments.end(), s) == segments.end()) segments.push_back(s);
    }
  }
  return segments;
}

}  // namespace

std::vector<std::string_view> import_ref_segments(const parsing::ReferenceRecord& r) {
  if (r.kind != parsing::ReferenceKind::Import) return {};
  const std::string_view qualified = r.qualified_name ? std::string_view(*r.qualified_name) : std::string_view();
  return import_texts_segments(r.name, r.qualified_name ? &qualified : nullptr);
}

namespace {

// Whether `key` is a whole segment of `text` as import_segments cuts it.
bool has_segment(std::string_view text, std::string_view key) {
  if (key.empty() || segment_end(key, 0) != key.size()) return false;
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    const std::size_t end = at + key.size();
    const bool starts = at == 0 || is_segment_separator(text[at - 1]);
    const bool ends = end == text.size() || is_segment_separator(text[end]);
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

// The distinct segments of the name and the qualified name together, held
// on the stack: a segment met before is one of those held, so each is
// compared with the few before it instead of searched for in the texts.
std::size_t import_ref_segment_count(const parsing::ReferenceRecord& r) {
  if (r.kind != parsing::ReferenceKind::Import) return 0;
  const std::string_view qualified = r.qualified_name ? std::string_view(*r.qualified_name) : std::string_view();
  return import_segment_count(r.name, r.qualified_name ? &qualified : nullptr);
}

std::size_t import_segment_count(std::string_view name, const std::string_view* qualified) {
  std::array<std::string_view, 32> held;
  std::size_t n = 0;
  bool overflow = false;
  const auto add = [&](std::string_view s, std::size_t) {
    if (overflow || std::find(held.begin(), held.begin() + n, s) != held.begin() + n) return;
    if (n == held.size()) {
      overflow = true;
      return;
    }
    held[n++] = s;
  };
  for_each_segment(name, add);
  if (qualified != nullptr) for_each_segment(*qualified, add);
  // A name of more segments than that is rare: the list says it.
  return overflow ? import_texts_segments(name, qualified).size() : n;
}

bool is_import_ref_segment(const parsing::ReferenceRecord& r, std::string_view key) {
  if (r.kind != parsing::ReferenceKind::Import) return false;
  return has_segment(r.name, key) || (r.qualified_name && has_segment(*r.qualified_name, key));
}

bool is_import_segment(std::string_view text, std::string_view key) { return has_segment(text, key); }

GroupedRefs type_definitions_of(const IndexedFile& f) {
  GroupedRefs out;
  for (std::uint32_t i = 0; i < f.symbols.size(); ++i) {
    if (f.symbols[i].depth == 0 && is_type_definition_kind(f.symbols[i].kind)) out[f.symbols[i].name].push_back(i);
  }
  return out;
}

// "impl X" under X, "impl T for X" under X (and under "T for X").
std::vector<std::string_view> impl_block_keys(const parsing::SymbolRecord& symbol) {
  if (symbol.kind != parsing::SymbolKind::Impl) return {};
  const std::string_view name = symbol.name;
  std::vector<std::string_view> keys;
  if (name.starts_with("impl ")) keys.push_back(name.substr(5));
  for (std::size_t at = name.find(" for "); at != std::string_view::npos; at = name.find(" for ", at + 1)) {
    const std::string_view key = name.substr(at + 5);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  return keys;
}

GroupedRefs impl_blocks_of(const IndexedFile& f) {
  GroupedRefs out;
  for (std::uint32_t i = 0; i < f.symbols.size(); ++i) {
    for (std::string_view k : impl_block_keys(f.symbols[i])) out[k].push_back(i);
  }
  return out;
}

namespace {

bool has_namespaces(const IndexedFile& f) {
  return f.language == parsing::LanguageId::Java || f.language == parsing::LanguageId::CSharp;
}

void add_imported_namespace(GroupedKeys& out, const IndexedFile& f, std::string_view qualified) {
  if (f.language == parsing::LanguageId::Java) {
    if (auto pkg = imported_package_of(qualified)) out[namespace_key(f.language, *pkg)];
  } else {
    out[namespace_key(f.language, qualified)];
  }
}

void add_declared_namespace(GroupedKeys& out, const IndexedFile& f) {
  if (auto ns = declared_namespace_of_file(f)) out[namespace_key(f.language, *ns)];
}

}  // namespace

// A Java or C# file under its declared namespace and each one its imports name.
GroupedKeys namespace_entries(const IndexedFile& f) {
  GroupedKeys out;
  if (!has_namespaces(f)) return out;
  add_declared_namespace(out, f);
  // Only imports count: the others' rows are never decoded.
  const PackedReferences& refs = f.references;
  for (std::uint32_t i = 0; i < refs.size(); ++i) {
    if (refs.kind(i) != parsing::ReferenceKind::Import) continue;
    const parsing::ReferenceRecord r = refs[i];
    if (r.qualified_name) add_imported_namespace(out, f, *r.qualified_name);
  }
  return out;
}

ReferenceEntries reference_entries(const IndexedFile& f) {
  ReferenceEntries out;
  const bool namespaces = has_namespaces(f);
  if (namespaces) add_declared_namespace(out.namespaces, f);
  const PackedReferences& refs = f.references;
  // The rows by their place in the file's name table first, then one map
  // entry a name, the names entered in the order their first rows come:
  // the map is built by the same inserts as one lookup a row, and so
  // iterates alike, without hashing a name per row.
  thread_local std::vector<RefList::Indices> rows_of;
  thread_local std::vector<std::uint32_t> first_seen;
  for (std::uint32_t place : first_seen) rows_of[place] = {};  // what a call that threw left
  first_seen.clear();
  rows_of.resize(std::max(rows_of.size(), refs.distinct_names()));
  for (std::uint32_t i = 0; i < refs.size(); ++i) {
    // Most rows need their name alone; the few qualified or import ones
    // are decoded whole.
    RefList::Indices& rows = rows_of[refs.name_place(i)];
    if (rows.empty()) first_seen.push_back(refs.name_place(i));
    rows.push_back(i);
    const bool import = refs.kind(i) == parsing::ReferenceKind::Import;
    if (!import && !refs.has_qualified(i)) continue;
    const parsing::ReferenceRecord r = refs[i];
    if (r.qualified_name) out.by_qualified_name[*r.qualified_name].push_back(i);
    if (!import) continue;
    for (std::string_view s : import_ref_segments(r)) out.by_import_segment[s].push_back(i);
    if (namespaces && r.qualified_name) add_imported_namespace(out.namespaces, f, *r.qualified_name);
  }
  for (std::uint32_t place : first_seen) out.by_name.emplace(refs.name_at_place(place), std::move(rows_of[place]));
  return out;
}

}  // namespace file_entries

namespace {

using namespace file_entries;

// Removes the entries of `old` that `fresh` does not carry again.
template <typename Map, typename Grouped>
void drop_stale_entries(Map& refs, const Grouped& old, const Grouped& fresh, std::string_view path) {
  for (const auto& [name, _] : old) {
    if (fresh.count(name) == 0) remove_refs_of(refs, std::string(name), path);
  }
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string_view index_load_source_word(IndexLoadSource source) {
  switch (source) {
    case IndexLoadSource::EmptyBootstrap: return "empty_bootstrap";
    case IndexLoadSource::FreshLoad: return "fresh_load";
    case IndexLoadSource::SnapshotRestore: return "snapshot_restore";
  }
  return "";
}

namespace {

// The symbol whose lines hold a line: the one starting last, the first
// listed among those. Symbols are looked at from the latest start back,
// so nested ones are found without a pass over the whole file.
class EnclosingSymbols {
 public:
  explicit EnclosingSymbols(const std::vector<parsing::SymbolRecord>& symbols) : symbols_(symbols) {}

  std::optional<std::uint32_t> at_line(std::uint32_t line) {
    if (by_start_.size() != symbols_.size()) {
      by_start_.resize(symbols_.size());
      for (std::uint32_t i = 0; i < by_start_.size(); ++i) by_start_[i] = i;
      std::stable_sort(by_start_.begin(), by_start_.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return symbols_[a].line_start < symbols_[b].line_start; });
    }
    auto end = std::upper_bound(by_start_.begin(), by_start_.end(), line,
                                [&](std::uint32_t l, std::uint32_t i) { return l < symbols_[i].line_start; });
    while (end != by_start_.begin()) {
      const std::uint32_t start = symbols_[*(end - 1)].line_start;
      auto group = end;
      while (group != by_start_.begin() && symbols_[*(group - 1)].line_start == start) --group;
      for (auto it = group; it != end; ++it)
        if (symbols_[*it].line_end >= line) return *it;
      end = group;
    }
    return std::nullopt;
  }

 private:
  const std::vector<parsing::SymbolRecord>& symbols_;
  std::vector<std::uint32_t> by_start_;
};

}  // namespace

IndexedFile build_indexed_file(FileIndexResult result, std::string content) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> symbol_ranges;
  symbol_ranges.reserve(result.symbols.size());
  for (const auto& s : result.symbols) symbol_ranges.emplace_back(s.byte_start, s.byte_end);
  std::sort(symbol_ranges.begin(), symbol_ranges.end());
  EnclosingSymbols enclosing(result.symbols);
  // The kept references close up in place: one copy less of the largest
  // array, made only by the shrink below.
  std::vector<parsing::ReferenceRecord>& kept = result.references;
  std::size_t at = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    parsing::ReferenceRecord& r = kept[i];
    if (std::binary_search(symbol_ranges.begin(), symbol_ranges.end(),
                           std::pair<std::uint32_t, std::uint32_t>(r.byte_start, r.byte_end)))
      continue;
    if (!r.enclosing_symbol) r.enclosing_symbol = enclosing.at_line(r.line_start);
    if (at != i) kept[at] = std::move(r);
    ++at;
  }
  kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(at), kept.end());
  IndexedFile f;
  f.relative_path = std::move(result.relative_path);
  f.language = result.language;
  f.path_tags = result.path_tags;
  f.content_hash = std::move(result.content_hash);
  f.size = result.size;
  // Records live as long as the version does: no growth slack kept.
  f.symbols = std::move(result.symbols);
  f.symbols.shrink_to_fit();
  f.references = PackedReferences(kept);
  f.import_aliases = std::move(result.import_aliases);
  f.parse_status = std::move(result.parse_status);
  f.diagnostic = std::move(result.diagnostic);
  f.content = std::move(content);
  f.mtime = 0;
  f.lowered_names = lower_symbol_names(f.symbols);
  return f;
}

namespace {

// Several clock ticks (at most 10 ms each) for times with nanoseconds;
// longer than the two seconds of the coarsest file systems for the rest.
constexpr std::uint64_t kRacyWindowNs = 50'000'000;
constexpr std::uint64_t kRacyWindowWholeSecondsNs = 3'000'000'000;

}  // namespace

std::uint64_t file_read_clock() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(now.tv_nsec);
}

void stamp_file_time(IndexedFile& file, const struct timespec& mtime, std::uint64_t read_at) {
  file.mtime = mtime.tv_sec > 0 ? static_cast<std::uint64_t>(mtime.tv_sec) : 0;
  file.mtime_ns = file.mtime == 0 ? 0
                                  : static_cast<std::uint64_t>(mtime.tv_sec) * 1'000'000'000 +
                                        static_cast<std::uint64_t>(mtime.tv_nsec);
  const std::uint64_t window = mtime.tv_nsec == 0 ? kRacyWindowWholeSecondsNs : kRacyWindowNs;
  file.mtime_racy = file.mtime_ns != 0 && file.mtime_ns + window > read_at;
}

bool stamp_proves_unchanged(const IndexedFile& file, std::uint64_t disk_ns, std::uint64_t disk_size) {
  if (disk_size != file.size) return false;
  // Seconds only (a restored record): the best the time can say.
  if (file.mtime_ns == 0) return disk_ns != 0 && disk_ns / 1'000'000'000 == file.mtime;
  return disk_ns == file.mtime_ns && !file.mtime_racy;
}

namespace {

// `name_at(i)` gives the text of name i of `count`.
template <typename NameAt>
LoweredSymbolNames lower_names_by(std::size_t count, const NameAt& name_at) {
  LoweredSymbolNames out;
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += name_at(i).size();
  out.text.reserve(total);
  out.offsets.reserve(count + 1);
  out.offsets.push_back(0);
  for (std::size_t i = 0; i < count; ++i) {
    append_lowered_name(out.text, name_at(i));
    if (out.text.size() > std::numeric_limits<std::uint32_t>::max()) return {};  // searches lower-case such a file on the fly
    out.offsets.push_back(static_cast<std::uint32_t>(out.text.size()));
  }
  out.text.shrink_to_fit();
  return out;
}

}  // namespace

LoweredSymbolNames lower_symbol_names(const std::vector<parsing::SymbolRecord>& symbols) {
  return lower_names_by(symbols.size(), [&](std::size_t i) { return symbols[i].name.view(); });
}

LoweredSymbolNames lower_symbol_names(std::span<const std::string_view> names) {
  return lower_names_by(names.size(), [&](std::size_t i) { return names[i]; });
}

void append_lowered_name(std::string& out, std::string_view name) {
  bool ascii = true;
  for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // On ASCII the full rule is the ASCII one; ICU only for the rest.
  if (ascii) {
    for (char c : name) out.push_back(text::ascii_lower(c));
  } else {
    out += text::to_lower(name);
  }
}

std::string lower_symbol_name(std::string_view name) {
  std::string out;
  append_lowered_name(out, name);
  return out;
}

void fill_lowered_names(IndexedFile& file) {
  if (!file.lowered_names.covers(file.symbols.size())) file.lowered_names = lower_symbol_names(file.symbols);
}

LiveIndex new_empty_live_index() { return LiveIndex{}; }

LiveIndex clone_live_index(const LiveIndex& index) {
  // Every member shares its nodes with the origin; the breaker's copy takes
  // the origin's list lock.
  return index;
}

void insert_sorted_path(PathList& list, std::string_view path) { list.insert(path); }
void remove_sorted_path(PathList& list, std::string_view path) { list.erase(path); }

std::optional<std::string> lower_file_name(std::string_view path) {
  const auto comps = path_components(path);
  if (comps.empty()) return std::nullopt;
  return ascii_lower(comps.back());
}

std::vector<std::string> dir_components(std::string_view path) {
  const auto comps = path_components(path);
  std::vector<std::string> out;
  if (comps.size() < 2) return out;
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) out.push_back(ascii_lower(comps[i]));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void remove_path_names(LiveIndex& index, const std::string& path) {
  if (auto name = lower_file_name(path)) remove_name(index.paths_by_file_name, *name, path);
  for (const std::string& comp : dir_components(path)) remove_name(index.paths_by_dir_component, comp, path);
}

std::string_view path_atom(const LiveIndex& index, const std::string& path) {
  const auto* atom = index.path_atoms.find(path);
  return atom != nullptr ? std::string_view(**atom) : std::string_view{};
}

void remove_path_entries(LiveIndex& index, const std::string& path) {
  const auto* held = index.files.find(path);
  if (held == nullptr) return;
  const std::shared_ptr<const IndexedFile> old = *held;
  const ReferenceEntries was = reference_entries(*old);
  for (const auto& [name, _] : was.by_name) remove_refs_of(index.references_by_name, std::string(name), path);
  for (const auto& [name, _] : was.by_qualified_name)
    remove_refs_of(index.references_by_qualified_name, std::string(name), path);
  for (const auto& [name, _] : aliases_by_target(*old))
    remove_refs_of(index.import_aliases_by_target, std::string(name), path);
  for (const auto& [name, _] : was.by_import_segment)
    remove_refs_of(index.import_refs_by_segment, std::string(name), path);
  for (const auto& [name, _] : was.namespaces) remove_refs_of(index.namespace_members, name, path);
  for (const auto& [name, _] : type_definitions_of(*old))
    remove_refs_of(index.type_definitions_by_name, std::string(name), path);
  for (const auto& [name, _] : impl_blocks_of(*old)) remove_refs_of(index.impl_blocks_by_type, std::string(name), path);
  for (std::uint32_t id : defined_name_ids(*old)) remove_definition(index.definitions_by_name, id, path);
  remove_path_names(index, path);
  index.sorted_paths.erase(path);
  set_file_record(index, path, nullptr);
  index.path_atoms.erase(path);
  if (index.trigrams.path_to_id.contains(path)) {
    remove_file_postings(index.trigrams, path);
    const std::uint64_t id = *index.trigrams.path_to_id.find(path);
    index.trigrams.path_to_id.erase(path);
    index.trigrams.id_to_path.erase(id);
  }
  index.updated_at = std::chrono::system_clock::now();
}

void add_file_derived_entries(LiveIndex& index, std::string path, IndexedFile file) {
  file.relative_path = path;
  fill_lowered_names(file);
  add_file_derived_entries(index, path, std::make_shared<const IndexedFile>(std::move(file)));
}

void add_file_derived_entries(LiveIndex& index, const std::string& path, std::shared_ptr<const IndexedFile> record) {
  std::shared_ptr<const IndexedFile> old;
  if (const auto* held = index.files.find(path)) old = *held;
  std::shared_ptr<const std::string> atom;
  if (const auto* a = index.path_atoms.find(path)) atom = *a;
  if (!atom) {
    atom = std::make_shared<const std::string>(path);
    index.path_atoms.set(path, atom);
  }
  const std::string_view view = *atom;
  auto [new_refs, new_qualified, new_segments, new_namespaces] = reference_entries(*record);
  auto new_aliases = aliases_by_target(*record);
  auto new_types = type_definitions_of(*record);
  auto new_impls = impl_blocks_of(*record);
  const std::vector<std::uint32_t> new_defined = defined_name_ids(*record);
  std::vector<std::uint32_t> old_defined;
  if (old) old_defined = defined_name_ids(*old);
  if (old) {
    // The path's name-map entries depend on the path alone and view the
    // atom, which the replacement keeps: only the references change.
    const ReferenceEntries was = reference_entries(*old);
    drop_stale_entries(index.references_by_name, was.by_name, new_refs, view);
    drop_stale_entries(index.references_by_qualified_name, was.by_qualified_name, new_qualified, view);
    drop_stale_entries(index.import_aliases_by_target, aliases_by_target(*old), new_aliases, view);
    drop_stale_entries(index.import_refs_by_segment, was.by_import_segment, new_segments, view);
    drop_stale_entries(index.namespace_members, was.namespaces, new_namespaces, view);
    drop_stale_entries(index.type_definitions_by_name, type_definitions_of(*old), new_types, view);
    drop_stale_entries(index.impl_blocks_by_type, impl_blocks_of(*old), new_impls, view);
  }
  set_file_record(index, path, record);
  update_file_trigrams(index.trigrams, path, record->content);
  set_entries_of(index.references_by_name, new_refs, view);
  set_entries_of(index.references_by_qualified_name, new_qualified, view);
  set_entries_of(index.import_aliases_by_target, new_aliases, view);
  set_entries_of(index.import_refs_by_segment, new_segments, view);
  set_entries_of(index.namespace_members, new_namespaces, view);
  set_entries_of(index.type_definitions_by_name, new_types, view);
  set_entries_of(index.impl_blocks_by_type, new_impls, view);
  // Only the names the replacement gains or loses touch the map.
  std::vector<std::uint32_t> changed;
  std::set_difference(old_defined.begin(), old_defined.end(), new_defined.begin(), new_defined.end(),
                      std::back_inserter(changed));
  for (std::uint32_t id : changed) remove_definition(index.definitions_by_name, id, view);
  changed.clear();
  std::set_difference(new_defined.begin(), new_defined.end(), old_defined.begin(), old_defined.end(),
                      std::back_inserter(changed));
  for (std::uint32_t id : changed) add_definition(index.definitions_by_name, id, view);
  if (!old) {
    add_names(index.paths_by_file_name, index.paths_by_dir_component, view);
    index.sorted_paths.insert(view);
  }
  index.is_empty = false;
  index.updated_at = std::chrono::system_clock::now();
}

void fill_file_map_with_breaker(std::vector<std::pair<std::string, IndexedFile>> results, CircuitBreaker& breaker,
                                FileMap& files) {
  std::vector<std::pair<std::string, std::shared_ptr<const IndexedFile>>> records;
  records.reserve(results.size());
  for (auto& [path, file] : results) {
    file.relative_path = path;
    fill_lowered_names(file);
    records.emplace_back(std::move(path), std::make_shared<const IndexedFile>(std::move(file)));
  }
  fill_file_map_with_breaker(std::move(records), breaker, files);
}

void fill_file_map_with_breaker(std::vector<std::pair<std::string, std::shared_ptr<const IndexedFile>>> records,
                                CircuitBreaker& breaker, FileMap& files) {
  fill_file_map_with_breaker(std::move(records), breaker, files,
                             [](std::size_t n, const std::function<void(std::size_t)>& fn) {
                               for (std::size_t i = 0; i < n; ++i) fn(i);
                             });
}

void fill_file_map_with_breaker(std::vector<std::pair<std::string, std::shared_ptr<const IndexedFile>>> records,
                                CircuitBreaker& breaker, FileMap& files, const ParallelFor& parallel_for) {
  std::size_t kept = records.size();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& [path, record] = records[i];
    if (record->parse_status.state == ParseState::Failed) {
      record_breaker_failure(breaker, path, record->parse_status.message);
    } else {
      count_breaker_file(breaker);
    }
    if (breaker_should_trip(breaker)) {
      breaker.tripped = true;
      log::error(kTarget, circuit_breaker_summary(breaker));
      kept = i + 1;
      break;
    }
  }
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
  // Into an empty map the entries go in one bulk build (the same shape and
  // order as one by one, without copying the trie's nodes per entry); the
  // paths are distinct, each one file's.
  if (files.empty()) {
    files = FileMap::from_entries_on(std::move(records), parallel_for);
    return;
  }
  for (auto& [path, record] : records) files.set(path, std::move(record));
}

void install_full_build(LiveIndex& index, FullBuild build) { static_cast<DerivedMaps&>(index) = std::move(build); }

void assemble_derived_maps(LiveIndex& index) { install_full_build(index, assemble_full_build(std::move(index.files))); }

std::vector<std::uint32_t> defined_name_ids(const IndexedFile& file) {
  std::vector<std::uint32_t> ids;
  ids.reserve(file.symbols.size());
  for (const auto& s : file.symbols)
    if (!s.name.empty()) ids.push_back(s.name.id());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

const DefinitionPaths* definition_paths(const DefinitionMap& map, std::string_view name) {
  const std::uint32_t id = parsing::find_name_id(name);
  return id == 0 ? nullptr : map.find(id);
}

std::size_t definition_map_bytes(const DefinitionMap& map) { return map.bytes(); }

bool is_type_definition_kind(parsing::SymbolKind kind) {
  switch (kind) {
    case parsing::SymbolKind::Class:
    case parsing::SymbolKind::Struct:
    case parsing::SymbolKind::Enum:
    case parsing::SymbolKind::Interface:
    case parsing::SymbolKind::Type:
    case parsing::SymbolKind::Trait: return true;
    default: return false;
  }
}

std::string namespace_key(parsing::LanguageId language, std::string_view name) {
  std::string key(1, static_cast<char>('A' + static_cast<int>(language)));
  key.append(name);
  return key;
}

std::vector<std::string_view> import_segments(std::string_view text) {
  std::vector<std::string_view> out;
  for_each_segment(text, [&](std::string_view s, std::size_t) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  });
  return out;
}

}  // namespace tessarin::live_index
