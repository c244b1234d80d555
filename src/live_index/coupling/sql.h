// The SQL texts of the coupling store, character for character (runs of
// spaces included). Values always travel as bound parameters.
#pragma once

#include <string>
#include <string_view>

namespace tessarin::live_index::coupling_sql {

// Text values by key, among them the schema version, the time the cold build completed and the
// last indexed HEAD.
inline constexpr std::string_view kSchemaMeta =
    "CREATE TABLE IF NOT EXISTS coupling_meta (\n    key   TEXT PRIMARY KEY,\n    value TEXT NOT NULL\n);";
// The pair is ordered: (a, b) and (b, a) are separate rows, and a lookup by anchor sees only the
// first column.
inline constexpr std::string_view kSchemaCoupling =
    "CREATE TABLE IF NOT EXISTS coupling (\n    anchor_key     TEXT NOT NULL,\n    partner_key    TEXT NOT NULL,\n    shared_commits INTEGER NOT NULL,\n    weighted_score REAL NOT NULL,\n    last_commit_ts INTEGER NOT NULL,\n    PRIMARY KEY (anchor_key, partner_key)\n);";
// Matches kSelectPartners: equality on the anchor, then falling score, so the best rows can be
// read in index order.
inline constexpr std::string_view kSchemaAnchorIndex =
    "CREATE INDEX IF NOT EXISTS idx_coupling_anchor_score\n    ON coupling (anchor_key, weighted_score DESC);";
inline constexpr std::string_view kSchemaActive =
    "CREATE TABLE IF NOT EXISTS coupling_active_commits (\n    commit_oid TEXT PRIMARY KEY,\n    commit_ts  INTEGER NOT NULL\n);";
// The three-part key allows one entry per commit and ordered pair, so a contribution cannot be
// entered twice.
inline constexpr std::string_view kSchemaLedger =
    "CREATE TABLE IF NOT EXISTS coupling_commit_edges (\n    commit_oid  TEXT NOT NULL,\n    anchor_key  TEXT NOT NULL,\n    partner_key TEXT NOT NULL,\n    shared_inc  INTEGER NOT NULL,\n    base_weight REAL NOT NULL,\n    commit_ts   INTEGER NOT NULL,\n    PRIMARY KEY (commit_oid, anchor_key, partner_key)\n);";
// The ledger's primary key begins with the commit, which does not help a search by pair such as
// the one in kRecomputeLast; this index does.
inline constexpr std::string_view kSchemaLedgerIndex =
    "CREATE INDEX IF NOT EXISTS idx_ledger_pair\n    ON coupling_commit_edges (anchor_key, partner_key);";
// OR IGNORE leaves a version that is already stored unchanged when the store is opened again.
inline constexpr std::string_view kInsertSchemaVersion =
    "INSERT OR IGNORE INTO coupling_meta (key, value) VALUES (?1, ?2)";
inline constexpr std::string_view kSelectMeta =
    "SELECT value FROM coupling_meta WHERE key = ?1";
// The column order is a contract with read_coupling_row, which reads by position from 0 to 4.
inline constexpr std::string_view kSelectPartners =
    "SELECT anchor_key, partner_key, shared_commits, weighted_score, last_commit_ts\n             FROM coupling\n             WHERE anchor_key = ?1 AND shared_commits >= ?2\n             ORDER BY weighted_score DESC\n             LIMIT ?3";
inline constexpr std::string_view kClearCoupling =
    "DELETE FROM coupling";
inline constexpr std::string_view kClearActive =
    "DELETE FROM coupling_active_commits";
inline constexpr std::string_view kClearLedger =
    "DELETE FROM coupling_commit_edges";
// A plain insert: a pair that is already present is a key error, unlike in kUpsertCoupling, which
// adds to it.
inline constexpr std::string_view kInsertCoupling =
    "INSERT INTO coupling\n                     (anchor_key, partner_key, shared_commits, weighted_score, last_commit_ts)\n                 VALUES (?1, ?2, ?3, ?4, ?5)";
inline constexpr std::string_view kInsertActive =
    "INSERT INTO coupling_active_commits (commit_oid, commit_ts) VALUES (?1, ?2)";
inline constexpr std::string_view kInsertLedger =
    "INSERT INTO coupling_commit_edges\n                     (commit_oid, anchor_key, partner_key, shared_inc, base_weight, commit_ts)\n                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
inline constexpr std::string_view kUpsertHead =
    "INSERT INTO coupling_meta (key, value) VALUES (?1, ?2)\n                     ON CONFLICT(key) DO UPDATE SET value = excluded.value";
inline constexpr std::string_view kDeleteMeta =
    "DELETE FROM coupling_meta WHERE key = ?1";
inline constexpr std::string_view kUpsertMeta =
    "INSERT INTO coupling_meta (key, value) VALUES (?1, ?2)\n             ON CONFLICT(key) DO UPDATE SET value = excluded.value";
inline constexpr std::string_view kSelectActive =
    "SELECT commit_oid, commit_ts FROM coupling_active_commits";
// Scales the score of every row by one factor and leaves the counts alone: with 0.5, a score of
// 4.0 becomes 2.0.
inline constexpr std::string_view kDecay =
    "UPDATE coupling SET weighted_score = weighted_score * ?1";
// Returns the same five column types in the same order as kSelectPartners, which lets
// read_ledger_row reuse that reader.
inline constexpr std::string_view kSelectLedger =
    "SELECT anchor_key, partner_key, shared_inc, base_weight, commit_ts\n                 FROM coupling_commit_edges\n                 WHERE commit_oid = ?1";
// The amounts are bound first and the pair last. A count of 3 less 1 stays at 2; a count of 1 less
// 1 reaches 0, and the row remains until kDeleteEmpty removes it.
inline constexpr std::string_view kSubtract =
    "UPDATE coupling\n                    SET shared_commits = shared_commits - ?1,\n                        weighted_score = weighted_score - ?2\n                  WHERE anchor_key = ?3 AND partner_key = ?4";
inline constexpr std::string_view kDeleteLedger =
    "DELETE FROM coupling_commit_edges WHERE commit_oid = ?1";
inline constexpr std::string_view kDeleteActive =
    "DELETE FROM coupling_active_commits WHERE commit_oid = ?1";
inline constexpr std::string_view kDeleteEmpty =
    "DELETE FROM coupling WHERE shared_commits <= 0";
// The outgoing commit's ledger rows must be gone first, or MAX still sees them. For a pair with no
// ledger rows left, MAX gives NULL, which the NOT NULL column refuses, so emptied pairs have to be
// deleted before this runs.
inline constexpr std::string_view kRecomputeLast =
    "UPDATE coupling\n                    SET last_commit_ts = (\n                        SELECT MAX(commit_ts) FROM coupling_commit_edges\n                         WHERE anchor_key = ?1 AND partner_key = ?2\n                    )\n                  WHERE anchor_key = ?1 AND partner_key = ?2";
// Adds to a stored pair or creates it: a stored count of 3 with an incoming 1 gives 4. The time
// keeps the later of the two, so commits may arrive in any order.
inline constexpr std::string_view kUpsertCoupling =
    "INSERT INTO coupling\n                     (anchor_key, partner_key, shared_commits, weighted_score, last_commit_ts)\n                 VALUES (?1, ?2, ?3, ?4, ?5)\n                 ON CONFLICT(anchor_key, partner_key) DO UPDATE SET\n                     shared_commits = coupling.shared_commits + excluded.shared_commits,\n                     weighted_score = coupling.weighted_score + excluded.weighted_score,\n                     last_commit_ts = MAX(coupling.last_commit_ts, excluded.last_commit_ts)";

// The six schema statements as one batch: a leading line feed, a blank line
// between statements, and notes ahead of the two bookkeeping tables.
std::string schema_batch();

}  // namespace tessarin::live_index::coupling_sql
