/*
 * Opens the coupling database, applies its schema and turns its rows into checked values. Opening
 * prepares the parent folder, connects, and then runs the schema batch and the version insert
 * through with_connection, so a handle is returned only once the tables exist. The row readers
 * take columns by position and return the first error they meet. The metadata readers keep a
 * missing key apart from a failed read.
 */
#include "live_index/coupling/store.h"

#include <fmt/format.h>

#include <charconv>

#include "common/text.h"
#include "live_index/coupling/sql.h"
#include "platform/platform.h"

namespace tessarin::live_index {

namespace coupling_sql {

// Each statement says IF NOT EXISTS, so the batch can run on every open. A table must come before
// the index built on it.
std::string schema_batch() {
  std::string out = "\n";
  out += kSchemaMeta;
  out += "\n\n";
  out += kSchemaCoupling;
  out += "\n\n";
  out += kSchemaAnchorIndex;
  out += "\n\n";
  out +=
      "-- The commits inside the bounded window whose contribution is in the\n"
      "-- aggregate: the source of truth for what `coupling` contains.\n";
  out += kSchemaActive;
  out += "\n\n";
  out +=
      "-- Per-commit, per-pair contribution ledger: lets a delta subtract an\n"
      "-- outgoing commit's exact contribution, recomputed from base_weight.\n";
  out += kSchemaLedger;
  out += "\n\n";
  out += kSchemaLedgerIndex;
  out += "\n";
  return out;
}

}  // namespace coupling_sql

namespace {

Result<std::optional<std::string>> read_meta(CouplingStore& store, std::string_view key) {
  return store.with_connection([&](sqlite::Connection& conn) -> Result<std::optional<std::string>> {
    auto stmt = conn.prepare(coupling_sql::kSelectMeta);
    if (!stmt) return stmt.error();
    if (auto b = stmt->bind_text(1, key); !b) return b.error();
    auto row = stmt->step();
    if (!row) return row.error();
    // No row means that the key was never stored: a success with an empty optional, not an error.
    if (!*row) return std::optional<std::string>{};
    auto value = coupling_text_column(*stmt, 0);
    if (!value) return value.error();
    return std::optional<std::string>(std::move(*value));
  });
}

}  // namespace

// Accepts one optional sign and then only digits, over the whole text: "+42" gives 42, while "-",
// "4 2" and an empty text give nothing.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that the most negative value fits.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // A number beyond 64 bits, such as 9223372036854775808, ends here with an out-of-range code.
  // With a minus sign the same digits fit. A leading plus was dropped above because from_chars
  // does not accept one.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

Result<std::string> coupling_text_column(const sqlite::Statement& stmt, int index) {
  auto text = stmt.column_text(index);
  if (!text) return text.error();
  // SQLite does not check that stored text is valid UTF-8, so it is checked before it leaves the
  // store layer.
  if (!text::is_valid_utf8(*text)) return Error(fmt::format("Invalid UTF-8 text at index: {}", index));
  return text;
}

Result<std::uint32_t> coupling_u32_column(const sqlite::Statement& stmt, int index) {
  auto v = stmt.column_int64(index);
  if (!v) return v.error();
  // SQLite integers are signed 64-bit; without this test, 4294967296 would wrap to 0 and -1 to
  // 4294967295.
  if (*v < 0 || *v > 4294967295LL) return Error(fmt::format("Integer {} out of range at index {}", *v, index));
  return static_cast<std::uint32_t>(*v);
}

// Expects anchor, partner, count, score and time in columns 0 to 4; any select that uses it must
// keep that order.
Result<CouplingRow> read_coupling_row(const sqlite::Statement& stmt) {
  CouplingRow row;
  auto a = coupling_text_column(stmt, 0);
  if (!a) return a.error();
  auto p = coupling_text_column(stmt, 1);
  if (!p) return p.error();
  auto s = coupling_u32_column(stmt, 2);
  if (!s) return s.error();
  auto w = stmt.column_double(3);
  if (!w) return w.error();
  auto t = stmt.column_int64(4);
  if (!t) return t.error();
  return CouplingRow{std::move(*a), std::move(*p), *s, *w, *t};
}

Result<CouplingLedgerRow> read_ledger_row(const sqlite::Statement& stmt) {
  auto row = read_coupling_row(stmt);  // the same five column types
  if (!row) return row.error();
  // The values move across by position: the count becomes the shared increment, the score the base
  // weight and the last time the commit's time. The increment thus gets the same 32-bit range
  // check.
  return CouplingLedgerRow{std::move(row->anchor_key), std::move(row->partner_key), row->shared_commits,
                           row->weighted_score, row->last_commit_ts};
}

Result<ActiveCommitRow> read_active_commit_row(const sqlite::Statement& stmt) {
  auto id = coupling_text_column(stmt, 0);
  if (!id) return id.error();
  auto ts = stmt.column_int64(1);
  if (!ts) return ts.error();
  return ActiveCommitRow{std::move(*id), *ts};
}

Result<CouplingStoreHandle> open_coupling_store(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const fs::path parent = path.parent_path();
  // A bare file name has no parent, and then there is no folder to make.
  if (!parent.empty()) {
    // The project's data folder is made the one way (ignored by git) and
    // never written through a link.
    if (parent.filename() == ".tessarin") {
      // The descriptor only proves that the folder could be opened; it closes at the end of this
      // block.
      platform::UniqueFd data(platform::open_data_dir(parent.parent_path(), true));
      if (!data.ok())
        return Error::wrap(fmt::format("creating coupling db parent dir {}", parent.string()),
                           Error(platform::errno_text(errno)));
    }
    std::error_code ec;
    // An existing folder is not an error here, so this is harmless after the branch above and does
    // the whole work for other locations.
    fs::create_directories(parent, ec);
    if (ec) return Error::wrap(fmt::format("creating coupling db parent dir {}", parent.string()), Error(ec.message()));
  }
  const std::string text = path.string();
  const std::string context = fmt::format("opening coupling db at {}", text);
  if (text.find('\0') != std::string::npos || !text::is_valid_utf8(text))
    return Error::wrap(context, Error("path is not valid Unicode"));
  // A link at the store's place (one committed to the repository, say)
  // must not send the writes elsewhere.
  auto conn = sqlite::Connection::open(
      text, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
  if (!conn) return Error::wrap(context, conn.error());
  // Other connections to the same file can hold its lock, as each preparation opens its own;
  // SQLite then retries for up to 5000 ms before it reports busy.
  if (auto r = conn->busy_timeout(5000); !r) return Error::wrap(context, r.error());
  // The connection was opened with NOMUTEX, so SQLite does not serialise calls on it; later access
  // goes through with_connection.
  auto store = std::make_shared<CouplingStore>(std::move(*conn));
  auto applied = store->with_connection([](sqlite::Connection& c) -> Result<void> {
    if (auto r = c.exec(coupling_sql::schema_batch()); !r) return Error::wrap("applying coupling schema v1", r.error());
    auto stmt = c.prepare(coupling_sql::kInsertSchemaVersion);
    if (!stmt) return stmt.error();
    if (auto b = stmt->bind_text(1, "schema_version"); !b) return b.error();
    if (auto b = stmt->bind_text(2, "1"); !b) return b.error();
    return stmt->run();
  });
  if (!applied) return applied.error();
  return store;
}

Result<std::optional<std::int64_t>> read_cold_build_completed_at(CouplingStore& store) {
  auto text = read_meta(store, "cold_build_completed_at");
  if (!text) return text.error();
  if (!*text) return std::optional<std::int64_t>{};
  // Text that is not a decimal number gives the same empty result as a missing key, so callers
  // treat such a store as not yet built.
  return parse_decimal_i64(**text);
}

Result<std::optional<std::string>> read_last_indexed_head_oid(CouplingStore& store) {
  return read_meta(store, "last_indexed_head_oid");
}

}  // namespace tessarin::live_index
