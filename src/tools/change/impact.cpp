/*
 * Re-reads one file from disk, puts the fresh parse into the live index and reports how its
 * symbols differ from the last known list, with places that refer to the changed or removed ones.
 * compute_file_impact picks the route: new_file_impact for a first indexing, existing_file_impact
 * for a comparison. Both work from an index key, read and parse through read_on_pool, and then
 * update the index and the symbol snapshot cache. The cached list is the baseline of the next
 * comparison, so the old one must be fetched before anything is overwritten. Failures leave as the
 * numbers 404 or 500, for the caller to put into words.
 */
#include "tools/change/impact.h"

// g++ 12 pairs the coroutine frames here with the wrong delete once it
// inlines them; asio allocates and frees them with its own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "discovery/admission.h"
#include "discovery/discover.h"
#include "edit_safety/paths.h"
#include "live_index/build/file_indexing.h"
#include "live_index/relations/references.h"
#include "live_index/version/store.h"
#include "parsing/model.h"
#include "tools/edit/apply/text_ops.h"
#include "tools/render/budget.h"

namespace tessarin::tools::handlers {

namespace fs = std::filesystem;
using live_index::LiveIndex;
using parsing::LanguageId;

namespace {

// Bounds the joined lines of render_report; the savings footer is added after the cut and does not
// count towards it.
constexpr std::uint64_t kReportBudgetBytes = 600;
constexpr std::size_t kCallersPerSymbol = 5;

// Copies everything into owned values, so a list stays valid after the parse result is moved away
// or the index version it came from is gone.
std::vector<SymbolSnapshot> snapshots_of(const std::vector<parsing::SymbolRecord>& symbols) {
  std::vector<SymbolSnapshot> out;
  out.reserve(symbols.size());
  for (const auto& s : symbols) {
    out.push_back({s.name, std::string(parsing::symbol_kind_word(s.kind)), s.line_start, s.line_end, s.byte_start,
                   s.byte_end});
  }
  return out;
}

// The extension of the last component: none for "..", for a name without a
// dot and for one whose only dot leads.
std::optional<LanguageId> impact_language(std::string_view path) {
  // Only the last component is searched, so the dot in "v1.2/README" is not taken for an
  // extension.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return parsing::language_from_extension(name.substr(dot + 1));
}

// Compares whole components: "a/../b" is caught, while a name such as "a..b" passes.
bool has_parent_component(std::string_view path) {
  for (const fs::path& part : fs::path(std::string(path)))
    if (part == "..") return true;
  return false;
}

// The working directory stands in for an unset root; there is no base only when that directory
// cannot be read.
std::optional<fs::path> base_folder(const SidecarContext& context) {
  if (context.repo_root) return *context.repo_root;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

// Where the caller's path leads on disk: the canonical path inside the
// base, or none (missing, refused, or a link out).
std::optional<fs::path> resolved_on_disk(const fs::path& base, std::string_view path) {
  if (path.empty()) return std::nullopt;
  auto resolved = edit_safety::resolve_path_in_repo(base, path);
  if (!resolved) return std::nullopt;
  return *resolved;
}

// The kinds decide what existing_file_impact does to the index: Read replaces the record, Absent
// and NotAdmitted remove it, and Failed leaves index and cache untouched. new_file_impact treats
// all but Read as 404.
enum class ReadKind { Read, Absent, NotAdmitted, Failed };
// Starts as Absent, so the bare early returns of read_and_parse_file mean a missing path or a
// non-regular file. `bytes` stays 0 unless the read completes.
struct FileRead {
  ReadKind kind = ReadKind::Absent;
  std::uint64_t bytes = 0;
  struct timespec mtime {};
  std::uint64_t read_at = 0;  // live_index::file_read_clock() before the bytes
  std::string content;
  live_index::FileIndexResult result;
};

// Opens without waiting (a FIFO never blocks), judges the opened file, keeps
// the load's rules (a file the walk leaves out, gitignored say, is not
// admitted; nor one past the admission gate, size first, so a huge file is
// never read) and parses. Only a missing path or a non-regular file is
// absent.
FileRead read_and_parse_file(const fs::path& base, const std::optional<fs::path>& file, const std::string& key,
                             LanguageId language) {
  FileRead out;
  if (!file) return out;
  {
    const discovery::DiscoveryFilter walk(base);
    std::error_code ec;
    // Only a regular file the walk leaves out; anything else is judged below.
    if (fs::is_regular_file(fs::symlink_status(walk.root() / key, ec)) && !walk.lists(walk.root() / key)) {
      out.kind = ReadKind::NotAdmitted;
      return out;
    }
  }
  // Taken before the open, so a change made while the bytes are being read can never look older
  // than this moment.
  out.read_at = live_index::file_read_clock();
  // The path was already resolved, so O_NOFOLLOW fails only if a link has since taken the file's
  // place. O_NOCTTY keeps a terminal device from becoming the controlling terminal of the process.
  const int fd = ::open(file->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    // ELOOP is a link in the last place and ENXIO a socket, for example; neither is a regular
    // file, so both count as absent. Other errors, such as a denied permission, are failures and
    // must not cost the file its index record.
    out.kind = errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENXIO ? ReadKind::Absent
                                                                                      : ReadKind::Failed;
    return out;
  }
  // Closes the descriptor on every way out below, an exception from the parser included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.kind = ReadKind::Failed;
    return out;
  }
  if (!S_ISREG(st.st_mode)) return out;
  out.mtime = st.st_mtim;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // This first pass judges by key and size alone, before any byte is read. The second, after the
  // loop, also sees the content.
  if (discovery::classify_file_admission(key, size, std::nullopt).tier != discovery::AdmissionTier::Indexed) {
    out.kind = ReadKind::NotAdmitted;
    return out;
  }
  // One byte past the bound shows a file that grew past it since the stat.
  const std::uint64_t limit = discovery::kMetadataOnlyBytes + 1;
  char buf[65536];
  while (out.content.size() < limit) {
    const std::size_t want = std::min<std::uint64_t>(sizeof buf, limit - out.content.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure; the same read is
      // tried again.
      if (errno == EINTR) continue;
      out.kind = ReadKind::Failed;
      out.content.clear();
      return out;
    }
    if (n == 0) break;
    out.content.append(buf, static_cast<std::size_t>(n));
  }
  // Judged again by the bytes actually read, since the file may have changed size after the stat
  // and its content can rule it out too.
  if (discovery::classify_file_admission(key, out.content.size(), std::string_view(out.content)).tier !=
      discovery::AdmissionTier::Indexed) {
    out.kind = ReadKind::NotAdmitted;
    out.content.clear();
    return out;
  }
  out.bytes = out.content.size();
  out.result = live_index::index_file_content(key, out.content, language, discovery::classify_path_tags(key));
  out.kind = ReadKind::Read;
  return out;
}

// The job owns its arguments, so it does not depend on the caller's frame while it runs. Any
// exception becomes Failed instead of leaving the job. Without a pool the work runs on the calling
// thread.
asio::awaitable<FileRead> read_on_pool(runtime::BlockingPool* pool, fs::path base, std::optional<fs::path> file,
                                       std::string key, LanguageId language) {
  auto job = [base = std::move(base), file = std::move(file), key = std::move(key), language]() {
    try {
      return read_and_parse_file(base, file, key, language);
    } catch (...) {
      FileRead failed;
      failed.kind = ReadKind::Failed;
      return failed;
    }
  };
  if (pool == nullptr) co_return job();
  co_return co_await runtime::spawn_blocking(*pool, std::move(job));
}

// Replaces whatever list the key had. Writers hold `mu` exclusively, while baseline_of shares it
// and copies the list before letting go.
void store_in_cache(const SidecarContext& context, const std::string& key, std::vector<SymbolSnapshot> list) {
  std::unique_lock lock(context.symbol_snapshot_cache->mu);
  context.symbol_snapshot_cache->entries[key] = std::move(list);
}

void drop_from_cache(const SidecarContext& context, const std::string& key) {
  std::unique_lock lock(context.symbol_snapshot_cache->mu);
  context.symbol_snapshot_cache->entries.erase(key);
}

// Finds the list to compare with: first the one left by the last analysis, then the index's
// pre-edit symbols, then the symbols indexed now. With none of them the baseline is empty and
// every current symbol counts as added. It has to run before the file's record is replaced.
std::vector<SymbolSnapshot> baseline_of(const SidecarContext& context, const std::string& key) {
  {
    std::shared_lock lock(context.symbol_snapshot_cache->mu);
    auto it = context.symbol_snapshot_cache->entries.find(key);
    // An empty list still counts as found. new_file_impact stores one on purpose, and falling
    // through to the index here would hide the additions.
    if (it != context.symbol_snapshot_cache->entries.end()) return it->second;
  }
  if (auto taken = context.index->take_pre_edit_symbols(key)) return std::move(*taken);
  std::shared_ptr<const LiveIndex> version = live_index::load_live_index(*context.index);
  if (const live_index::IndexedFile* f = version->file(key)) return snapshots_of(f->symbols);
  return {};
}

// "  Callers of {}():" and up to five places in other files.
std::vector<std::string> caller_block(const LiveIndex& version, const std::string& key, const SymbolSnapshot& s) {
  // Unset means no narrowing. Once set, a caller counts only in a file that also refers to the
  // owner type, so a common method name does not pull in the callers of another type's method.
  std::optional<std::unordered_set<std::string_view>> owner_files;
  if (const live_index::IndexedFile* f = version.file(key)) {
    for (const auto& record : f->symbols) {
      // Matches the exact record, since one file can hold several symbols of the same name. A
      // removed symbol usually has no such record in the fresh index, and its callers then go
      // unnarrowed.
      if (record.name != s.name || parsing::symbol_kind_word(record.kind) != s.kind ||
          record.byte_start != s.byte_start || record.byte_end != s.byte_end)
        continue;
      if (auto owner = tools::edit::enclosing_owner_type_name(f->symbols, record)) {
        owner_files.emplace();
        for (const auto& hit : live_index::find_references_by_name(version, *owner, std::nullopt))
          owner_files->insert(hit.path);
      }
      break;
    }
  }
  std::vector<std::string> lines;
  for (const auto& hit : live_index::find_references_by_name(version, s.name, std::nullopt)) {
    if (hit.path == key || (owner_files && !owner_files->contains(hit.path))) continue;
    if (lines.empty()) lines.push_back(fmt::format("  Callers of {}():", s.name));
    lines.push_back(fmt::format("    {}  line {}", hit.path, hit.reference->line_start + 1));
    // The heading is one of the lines, so the loop stops once it holds the heading and five
    // places.
    if (lines.size() > kCallersPerSymbol) break;
  }
  return lines;
}

std::string render_report(const SidecarContext& context, const ImpactQuery& query, const std::string& key,
                          const SymbolChanges& changes, std::size_t symbol_count, std::uint64_t raw_size,
                          bool append_savings_footer, bool record_hook_stats) {
  std::vector<std::string> lines{fmt::format("\xE2\x94\x80\xE2\x94\x80 Impact: {} \xE2\x94\x80\xE2\x94\x80", query.path)};
  if (!changes.added.empty() || !changes.changed.empty() || !changes.removed.empty()) {
    lines.emplace_back("Status: changed on disk since last index");
    for (const auto& s : changes.added) lines.push_back(fmt::format("  [Added]   {} {}", s.kind, s.name));
    for (const auto& s : changes.changed) lines.push_back(fmt::format("  [Changed] {} {}", s.kind, s.name));
    for (const auto& s : changes.removed) lines.push_back(fmt::format("  [Removed] {} {}", s.kind, s.name));
    // Loaded after the file's record was replaced or removed, so the callers come from the index
    // as it stands after this analysis.
    std::shared_ptr<const LiveIndex> version = live_index::load_live_index(*context.index);
    std::vector<std::string> blocks;
    // Only changed and removed symbols get caller blocks; added ones appear just in the list
    // above.
    for (const auto* group : {&changes.changed, &changes.removed}) {
      for (const auto& s : *group) {
        auto block = caller_block(*version, key, s);
        blocks.insert(blocks.end(), std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
      }
    }
    if (!blocks.empty()) {
      lines.emplace_back();
      lines.emplace_back("Callers to review:");
      lines.insert(lines.end(), std::make_move_iterator(blocks.begin()), std::make_move_iterator(blocks.end()));
    }
  } else {
    lines.push_back(fmt::format(
        "Status: indexed and unchanged\nSymbols: {}\nTip: Use what_changed to see recent modifications.",
        symbol_count));
  }
  std::string text = tools::render::join_within_budget(lines, kReportBudgetBytes).first;
  // Four bytes count as one token: a file of 4600 bytes and a report of 600 save 1000. A report at
  // least as long as the file saves 0, which also keeps the unsigned subtraction from wrapping.
  const std::uint64_t saved = raw_size > text.size() ? (raw_size - text.size()) / 4 : 0;
  if (append_savings_footer) text += fmt::format("\n[~{} tokens saved]", saved);
  // A caller that sets record_hook_stats must supply token_stats in the context.
  if (record_hook_stats) {
    context.token_stats->edit_fires.fetch_add(1);
    context.token_stats->edit_saved_tokens.fetch_add(saved);
  }
  return text;
}

// Compares the file on disk with its baseline and brings the index in line with the disk. Nothing
// is changed until the read has ended, so a failed one answers 500 and leaves the old record in
// use.
asio::awaitable<ImpactResult> existing_file_impact(const SidecarContext& context, const ImpactQuery& query,
                                                   const fs::path& base, const std::optional<std::string>& key,
                                                   bool append_savings_footer, bool record_hook_stats,
                                                   runtime::BlockingPool* pool) {
  const std::optional<LanguageId> language = impact_language(key ? *key : query.path);
  if (!language) co_return 500;
  // A path without a key is not looked up on disk. It reads as absent and gets the "not found on
  // disk" answer without touching the index or the cache.
  std::optional<fs::path> file = key ? resolved_on_disk(base, query.path) : std::nullopt;
  // The empty key is never used: without a key there is no file either, and the reader returns
  // Absent at once.
  std::string read_key = key.value_or("");
  FileRead read = co_await read_on_pool(pool, base, std::move(file), std::move(read_key), *language);
  if (read.kind == ReadKind::Failed) co_return 500;
  if (read.kind == ReadKind::Absent) {
    std::size_t had = 0;
    if (key) {
      // A path the index lacks publishes no new version.
      if (const auto* f = live_index::load_live_index(*context.index)->file(*key)) {
        had = f->symbols.size();
        live_index::remove_indexed_file(*context.index, *key);
      }
      // The list goes with the record; left behind, it could become the baseline if the path is
      // indexed again later.
      drop_from_cache(context, *key);
    }
    if (had >= 1) {
      co_return fmt::format(
          "\xE2\x94\x80\xE2\x94\x80 Impact: {} \xE2\x94\x80\xE2\x94\x80\nStatus: not found on disk \xE2\x80\x94 "
          "removed from index\nPreviously had {} symbols.",
          query.path, had);
    }
    co_return fmt::format(
        "\xE2\x94\x80\xE2\x94\x80 Impact: {} \xE2\x94\x80\xE2\x94\x80\nStatus: not found on disk \xE2\x80\x94 no "
        "index record remains (may have been removed by watcher).",
        query.path);
  }
  // Read or not admitted: there is a key, since only a resolved file is read.
  std::vector<SymbolSnapshot> baseline = baseline_of(context, *key);
  // Like the baseline, the old size is taken before the record is replaced or removed. Fetched
  // afterwards, a baseline from the index would equal the new symbols and hide every change.
  std::uint64_t previous_size = 0;
  if (const auto* f = live_index::load_live_index(*context.index)->file(*key)) previous_size = f->size;
  std::vector<SymbolSnapshot> now;
  if (read.kind == ReadKind::NotAdmitted) {
    // The load would skip this file: it leaves the index, its symbols count
    // as removed.
    live_index::remove_indexed_file(*context.index, *key);
    drop_from_cache(context, *key);
  } else {
    // Must come before the next step, which moves the parse result and the content into the index
    // record.
    now = snapshots_of(read.result.symbols);
    live_index::IndexedFile indexed = live_index::build_indexed_file(std::move(read.result), std::move(read.content));
    // Stamped before it is published, so no reader of the index meets this record without its file
    // time.
    live_index::stamp_file_time(indexed, read.mtime, read.read_at);
    live_index::replace_indexed_file(*context.index, *key, std::move(indexed));
    // The fresh list becomes the next baseline: a second call without an edit in between reports
    // "indexed and unchanged".
    store_in_cache(context, *key, now);
  }
  const SymbolChanges changes = diff_symbol_snapshots(baseline, now);
  // A file that is not admitted has read.bytes 0, so the larger of the two sizes lets the saving
  // count from the size it had in the index.
  co_return render_report(context, query, *key, changes, now.size(), std::max(read.bytes, previous_size),
                          append_savings_footer, record_hook_stats);
}

// Indexes a file without comparing it and answers with its language and symbol counts. An unknown
// language, a path without a key and any read that did not complete all give 404, and nothing is
// published then.
asio::awaitable<ImpactResult> new_file_impact(const SidecarContext& context, const ImpactQuery& query,
                                              const fs::path& base, const std::optional<std::string>& key,
                                              bool record_hook_stats, runtime::BlockingPool* pool) {
  const std::optional<LanguageId> language = impact_language(key ? *key : query.path);
  if (!language) co_return 404;
  if (!key) co_return 404;
  std::optional<fs::path> file = resolved_on_disk(base, query.path);
  std::string read_key = *key;
  FileRead read = co_await read_on_pool(pool, base, std::move(file), std::move(read_key), *language);
  if (read.kind != ReadKind::Read) co_return 404;
  std::vector<std::pair<std::string_view, std::size_t>> counts;
  for (const auto& s : read.result.symbols) {
    const std::string_view word = parsing::symbol_kind_word(s.kind);
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == word; });
    if (it == counts.end()) {
      counts.emplace_back(word, 1);
    } else {
      ++it->second;
    }
  }
  // Text order goes by digits, not by value: a piece that starts with "12" comes before one that
  // starts with "3".
  std::vector<std::string> pieces;
  for (const auto& [word, n] : counts) pieces.push_back(fmt::format("{} {}", n, word));
  // Sorted as texts, so the summary does not depend on the file's order.
  std::sort(pieces.begin(), pieces.end());
  const std::string summary = pieces.empty() ? std::string("0 symbols") : fmt::format("{}", fmt::join(pieces, ", "));
  live_index::IndexedFile indexed = live_index::build_indexed_file(std::move(read.result), std::move(read.content));
  live_index::stamp_file_time(indexed, read.mtime, read.read_at);
  live_index::replace_indexed_file(*context.index, *key, std::move(indexed));
  // The next analysis through this context reports every symbol as added.
  store_in_cache(context, *key, {});
  if (record_hook_stats) context.token_stats->write_fires.fetch_add(1);
  co_return fmt::format("Language: {}\nSymbols: {}\n[Indexed, 0 callers yet]", parsing::language_variant_name(*language),
                        summary);
}

// Pads by Unicode scalar values, never cuts.
std::string pad_right(std::string_view text, std::size_t width) {
  std::size_t scalars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é", two bytes long,
  // counts as one and columns with such paths still line up.
  for (unsigned char c : text) scalars += (c & 0xC0) != 0x80 ? 1 : 0;
  std::string out(text);
  if (scalars < width) out.append(width - scalars, ' ');
  return out;
}

}  // namespace

// Moves the state into the base part of the context; whatever SidecarContext adds to it keeps its
// default.
SidecarContext make_sidecar_context(tools::read_tools::SidecarState state) {
  SidecarContext context;
  static_cast<tools::read_tools::SidecarState&>(context) = std::move(state);
  return context;
}

// Turns a caller's path into the index's form, relative to the canonical root with forward
// slashes: under root /w, "./src/a.rs" and "/w/src/a.rs" both give "src/a.rs". A NUL byte, a ".."
// component, the root itself or an absolute path outside it gives none.
std::optional<std::string> impact_index_key(const fs::path& base, std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || has_parent_component(path)) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(base, ec);
  if (ec) return std::nullopt;
  fs::path rel;
  // A resolved path has its links followed, so a link inside the project gets the key of the file
  // it leads to.
  if (auto resolved = edit_safety::resolve_path_in_repo(root, path)) {
    rel = resolved->lexically_relative(root);
  } else {
    // A path that does not resolve still needs a key, or a deleted file could not be taken out of
    // the index. It is worked out from the text alone; a relative one cannot climb out, since ".."
    // was refused above.
    const fs::path given{std::string(path)};
    if (given.is_absolute()) {
      const fs::path lexical = given.lexically_normal();
      if (!edit_safety::path_is_within(lexical, root)) return std::nullopt;
      rel = lexical.lexically_relative(root);
    } else {
      rel = given.lexically_normal();
    }
  }
  // Normalizing keeps a trailing slash, so "src/a.rs/" is trimmed to the key of "src/a.rs".
  std::string key = rel.generic_string();
  while (!key.empty() && key.back() == '/') key.pop_back();
  if (key.empty() || key == ".") return std::nullopt;
  return key;
}

// Makes the same choice between key and given path as the two analysis routes, so it agrees with
// them on whether a 500 came from the language.
bool impact_path_has_language(const SidecarContext& context, std::string_view path) {
  const std::optional<fs::path> base = base_folder(context);
  const std::optional<std::string> key = base ? impact_index_key(*base, path) : std::nullopt;
  return impact_language(key ? *key : path).has_value();
}

// Gives the reason to refuse a path, or nothing when there is none. Relative paths are judged by
// their text alone; only an absolute one needs the root, and if that cannot be found the path is
// not refused here.
std::optional<std::string> impact_path_refusal(const SidecarContext& context, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::string("path contains a NUL byte");
  if (has_parent_component(path)) return fmt::format("path '{}' has a '..' component", path);
  const fs::path given{std::string(path)};
  if (!given.is_absolute()) return std::nullopt;
  const std::optional<fs::path> base = base_folder(context);
  if (!base) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(*base, ec);
  if (ec) return std::nullopt;
  // One of the two tests is enough: the first accepts a path that reaches the project through a
  // link, the second a missing file whose text lies under the root.
  if (edit_safety::resolve_path_in_repo(root, path) || edit_safety::path_is_within(given.lexically_normal(), root))
    return std::nullopt;
  return fmt::format("path '{}' is outside the project", path);
}

SymbolChanges diff_symbol_snapshots(const std::vector<SymbolSnapshot>& baseline,
                                    const std::vector<SymbolSnapshot>& current) {
  // Each new symbol takes the unmatched old one of its name and kind whose
  // first line is nearest, the earlier one on a tie. The old ones wait in
  // ordered sets by (line, position) per name and kind: a scan of every old
  // symbol per new one took seconds on a file of tens of thousands of keys.
  using Waiting = std::set<std::pair<std::uint32_t, std::size_t>>;
  std::unordered_map<std::string, std::unordered_map<std::string, Waiting>> waiting;
  // The position in `baseline` is stored beside the line: it breaks ties and later marks the old
  // symbol as matched.
  for (std::size_t i = 0; i < baseline.size(); ++i)
    waiting[baseline[i].name][baseline[i].kind].emplace(baseline[i].line_start, i);
  SymbolChanges out;
  std::vector<bool> base_matched(baseline.size(), false);
  for (const SymbolSnapshot& n : current) {
    Waiting* group = nullptr;
    if (auto by_name = waiting.find(n.name); by_name != waiting.end()) {
      if (auto by_kind = by_name->second.find(n.kind); by_kind != by_name->second.end() && !by_kind->second.empty())
        group = &by_kind->second;
    }
    if (group == nullptr) {
      out.added.push_back(n);
      continue;
    }
    // The first at or after the line, else the first of the nearest line before it.
    auto chosen = group->lower_bound({n.line_start, 0});
    if ((chosen == group->end() || chosen->first != n.line_start) && chosen != group->begin()) {
      // The step back lands on the last old symbol of the nearest earlier line; this search moves
      // to the first one on that line.
      auto before = group->lower_bound({std::prev(chosen)->first, 0});
      // Cannot wrap: everything before `chosen` lies on a line before n.line_start, and `chosen`
      // itself, when it is compared, on a later one.
      const std::uint32_t up = n.line_start - before->first;
      if (chosen == group->end() || up < chosen->first - n.line_start ||
          (up == chosen->first - n.line_start && before->second < chosen->second))
        chosen = before;
    }
    // Read before the erase, which invalidates the iterator. Erasing lets each old symbol match
    // once, so two old ones and three new ones of a name and kind leave one added.
    const std::size_t index = chosen->second;
    group->erase(chosen);
    base_matched[index] = true;
    const SymbolSnapshot& b = baseline[index];
    if (b.line_start != n.line_start || b.line_end != n.line_end || b.byte_start != n.byte_start ||
        b.byte_end != n.byte_end)
      out.changed.push_back(n);
  }
  for (std::size_t i = 0; i < baseline.size(); ++i)
    if (!base_matched[i]) out.removed.push_back(baseline[i]);
  return out;
}

// Chooses the route and awaits it. The query is taken by value because the routes hold references
// to it across their awaits; the context is a reference, and the caller must keep it alive until
// the result is there.
asio::awaitable<ImpactResult> compute_file_impact(const SidecarContext& context, ImpactQuery query,
                                                  bool append_savings_footer, bool record_hook_stats,
                                                  runtime::BlockingPool* pool) {
  const std::optional<fs::path> base = base_folder(context);
  if (!base) co_return 500;
  const std::optional<std::string> key = impact_index_key(*base, query.path);
  if (query.new_file) co_return co_await new_file_impact(context, query, *base, key, record_hook_stats, pool);
  const bool known_language = impact_language(key ? *key : query.path).has_value();
  // The disk is asked only for a known language without an index record. A regular file found
  // there is indexed as new even without the flag; a folder with such a name goes the other way
  // and reads as absent.
  const bool indexed = key && live_index::load_live_index(*context.index)->file(*key) != nullptr;
  bool regular_on_disk = false;
  if (known_language && !indexed && key) {
    if (auto file = resolved_on_disk(*base, query.path)) {
      std::error_code ec;
      regular_on_disk = fs::is_regular_file(*file, ec);
    }
  }
  if (regular_on_disk) co_return co_await new_file_impact(context, query, *base, key, record_hook_stats, pool);
  co_return co_await existing_file_impact(context, query, *base, key, append_savings_footer, record_hook_stats, pool);
}

std::string render_git_temporal_impact(std::string_view path, const live_index::FileHistory& history,
                                       std::uint32_t limit) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Git temporal data for {}", path));
  lines.emplace_back();
  lines.push_back(fmt::format("Churn score: {:.2f} ({} commits)", history.churn_score, history.commit_count));
  // The history passed in must have last_commit set.
  const live_index::CommitSummary& last = *history.last_commit;
  lines.push_back(fmt::format("Last commit: {} {} \xE2\x80\x94 {} ({})", last.short_id, last.date, last.summary,
                              last.author));
  lines.emplace_back();
  if (!history.ownership.empty()) {
    lines.emplace_back("Ownership:");
    for (const auto& o : history.ownership)
      lines.push_back(fmt::format("  {}: {} commits ({:.0f}%)", o.author, o.commits, o.percent));
    lines.emplace_back();
  }
  auto partner_lines = [&](const std::vector<live_index::HistoryCoChange>& partners) {
    // Takes the first `limit` partners in their stored order, without sorting. A limit of 0 leaves
    // the heading with no rows.
    const std::size_t shown = std::min<std::size_t>(partners.size(), limit);
    for (std::size_t i = 0; i < shown; ++i) {
      const auto& c = partners[i];
      lines.push_back(fmt::format("  {} coupling: {:.3f}  ({} shared commits)", pad_right(c.path, 50), c.jaccard,
                                  c.shared_commits));
    }
    return shown;
  };
  // Weak partners are shown only when there is no strong one; a single strong partner hides them
  // all.
  if (!history.co_changes.empty()) {
    lines.push_back(fmt::format("Co-changing files (top {}):",
                                std::min<std::size_t>(history.co_changes.size(), limit)));
    partner_lines(history.co_changes);
  } else {
    lines.emplace_back(
        "No high-confidence co-changing files detected (needs at least 2 shared commits and Jaccard >= 0.15).");
    if (!history.weak_co_changes.empty()) {
      lines.emplace_back();
      lines.push_back(fmt::format("Low-confidence candidates (top {}):",
                                  std::min<std::size_t>(history.weak_co_changes.size(), limit)));
      partner_lines(history.weak_co_changes);
      lines.emplace_back("These missed the strong co-change threshold and are advisory only.");
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace tessarin::tools::handlers
