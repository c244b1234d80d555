// The idempotency store: per project root and per key, the request a key was
// first used for and the answer it produced, so that a retried mutation gets
// the stored answer instead of running twice, and a key reused for another
// request is refused. It lives in files under .tessarin/idempotency, shared by
// every process working on the project; the exclusive creation of a key's
// record folder decides who owns the key. No lock, no state in memory.
//
// Nothing below .tessarin is reached through a link: a committed link there
// is an I/O error, so a cloned repository cannot send records elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessarin::edit_safety {

inline constexpr std::string_view kIdempotencyKeyTag = "tessarin.idempotency.key.v1";
inline constexpr std::string_view kIdempotencyRequestTag = "tessarin.idempotency.request.v1";

enum class ReplayStatus : std::uint8_t { Reserved, Completed, Failed };

// "reserved" / "completed" / "failed" as stored.
std::string_view replay_status_name(ReplayStatus status);
// "Reserved" / "Completed" / "Failed" as the replay texts show it.
std::string_view replay_status_label(ReplayStatus status);

struct ReplayRecord {
  std::uint8_t schema_version = 1;
  std::string key_hash;
  std::string request_hash;
  ReplayStatus status = ReplayStatus::Reserved;
  std::uint64_t created_unix_millis = 0;
  std::uint64_t updated_unix_millis = 0;
  std::optional<std::string> response_text;
};

struct IdempotencyDirs {
  std::filesystem::path root;  // the project root the store belongs to
  std::filesystem::path records;
  std::filesystem::path quarantine;
};

// Held by the caller that reserved a key. No open file, no lock: dropping it
// leaves the record on disk as it is.
struct IdempotencyReservation {
  IdempotencyDirs dirs;
  std::string key;
  std::string request_hash;
};

struct IdempotencyError {
  enum class Kind : std::uint8_t {
    EmptyKey,
    Conflict,
    IncompleteReservation,
    CorruptQuarantined,
    CorruptNotQuarantined,
    Io,
    Json,
  };
  Kind kind = Kind::Io;
  std::string key_hash;         // Conflict, IncompleteReservation
  std::string existing_hash;    // Conflict: the stored request hash
  std::string incoming_hash;    // Conflict
  std::filesystem::path path;   // IncompleteReservation, Corrupt*: record.json
  std::filesystem::path moved_to;  // CorruptQuarantined
  std::string message;          // Corrupt*: the reason; Io, Json: the error text

  static IdempotencyError empty_key() { return {Kind::EmptyKey}; }
  static IdempotencyError io(std::string message) {
    IdempotencyError e{Kind::Io};
    e.message = std::move(message);
    return e;
  }
  static IdempotencyError json(std::string message) {
    IdempotencyError e{Kind::Json};
    e.message = std::move(message);
    return e;
  }

  std::string text() const;
};

// A value or an IdempotencyError.
template <typename T>
using IdempotencyResult = Result<T, IdempotencyError>;

struct IdempotencyReplay {
  std::string text;
};
using ReservationOutcome = std::variant<IdempotencyReservation, IdempotencyReplay, IdempotencyError>;

struct ReserveResult {
  ReplayRecord record;
  bool newly_reserved = false;  // false: the key's existing record, request hash already matched
};

std::string idempotency_key_hash(std::string_view key);

// Objects with their members in byte order of the names, at every depth.
nlohmann::json canonicalize_json(const nlohmann::ordered_json& value);
nlohmann::json canonicalize_json(const nlohmann::json& value);
// Compact canonical text; a value that cannot be written (invalid UTF-8) is a Json error.
IdempotencyResult<std::string> canonical_json_text(const nlohmann::ordered_json& value);

IdempotencyResult<std::string> idempotency_request_hash(std::string_view tool, const nlohmann::ordered_json& request);
IdempotencyResult<std::string> idempotency_request_hash(std::string_view tool, const nlohmann::json& request);

IdempotencyResult<IdempotencyDirs> ensure_idempotency_dirs(const std::filesystem::path& root);
IdempotencyResult<ReserveResult> reserve_record(const IdempotencyDirs& dirs, std::string_view key,
                                                std::string_view request_hash);
IdempotencyResult<ReplayRecord> load_replay_record(const IdempotencyDirs& dirs, std::string_view key_hash);
IdempotencyResult<std::monostate> check_request_hash(const ReplayRecord& record, std::string_view request_hash);
IdempotencyResult<std::monostate> write_replay_record(const IdempotencyDirs& dirs, const ReplayRecord& record);
IdempotencyResult<ReplayRecord> complete_idempotency_record(const IdempotencyDirs& dirs, std::string_view key,
                                                            std::string_view request_hash, ReplayStatus status,
                                                            std::optional<std::string> response_text);

// The gate of the editing tools, under the tool's own name.
ReservationOutcome reserve_or_replay(const std::filesystem::path& root, std::string_view tool, std::string_view key,
                                     const nlohmann::ordered_json& request);
// index_folder: `root` and `path` are the canonical folder being indexed,
// `previous_root` the root that was current before the call.
ReservationOutcome reserve_or_replay_index_folder(const std::filesystem::path& root,
                                                  const std::optional<std::filesystem::path>& previous_root,
                                                  const std::filesystem::path& path, std::string_view key,
                                                  bool reset);

// For a reserved key that will get no outcome: removes record.json only while
// it still reads "reserved" with the reservation's request hash, then the
// folder if empty. Errors are ignored.
void abandon_idempotency_reservation(const IdempotencyReservation& reservation);

// "Idempotency conflict: {}" for a conflict, "Idempotency error: {}" otherwise.
std::string format_idempotency_error(const IdempotencyError& error);
std::string replay_response_text(const ReplayRecord& record);
// The record's pretty JSON text as stored.
std::string replay_record_json(const ReplayRecord& record);

// Moves a corrupt record.json into quarantine; the outcome is the error to report.
IdempotencyError quarantine_replay_record(const IdempotencyDirs& dirs, std::string_view key_hash,
                                          const std::filesystem::path& record_path, const std::string& reason);

// Test seam: the store's clock in Unix milliseconds (empty: the system clock).
void set_idempotency_clock_for_testing(std::function<std::uint64_t()> clock);

// Hash input for index_folder's path: "\" as "/", then lower-cased.
std::string normalize_index_folder_path(const std::filesystem::path& path);

}  // namespace tessarin::edit_safety
