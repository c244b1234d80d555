/*
 * Publishes versions of the live index and answers questions about the current one. A file change
 * takes writer_lock, clones the current version, edits the clone and stores it as a new const
 * version, so a reader goes on undisturbed with the one it loaded. Stored versions are paired with
 * a PublishedSummaries, which builds its status view and file list on first demand or carries them
 * over from the one before. Watcher updates name the project generation they started under and are
 * turned away once it has moved on. A version may be stored before its reference maps exist;
 * load_live_index then waits on a latch that complete_ref_maps opens.
 */
#include "live_index/version/shared_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "common/error.h"
#include "discovery/discover.h"
#include "hash/sha256.h"
#include "live_index/version/edited_file.h"
#include "live_index/version/index_ref_maps.h"
#include "observability/log.h"
#include "parsing/reparse_scope.h"
#include "platform/platform.h"
#include "platform/project_file.h"

namespace tessarin::live_index {
namespace {

constexpr std::string_view kTarget = "tessarin::live_index::store";

// The function-local static is built on first use and starts empty, so callers test it before
// calling.
std::function<void(const std::string&)>& mutation_fault() {
  static std::function<void(const std::string&)> fault;
  return fault;
}

// The path is compared in ASCII lower case with forward slashes, so
// `Vendor\tree-sitter-scss\src\parser.C` matches too. The match alone is not enough: the record's
// vendor tag, its language and the noise class must agree.
bool expected_vendor_noise(const IndexedFile& f, const std::string& path, const discovery::GitignoreMatcher* rules) {
  std::string copy = path;
  for (char& c : copy) {
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  constexpr std::string_view kPrefix = "vendor/tree-sitter-scss/src/";
  return copy.size() >= 28 && copy.starts_with(kPrefix) && (copy.ends_with(".c") || copy.ends_with(".h")) &&
         f.path_tags.vendor && (f.language == parsing::LanguageId::C || f.language == parsing::LanguageId::Cpp) &&
         classify_path_noise(path, rules) == NoiseClass::Vendor;
}

// The count is taken after duplicates go and before the cut: 14 paths with 2 duplicates give a
// count of 12 and a list of the first 10 in sorted order.
void sort_unique_cut(std::vector<std::string>& v, std::uint64_t* count) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  if (count != nullptr) *count = v.size();
  if (v.size() > 10) v.resize(10);
}

enum class Mutation { Remove, Replace };

void publish_file_change(SharedIndex& shared, LiveIndex index, const std::shared_ptr<const LiveIndex>& from,
                         const std::string& path);

std::vector<PreEditSymbol> pre_edit_list(const IndexedFile& old) {
  std::vector<PreEditSymbol> symbols;
  symbols.reserve(old.symbols.size());
  for (const auto& s : old.symbols) {
    symbols.push_back({s.name, std::string(parsing::symbol_kind_word(s.kind)), s.line_start, s.line_end,
                       s.byte_start, s.byte_end});
  }
  return symbols;
}

// The guarded copy-change-publish step; the caller holds writer_lock.
void mutation_step(SharedIndex& shared, Mutation kind, const std::string& path, std::optional<IndexedFile> file) {
  // The shared version is not touched until publish_file_change, so a throw while cloning or
  // editing loses only the copy. The exception ends here in the log; callers see a normal return.
  try {
    // This may block until the reference maps are in, so the clone below is made from a version
    // that has them. The wait happens with writer_lock held.
    std::shared_ptr<const LiveIndex> current = load_live_index(shared);
    if (kind == Mutation::Replace && !current->files.empty()) {
      if (const IndexedFile* old = current->file(path)) {
        // The list is built before the lock is taken, which keeps the lock down to one map store.
        // A second replace before anyone takes the list overwrites it; a file new to the index
        // leaves none.
        std::vector<PreEditSymbol> symbols = pre_edit_list(*old);
        std::lock_guard lock(shared.pre_edit_symbols_lock);
        shared.pre_edit_symbols[path] = std::move(symbols);
      }
    }
    LiveIndex copy = clone_live_index(*current);
    if (mutation_fault()) mutation_fault()(path);
    if (kind == Mutation::Remove) {
      remove_path_entries(copy, path);
    } else {
      // `file` holds a value here: the callers pass nullopt for Remove alone.
      add_file_derived_entries(copy, path, std::move(*file));
    }
    publish_file_change(shared, std::move(copy), current, path);
    current.reset();
    if (kind == Mutation::Remove) {
      // A removed file has no pending edit to report on.
      std::lock_guard lock(shared.pre_edit_symbols_lock);
      shared.pre_edit_symbols.erase(path);
    }
  } catch (...) {
    const std::string what = exception_message(std::current_exception());
    if (kind == Mutation::Remove) {
      log::error(kTarget, fmt::format("index remove panicked for '{}': {} — original index preserved", path, what));
    } else {
      log::error(kTarget, fmt::format("index mutation panicked for '{}': {} — original index preserved", path, what));
    }
  }
}

void log_stale(std::string_view message, const std::string& path, std::uint64_t expected, std::uint64_t current) {
  log::trace(kTarget, message, {{"path", path}, {"expected_gen", expected}, {"current_gen", current}});
}

// A refusal sets `error` as well, so a caller has to test `refused` before it treats `error` as a
// failed read.
struct ReadPrefix {
  std::string content;
  std::string error;  // empty on success
  bool not_found = false;
  bool refused = false;  // a link, no regular file, or a file outside the root
};

// Whether the open file lies below `root` (canonical) once every link is resolved.
bool opened_below(int fd, const std::filesystem::path& root) {
  char buf[4096];
  // The link in /proc names the file the descriptor really holds, so the answer does not depend on
  // looking the path up a second time.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  // readlink writes no terminating zero; the length it returned bounds the view.
  const std::string_view target(buf, static_cast<std::size_t>(n));
  std::string prefix = root.string();
  // The closing slash keeps `/work/app` from matching `/work/app2/x.c`. A root of `/` already ends
  // in one.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return target.size() > prefix.size() && target.substr(0, prefix.size()) == prefix;
}

// At most `limit` bytes from the start of the regular file `p`, which must
// lie below `root` and be opened there as `relative` with no link on the way,
// as the load opens a walked file: a path through a link inside the project
// names no file the load indexes.
ReadPrefix read_file_prefix(const std::filesystem::path& p, const std::filesystem::path& root,
                            const std::string& relative, std::size_t limit) {
  ReadPrefix out;
  int fd = platform::open_project_file(root / relative);
  if (fd < 0) {
    // ENOTDIR means a parent folder has given way to something else, so the file is as gone as
    // with ENOENT.
    out.not_found = errno == ENOENT || errno == ENOTDIR;
    // A refusal makes the caller drop the file's entry, while other errors, such as EACCES, count
    // as a failed read and leave the entry in place.
    out.refused = errno == ELOOP || errno == EXDEV || errno == EINVAL;
    out.error = errno == EINVAL ? fmt::format("refused to read {}", p.string())
                                : fmt::format("failed to open {}: {}", p.string(), std::strerror(errno));
    return out;
  }
  // Closes the descriptor on every return below, and when append throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // open_project_file takes only a regular file; it must also lie below the root.
  if (!opened_below(fd, root)) {
    out.refused = true;
    out.error = fmt::format("refused to read {}", p.string());
    return out;
  }
  char buf[65536];
  while (out.content.size() < limit) {
    // Caps the last request so that the content never passes `limit`: with a limit of 100000, a
    // full first read of 65536 leaves 34464 to ask for. A short read just goes round again.
    const std::size_t want = std::min(sizeof buf, limit - out.content.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = fmt::format("failed to read {}: {}", p.string(), std::strerror(errno));
      // Half a file must not pass for the whole one, so what was read so far is dropped along with
      // the failure.
      out.content.clear();
      break;
    }
    if (n == 0) break;
    out.content.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The load would not index this file: its old entry, if any, goes.
WatcherUpdateOutcome drop_unadmitted(SharedIndex& shared, const std::string& path, std::uint64_t expected_generation) {
  // Without this test, each event for a file that was never indexed would clone and publish a
  // version for nothing. apply_watcher_removal takes writer_lock itself, so the caller must not
  // hold it, and it checks the generation again.
  if (load_live_index(shared)->file(path) != nullptr) {
    apply_watcher_removal(shared, path, expected_generation);
  }
  log::debug(kTarget, fmt::format("watcher: not admitted {}", path));
  return {WatcherUpdateKind::NotAdmitted, {}};
}

// The skipped files' tier counts, and what a view reads off its version
// as it is: the state and the copied members.
void count_skipped_tiers(const LiveIndex& index, IndexStatusView& v) {
  // Starts from zero because `v` may be a copy of an older view that still carries its counts.
  v.metadata_only_count = v.hard_skipped_count = 0;
  for (const SkippedFile& s : *index.skipped_files) {
    if (s.admission.tier == discovery::AdmissionTier::MetadataOnly) ++v.metadata_only_count;
    if (s.admission.tier == discovery::AdmissionTier::HardSkipped) ++v.hard_skipped_count;
  }
}

IndexGate gate_of(const LiveIndex& index) {
  IndexGate g;
  // Emptiness is tested first: an empty index reports Empty even when its circuit breaker has
  // tripped.
  if (index.is_empty) {
    g.state = IndexState::Empty;
  } else if (index.circuit_breaker.tripped) {
    g.state = IndexState::Degraded;
    g.degraded_reason = circuit_breaker_summary(index.circuit_breaker);
  } else {
    g.state = IndexState::Ready;
  }
  g.unread_left_out = index.unread_left_out;
  return g;
}

// Both ways of making a view end here, the full walk and the carried one, so a member added here
// shows up in both. Per-file counts do not belong here, as they need the walk.
void copy_version_members(const LiveIndex& index, std::uint64_t generation, IndexStatusView& v) {
  IndexGate gate = gate_of(index);
  v.state = gate.state;
  v.degraded_reason = std::move(gate.degraded_reason);
  v.file_count = v.indexed_count = index.files.size();
  v.load_duration = index.load_duration;
  v.updated_at = index.updated_at;
  v.built_at = index.built_at;
  v.root = index.root;
  v.snapshot_verify_state = clone_snapshot_verify_state(index.snapshot_verify_state);
  v.is_empty = index.is_empty;
  v.load_source = index.load_source;
  v.unread_left_out = gate.unread_left_out;
  v.empty_reason = index.empty_reason->get();
  v.generation = generation;
}

}  // namespace

void set_mutation_fault_for_testing(std::function<void(const std::string& path)> fault) {
  mutation_fault() = std::move(fault);
}

std::string_view index_state_word(IndexState state) {
  switch (state) {
    case IndexState::Empty: return "Empty";
    case IndexState::Loading: return "Loading";
    case IndexState::Ready: return "Ready";
    case IndexState::Degraded: return "Degraded";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

// Walks every file. The path lists are gathered whole and cut to ten only after sorting, so the
// paths shown are the first by name whatever order the walk takes. Each partial path also lands in
// exactly one of the expected and unexpected lists.
IndexStatusView build_index_status_view(const LiveIndex& index, std::uint64_t generation) {
  IndexStatusView v;
  const discovery::GitignoreMatcher* rules = index.gitignore_matcher.get();
  index.files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& f) {
    v.total_symbols += f->symbols.size();
    switch (f->parse_status.state) {
      case ParseState::Parsed: ++v.parsed_count; break;
      case ParseState::Partial:
        ++v.partial_count;
        v.partial_paths.push_back(path);
        if (expected_vendor_noise(*f, path, rules)) {
          v.expected_vendor_partial_paths.push_back(path);
        } else {
          v.unexpected_partial_paths.push_back(path);
        }
        break;
      case ParseState::Failed:
        ++v.failed_count;
        v.failed_files.emplace_back(path, f->parse_status.message);
        break;
    }
  });
  sort_unique_cut(v.partial_paths, nullptr);
  sort_unique_cut(v.unexpected_partial_paths, &v.unexpected_partial_count);
  sort_unique_cut(v.expected_vendor_partial_paths, &v.expected_vendor_partial_count);
  std::sort(v.failed_files.begin(), v.failed_files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // failed_count was raised during the walk and still tells the full number after this cut.
  if (v.failed_files.size() > 10) v.failed_files.resize(10);
  count_skipped_tiers(index, v);
  copy_version_members(index, generation, v);
  return v;
}

FileEntryList list_file_entries(const LiveIndex& index) {
  FileEntryList out;
  out.entries.reserve(index.files.size());
  const discovery::GitignoreMatcher* rules = index.gitignore_matcher.get();
  index.files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& f) {
    out.entries.push_back({path, f->symbols.size(), classify_path_noise(path, rules), f->language});
  });
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  out.file_count = out.entries.size();
  for (const FileEntry& e : out.entries) out.total_symbols += e.symbol_count;
  return out;
}

// For a version whose summaries would read the same as those of `prev`: the generation stays, and
// whatever `prev` has built is shared. Its two locks are taken one after the other, never nested.
PublishedSummaries::PublishedSummaries(std::shared_ptr<const LiveIndex> index, const PublishedSummaries& prev)
    : index_(std::move(index)), generation_(prev.generation_) {
  {
    std::lock_guard lock(prev.view_mu_);
    view_ = prev.view_;
    // A finished view makes the carried changes needless. With neither at hand, the first
    // status_view call walks the new version.
    if (!view_) carried_ = prev.carried_;
  }
  std::lock_guard lock(prev.entries_mu_);
  entries_ = prev.entries_;
}

// For a version that differs from that of `prev` in one file; `before` or `after` is null when the
// file was added or removed. The file list is not carried, as its entries show symbol counts that
// may have changed.
PublishedSummaries::PublishedSummaries(std::shared_ptr<const LiveIndex> index, std::uint64_t generation,
                                       const PublishedSummaries& prev, const IndexedFile* before,
                                       const IndexedFile* after)
    : index_(std::move(index)), generation_(generation) {
  auto clean = [](const IndexedFile* f) { return f == nullptr || f->parse_status.state == ParseState::Parsed; };
  // Only files that are absent or fully parsed can be carried: then the partial and failed counts
  // and their path lists cannot change. Any other case leaves nothing carried, and the next
  // status_view does the full walk.
  if (!clean(before) || !clean(after)) return;
  {
    std::lock_guard lock(prev.view_mu_);
    if (prev.view_) {
      // Starts a new chain from a finished view. The skipped list is kept beside it so that
      // status_view can tell whether its tier counts still hold.
      carried_ = Carried{prev.view_, prev.index_->skipped_files, 0, 0};
    } else if (prev.carried_) {
      // Nobody asked for the previous view, so its changes are taken over and this one is added on
      // top; a run of edits needs no view in between.
      carried_ = prev.carried_;
    }
  }
  if (!carried_) return;
  auto symbols = [](const IndexedFile* f) { return f != nullptr ? static_cast<std::int64_t>(f->symbols.size()) : 0; };
  // Replacing a file of 12 symbols by one of 15 adds 3 symbols and 0 parsed files; adding a file
  // of 4 symbols adds 4 and 1; removing it again takes both back.
  carried_->symbols += symbols(after) - symbols(before);
  carried_->parsed += (after != nullptr ? 1 : 0) - (before != nullptr ? 1 : 0);
}

// The lock is held while the view is built, so callers that arrive together wait for one build and
// share its result.
std::shared_ptr<const IndexStatusView> PublishedSummaries::status_view() const {
  std::lock_guard lock(view_mu_);
  if (view_) return view_;
  if (!carried_) {
    view_ = std::make_shared<const IndexStatusView>(build_index_status_view(*index_, generation_));
    return view_;
  }
  // What the walk would find, from the carried view: the per-file counts
  // move by the changes, the rest is read off the version as the walk does.
  const LiveIndex& index = *index_;
  IndexStatusView v = *carried_->view;
  // The change may be negative, so the sum is done signed: 100 symbols and a change of -3 give 97.
  v.total_symbols = static_cast<std::uint64_t>(static_cast<std::int64_t>(v.total_symbols) + carried_->symbols);
  v.parsed_count = static_cast<std::uint64_t>(static_cast<std::int64_t>(v.parsed_count) + carried_->parsed);
  // This compares the pointers: the same list object has the same tiers, and the walk over it is
  // saved.
  if (index.skipped_files != carried_->skipped) count_skipped_tiers(index, v);
  copy_version_members(index, generation_, v);
  view_ = std::make_shared<const IndexStatusView>(std::move(v));
  // Lets go of the older view and skipped list, which would otherwise live as long as these
  // summaries.
  carried_.reset();
  return view_;
}

// Has a mutex apart from the status view's, so building one does not hold up callers of the other.
std::shared_ptr<const FileEntryList> PublishedSummaries::file_entries() const {
  std::lock_guard lock(entries_mu_);
  if (!entries_) entries_ = std::make_shared<const FileEntryList>(list_file_entries(*index_));
  return entries_;
}

// `summaries` reads `current` while it is being initialised, so `current` must stay declared
// before it in the class.
SharedIndex::SharedIndex(LiveIndex index)
    : current(std::make_shared<const LiveIndex>(std::move(index))),
      summaries(std::make_shared<const PublishedSummaries>(current.load(), 0)),
      git_temporal(std::make_shared<const GitTemporalIndex>()) {}

// Hands a list out once: a second call gives nullopt until another replace stores one. An empty
// list is a different answer, from a file that was indexed but had no symbols.
std::optional<std::vector<PreEditSymbol>> SharedIndex::take_pre_edit_symbols(const std::string& path) {
  std::lock_guard lock(pre_edit_symbols_lock);
  auto it = pre_edit_symbols.find(path);
  if (it == pre_edit_symbols.end()) return std::nullopt;
  auto out = std::move(it->second);
  pre_edit_symbols.erase(it);
  return out;
}

std::shared_ptr<SharedIndex> new_shared_index(LiveIndex index) { return std::make_shared<SharedIndex>(std::move(index)); }

// The mark lasts as long as this object, and the object keeps a reference, so `shared` has to
// outlive it.
OwnIndexing::OwnIndexing(SharedIndex& shared, std::string path, std::string digest)
    : shared_(shared), path_(std::move(path)), digest_(std::move(digest)) {
  std::lock_guard lock(shared_.own_indexing_lock);
  shared_.own_indexing.emplace(path_, digest_);
}

OwnIndexing::~OwnIndexing() {
  std::lock_guard lock(shared_.own_indexing_lock);
  auto [from, to] = shared_.own_indexing.equal_range(path_);
  for (auto it = from; it != to; ++it) {
    // Takes out one entry only. Two writers may hold the same path and digest at once, and erasing
    // both would end the other's mark early.
    if (it->second == digest_) {
      shared_.own_indexing.erase(it);
      break;
    }
  }
}

namespace {

// The digest has to match as well as the path, so a different write to the same file is still
// indexed by the watcher.
bool indexed_by_its_writer(const SharedIndex& shared, const std::string& path, const std::string& digest) {
  std::lock_guard lock(shared.own_indexing_lock);
  auto [from, to] = shared.own_indexing.equal_range(path);
  return std::any_of(from, to, [&](const auto& e) { return e.second == digest; });
}

}  // namespace

// Takes no lock of its own. The version and its summaries are stored one after the other, so a
// reader may briefly meet the new version beside the old summaries; code that builds on the
// summaries therefore checks which index they belong to.
void publish_index(SharedIndex& shared, LiveIndex index) {
  const std::uint64_t generation = shared.next_generation.fetch_add(1);
  auto version = std::make_shared<const LiveIndex>(std::move(index));
  auto summaries = std::make_shared<const PublishedSummaries>(version, generation);
  shared.current.store(std::move(version));
  shared.summaries.store(std::move(summaries));
}

namespace {

// publish_index for a copy of `from` that changed in `path` alone.
void publish_file_change(SharedIndex& shared, LiveIndex index, const std::shared_ptr<const LiveIndex>& from,
                         const std::string& path) {
  std::shared_ptr<const PublishedSummaries> prev = shared.summaries.load();
  // The carried counts are changes against the summaries' own index. If that is not the version
  // the copy was made from, they would be added to the wrong base, so fresh summaries are made
  // instead.
  if (prev->index() != from) {
    publish_index(shared, std::move(index));
    return;
  }
  const std::uint64_t generation = shared.next_generation.fetch_add(1);
  auto version = std::make_shared<const LiveIndex>(std::move(index));
  // Looking the path up in both versions gives the records before and after; a null on either side
  // marks an added or a removed file.
  auto summaries = std::make_shared<const PublishedSummaries>(version, generation, *prev, from->file(path),
                                                              version->file(path));
  prev.reset();
  shared.current.store(std::move(version));
  shared.summaries.store(std::move(summaries));
}

}  // namespace

void RefMapsLatch::wait() const {
  std::unique_lock lock(mu_);
  // open() does not clear the awaited version, so a reader that still holds it can come here after
  // the maps are in and must pass straight through.
  if (open_) return;
  // Only the first waiter signals demand; one signal is enough to end wait_for_demand.
  if (!waited_for_) {
    waited_for_ = true;
    demanded_.notify_all();
  }
  opened_.wait(lock, [&] { return open_; });
}

// The grace runs from close_for, not from this call: with 200 ms of grace and a call 150 ms after
// closing, the wait is at most 50 ms. A reader already blocked in wait() ends it at once.
void RefMapsLatch::wait_for_demand(std::chrono::milliseconds grace) const {
  std::unique_lock lock(mu_);
  demanded_.wait_until(lock, closed_at_ + grace, [&] { return open_ || waited_for_; });
}

void RefMapsLatch::close_for(const LiveIndex* v) {
  std::lock_guard lock(mu_);
  // An earlier round leaves both flags set. Without the reset, readers would not wait for the new
  // maps and demand would seem to be there already.
  open_ = false;
  waited_for_ = false;
  closed_at_ = std::chrono::steady_clock::now();
  awaited_.store(v, std::memory_order_release);
}

void RefMapsLatch::open() {
  {
    // The flag changes under the mutex so that a reader between its test and its sleep cannot miss
    // the signal.
    std::lock_guard lock(mu_);
    open_ = true;
  }
  opened_.notify_all();
}

// Whoever calls this owes a complete_ref_maps for the returned version: until the latch opens,
// load_live_index blocks on it, and so do the writers that load through it.
std::shared_ptr<const LiveIndex> publish_index_before_ref_maps(SharedIndex& shared, LiveIndex index) {
  const std::uint64_t generation = shared.next_generation.fetch_add(1);
  auto version = std::make_shared<const LiveIndex>(std::move(index));
  auto summaries = std::make_shared<const PublishedSummaries>(version, generation);
  // Closed before the version is there to be loaded: a reader that loads
  // it sees it awaited.
  shared.ref_maps_latch.close_for(version.get());
  shared.current.store(version);
  shared.summaries.store(std::move(summaries));
  return version;
}

// Must not take writer_lock: a writer may hold it while it waits in load_live_index for the latch
// this call opens.
void complete_ref_maps(SharedIndex& shared, const std::shared_ptr<const LiveIndex>& version, IndexRefMaps maps) {
  // Opens the latch on every way out, after an exception or an early return too, as readers would
  // otherwise wait forever. On success it runs after the new version is stored, so those it wakes
  // find the maps.
  struct Open {
    SharedIndex& shared;
    ~Open() { shared.ref_maps_latch.open(); }
  } open{shared};
  LiveIndex whole = clone_live_index(*version);
  take_ref_maps(whole, std::move(maps));
  auto next = std::make_shared<const LiveIndex>(std::move(whole));
  // Read before the swap and named in the conditional replace below, so summaries stored by
  // another publish in the meantime are not overwritten.
  std::shared_ptr<const PublishedSummaries> prev = shared.summaries.load();
  if (!shared.current.replace(version.get(), next)) return;  // a new index took its place
  // What the summaries show is the same: they are carried over.
  if (prev->index() == version)
    shared.summaries.replace(prev.get(), std::make_shared<const PublishedSummaries>(next, *prev));
}

std::shared_ptr<const LiveIndex> load_live_index(const SharedIndex& shared) {
  std::shared_ptr<const LiveIndex> v = shared.current.load();
  if (!shared.ref_maps_latch.awaits(v.get())) return v;
  // Dropped before the wait so that a blocked reader does not keep the incomplete version alive.
  v.reset();
  shared.ref_maps_latch.wait();
  // Loaded afresh, since by now the current version is normally the completed copy or a newer
  // index.
  return shared.current.load();
}

// For callers that can do without the reference maps; it never waits.
std::shared_ptr<const LiveIndex> load_live_index_before_ref_maps(const SharedIndex& shared) {
  return shared.current.load();
}
std::shared_ptr<const IndexStatusView> load_index_status_view(const SharedIndex& shared) {
  return shared.summaries.load()->status_view();
}
// Reads the index the summaries hold, so it neither waits for the reference maps nor builds a
// status view.
IndexGate load_index_gate(const SharedIndex& shared) { return gate_of(*shared.summaries.load()->index()); }
std::shared_ptr<const FileEntryList> load_file_entries(const SharedIndex& shared) {
  return shared.summaries.load()->file_entries();
}
std::shared_ptr<const GitTemporalIndex> load_git_temporal_state(const SharedIndex& shared) {
  return shared.git_temporal.load();
}

bool publish_git_temporal_state(SharedIndex& shared, GitTemporalIndex record, std::uint64_t observed_generation) {
  auto next = std::make_shared<const GitTemporalIndex>(std::move(record));
  // The generation test and the store share this lock, so publications cannot slip in between each
  // other's two steps.
  std::unique_lock lock(shared.writer_lock);
  const std::uint64_t current = shared.project_generation.load();
  if (current != observed_generation) {
    shared.stale_rejections.fetch_add(1);
    log::trace(kTarget, "rejecting stale git temporal publication",
               {{"expected_gen", observed_generation}, {"current_gen", current}});
    lock.unlock();
    return false;
  }
  shared.git_temporal.store(std::move(next));
  return true;
}

void remove_indexed_file(SharedIndex& shared, const std::string& path) {
  std::lock_guard lock(shared.writer_lock);
  mutation_step(shared, Mutation::Remove, path, std::nullopt);
}

void replace_indexed_file(SharedIndex& shared, const std::string& path, IndexedFile file) {
  std::lock_guard lock(shared.writer_lock);
  mutation_step(shared, Mutation::Replace, path, std::move(file));
}

// The whole batch costs one clone and one generation, and readers see all of its files change
// together. If anything throws, nothing of the batch has been published and the files go in
// singly.
void replace_indexed_files(SharedIndex& shared, std::vector<std::pair<std::string, IndexedFile>> files) {
  std::lock_guard lock(shared.writer_lock);
  std::vector<std::shared_ptr<const IndexedFile>> records;
  records.reserve(files.size());
  for (auto& [path, file] : files) {
    file.relative_path = path;
    // Has to happen before the record is frozen as const in the next line. After that line only
    // the path in `files` is still used; the file itself has been moved out.
    fill_lowered_names(file);
    records.push_back(std::make_shared<const IndexedFile>(std::move(file)));
  }
  try {
    std::shared_ptr<const LiveIndex> current = load_live_index(shared);
    std::vector<std::pair<std::string, std::vector<PreEditSymbol>>> pre_edit;
    if (!current->files.empty()) {
      for (std::size_t i = 0; i < files.size(); ++i) {
        // Kept aside until every file has gone into the copy, so a batch that fails there leaves
        // no lists behind.
        if (const IndexedFile* old = current->file(files[i].first)) pre_edit.emplace_back(files[i].first, pre_edit_list(*old));
      }
    }
    LiveIndex copy = clone_live_index(*current);
    current.reset();
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (mutation_fault()) mutation_fault()(files[i].first);
      add_file_derived_entries(copy, files[i].first, records[i]);
    }
    {
      std::lock_guard pre(shared.pre_edit_symbols_lock);
      for (auto& [path, symbols] : pre_edit) shared.pre_edit_symbols[path] = std::move(symbols);
    }
    publish_index(shared, std::move(copy));
  } catch (...) {
    // One by one, so that a file that cannot go in keeps the others in.
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Works on a copy of the frozen record. mutation_step catches its own failures, so the loop
      // reaches every file.
      mutation_step(shared, Mutation::Replace, files[i].first, IndexedFile(*records[i]));
    }
  }
}

// False means the removal was stale and nothing was done. True means the step ran; a failure
// inside it shows in the log only.
bool apply_watcher_removal(SharedIndex& shared, const std::string& path, std::uint64_t expected_generation) {
  std::lock_guard lock(shared.writer_lock);
  const std::uint64_t current = shared.project_generation.load();
  if (current != expected_generation) {
    shared.stale_rejections.fetch_add(1);
    log_stale("rejecting stale file removal", path, expected_generation, current);
    return false;
  }
  mutation_step(shared, Mutation::Remove, path, std::nullopt);
  return true;
}

namespace {

// Publishes `path`'s record with the stamp `stamp` sets, when that changes it.
void touch_stamp(SharedIndex& shared, const std::string& path, std::uint64_t expected_generation,
                 const std::function<void(IndexedFile&)>& stamp) {
  std::lock_guard lock(shared.writer_lock);
  const std::uint64_t current = shared.project_generation.load();
  if (current != expected_generation) {
    shared.stale_rejections.fetch_add(1);
    log_stale("rejecting stale mtime touch", path, expected_generation, current);
    return;
  }
  std::shared_ptr<const LiveIndex> version = load_live_index(shared);
  const IndexedFile* old = version->file(path);
  if (old == nullptr) return;
  // The stamp works on a copy because readers may be using the published record.
  IndexedFile touched = *old;
  stamp(touched);
  // Nothing is cloned or published when the stamp comes out the same.
  if (touched.mtime == old->mtime && touched.mtime_ns == old->mtime_ns && touched.mtime_racy == old->mtime_racy) return;
  LiveIndex copy = clone_live_index(*version);
  auto record = std::make_shared<const IndexedFile>(std::move(touched));
  // Only the record is swapped: text and symbols are the same, so the entries derived from them
  // still hold.
  set_file_record(copy, path, std::move(record));
  // `old` points into this version, so the release has to come after its last use.
  version.reset();
  // No new generation: the summaries do not show mtimes. They move to the
  // new version all the same, so that they stop holding the old one.
  auto next = std::make_shared<const LiveIndex>(std::move(copy));
  auto summaries = std::make_shared<const PublishedSummaries>(next, *shared.summaries.load());
  shared.current.store(std::move(next));
  shared.summaries.store(std::move(summaries));
}

}  // namespace

void apply_mtime_touch(SharedIndex& shared, const std::string& path, std::uint64_t mtime,
                       std::uint64_t expected_generation) {
  touch_stamp(shared, path, expected_generation, [mtime](IndexedFile& f) {
    // With equal seconds the finer stamp already there is kept, and touch_stamp then finds no
    // change to publish.
    if (f.mtime == mtime) return;
    // Seconds alone: what the time can still tell.
    f.mtime = mtime;
    f.mtime_ns = 0;
    f.mtime_racy = false;
  });
}

// `mtime` can be captured by reference because touch_stamp calls the function before it returns.
void apply_stamp_touch(SharedIndex& shared, const std::string& path, const struct timespec& mtime,
                       std::uint64_t read_at, std::uint64_t expected_generation) {
  touch_stamp(shared, path, expected_generation,
              [&mtime, read_at](IndexedFile& f) { stamp_file_time(f, mtime, read_at); });
}

// The checks run from cheap to dear: metadata, filter, name and size, content, hash, and only then
// a parse. Reading and parsing happen without writer_lock, so writers are not held up, and the
// generation is checked under the lock at the end. The caller must not hold that lock, as several
// steps take it themselves.
WatcherUpdateOutcome apply_indexed_file_update(const std::shared_ptr<SharedIndex>& shared,
                                               const std::string& relative_path,
                                               const std::filesystem::path& absolute_path, parsing::LanguageId language,
                                               std::uint64_t expected_generation, std::string_view reader,
                                               const discovery::DiscoveryFilter* filter) {
  struct stat st;
  if (::lstat(absolute_path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {WatcherUpdateKind::NotFound, {}};
    // Unreadable metadata: the read below tells what is wrong.
    st.st_mode = S_IFREG;
    st.st_size = 0;
    st.st_mtim.tv_sec = 0;
  }
  // A folder in the file's place reads as a failed read: the entry stays
  // until the file is back or a sweep finds it gone.
  if (S_ISDIR(st.st_mode)) {
    const std::string error = fmt::format("failed to open {}: {}", absolute_path.string(), std::strerror(EISDIR));
    log::warn(kTarget, fmt::format("{}: failed to read {}: {}", reader, relative_path, error));
    return {WatcherUpdateKind::ReadFailed, error};
  }
  // A link, or a path the full build's walk would not list, never enters.
  if (!S_ISREG(st.st_mode)) return drop_unadmitted(*shared, relative_path, expected_generation);
  std::optional<discovery::DiscoveryFilter> own_filter;
  if (filter == nullptr) {
    // own_filter lives to the end of the function because `filter` points into it from here on.
    own_filter.emplace(admission_root(*load_live_index(*shared), relative_path, absolute_path));
    filter = &*own_filter;
  }
  if (!filter->lists(absolute_path)) return drop_unadmitted(*shared, relative_path, expected_generation);
  const std::string path_text = absolute_path.string();
  // With no content yet, this pass judges by path and size alone and spares reading a file that is
  // ruled out already.
  const discovery::FileAdmission first =
      discovery::classify_file_admission(path_text, static_cast<std::uint64_t>(st.st_size), std::nullopt);
  if (!discovery::parsed_by_rebuild(first)) return drop_unadmitted(*shared, relative_path, expected_generation);
  // One byte past the bound shows a file that grew past it since the stat.
  const std::uint64_t read_at = file_read_clock();
  ReadPrefix read = read_file_prefix(absolute_path, filter->root(), relative_path, discovery::kHardSkipBytes + 1);
  // Tested before `error`, which a refusal sets too; the other way round, the old entry would
  // stay.
  if (read.refused) return drop_unadmitted(*shared, relative_path, expected_generation);
  if (!read.error.empty()) {
    if (read.not_found) return {WatcherUpdateKind::NotFound, {}};
    log::warn(kTarget, fmt::format("{}: failed to read {}: {}", reader, relative_path, read.error));
    return {WatcherUpdateKind::ReadFailed, read.error};
  }
  std::string content = std::move(read.content);
  // Judges again with the real bytes and their true size, which may differ from what lstat saw.
  const discovery::FileAdmission second =
      discovery::classify_file_admission(path_text, content.size(), std::string_view(content));
  if (!discovery::parsed_by_rebuild(second)) return drop_unadmitted(*shared, relative_path, expected_generation);
  const std::string hash = hash::sha256_hex(content);
  {
    std::shared_ptr<const LiveIndex> version = load_live_index(*shared);
    if (const IndexedFile* f = version->file(relative_path); f != nullptr && f->content_hash == hash) {
      // `f` points into this version and is not used again; letting go here keeps the old version
      // from being held through the touch.
      version.reset();
      if (st.st_mtim.tv_sec > 0) apply_stamp_touch(*shared, relative_path, st.st_mtim, read_at, expected_generation);
      log::debug(kTarget, fmt::format("watcher: hash-skip {}", relative_path));
      return {WatcherUpdateKind::HashSkipped, {}};
    }
  }
  // This server's own edit wrote these bytes and is indexing them now.
  if (indexed_by_its_writer(*shared, relative_path, hash)) {
    log::debug(kTarget, fmt::format("watcher: left to its writer {}", relative_path));
    return {WatcherUpdateKind::HashSkipped, {}};
  }
  const discovery::PathTags tags = discovery::classify_path_tags(relative_path);
  // A large file changed inside one symbol is read from the old text's tree:
  // still one parse from scratch, and only that symbol extracted again.
  std::optional<FileIndexResult> result;
  {
    const parsing::ReparseScope trees;
    {
      std::shared_ptr<const LiveIndex> version = load_live_index(*shared);
      // The shortcut needs an old record in the same language. When it gives no result, the full
      // extraction below takes over.
      if (const IndexedFile* f = version->file(relative_path); f != nullptr && f->language == language)
        result = index_edited_content(*f, content, tags);
    }
    if (!result) result = index_file_content(relative_path, content, language, tags);
  }
  IndexedFile file = build_indexed_file(std::move(*result), std::move(content));
  stamp_file_time(file, st.st_mtim, read_at);
  {
    std::lock_guard lock(shared->writer_lock);
    // The project may have been switched during the read and the parse; a record made for the old
    // one must not enter the new index.
    const std::uint64_t current = shared->project_generation.load();
    if (current != expected_generation) {
      shared->stale_rejections.fetch_add(1);
      log_stale("rejecting stale indexed-file update", relative_path, expected_generation, current);
    } else {
      mutation_step(*shared, Mutation::Replace, relative_path, std::move(file));
    }
  }
  log::debug(kTarget, fmt::format("watcher: re-indexed {}", relative_path));
  return {WatcherUpdateKind::Reindexed, {}};
}

std::filesystem::path admission_root(const LiveIndex& index, const std::string& relative_path,
                                     const std::filesystem::path& absolute_path) {
  if (index.root) return *index.root;
  std::filesystem::path root = absolute_path;
  // Goes up one folder per part of the relative path. For `src/a.cpp` at `/w/p/src/a.cpp`, the
  // first round gives `/w/p/src`, the slash at 3 gives `/w/p`, and no further slash ends the loop.
  for (std::size_t pos = 0; pos != std::string::npos; pos = relative_path.find('/', pos + 1)) root = root.parent_path();
  return root;
}

void record_empty_reason(SharedIndex& shared, std::string text) {
  std::lock_guard lock(shared.writer_lock);
  std::shared_ptr<const LiveIndex> version = load_live_index(shared);
  // Set through the pointer the version holds, so no clone is needed although the version is
  // const.
  version->empty_reason->set(std::move(text));
  const std::uint64_t generation = shared.summaries.load()->generation();
  // Fresh summaries under the same generation: a status view built earlier has the old text copied
  // into it and must not be served again.
  shared.summaries.store(std::make_shared<const PublishedSummaries>(std::move(version), generation));
}

void record_snapshot_verify_result(SharedIndex& shared, std::vector<std::string> mismatched_paths) {
  std::lock_guard lock(shared.writer_lock);
  LiveIndex copy = clone_live_index(*load_live_index(shared));
  // Only an index restored from a snapshot takes the report; any other is published as it was,
  // under a new generation.
  if (copy.load_source == IndexLoadSource::SnapshotRestore) {
    std::sort(mismatched_paths.begin(), mismatched_paths.end());
    mismatched_paths.erase(std::unique(mismatched_paths.begin(), mismatched_paths.end()), mismatched_paths.end());
    SnapshotVerifyReport report;
    // Counted after duplicates go and before the cut: 25 distinct paths report 25 and list ten.
    report.mismatch_count = mismatched_paths.size();
    if (mismatched_paths.size() > 10) mismatched_paths.resize(10);
    report.mismatched_paths = std::move(mismatched_paths);
    copy.snapshot_verify_state = VerifyCompleted{std::move(report)};
  }
  publish_index(shared, std::move(copy));
}

std::optional<VerifyCount> running_verify_count(const SharedIndex& shared) {
  const VerifyProgress& p = shared.verify_progress;
  // Progress left over from another project generation is not shown as this project's.
  if (!p.running.load() || p.generation.load() != shared.project_generation.load()) return std::nullopt;
  const std::uint64_t total = p.total.load();
  // The two counters are read separately, so the count is capped at the total: 120 checked of 100
  // shows as 100 of 100.
  return VerifyCount{std::min(p.checked.load(), total), total};
}

}  // namespace tessarin::live_index
