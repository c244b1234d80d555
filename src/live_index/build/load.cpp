#include "live_index/build/load.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "common/phase_log.h"
#include "common/release_storage.h"
#include "common/text.h"
#include "discovery/discover.h"
#include "discovery/walker.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/coupling/lifecycle.h"
#include "live_index/search/name_grams.h"
#include "live_index/version/feature_hooks.h"
#include "live_index/version/index_ref_maps.h"
#include "observability/log.h"
#include "parsing/parse_arena.h"
#include "parsing/parse_cpu.h"
#include "platform/heap_growth_ahead.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "platform/threads.h"

namespace fs = std::filesystem;

namespace tessarin::live_index {
namespace {

constexpr const char* kTarget = "tessarin::live_index::store";

std::uint64_t total_symbols(const FileMap& files) {
  std::uint64_t n = 0;
  files.for_each([&](const std::string&, const std::shared_ptr<const IndexedFile>& f) { n += f->symbols.size(); });
  return n;
}

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return d.count() < 0 ? std::chrono::nanoseconds(0) : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

struct LoadCandidate {
  std::string relative_path;
  fs::path absolute_path;
  std::uint64_t size = 0;
  discovery::PathTags path_tags;
  std::optional<parsing::LanguageId> language;
};

using ParsedFile = std::pair<std::string, IndexedFile>;
using Outcome = std::variant<std::monostate, ParsedFile, SkippedFile>;

std::function<void(LoadStep, const std::string&)>& load_probe() {
  static std::function<void(LoadStep, const std::string&)> probe;
  return probe;
}

void tell_probe(LoadStep step, const std::string& path) {
  if (load_probe()) load_probe()(step, path);
}

std::optional<std::string> extension_text(const fs::path& p) {
  auto ext = discovery::file_extension(p.filename().string());
  if (!ext || !text::is_valid_utf8(*ext)) return std::nullopt;
  return ext;
}

// A file whose decoded path another file already took: listed, never parsed.
SkippedFile path_clash(std::string relative_path, const fs::path& absolute_path, std::uint64_t size) {
  return SkippedFile{std::move(relative_path),
                     extension_text(absolute_path),
                     size,
                     {discovery::AdmissionTier::HardSkipped, discovery::AdmissionReason::PathClash}};
}

std::uint64_t size_on_disk(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Which admissions a full build parses, and how its read errors name the
// file: the project load parses what it admits; the rebuild also parses
// files over 1 MiB and quotes the path in its warning.
struct AdmissionRule {
  bool (*parses)(const discovery::FileAdmission&);
  bool quote_read_errors;
};

bool admitted_by_load(const discovery::FileAdmission& a) { return a.tier == discovery::AdmissionTier::Indexed; }

// Parsing a file holds several times its bytes (the syntax tree and the
// extraction's working sets; a generated parser's tables hold the most), so
// the files over 1 MiB that the rebuild parses share a budget of a
// sixteenth of the project's bytes (at least 16 MiB): a few large generated
// files parsing at once would otherwise set the session's peak.
constexpr std::uint64_t kMinLargeParseBytes = std::uint64_t{16} << 20;
std::uint64_t large_parse_capacity(std::uint64_t project_bytes) {
  return std::max(kMinLargeParseBytes, project_bytes / 16);
}

constexpr AdmissionRule kLoadRule{admitted_by_load, false};
constexpr AdmissionRule kRebuildRule{discovery::parsed_by_rebuild, true};

// Admission and parse of one candidate in one step: the budget a large file
// takes for its read is held until its parse is done, so it bounds the bytes
// that are read but not yet parsed. Refused files are listed as skipped.
Outcome admit_and_parse(const LoadCandidate& c, const std::shared_ptr<InflightBudget>& budget,
                        const AdmissionRule& rule) {
  discovery::FileAdmission first = discovery::classify_file_admission(c.absolute_path.string(), c.size, std::nullopt);
  auto skipped = [&](discovery::FileAdmission a) {
    return SkippedFile{c.relative_path, extension_text(c.absolute_path), c.size, a};
  };
  if (!rule.parses(first)) return skipped(first);
  const std::uint64_t read_at = file_read_clock();
  auto read = read_file_with_budget(budget, c.absolute_path, c.size);
  if (!read) {
    const std::string shown = rule.quote_read_errors ? quoted_path(c.absolute_path) : c.absolute_path.string();
    log::warn(kTarget, fmt::format("failed to read {}: {}", shown, read.error().message()));
    return std::monostate{};
  }
  tell_probe(LoadStep::Read, c.relative_path);
  // The open file's time, taken before its read: a write during the read
  // leaves the stamp older than the disk's, so the file is read again.
  const struct timespec mtime = c.language ? read->modified : timespec{};
  discovery::FileAdmission second =
      discovery::classify_file_admission(c.absolute_path.string(), c.size, std::string_view(read->content));
  if (!c.language || !rule.parses(second)) {
    tell_probe(LoadStep::Done, c.relative_path);
    return skipped(second);
  }
  FileIndexResult result = index_file_content(c.relative_path, read->content, *c.language, c.path_tags);
  IndexedFile file = build_indexed_file(std::move(result), std::move(read->content));
  stamp_file_time(file, mtime, read_at);
  // What the file map's fill would do next, one file after another: done
  // here, it runs on the pool.
  file.relative_path = c.relative_path;
  fill_lowered_names(file);
  tell_probe(LoadStep::Done, c.relative_path);
  return ParsedFile{c.relative_path, std::move(file)};
}

std::function<void()>& rebuild_publish_hook() {
  static std::function<void()> hook;
  return hook;
}

// Carries into `next` every file entry that a single-file change published
// while the rebuild read the disk: the entries of `now` that differ from
// those the rebuild started from. Those changes are newer than the
// rebuild's own reading of the file, or as new.
void carry_over_changes(LiveIndex& next, const FileMap& started_from, const FileMap& now) {
  using Record = std::shared_ptr<const IndexedFile>;
  std::vector<std::pair<std::string, Record>> changed;
  FileMap::for_each_difference(
      started_from, now, [](const Record& a, const Record& b) { return a == b; },
      [&](const std::string& path, const Record*, const Record* after) {
        changed.emplace_back(path, after != nullptr ? *after : nullptr);
      });
  for (auto& [path, record] : changed) {
    if (record) {
      add_file_derived_entries(next, path, std::move(record));
    } else {
      remove_path_entries(next, path);
    }
  }
  if (!changed.empty()) log::debug(kTarget, fmt::format("rebuild kept {} newer single-file changes", changed.size()));
}

std::once_flag g_feature_hook_once;

// The wall and process CPU milliseconds of each step of a full build, on one line.
void log_load_steps(const PhaseLog& phases) {
  std::string text;
  for (const PhaseLog::Phase& p : phases.phases())
    text += fmt::format("{}{} {:.0f}/{:.0f}", text.empty() ? "" : ", ", p.name, p.wall_s * 1000, p.cpu_s * 1000);
  log::info(kTarget, fmt::format("load steps (wall/CPU ms): {}", text));
}

Result<ReloadOutcome> build_reload_data_impl(SharedIndex& shared, const fs::path& root, const ReloadGuard* guard);

// Drops `held` once no one else shares it, or after two seconds (a reader
// that long frees it itself). The readers of a replaced version are
// requests under way as it was replaced: milliseconds.
template <typename T>
void release_when_unshared(std::shared_ptr<T> held) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + 2s;
  while (held && held.use_count() > 1 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  if (held && held.use_count() > 1) log::debug(kTarget, "a replaced version is still read; its reader frees it", {});
  held.reset();
}

}  // namespace

void set_load_probe_for_testing(std::function<void(LoadStep, const std::string&)> probe) {
  load_probe() = std::move(probe);
}
void set_rebuild_publish_hook_for_testing(std::function<void()> hook) { rebuild_publish_hook() = std::move(hook); }

std::string format_duration(std::chrono::nanoseconds d) {
  std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  struct Unit {
    std::uint64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1000000000ULL, "s"}, {1000000ULL, "ms"}, {1000ULL, "\xC2\xB5s"}, {1ULL, "ns"}};
  for (const auto& u : kUnits) {
    if (ns < u.size && u.size != 1) continue;
    std::uint64_t whole = ns / u.size;
    std::uint64_t frac = ns % u.size;
    std::string out = std::to_string(whole);
    if (frac != 0) {
      std::string digits = std::to_string(frac);
      std::size_t width = std::to_string(u.size).size() - 1;
      digits.insert(0, width - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out + u.name;
  }
  return "0ns";
}

std::string quoted_path(const fs::path& p) {
  std::string out = "\"";
  for (char c : text::decode_utf8_lossy(p.string())) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

namespace {

// The process's CPU over one load, split by step: the walk (with the
// admission look-ups), the three steps of the parses (their threads' own
// CPU), and the rest (reading, maps, anything else the process ran meanwhile).
class LoadCpu {
 public:
  LoadCpu() : start_(process_cpu_ns()), parses_(parsing::parse_cpu_totals()) {}
  void walk_done() { walk_ns_ = process_cpu_ns() - start_; }
  void log_split() const {
    const std::uint64_t total = process_cpu_ns() - start_;
    const parsing::ParseCpuTotals now = parsing::parse_cpu_totals();
    const std::uint64_t parse = now.parse_ns - parses_.parse_ns;
    const std::uint64_t symbols = now.symbols_ns - parses_.symbols_ns;
    const std::uint64_t refs = now.references_ns - parses_.references_ns;
    const std::uint64_t known = walk_ns_ + parse + symbols + refs;
    const std::uint64_t rest = total > known ? total - known : 0;
    auto s = [](std::uint64_t ns) { return static_cast<double>(ns) / 1e9; };
    log::info(kTarget,
              fmt::format("load CPU: walk {:.3f} s, parse {:.3f} s, definitions {:.3f} s, references {:.3f} s, "
                          "rest {:.3f} s, total {:.3f} s",
                          s(walk_ns_), s(parse), s(symbols), s(refs), s(rest), s(total)));
  }

 private:
  std::uint64_t start_;
  parsing::ParseCpuTotals parses_;
  std::uint64_t walk_ns_ = 0;
};

}  // namespace

Result<std::shared_ptr<SharedIndex>> load_project(const fs::path& root) {
  auto start = std::chrono::steady_clock::now();
  LoadCpu cpu;
  log::info(kTarget, fmt::format("LiveIndex::load starting at {}", quoted_path(root)));
  // This thread's serial steps (the batches' intake, the file map, the maps'
  // merges) grow its heap as the pool's threads grow theirs.
  if (loading_beside_serving()) make_load_heap_writable_ahead();
  fs::path walk_root = platform::canonical_or_same(root);
  std::uint64_t max_files = discovery::env_limit("TESSARIN_MAX_INDEX_FILES").value_or(discovery::kDefaultMaxIndexFiles);
  std::uint64_t max_bytes = discovery::env_limit("TESSARIN_MAX_INDEX_BYTES").value_or(discovery::kDefaultMaxIndexBytes);
  auto target_name = discovery::cargo_target_dir_name(walk_root);
  std::string root_text = walk_root.string();

  std::vector<LoadCandidate> candidates;
  std::vector<SkippedFile> clashes;
  discovery::RelativePaths taken;
  std::uint64_t total_bytes = 0;
  std::optional<Error> limit;
  // The walk lists the files; each batch's look-ups on the disk run on the
  // pool, and the batch is then taken in walk order.
  struct Found {
    fs::path walked;
    fs::path absolute;
    std::uint64_t size = 0;
    std::optional<std::string> relative;
  };
  IndexingPool& pool = indexing_pool();
  std::vector<Found> batch;
  // Runs of consecutive files, mostly of one folder each, share a resolver.
  constexpr std::size_t kRun = 64;
  auto take_batch = [&] {
    pool.parallel_for((batch.size() + kRun - 1) / kRun, [&](std::size_t run) {
      discovery::WalkedFileResolver resolver;
      for (std::size_t i = run * kRun; i < std::min(batch.size(), (run + 1) * kRun); ++i) {
        Found& f = batch[i];
        auto resolved = resolver.resolve(f.walked);
        f.absolute = std::move(resolved.absolute);
        f.size = resolved.size;
        f.relative = discovery::relative_below_root(f.absolute.string(), root_text);
      }
    });
    for (Found& f : batch) {
      if (limit) break;
      if (!f.relative) continue;
      std::string rel = std::move(*f.relative);
      const fs::path& abs = f.absolute;
      const std::uint64_t size = f.size;
      if (discovery::is_cargo_target_path(rel, target_name)) continue;
      if (!taken.claim(rel, abs)) {
        clashes.push_back(path_clash(std::move(rel), abs, size));
        continue;
      }
      std::optional<parsing::LanguageId> language;
      if (auto ext = extension_text(abs)) language = parsing::language_from_extension(*ext);
      std::uint64_t new_total = total_bytes > UINT64_MAX - size ? UINT64_MAX : total_bytes + size;
      if (candidates.size() >= max_files || new_total > max_bytes) {
        limit = Error(discovery::limit_message(candidates.size() + 1, new_total, max_files, max_bytes));
        break;
      }
      total_bytes = new_total;
      candidates.push_back({rel, abs, size, discovery::classify_path_tags(rel), language});
    }
    batch.clear();
  };
  constexpr std::size_t kBatch = 4096;
  discovery::WalkOptions walk_options;
  use_indexing_pool(walk_options);
  discovery::walk(walk_root, walk_options, [&](const discovery::WalkEntry& e) {
    if (limit || e.type != discovery::WalkEntry::Type::file) return;
    batch.push_back({e.path, {}, 0, std::nullopt});
    if (batch.size() == kBatch) take_batch();
  });
  if (!limit) take_batch();
  if (limit) return *limit;

  {
    std::vector<std::string> keys;
    keys.reserve(candidates.size());
    for (const auto& c : candidates) keys.push_back(text::to_lower(c.relative_path));
    std::vector<std::size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<LoadCandidate> sorted;
    sorted.reserve(candidates.size());
    for (auto i : order) sorted.push_back(std::move(candidates[i]));
    candidates = std::move(sorted);
  }
  cpu.walk_done();
  log::info(kTarget, fmt::format("discovered {} total files (pre-admission)", candidates.size()));

  auto budget = new_inflight_budget(choose_inflight_capacity(platform::get_env("TESSARIN_MAX_INFLIGHT_BYTES")));
  // Largest first: a large file met near the end of the path order would
  // leave one thread parsing it while the others wait. The outcomes stay in
  // path order.
  std::vector<std::uint64_t> sizes(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) sizes[i] = candidates[i].size;
  std::vector<Outcome> outcomes(candidates.size());
  {
    parsing::LoadParseArenas arenas;
    pool.parallel_for_largest_first(
        sizes, [&](std::size_t i) { outcomes[i] = admit_and_parse(candidates[i], budget, kLoadRule); });
  }
  candidates.clear();

  // The parsed files in path order: the order is found on indices, so each
  // record moves once.
  std::vector<std::size_t> parsed;
  std::vector<SkippedFile> skipped;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (std::holds_alternative<ParsedFile>(outcomes[i])) parsed.push_back(i);
    if (auto* s = std::get_if<SkippedFile>(&outcomes[i])) skipped.push_back(std::move(*s));
  }
  std::move(clashes.begin(), clashes.end(), std::back_inserter(skipped));
  log::info(kTarget, fmt::format("admission gate: {} to parse, {} skipped", parsed.size(), skipped.size()));
  auto parsed_path = [&](std::size_t i) -> const std::string& { return std::get<ParsedFile>(outcomes[i]).first; };
  std::stable_sort(parsed.begin(), parsed.end(),
                   [&](std::size_t a, std::size_t b) { return parsed_path(a) < parsed_path(b); });
  std::vector<ParsedFile> pairs;
  pairs.reserve(parsed.size());
  for (std::size_t i : parsed) pairs.push_back(std::move(std::get<ParsedFile>(outcomes[i])));
  common::release_storage(outcomes);
  common::release_storage(candidates);  // the storage the clear above left
  // The parse trees and growing record vectors of every worker are free by
  // now but still held by the allocator's arenas: handed back, they add
  // nothing to the load's peak. The hand-back walks every arena on one
  // thread, so it runs beside the steps that follow; it ends with the load.
  std::jthread release = platform::release_free_memory_beside();

  LiveIndex index = new_empty_live_index();
  index.circuit_breaker = new_circuit_breaker();
  fill_file_map_with_breaker(std::move(pairs), index.circuit_breaker, index.files);
  auto elapsed = since(start);
  log::info(kTarget, fmt::format("LiveIndex loaded: {} files, {} symbols, {} skipped, {}", index.files.size(),
                                 total_symbols(index.files), skipped.size(), format_duration(elapsed)));
  if (auto m = discovery::build_gitignore_matcher(root))
    index.gitignore_matcher = std::make_shared<const discovery::GitignoreMatcher>(std::move(*m));
  index.coupling_store = init_coupling_store(root);
  index.loaded_at = std::chrono::steady_clock::now();
  index.updated_at = std::chrono::system_clock::now();
  index.built_at = index.updated_at;
  index.root = platform::strip_verbatim_prefix(platform::canonical_or_same(root));
  index.skipped_files = std::make_shared<const std::vector<SkippedFile>>(std::move(skipped));
  index.snapshot_verify_state = VerifyNotNeeded{};
  index.load_duration = elapsed;
  index.empty_reason = std::make_shared<EmptyReasonSlot>();
  index.is_empty = false;
  index.load_source = IndexLoadSource::FreshLoad;
  install_full_build(index, assemble_full_build(std::move(index.files)));
  cpu.log_split();
  std::call_once(g_feature_hook_once, [] { register_feature_hook(make_frecency_write_hook()); });
  return new_shared_index(std::move(index));
}

Result<void> build_reload_data(SharedIndex& shared, const fs::path& root) {
  auto r = build_reload_data_impl(shared, root, nullptr);
  if (!r.ok()) return r.error();
  return {};
}

Result<ReloadOutcome> build_reload_data(SharedIndex& shared, const fs::path& root, const ReloadGuard& guard) {
  return build_reload_data_impl(shared, root, &guard);
}

namespace {

Result<ReloadOutcome> build_reload_data_impl(SharedIndex& shared, const fs::path& root, const ReloadGuard* guard) {
  auto start = std::chrono::steady_clock::now();
  LoadCpu cpu;
  PhaseLog phases;
  log::info(kTarget, fmt::format("LiveIndex::build_reload_data starting at {}", quoted_path(root)));
  if (loading_beside_serving()) make_load_heap_writable_ahead();  // as in load_project
  // The pool's threads make their heaps in a fresh process's walk, and the
  // parse fills them all at once. glibc grows a heap's writable part by what
  // each request lacks, a page or two, and takes the long step only as it
  // makes the heap: a heap made in this scope is made whole, where one made
  // before grows by an mprotect every few pages, each taking the memory-map
  // lock for writing and holding every thread's page faults back (over
  // 10,000 of them on Spring). It ends before the parse: the step is also
  // the free end each trim keeps, and the parse's trims must give back what
  // the parses freed. Not for a daemon: made so, its arenas kept more once
  // a project closed.
  std::optional<platform::HeapGrowthAhead> walk_growth;
  if (guard != nullptr && guard->fresh_process) walk_growth.emplace();
  struct stat st;
  if (::stat(root.c_str(), &st) != 0)
    return Error(fmt::format("discovery error: root path does not exist: {}", root.string()));
  // What the rebuild starts from: single-file changes published after this
  // point are kept over the rebuild's own reading of those files.
  std::uint64_t started_generation = 0;
  FileMap started_files;
  {
    std::lock_guard lock(shared.writer_lock);
    started_generation = shared.project_generation.load();
    started_files = load_live_index(shared)->files;
  }
  std::vector<discovery::PathClash> clashes;
  discovery::WalkOptions walk_options;
  use_indexing_pool(walk_options);
  auto discovered = discovery::discover_files(root, walk_options, &clashes, discovery::DiscoverSizes::yes);
  if (!discovered) return discovered.error();
  std::vector<SkippedFile> skipped;
  for (auto& c : clashes)
    skipped.push_back(path_clash(std::move(c.relative_path), c.absolute_path, size_on_disk(c.absolute_path)));
  cpu.walk_done();
  phases.mark("walk");
  log::info(kTarget, fmt::format("discovered {} source files", discovered->size()));
  if (guard != nullptr && guard->after_walk) guard->after_walk();

  IndexingPool& pool = indexing_pool();
  auto budget = new_inflight_budget(choose_inflight_capacity(platform::get_env("TESSARIN_MAX_INFLIGHT_BYTES")));
  std::vector<Outcome> outcomes(discovered->size());
  const std::atomic<bool>* stop = guard != nullptr ? guard->stop : nullptr;
  std::atomic<std::uint64_t>* files_read = guard != nullptr ? guard->files_read : nullptr;
  std::vector<std::uint64_t> sizes(discovered->size());
  for (std::size_t i = 0; i < sizes.size(); ++i) sizes[i] = (*discovered)[i].size;
  const std::uint64_t project_bytes = std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0});
  const auto large = new_inflight_budget(large_parse_capacity(project_bytes));
  walk_growth.reset();
  phases.mark("sizes");
  // Each parsed file's record is made on the pool with its parse.
  std::vector<std::shared_ptr<const IndexedFile>> records(discovered->size());
  auto parse_one = [&](std::size_t i) {
    const discovery::DiscoveredFile& d = (*discovered)[i];
    LoadCandidate c{d.relative_path, d.absolute_path, sizes[i], d.path_tags, d.language};
    outcomes[i] = admit_and_parse(c, budget, kRebuildRule);
    if (auto* p = std::get_if<ParsedFile>(&outcomes[i])) {
      records[i] = std::make_shared<const IndexedFile>(std::move(p->second));
    }
    // The parse's tree is freed by now, but into this thread's arena, which
    // would keep it: each arena would end up holding its largest parse.
    if (sizes[i] > discovery::kMetadataOnlyBytes) platform::release_free_memory();
    if (files_read != nullptr) files_read->fetch_add(1, std::memory_order_relaxed);
  };
  // A large file that finds no room waits until the rest are done, so that
  // no thread stands idle while another parses one.
  std::mutex deferred_mu;
  std::vector<std::size_t> deferred;
  std::optional<parsing::LoadParseArenas> arenas(std::in_place);
  // Largest first, as in the project load: a large file met late in the
  // path order kept one thread parsing it while the others stood idle.
  pool.parallel_for_largest_first(sizes, [&](std::size_t i) {
    if (stop != nullptr && stop->load()) return;
    const bool is_large = sizes[i] > discovery::kMetadataOnlyBytes;
    std::optional<InflightBudgetGuard> hold = is_large ? try_acquire_inflight_budget(large, sizes[i]) : std::nullopt;
    if (is_large && !hold) {
      std::lock_guard lock(deferred_mu);
      deferred.push_back(i);
      return;
    }
    parse_one(i);
  });
  std::sort(deferred.begin(), deferred.end(),
            [&](std::size_t a, std::size_t b) { return sizes[a] != sizes[b] ? sizes[a] > sizes[b] : a < b; });
  pool.parallel_for(deferred.size(), [&](std::size_t k) {
    if (stop != nullptr && stop->load()) return;
    InflightBudgetGuard hold = acquire_inflight_budget(large, sizes[deferred[k]]);
    parse_one(deferred[k]);
  });
  // Unmapping the arenas took milliseconds on this thread while the pool
  // stood idle: it runs beside the collect and the file map instead.
  std::jthread unmap_arenas = platform::run_beside([&arenas] { arenas.reset(); });
  phases.mark("parse");
  // The ignore rules' walk of the folders is one thread's work of several
  // milliseconds: made after the maps, it held the first answer back; made
  // here, it runs beside the maps, which leave cores idle in their tails.
  std::optional<discovery::GitignoreMatcher> rules;
  BesideTask read_rules([&rules, &root] { rules = discovery::build_gitignore_matcher(root); });
  std::vector<std::pair<std::string, std::shared_ptr<const IndexedFile>>> parsed;
  std::vector<SkippedFile> gated;
  parsed.reserve(outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (auto* p = std::get_if<ParsedFile>(&outcomes[i])) {
      parsed.emplace_back(std::move(p->first), std::move(records[i]));
    }
    if (auto* s = std::get_if<SkippedFile>(&outcomes[i])) gated.push_back(std::move(*s));
  }
  common::release_storage(records);
  common::release_storage(outcomes);
  skipped.insert(skipped.begin(), std::make_move_iterator(gated.begin()), std::make_move_iterator(gated.end()));
  phases.mark("collect");
  if (stop != nullptr && stop->load()) return ReloadOutcome::Discarded;

  CircuitBreaker breaker = new_circuit_breaker();
  FileMap files;
  fill_file_map_with_breaker(std::move(parsed), breaker, files,
                             [&pool](std::size_t n, const std::function<void(std::size_t)>& fn) {
                               pool.parallel_for(n, fn);
                             });
  // Freed on this thread, the walk's paths held the pool idle for
  // milliseconds: each goes back to the arena of the walker that made it.
  std::jthread free_walk = platform::run_beside([walked = std::move(*discovered)]() mutable { common::release_storage(walked); });
  phases.mark("file_map");
  // As after the load's parse: the hand-back walks every arena on one
  // thread, so it runs beside the steps that follow.
  std::jthread release = platform::release_free_memory_beside();
  auto elapsed = since(start);
  log::info(kTarget, fmt::format("LiveIndex::build_reload_data done: {} files, {} symbols, {}", files.size(),
                                 total_symbols(files), format_duration(elapsed)));

  FullBuild built = assemble_full_build(std::move(files), &phases);
  cpu.log_split();
  log_load_steps(phases);
  read_rules.join();
  std::shared_ptr<const discovery::GitignoreMatcher> matcher;
  if (rules) matcher = std::make_shared<const discovery::GitignoreMatcher>(std::move(*rules));
  fs::path kept_root = platform::strip_verbatim_prefix(platform::canonical_or_same(root));
  if (rebuild_publish_hook()) rebuild_publish_hook()();

  std::unique_lock lock(shared.writer_lock);
  if (guard != nullptr && shared.project_generation.load() != started_generation) return ReloadOutcome::Discarded;
  std::shared_ptr<const LiveIndex> current = load_live_index(shared);
  LiveIndex next = clone_live_index(*current);
  next.skipped_files = std::make_shared<const std::vector<SkippedFile>>(std::move(skipped));
  next.gitignore_matcher = std::move(matcher);
  next.root = kept_root;
  next.snapshot_verify_state = VerifyNotNeeded{};
  next.unread_left_out = 0;
  next.load_duration = elapsed;
  install_full_build(next, std::move(built));
  // A reset or another full build in between replaced the version wholesale:
  // there is no single-file change to keep then. Nor is there when the
  // version is another folder's: its changes are not this root's files.
  if (shared.project_generation.load() == started_generation && (!current->root || current->root == kept_root))
    carry_over_changes(next, started_files, current->files);
  search::prepare_name_grams(next.definitions_by_name);  // what the changes kept add
  next.loaded_at = std::chrono::steady_clock::now();
  next.updated_at = std::chrono::system_clock::now();
  next.built_at = next.updated_at;
  next.circuit_breaker = breaker;
  next.coupling_store = init_coupling_store(root);
  next.is_empty = false;
  next.load_source = IndexLoadSource::FreshLoad;
  {
    // Pre-edit lists describe the replaced version's files.
    std::lock_guard pre_edit(shared.pre_edit_symbols_lock);
    shared.pre_edit_symbols.clear();
  }
  // The replaced version, with the summaries that share it: a request
  // still reading it would free it as it answers, the whole index on that
  // request's time. This thread frees it instead, once they are done.
  std::shared_ptr<const PublishedSummaries> replaced_summaries = shared.summaries.load();
  publish_index(shared, std::move(next));
  shared.project_generation.fetch_add(1);
  shared.index_folder_generation.store(0);
  lock.unlock();
  release_when_unshared(std::move(replaced_summaries));
  release_when_unshared(std::move(current));
  started_files = FileMap{};
  // The build's transients (the maps' contributions, the replaced version
  // once its readers let go) are free but held by the arenas, under what
  // the session's next steps (the history pass, the watcher) allocate.
  // So are the grammars' code and tables the parse touched, until a file
  // changes: clean pages of the executable, read again on their next use.
  platform::release_free_memory();
  platform::release_idle_arenas();
  platform::release_program_pages();
  return ReloadOutcome::Published;
}

}  // namespace

}  // namespace tessarin::live_index
