/*
 * Turns an analytics request into a document on standard output. The database path is settled
 * first, then the mode picks a builder: status, summary and reset fill an ordered JSON tree that
 * is dumped at the end, while export writes its text directly. The reading builders look for the
 * file before they open the store, because opening would create it. They copy out what they need
 * and let the store close before the document is built. Errors come back as Result values, so
 * nothing is printed unless the whole document was made.
 */
#include "analytics/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analytics/store.h"
#include "common/json_string.h"
#include "common/text.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace tessarin::analytics {
namespace {

// Reset compares this with the last part of the path exactly, letter case included.
constexpr const char* kDbFileName = "analytics.db";

// For display only: bytes that are not UTF-8 are replaced, so the result may no longer name the
// file. System calls take the path itself.
std::string path_text(const fs::path& p) { return text::decode_utf8_lossy(p.native()); }

// Following links; any failure reads as absent.
bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A link to a folder counts as a folder too, so reset refuses it instead of unlinking the link.
bool is_directory_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Both `mode` and `db_exists` come from the one flag, whether the file was found; no setting is
// read. Keys are written in the order they are assigned here.
Json head(bool enabled, const fs::path& db) {
  Json doc = Json::object();
  doc["mode"] = enabled ? "enabled" : "disabled";
  doc["db_path"] = path_text(db);
  doc["db_exists"] = enabled;
  return doc;
}

// Keeps the order of the store's queries, highest count first and ties by name. No groups give []
// rather than null.
Json group_list(const std::vector<store::AnalyticsGroupCount>& groups) {
  Json out = Json::array();
  for (const auto& g : groups) {
    Json item = Json::object();
    item["value"] = g.value;
    item["count"] = g.count;
    out.push_back(std::move(item));
  }
  return out;
}

// A string as the replacing dump writes it: text that is not UTF-8 (another
// program's row) takes the dump's own U+FFFD path.
void append_string(std::string& out, std::string_view s) {
  // A false return must leave `out` as it was, or the fallback would append behind a half-written
  // string.
  if (text::write_json_string(out, s)) return;
  out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The longest 64-bit values, such as INT64_MIN with its sign, take 20 characters, so 24 bytes are
// enough and the error code of to_chars needs no check.
template <typename Int>
void append_number(std::string& out, Int v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// The export document written straight out, byte for byte what `dump(2)` of
// the ordered document gives: a thousand rows as a tree of nodes cost more
// than the query.
std::string export_text(bool enabled, const fs::path& db, std::uint64_t limit,
                        const std::vector<store::AnalyticsToolCall>& rows) {
  std::string out;
  // An estimate that spares repeated growth: 1000 rows reserve about 400 KB at once. Longer texts
  // still fit, as the string grows.
  out.reserve(128 + db.native().size() + rows.size() * 400);
  out += enabled ? "{\n  \"mode\": \"enabled\",\n  \"db_path\": " : "{\n  \"mode\": \"disabled\",\n  \"db_path\": ";
  append_string(out, path_text(db));
  out += enabled ? ",\n  \"db_exists\": true,\n  \"limit\": " : ",\n  \"db_exists\": false,\n  \"limit\": ";
  append_number(out, limit);
  // dump(2) puts an empty array on one line as [], so this case cannot share the ending used after
  // the loop.
  if (rows.empty()) {
    out += ",\n  \"records\": []\n}\n";
    return out;
  }
  out += ",\n  \"records\": [\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // The comma is written before each record but the first, so none trails the last one.
    out += i == 0 ? "    {\n      \"id\": " : ",\n    {\n      \"id\": ";
    append_number(out, r.id);
    out += ",\n      \"tool_name\": ";
    append_string(out, r.tool_name);
    out += ",\n      \"surface\": ";
    append_string(out, r.surface);
    out += ",\n      \"configured_scope\": ";
    append_string(out, r.configured_scope);
    out += ",\n      \"response_bytes\": ";
    append_number(out, r.response_bytes);
    out += ",\n      \"estimated_tokens\": ";
    // A NULL in the column stays null, to be told apart from an estimate of zero.
    if (r.estimated_tokens) {
      append_number(out, *r.estimated_tokens);
    } else {
      out += "null";
    }
    out += ",\n      \"duration_ms\": ";
    append_number(out, r.duration_ms);
    out += r.success ? ",\n      \"success\": true,\n      \"outcome_class\": "
                     : ",\n      \"success\": false,\n      \"outcome_class\": ";
    append_string(out, r.outcome_class);
    out += ",\n      \"capability_state_json\": ";
    append_string(out, r.capability_state_json);
    out += "\n    }";
  }
  out += "\n  ]\n}\n";
  return out;
}

// A missing database is a successful answer with nulls, not an error, and the same five keys
// appear either way.
Result<Json> status_document(const fs::path& db) {
  if (!exists_following_links(db)) {
    Json doc = head(false, db);
    doc["schema_version"] = nullptr;
    doc["total_records"] = nullptr;
    return doc;
  }
  std::uint64_t total = 0;
  std::uint32_t version = 0;
  {
    auto st = store::open_analytics_store(db);
    if (!st) return st.error();
    auto rows = store::read_analytics_total(*st);
    if (!rows) return rows.error();
    auto v = store::read_analytics_schema_version(*st);
    if (!v) return v.error();
    total = *rows;
    version = *v;
  }
  Json doc = head(true, db);
  doc["schema_version"] = version;
  doc["total_records"] = total;
  return doc;
}

Result<Json> summary_document(const fs::path& db) {
  if (!exists_following_links(db)) {
    Json doc = head(false, db);
    doc["summary"] = nullptr;
    return doc;
  }
  store::AnalyticsCounts counts;
  {
    auto st = store::open_analytics_store(db);
    if (!st) return st.error();
    auto c = store::read_analytics_counts(*st);
    if (!c) return c.error();
    counts = std::move(*c);
  }
  Json summary = Json::object();
  summary["total_records"] = counts.total_records;
  summary["success_count"] = counts.success_count;
  summary["failure_count"] = counts.failure_count;
  // An empty table has no highest id and gives null. Both arms are spelled as Json because the
  // conditional needs one common type.
  summary["latest_id"] = counts.latest_id ? Json(*counts.latest_id) : Json(nullptr);
  summary["tool_counts"] = group_list(counts.tool_counts);
  summary["outcome_counts"] = group_list(counts.outcome_counts);
  Json doc = head(true, db);
  doc["summary"] = std::move(summary);
  return doc;
}

// Without a limit 100 rows are asked for, and a given one is capped: 5000 becomes 1000, while 0
// stays 0 and gives an empty list. The document shows this effective limit, not the requested one.
Result<std::string> export_document(const fs::path& db, std::optional<std::uint64_t> limit) {
  const std::uint64_t effective = limit ? std::min(*limit, kMaxExportLimit) : kDefaultExportLimit;
  if (!exists_following_links(db)) return export_text(false, db, effective, {});
  std::vector<store::AnalyticsToolCall> rows;
  {
    auto st = store::open_analytics_store(db);
    if (!st) return st.error();
    auto r = store::read_recent_analytics_rows(*st, effective);
    if (!r) return r.error();
    rows = std::move(*r);
  }
  return export_text(true, db, effective, rows);
}

// Stops at the first failure, when earlier files may already be gone; a second run lists those as
// missing and goes on. A missing database does not end the run, so side files left behind are
// still removed.
Result<Json> reset_document(const fs::path& db) {
  // Byte for byte: only the store's own file name, so a mistyped path
  // cannot delete another program's data.
  if (db.filename().native() != kDbFileName) {
    return Error(fmt::format("analytics reset refuses to delete non-analytics file {}", path_text(db)));
  }
  // The database first, so an interrupted reset never leaves a side file
  // that a later database would take for its own without the reset noticing.
  const fs::path candidates[] = {db, fs::path(db.native() + "-wal"), fs::path(db.native() + "-shm"),
                                 fs::path(db.native() + "-journal")};
  Json removed = Json::array();
  Json missing = Json::array();
  for (const auto& c : candidates) {
    if (!exists_following_links(c)) {
      missing.push_back(path_text(c));
      continue;
    }
    if (is_directory_following_links(c)) {
      return Error(fmt::format("analytics reset refuses to remove directory {}", path_text(c)));
    }
    // unlink never removes a folder, even one swapped in since the check.
    if (::unlink(c.c_str()) != 0) {
      // Saved at once, since the formatting below may change errno.
      const int err = errno;
      return Error::wrap(fmt::format("removing analytics storage {}", path_text(c)),
                         Error(std::system_category().message(err)));
    }
    removed.push_back(path_text(c));
  }
  Json doc = Json::object();
  doc["mode"] = "reset";
  doc["db_path"] = path_text(db);
  doc["removed"] = std::move(removed);
  doc["missing"] = std::move(missing);
  return doc;
}

}  // namespace

Result<std::string> analytics_command_document(const AnalyticsRequest& request) {
  auto db = store::analytics_db_path(request.db_path);
  if (!db) return db.error();
  // Only the default path is checked for links; one named in the request is taken as it stands.
  // For a reset the check still covers the folder holding the database.
  if (!request.db_path) {
    // A reset unlinks a linked file itself, never what it names.
    if (auto r = store::refuse_linked_default_path(*db, request.mode != AnalyticsMode::Reset); !r) return r.error();
  }
  // Export comes back as finished text with its line feed, so it skips the tree and the dump
  // below.
  if (request.mode == AnalyticsMode::Export) return export_document(*db, request.limit);
  // Stands only if the mode holds a value outside the enum, as each listed mode either assigns
  // `doc` or has returned above.
  Result<Json> doc = Error("unknown analytics mode");
  switch (request.mode) {
    case AnalyticsMode::Status: doc = status_document(*db); break;
    case AnalyticsMode::Summary: doc = summary_document(*db); break;
    case AnalyticsMode::Export: break;
    case AnalyticsMode::Reset: doc = reset_document(*db); break;
  }
  if (!doc) return doc.error();
  // Another program's rows may hold bytes that are not UTF-8: they are shown
  // as U+FFFD rather than failing the whole document.
  std::string text = doc->dump(2, ' ', false, Json::error_handler_t::replace);
  // dump ends without a line feed; with this one all modes end alike.
  text += '\n';
  return text;
}

Result<void> run_analytics_command(const AnalyticsRequest& request) {
  auto text = analytics_command_document(request);
  if (!text) return text.error();
  std::FILE* out = stdout;
  // Held over both the write and the flush, so that another thread's output through this stream
  // cannot land inside the document.
  flockfile(out);
  const std::size_t written = std::fwrite(text->data(), 1, text->size(), out);
  // The stream may buffer, so an error such as a full disk can show up only here, after a complete
  // fwrite.
  const bool flushed = std::fflush(out) == 0;
  // Read before funlockfile can change it; the value counts only if the write or the flush failed.
  const int err = errno;
  funlockfile(out);
  if (written != text->size() || !flushed) {
    return Error(fmt::format("writing the analytics document: {}", std::system_category().message(err)));
  }
  return {};
}

}  // namespace tessarin::analytics
