#include "analytics/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analytics/store.h"
#include "common/text.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace tessarin::analytics {
namespace {

constexpr const char* kDbFileName = "analytics.db";

std::string path_text(const fs::path& p) { return text::decode_utf8_lossy(p.native()); }

// Following links; any failure reads as absent.
bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_directory_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Json head(bool enabled, const fs::path& db) {
  Json doc = Json::object();
  doc["mode"] = enabled ? "enabled" : "disabled";
  doc["db_path"] = path_text(db);
  doc["db_exists"] = enabled;
  return doc;
}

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

Json row_object(const store::AnalyticsToolCall& r) {
  Json row = Json::object();
  row["id"] = r.id;
  row["tool_name"] = r.tool_name;
  row["surface"] = r.surface;
  row["configured_scope"] = r.configured_scope;
  row["response_bytes"] = r.response_bytes;
  row["estimated_tokens"] = r.estimated_tokens ? Json(*r.estimated_tokens) : Json(nullptr);
  row["duration_ms"] = r.duration_ms;
  row["success"] = r.success;
  row["outcome_class"] = r.outcome_class;
  row["capability_state_json"] = r.capability_state_json;
  return row;
}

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
  summary["latest_id"] = counts.latest_id ? Json(*counts.latest_id) : Json(nullptr);
  summary["tool_counts"] = group_list(counts.tool_counts);
  summary["outcome_counts"] = group_list(counts.outcome_counts);
  Json doc = head(true, db);
  doc["summary"] = std::move(summary);
  return doc;
}

Result<Json> export_document(const fs::path& db, std::optional<std::uint64_t> limit) {
  const std::uint64_t effective = limit ? std::min(*limit, kMaxExportLimit) : kDefaultExportLimit;
  if (!exists_following_links(db)) {
    Json doc = head(false, db);
    doc["limit"] = effective;
    doc["records"] = Json::array();
    return doc;
  }
  std::vector<store::AnalyticsToolCall> rows;
  {
    auto st = store::open_analytics_store(db);
    if (!st) return st.error();
    auto r = store::read_recent_analytics_rows(*st, effective);
    if (!r) return r.error();
    rows = std::move(*r);
  }
  Json records = Json::array();
  for (const auto& r : rows) records.push_back(row_object(r));
  Json doc = head(true, db);
  doc["limit"] = effective;
  doc["records"] = std::move(records);
  return doc;
}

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
  Result<Json> doc = Error("unknown analytics mode");
  switch (request.mode) {
    case AnalyticsMode::Status: doc = status_document(*db); break;
    case AnalyticsMode::Summary: doc = summary_document(*db); break;
    case AnalyticsMode::Export: doc = export_document(*db, request.limit); break;
    case AnalyticsMode::Reset: doc = reset_document(*db); break;
  }
  if (!doc) return doc.error();
  // Another program's rows may hold bytes that are not UTF-8: they are shown
  // as U+FFFD rather than failing the whole document.
  return doc->dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<void> run_analytics_command(const AnalyticsRequest& request) {
  auto text = analytics_command_document(request);
  if (!text) return text.error();
  std::FILE* out = stdout;
  flockfile(out);
  const std::size_t written = std::fwrite(text->data(), 1, text->size(), out);
  const bool flushed = std::fflush(out) == 0;
  const int err = errno;
  funlockfile(out);
  if (written != text->size() || !flushed) {
    return Error(fmt::format("writing the analytics document: {}", std::system_category().message(err)));
  }
  return {};
}

}  // namespace tessarin::analytics
