/*
 * Keeps pairwise coupling scores in step with git history by one of two routes. A first run walks
 * the window and rewrites the coupling, active-commit and ledger tables; later runs compare the
 * walked commits with the stored active ones and apply the difference. Scores are held as of
 * last_reference_ts, so a delta brings them to the new time before it adds or removes
 * contributions. The ledger keeps the undecayed edges of active commits, which is what lets an
 * expired commit be subtracted later. Rows and meta values go into one transaction, so they change
 * together or not at all.
 */
#include "live_index/coupling/sync.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "git/head.h"
#include "live_index/coupling/sql.h"

namespace tessarin::live_index {
namespace {

namespace sql = coupling_sql;

// Natural log of 2; exp(-kLn2 * x) equals 2^-x, which makes the decay a true half-life.
constexpr double kLn2 = 0.6931471805599453;

// A directed pair: (A, B) and (B, A) are different keys with separate rows, matching the walk,
// which emits one edge each way.
struct PairKey {
  std::string anchor, partner;
  bool operator==(const PairKey&) const = default;
};
// The mix is asymmetric on purpose: a plain XOR of the two hashes would make every pair collide
// with its reverse, and both directions are present in these containers.
struct PairHash {
  std::size_t operator()(const PairKey& k) const {
    const std::size_t a = std::hash<std::string>{}(k.anchor);
    return a ^ (std::hash<std::string>{}(k.partner) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// Running totals for one directed pair during a cold build. The timestamp starts at the lowest
// value so that the first edge wins the max, even with a time before 1970.
struct Aggregate {
  std::int32_t shared_commits = 0;
  double weighted_score = 0.0;
  std::int64_t last_commit_ts = std::numeric_limits<std::int64_t>::min();
};

// Runs one prepared statement after binding `bind(stmt)`.
template <typename Bind>
Result<void> run_bound(sqlite::Statement& stmt, Bind&& bind) {
  // The reset has to precede the binds: SQLite refuses to bind to a statement that has been
  // stepped and not reset. This is what lets callers reuse one prepared statement for many rows.
  stmt.reset();
  if (auto b = bind(stmt); !b) return b.error();
  return stmt.run();
}

Result<void> exec_text(sqlite::Connection& conn, std::string_view text) { return conn.exec(std::string(text)); }

// Having no head is stored as a missing row, not as an empty string, so the reader gives back an
// absent value that compares equal to an absent HEAD. The delete statement takes the key alone,
// hence the second bind only when there is a head.
Result<void> write_head_meta(sqlite::Connection& conn, const std::optional<std::string>& head) {
  auto stmt = conn.prepare(head ? sql::kUpsertHead : sql::kDeleteMeta);
  if (!stmt) return stmt.error();
  if (auto b = stmt->bind_text(1, "last_indexed_head_oid"); !b) return b.error();
  if (head) {
    if (auto b = stmt->bind_text(2, *head); !b) return b.error();
  }
  return stmt->run();
}

// Numbers are stored as decimal text, the form parse_decimal_i64 accepts when they are read back.
Result<void> write_meta(sqlite::Connection& conn, std::string_view key, std::int64_t value) {
  auto stmt = conn.prepare(sql::kUpsertMeta);
  if (!stmt) return stmt.error();
  if (auto b = stmt->bind_text(1, key); !b) return b.error();
  if (auto b = stmt->bind_text(2, std::to_string(value)); !b) return b.error();
  return stmt->run();
}

// The positions must agree with the ledger insert statement, which both the cold build and the
// delta run through here. The weight is bound without decay, so its contribution can be worked out
// again for a later reference time.
Result<void> bind_edge(sqlite::Statement& s, const CommitEdge& e) {
  if (auto b = s.bind_text(1, e.commit_oid); !b) return b;
  if (auto b = s.bind_text(2, e.anchor_key); !b) return b;
  if (auto b = s.bind_text(3, e.partner_key); !b) return b;
  if (auto b = s.bind_int64(4, e.shared_inc); !b) return b;
  if (auto b = s.bind_double(5, e.base_weight); !b) return b;
  return s.bind_int64(6, e.commit_ts);
}

Result<void> insert_active(sqlite::Statement& s, const std::string& oid, std::int64_t ts) {
  return run_bound(s, [&](sqlite::Statement& st) -> Result<void> {
    if (auto b = st.bind_text(1, oid); !b) return b;
    return st.bind_int64(2, ts);
  });
}

// A clock set before 1970 gives 0 instead of a negative reference time.
std::int64_t now_unix() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

// Absent both when the row is missing and when its text is not a decimal integer; the delta then
// applies no decay.
Result<std::optional<std::int64_t>> read_last_reference_ts(CouplingStore& store) {
  return store.with_connection([](sqlite::Connection& conn) -> Result<std::optional<std::int64_t>> {
    auto stmt = conn.prepare(sql::kSelectMeta);
    if (!stmt) return stmt.error();
    if (auto b = stmt->bind_text(1, "last_reference_ts"); !b) return b.error();
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return std::optional<std::int64_t>{};
    auto text = coupling_text_column(*stmt, 0);
    if (!text) return text.error();
    return parse_decimal_i64(*text);
  });
}

}  // namespace

double coupling_recency_factor(std::int64_t age_seconds, std::uint32_t half_life_days) {
  // A commit dated after the reference time has a negative age and counts in full, so the factor
  // never exceeds 1.0. The zero test also prevents a division by zero below.
  if (age_seconds < 1 || half_life_days == 0) return 1.0;
  // With a 30-day half-life, an age of 2592000 seconds gives exp(-kLn2) = 0.5, and twice that age
  // gives 0.25.
  return std::exp(static_cast<double>(age_seconds) * -kLn2 / (static_cast<double>(half_life_days) * 86400.0));
}

// Limits shared by the cold build and the delta. They must agree between runs, because the delta
// treats a stored commit that the walk no longer returns as expired. With symbol_level off, the
// walk reads no hunks or blobs and yields file keys only.
CommitWalkOptions coupling_walk_options(std::int64_t reference_ts) {
  CommitWalkOptions o;
  o.max_commits = 500;
  o.max_changed_files = 200;
  o.reference_ts = reference_ts;
  o.window_days = 1095;
  o.half_life_days = 30;
  o.symbol_level = false;
  return o;
}

Result<void> sync_coupling_store(CouplingStore& store, const std::string& repo_root) {
  return sync_coupling_store_at(store, repo_root, now_unix());
}

// Picks the route: no completion mark means a cold build, an unchanged head means nothing to do,
// and otherwise a delta runs. With an unchanged head the scores stay as of the earlier reference
// time; aging and expiry wait until the head moves.
Result<void> sync_coupling_store_at(CouplingStore& store, const std::string& repo_root, std::int64_t reference_ts) {
  const CommitWalkOptions options = coupling_walk_options(reference_ts);
  auto built = read_cold_build_completed_at(store);
  if (!built) return Error(built.error().message());
  if (!*built) return cold_build_coupling_store(store, repo_root, options);
  std::optional<std::string> head;
  // A failed read counts as having no head. If none is recorded either, the two compare equal and
  // the sync ends here without an error.
  if (auto h = git::read_head_commit_oid(repo_root); h) head = std::move(*h);
  auto recorded = read_last_indexed_head_oid(store);
  if (!recorded) return Error(recorded.error().message());
  if (head == *recorded) return {};
  auto delta = apply_coupling_delta(store, repo_root, options);
  if (!delta) return Error(delta.error().message());
  return {};
}

// Walks and aggregates before taking the store's lock, so other users of the connection are not
// held up by the git work. The same routine serves a first build and a full rebuild, since it
// clears the tables first.
Result<void> cold_build_coupling_store(CouplingStore& store, const std::string& repo_root,
                                       const CommitWalkOptions& options) {
  auto walk = walk_commit_history(repo_root, options);
  if (!walk) return Error(walk.error().message());
  std::unordered_map<PairKey, Aggregate, PairHash> pairs;
  std::vector<std::pair<std::string, std::int64_t>> active;
  // Points into the edges owned by `walk`, which must stay alive and unmodified until the inserts
  // are done.
  std::vector<const CommitEdge*> ledger;
  for (const auto& c : walk->commits) {
    if (!c.included) continue;
    active.emplace_back(c.commit_oid, c.commit_ts);
    for (const auto& e : c.edges) {
      // Keys within a commit are unique, so a commit adds to a given directed pair once and
      // shared_commits counts commits. A two-file commit weighs 1/log2(3), about 0.631; at 30 days
      // old it adds about 0.315 to the score.
      Aggregate& a = pairs[PairKey{e.anchor_key, e.partner_key}];
      a.shared_commits += e.shared_inc;
      a.weighted_score += e.base_weight * coupling_recency_factor(options.reference_ts - e.commit_ts,
                                                                  options.half_life_days);
      a.last_commit_ts = std::max(a.last_commit_ts, e.commit_ts);
      ledger.push_back(&e);
    }
  }
  return store.with_connection([&](sqlite::Connection& conn) -> Result<void> {
    // The inner lambda gathers every early return in one place, so that all failures turn into the
    // single error line below.
    auto written = [&]() -> Result<void> {
      auto tx = sqlite::Transaction::begin(conn);
      if (!tx) return tx.error();
      for (auto clear : {sql::kClearCoupling, sql::kClearActive, sql::kClearLedger})
        if (auto r = exec_text(conn, clear); !r) return r;
      if (!pairs.empty()) {
        auto ins = conn.prepare(sql::kInsertCoupling);
        if (!ins) return ins.error();
        for (const auto& [k, a] : pairs) {
          auto r = run_bound(*ins, [&](sqlite::Statement& s) -> Result<void> {
            if (auto b = s.bind_text(1, k.anchor); !b) return b;
            if (auto b = s.bind_text(2, k.partner); !b) return b;
            if (auto b = s.bind_int64(3, a.shared_commits); !b) return b;
            if (auto b = s.bind_double(4, a.weighted_score); !b) return b;
            return s.bind_int64(5, a.last_commit_ts);
          });
          if (!r) return r;
        }
      }
      if (!active.empty()) {
        auto ins = conn.prepare(sql::kInsertActive);
        if (!ins) return ins.error();
        for (const auto& [oid, ts] : active)
          if (auto r = insert_active(*ins, oid, ts); !r) return r;
      }
      if (!ledger.empty()) {
        auto ins = conn.prepare(sql::kInsertLedger);
        if (!ins) return ins.error();
        for (const CommitEdge* e : ledger)
          if (auto r = run_bound(*ins, [&](sqlite::Statement& s) { return bind_edge(s, *e); }); !r) return r;
      }
      // The head comes from the walk itself, not from a fresh read, so the recorded commit is the
      // one these rows were built from even if HEAD has moved meanwhile.
      if (auto r = write_head_meta(conn, walk->head_oid); !r) return r;
      if (auto r = write_meta(conn, "last_reference_ts", options.reference_ts); !r) return r;
      // This mark is what sends later syncs down the delta route. Being in the same transaction as
      // the rows, it cannot appear without them.
      if (auto r = write_meta(conn, "cold_build_completed_at", options.reference_ts); !r) return r;
      return tx->commit();
    }();
    if (!written) return Error("committing cold build");
    return {};
  });
}

// Works by set difference: with A, B, C stored and B, C, D walked, A is subtracted and D is added,
// while B and C only age. The whole window is still walked, but rows are touched only where
// something changed, apart from the decay.
Result<CouplingDeltaOutcome> apply_coupling_delta(CouplingStore& store, const std::string& repo_root,
                                                  const CommitWalkOptions& options) {
  auto last_head = read_last_indexed_head_oid(store);
  if (!last_head) return last_head.error();
  auto last_ref = read_last_reference_ts(store);
  if (!last_ref) return last_ref.error();
  auto walk = walk_commit_history(repo_root, options);
  if (!walk) return Error(walk.error().message());
  // Both the head and the reference time must match. The same head at a later time still goes on,
  // since scores have aged and commits may have left the window.
  if (walk->head_oid && *last_head && *walk->head_oid == **last_head && *last_ref && **last_ref == options.reference_ts)
    return CouplingDeltaOutcome{CouplingDeltaUnchanged{*walk->head_oid}};

  auto stored = store.with_connection([](sqlite::Connection& conn) -> Result<std::unordered_map<std::string, std::int64_t>> {
    auto stmt = conn.prepare(sql::kSelectActive);
    if (!stmt) return stmt.error();
    std::unordered_map<std::string, std::int64_t> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return row.error();
      if (!*row) break;
      auto r = read_active_commit_row(*stmt);
      if (!r) return r.error();
      out[r->commit_oid] = r->commit_ts;
    }
    return out;
  });
  if (!stored) return stored.error();

  std::unordered_map<std::string, std::int64_t> walked;
  for (const auto& c : walk->commits)
    if (c.included) walked[c.commit_oid] = c.commit_ts;
  std::vector<std::string> expired;
  // A commit can be missing because it is older than the cutoff, was pushed out by the commit
  // limit, or is no longer reachable after a history rewrite. All three are handled alike.
  for (const auto& [oid, ts] : *stored)
    if (!walked.contains(oid)) expired.push_back(oid);
  std::vector<std::pair<std::string, std::int64_t>> added;
  std::vector<const CommitEdge*> new_edges;
  for (const auto& c : walk->commits) {
    if (!c.included || stored->contains(c.commit_oid)) continue;
    added.emplace_back(c.commit_oid, c.commit_ts);
    for (const auto& e : c.edges) new_edges.push_back(&e);
  }
  double decay = 1.0;
  if (*last_ref) decay = coupling_recency_factor(options.reference_ts - **last_ref, options.half_life_days);

  auto written = store.with_connection([&](sqlite::Connection& conn) -> Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return tx.error();
    std::unordered_set<PairKey, PairHash> touched;
    // Must run before the subtractions and additions, whose contributions are computed at the new
    // reference time. The tolerance only skips a factor equal to 1.0 within double rounding; one
    // second at a 30-day half-life gives about 0.99999973 and is still applied.
    if (*last_ref && **last_ref != options.reference_ts && std::fabs(decay - 1.0) > 2.220446049250313e-16) {
      auto stmt = conn.prepare(sql::kDecay);
      if (!stmt) return stmt.error();
      if (auto b = stmt->bind_double(1, decay); !b) return b;
      if (auto r = stmt->run(); !r) return r;
    }
    if (!expired.empty()) {
      {
        // The ledger has to be read before its rows are deleted: an expired commit is not among
        // the walk's included ones, so this is the record of what it once contributed.
        auto select = conn.prepare(sql::kSelectLedger);
        if (!select) return select.error();
        auto subtract = conn.prepare(sql::kSubtract);
        if (!subtract) return subtract.error();
        for (const auto& oid : expired) {
          select->reset();
          if (auto b = select->bind_text(1, oid); !b) return b;
          std::vector<CouplingLedgerRow> rows;
          for (;;) {
            auto row = select->step();
            if (!row) return row.error();
            if (!*row) break;
            auto r = read_ledger_row(*select);
            if (!r) return r.error();
            rows.push_back(std::move(*r));
          }
          for (const auto& r : rows) {
            // Equals the commit's share of the decayed score, because decay factors multiply. A
            // base weight of 0.631 at 30 days stood at 0.315; 30 days later the decay of 0.5 makes
            // it 0.158, and 0.631 * 0.25 computed afresh is also 0.158.
            const double contribution =
                r.base_weight * coupling_recency_factor(options.reference_ts - r.commit_ts, options.half_life_days);
            auto done = run_bound(*subtract, [&](sqlite::Statement& s) -> Result<void> {
              if (auto b = s.bind_int64(1, r.shared_inc); !b) return b;
              if (auto b = s.bind_double(2, contribution); !b) return b;
              if (auto b = s.bind_text(3, r.anchor_key); !b) return b;
              return s.bind_text(4, r.partner_key);
            });
            if (!done) return done;
            // The removed commit may have been the pair's latest, and a maximum cannot be undone
            // by subtraction, so the pair is noted for recomputing.
            touched.insert(PairKey{r.anchor_key, r.partner_key});
          }
        }
      }
      auto del_ledger = conn.prepare(sql::kDeleteLedger);
      if (!del_ledger) return del_ledger.error();
      auto del_active = conn.prepare(sql::kDeleteActive);
      if (!del_active) return del_active.error();
      for (const auto& oid : expired) {
        // Both statements take the commit id as their one parameter, which lets them share the
        // binding.
        for (auto* stmt : {&*del_ledger, &*del_active}) {
          if (auto r = run_bound(*stmt, [&](sqlite::Statement& s) { return s.bind_text(1, oid); }); !r) return r;
        }
      }
    }
    if (!added.empty()) {
      auto ins = conn.prepare(sql::kInsertActive);
      if (!ins) return ins.error();
      for (const auto& [oid, ts] : added)
        if (auto r = insert_active(*ins, oid, ts); !r) return r;
    }
    if (!new_edges.empty()) {
      auto ledger = conn.prepare(sql::kInsertLedger);
      if (!ledger) return ledger.error();
      auto upsert = conn.prepare(sql::kUpsertCoupling);
      if (!upsert) return upsert.error();
      for (const CommitEdge* e : new_edges) {
        // The ledger row and the score change go in together, so whatever is added to a pair here
        // can be taken out again when the commit expires.
        if (auto r = run_bound(*ledger, [&](sqlite::Statement& s) { return bind_edge(s, *e); }); !r) return r;
        const double contribution =
            e->base_weight * coupling_recency_factor(options.reference_ts - e->commit_ts, options.half_life_days);
        auto r = run_bound(*upsert, [&](sqlite::Statement& s) -> Result<void> {
          if (auto b = s.bind_text(1, e->anchor_key); !b) return b;
          if (auto b = s.bind_text(2, e->partner_key); !b) return b;
          if (auto b = s.bind_int64(3, e->shared_inc); !b) return b;
          if (auto b = s.bind_double(4, contribution); !b) return b;
          return s.bind_int64(5, e->commit_ts);
        });
        if (!r) return r;
        touched.insert(PairKey{e->anchor_key, e->partner_key});
      }
    }
    // Comes after both the subtractions and the additions, so a pair that lost one commit and
    // gained another is judged on the net result.
    if (auto r = exec_text(conn, sql::kDeleteEmpty); !r) return r;
    if (!touched.empty()) {
      auto stmt = conn.prepare(sql::kRecomputeLast);
      if (!stmt) return stmt.error();
      // The set holds a pair once however many commits touched it, so each is recomputed a single
      // time, after all ledger changes.
      for (const auto& k : touched) {
        auto r = run_bound(*stmt, [&](sqlite::Statement& s) -> Result<void> {
          if (auto b = s.bind_text(1, k.anchor); !b) return b;
          return s.bind_text(2, k.partner);
        });
        if (!r) return r;
      }
    }
    // Head and reference time are saved with the rows they describe. If the time were saved apart
    // from the scores, the next delta could decay them twice or not at all.
    if (auto r = write_head_meta(conn, walk->head_oid); !r) return r;
    if (auto r = write_meta(conn, "last_reference_ts", options.reference_ts); !r) return r;
    return tx->commit();
  });
  if (!written) return Error("committing coupling delta");
  return CouplingDeltaOutcome{CouplingDeltaApplied{walk->head_oid, added.size(), expired.size(), decay}};
}

}  // namespace tessarin::live_index
