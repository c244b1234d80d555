/*
 * Keeps a count and a last-access time per file in SQLite and turns them into scores. A bump picks
 * its mode, finds or opens a store in one of two process-wide registries, and writes its batch in
 * one transaction. A ranking read looks up the same stores, or opens the database file read-only,
 * and merges what it finds into one map. Each registry and each store has its own mutex; where
 * both are held, the registry's is taken first. When a bump first opens the persistent store, its
 * counts are weakened by how far HEAD has moved since the recorded commit.
 */
#include "live_index/ranking/frecency.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "common/text.h"
#include "git/head.h"
#include "platform/platform.h"

namespace tessarin::live_index {
namespace fs = std::filesystem;
namespace {

// IF NOT EXISTS lets this run at every open, on a new database as well as on one that already
// holds history.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS frecency (\n"
    "                path TEXT PRIMARY KEY,\n"
    "                last_access_ts INTEGER NOT NULL,\n"
    "                hit_count INTEGER NOT NULL\n"
    "             );\n"
    "             CREATE TABLE IF NOT EXISTS meta (\n"
    "                key TEXT PRIMARY KEY,\n"
    "                value TEXT NOT NULL\n"
    "             );";
// The first access inserts a count of 1 and each later one adds 1 and takes the new time. A path
// listed twice in one batch therefore counts twice.
constexpr std::string_view kUpsertHit =
    "INSERT INTO frecency(path, last_access_ts, hit_count)\n"
    "                 VALUES (?1, ?2, 1)\n"
    "                 ON CONFLICT(path) DO UPDATE SET\n"
    "                    last_access_ts = excluded.last_access_ts,\n"
    "                    hit_count = frecency.hit_count + 1";
constexpr std::string_view kSelectMeta = "SELECT value FROM meta WHERE key = ?1";
constexpr std::string_view kUpsertMeta =
    "INSERT INTO meta(key, value) VALUES (?1, ?2)\n"
    "             ON CONFLICT(key) DO UPDATE SET value = excluded.value";
// Integer division: 5 becomes 2 and 1 becomes 0. Rows and their access times stay, so a file at 0
// scores 0 until it is bumped again.
constexpr const char* kHalve = "UPDATE frecency SET hit_count = hit_count / 2";
constexpr const char* kReset = "UPDATE frecency SET hit_count = 0";
constexpr std::string_view kSelectScore = "SELECT last_access_ts, hit_count FROM frecency WHERE path = ?1";
// Files bumped in one batch share a timestamp, and the order among such ties is not fixed.
constexpr std::string_view kSelectRecent =
    "SELECT path, last_access_ts, hit_count FROM frecency\n"
    "             ORDER BY last_access_ts DESC LIMIT 10";
constexpr std::string_view kHeadKey = "last_head_sha";
// How long a statement waits for a lock held by another connection before it fails.
constexpr int kBusyTimeoutMs = 5000;
// No count past this changes the decision.
constexpr std::uint32_t kResetAhead = 501;
// With kResetAhead this gives three bands: up to 49 commits change nothing, 50 to 500 halve the
// counts, 501 and more clear them.
constexpr std::uint32_t kHalveAhead = 50;

std::string registry_key(const fs::path& p) {
  // Works on the text alone and does not ask the disk: "/a/./b/" and "/a/b" give one key, but a
  // link and its target give two. The loop below stops at one character so that the root "/"
  // survives.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Pieces between "/" and "\", empty ones dropped, joined by "/".
std::string score_key(std::string_view path) {
  // Example: "/src//a\b.rs" becomes "src/a/b.rs". A leading separator is dropped too, so "/src/a"
  // and "src/a" are the same key.
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      if (!out.empty()) out.push_back('/');
      out.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

// Looks at the entry itself and not at what it points to. A path that does not exist, or cannot be
// read, counts as no link.
bool is_linked_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

Error poisoned_error() { return Error(std::string(kFrecencyPoisoned)); }

// Gives an empty optional when no HEAD was ever recorded, which is not an error. The caller holds
// the store's mutex.
Result<std::optional<std::string>> read_stored_head(sqlite::Connection& conn) {
  auto st = conn.prepare_cached(kSelectMeta);
  if (!st) return st.error();
  if (auto b = st->bind_text(1, kHeadKey); !b) return b.error();
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>{};
  auto value = st->column_text(0);
  if (!value) return value.error();
  return std::optional<std::string>(std::move(*value));
}

enum class Decay { None, Halve, Reset };

// The counts and the recorded HEAD change in one transaction. Otherwise a failure between them
// could weaken the same move twice or lose it. HEAD is written even for Decay::None, so each
// measurement starts at the last recorded commit: two separate moves of 30 commits weaken nothing,
// while one of 60 halves.
Result<void> apply_decay(sqlite::Connection& conn, Decay decay, const std::string& head) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return tx.error();
  if (decay != Decay::None) {
    if (auto r = conn.exec(decay == Decay::Halve ? kHalve : kReset); !r) return r.error();
  }
  {
    // The block ends the statement's use before the commit.
    auto st = conn.prepare_cached(kUpsertMeta);
    if (!st) return st.error();
    if (auto b = st->bind_text(1, kHeadKey); !b) return b.error();
    if (auto b = st->bind_text(2, head); !b) return b.error();
    if (auto r = st->run(); !r) return r.error();
  }
  return tx->commit();
}

FrecencyStorePtr lookup(FrecencyStoreRegistry& registry, const fs::path& key) {
  // The mutex covers only the search; the shared pointer keeps the store alive after it is let go.
  // A poisoned registry looks the same to the caller as one without the store.
  auto guard = registry.mu.lock();
  if (guard.poisoned()) return nullptr;
  return frecency_store_registry_get(registry, key);
}

// The store a bump writes to, opened and registered on first use.
FrecencyStorePtr store_for_bump(FrecencyMode mode, const fs::path& root) {
  if (mode == FrecencyMode::Persistent) {
    const fs::path db = frecency_db_path(root);
    FrecencyStoreRegistry& registry = persistent_frecency_registry();
    // Held across the search, the open, the decay and the insert, so that two threads cannot open
    // two stores for one database. Other users of this registry wait meanwhile.
    auto guard = registry.mu.lock();
    if (guard.poisoned()) return nullptr;
    if (FrecencyStorePtr found = frecency_store_registry_get(registry, db)) return found;
    auto conn = open_frecency_db(db);
    if (!conn) return nullptr;  // a later bump tries again
    auto store = std::make_shared<FrecencyStore>(std::move(*conn));
    (void)decay_frecency_on_head_change(*store, root);
    // Registered only after the decay, so no other bump can reach the store with unweakened
    // counts. A decay that fails does not keep the store from being used.
    frecency_store_registry_insert(registry, db, store);
    return store;
  }
  FrecencyStoreRegistry& registry = session_frecency_registry();
  auto guard = registry.mu.lock();
  if (guard.poisoned()) return nullptr;
  if (FrecencyStorePtr found = frecency_store_registry_get(registry, root)) return found;
  // An in-memory database belongs to this one connection, so its history ends with the store.
  auto conn = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn) return nullptr;
  auto store = std::make_shared<FrecencyStore>(std::move(*conn));
  // Nothing is registered when the schema fails, so the next bump starts over.
  if (!create_frecency_schema(*store)) return nullptr;
  frecency_store_registry_insert(registry, root, store);
  return store;
}

}  // namespace

// Unset, blank and "session" mean Session, and " ON " is trimmed and lower-cased to mean
// Persistent. Any other text, such as "0" or a misspelt word, turns recording off.
FrecencyMode frecency_mode_from_value(std::optional<std::string_view> raw) {
  if (!raw) return FrecencyMode::Session;
  if (!text::is_valid_utf8(*raw)) return FrecencyMode::Off;
  const std::string v = text::ascii_lower(text::trim(*raw));
  if (v.empty() || v == "session") return FrecencyMode::Session;
  if (v == "1" || v == "on" || v == "yes" || v == "true" || v == "persistent") return FrecencyMode::Persistent;
  return FrecencyMode::Off;
}

FrecencyMode frecency_mode_from_env() {
  // Raw bytes: a value that is no UTF-8 must read as Off, not as unset.
  const char* raw = std::getenv("TESSARIN_FRECENCY");
  return frecency_mode_from_value(raw != nullptr ? std::optional<std::string_view>(raw) : std::nullopt);
}

FrecencyStoreRegistry& persistent_frecency_registry() {
  // A function-local static is built on first use, once even when threads race, and lives until
  // the process ends.
  static FrecencyStoreRegistry registry;
  return registry;
}

FrecencyStoreRegistry& session_frecency_registry() {
  static FrecencyStoreRegistry registry;
  return registry;
}

FrecencyStorePtr frecency_store_registry_get(FrecencyStoreRegistry& registry, const fs::path& key) {
  const auto it = registry.stores.find(registry_key(key));
  return it != registry.stores.end() ? it->second : nullptr;
}

// Replaces a store already under the key; whoever still holds the old one keeps it alive through
// the shared pointer.
void frecency_store_registry_insert(FrecencyStoreRegistry& registry, const fs::path& key, FrecencyStorePtr store) {
  registry.stores[registry_key(key)] = std::move(store);
}

fs::path frecency_db_path(const fs::path& root) { return root / ".tessarin" / "frecency.db"; }

std::string path_to_slash_string(std::string_view path) {
  // Unlike score_key this does not join repeated separators, so "a//b" and "a/b" are separate
  // rows. Bumps and score reads both go through here, which is what makes them meet on the same
  // row.
  std::string out = text::is_valid_utf8(path) ? std::string(path) : text::decode_utf8_lossy(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::int64_t frecency_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs > 0 ? static_cast<std::int64_t>(secs) : 0;
}

Result<sqlite::Connection> open_frecency_db(const fs::path& path, int extra_flags) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    // A cloned repository must not send the writes elsewhere through a link.
    if (is_linked_folder(parent)) return Error(fmt::format("invalid path: {} is a symbolic link", parent.string()));
    // The project's data folder is made the one way: ignored by git.
    if (parent.filename() == ".tessarin") {
      // Only the making matters: the descriptor closes at the end of this block, and the result is
      // not tested because create_directories below reports a folder that could not be made.
      platform::UniqueFd made(platform::open_data_dir(parent.parent_path(), true));
    }
    std::error_code ec;
    // A folder that already exists is no error here.
    fs::create_directories(parent, ec);
    if (ec) return Error(fmt::format("invalid path: cannot create {}: {}", parent.string(), ec.message()));
    // Asked again because create_directories also accepts an existing link to a folder, and one
    // may have appeared since the first test.
    if (is_linked_folder(parent)) return Error(fmt::format("invalid path: {} is a symbolic link", parent.string()));
  }
  auto conn = sqlite::Connection::open(path.string(),
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | extra_flags);
  if (!conn) return conn.error();
  (void)conn->exec("PRAGMA journal_mode = 'WAL'");
  (void)conn->busy_timeout(kBusyTimeoutMs);
  // With WAL this cannot corrupt; a power cut loses at most the last bumps.
  (void)conn->exec("PRAGMA synchronous = NORMAL");
  // Without the tables every later statement would fail, so this error is returned. The busy
  // timeout is set by now, so the statement can wait for another process that is writing.
  if (auto r = conn->exec(kSchema); !r) return r.error();
  return conn;
}

Result<void> create_frecency_schema(FrecencyStore& store) {
  auto guard = store.mutex().lock();
  if (guard.poisoned()) return poisoned_error();
  return store.connection().exec(kSchema);
}

// Returns nothing on success and the error text otherwise. A store with no recorded HEAD only has
// the current one written down.
std::optional<std::string> decay_frecency_on_head_change(FrecencyStore& store, const fs::path& root) {
  auto head = git::read_head_commit_oid(root);
  if (!head) return head.error().message();
  std::optional<std::string> stored;
  {
    // This block ends before the repository is read, so bumps on the store are not held up by git.
    auto guard = store.mutex().lock();
    if (guard.poisoned()) return std::string(kFrecencyPoisoned);
    auto read = read_stored_head(store.connection());
    if (!read) return read.error().message();
    stored = std::move(*read);
  }
  // The repository is consulted without the store's mutex.
  Decay decay = Decay::None;
  if (stored && *stored != *head) {
    // A failure here returns before anything is written, so the old HEAD stays recorded and the
    // next attempt measures from it again.
    auto moved = git::head_move_since(root, *stored, *head, kResetAhead);
    if (!moved) return moved.error().message();
    if (std::holds_alternative<git::NoSharedHistory>(*moved)) {
      decay = Decay::Reset;
    } else {
      const std::uint32_t ahead = std::get<git::CommitsAhead>(*moved).count;
      decay = ahead >= kResetAhead ? Decay::Reset : ahead >= kHalveAhead ? Decay::Halve : Decay::None;
    }
  }
  // Bumps that landed between the two locks are weakened as well, since the update works on the
  // rows as they now stand.
  auto guard = store.mutex().lock();
  if (guard.poisoned()) return std::string(kFrecencyPoisoned);
  if (auto r = apply_decay(store.connection(), decay, *head); !r) return r.error().message();
  return std::nullopt;
}

void bump_frecency(const fs::path& root, std::span<const std::string> paths) {
  if (paths.empty()) return;
  const FrecencyMode mode = frecency_mode_from_env();
  if (mode == FrecencyMode::Off) return;
  const FrecencyStorePtr store = store_for_bump(mode, root);
  if (!store) return;
  // One time for the whole batch, so its files age together.
  const std::int64_t now = frecency_now();

  auto guard = store->mutex().lock();
  if (guard.poisoned()) throw std::runtime_error(std::string(kFrecencyPoisoned));
  sqlite::Connection& conn = store->connection();
  // The batch is all or nothing: each early return below leaves the transaction uncommitted, so
  // one failing path discards the rows written before it.
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return;
  {
    auto st = conn.prepare_cached(kUpsertHit);
    if (!st) return;
    for (const std::string& path : paths) {
      // A statement that has run must be reset before it can be bound and run for the next path.
      st->reset();
      if (!st->bind_text(1, path_to_slash_string(path)) || !st->bind_int64(2, now) || !st->run()) return;
    }
  }
  (void)tx->commit();  // a failed commit is rolled back as the transaction goes
}

double frecency_score(std::int64_t hit_count, std::int64_t last_access_ts, std::int64_t now) {
  // The wider type keeps the subtraction from overflowing for extreme stored times.
  const __int128 diff = static_cast<__int128>(now) - static_cast<__int128>(last_access_ts);
  const double age = diff > 0 ? static_cast<double>(diff) : 0.0;
  // The constant is minus ln 2, so each 604800 seconds multiply the score by one half. Example: 8
  // hits last seen 1209600 seconds ago give 8 * exp(-2 ln 2) = 2.
  return static_cast<double>(hit_count) * std::exp(age * -0.6931471805599453 / 604800.0);
}

void FrecencyScoreMap::insert(std::string_view path, double score) {
  // The key is the normal form, while the path as given is kept beside the score for for_each.
  scores_.insert_or_assign(score_key(path), std::pair<std::string, double>(std::string(path), score));
}

std::optional<double> FrecencyScoreMap::find(std::string_view path) const {
  const auto it = scores_.find(score_key(path));
  if (it == scores_.end()) return std::nullopt;
  return it->second.second;
}

void merge_frecency_maps(FrecencyScoreMap& into, FrecencyScoreMap&& from) {
  // On an equal key the entry of `from` wins and the scores are not added, so the order of merges
  // matters to callers.
  for (auto& [key, entry] : from.scores_) into.scores_.insert_or_assign(key, std::move(entry));
  from.scores_.clear();
}

Result<FrecencyScoreMap> frecency_scores_for_paths(FrecencyStore& store, std::span<const std::string> paths,
                                                   std::int64_t now) {
  FrecencyScoreMap map;
  map.reserve(paths.size());
  // Returns before the mutex is touched, so an empty request succeeds even on a poisoned store.
  if (paths.empty()) return map;
  auto guard = store.mutex().lock();
  if (guard.poisoned()) return poisoned_error();
  auto st = store.connection().prepare_cached(kSelectScore);
  if (!st) return st.error();
  for (const std::string& path : paths) {
    const std::string key = path_to_slash_string(path);
    st->reset();
    if (auto b = st->bind_text(1, key); !b) return b.error();
    auto row = st->step();
    if (!row) return row.error();
    // A path without a row is left out of the map, while a row whose count fell to 0 is present
    // with score 0.
    if (!*row) continue;
    auto ts = st->column_int64(0);
    if (!ts) return ts.error();
    auto hits = st->column_int64(1);
    if (!hits) return hits.error();
    map.insert(key, frecency_score(*hits, *ts, now));
  }
  return map;
}

Result<std::optional<FrecencyRanking>> load_frecency_for_ranking(const fs::path& root,
                                                                 std::span<const std::string> paths, std::int64_t now) {
  FrecencyScoreMap merged;
  std::vector<std::string_view> labels;
  const fs::path db = frecency_db_path(root);
  // A store this process has already opened is used through its own connection; the file is opened
  // directly only when there is none.
  if (FrecencyStorePtr cached = lookup(persistent_frecency_registry(), db)) {
    auto scores = frecency_scores_for_paths(*cached, paths, now);
    if (!scores) return scores.error();
    merge_frecency_maps(merged, std::move(*scores));
    labels.push_back("persistent (cached)");
  } else {
    std::error_code ec;
    // A missing file, or one whose status cannot be read, just means no persistent history. A file
    // that exists but will not open is returned as an error.
    if (fs::exists(fs::status(db, ec)) && !ec) {
      // Read-only: reading never creates a database.
      auto conn = sqlite::Connection::open(db.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
      if (!conn) return conn.error();
      (void)conn->busy_timeout(kBusyTimeoutMs);
      // Wrapping the connection in a local store lets the same scoring function serve both cases;
      // the connection closes with this block.
      FrecencyStore direct(std::move(*conn));
      auto scores = frecency_scores_for_paths(direct, paths, now);
      if (!scores) return scores.error();
      merge_frecency_maps(merged, std::move(*scores));
      labels.push_back("persistent");
    }
  }
  // Merged last, so for a file in both stores the session score replaces the persistent one: 4.0
  // and then 1.0 leaves 1.0.
  if (FrecencyStorePtr session = lookup(session_frecency_registry(), root)) {
    auto scores = frecency_scores_for_paths(*session, paths, now);
    if (!scores) return scores.error();
    merge_frecency_maps(merged, std::move(*scores));
    labels.push_back("session");
  }
  // Empty labels mean that no store was found. A store that knows none of the paths still gives a
  // ranking, with an empty map.
  if (labels.empty()) return std::optional<FrecencyRanking>{};
  // With both sources the text reads "persistent (cached) + session frecency history".
  std::string label = fmt::format("{} frecency history", fmt::join(labels, " + "));
  return std::optional<FrecencyRanking>(FrecencyRanking{std::move(label), std::move(merged)});
}

Result<std::optional<FrecencyEntry>> read_frecency_row(sqlite::Statement& query) {
  auto row = query.step();
  if (!row) return row.error();
  if (!*row) return std::optional<FrecencyEntry>{};
  auto path = query.column_text(0);
  if (!path) return path.error();
  auto ts = query.column_int64(1);
  if (!ts) return ts.error();
  auto hits = query.column_int64(2);
  if (!hits) return hits.error();
  return std::optional<FrecencyEntry>(FrecencyEntry{std::move(*path), *ts, *hits});
}

Result<std::vector<FrecencyEntry>> recent_frecency_entries(FrecencyStore& store) {
  // Held until the last row is read, since the statement steps on the store's connection.
  auto guard = store.mutex().lock();
  if (guard.poisoned()) return poisoned_error();
  auto st = store.connection().prepare(kSelectRecent);
  if (!st) return st.error();
  std::vector<FrecencyEntry> out;
  while (true) {
    auto row = read_frecency_row(*st);
    if (!row) return row.error();
    // The empty row ends the loop; the query's LIMIT keeps it to ten entries.
    if (!*row) return out;
    out.push_back(std::move(**row));
  }
}

}  // namespace tessarin::live_index
