// The per-user trust store trust.json: which reviewed project configuration
// (by its hash) a user of this machine accepted, filed under the project's
// canonical path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "record/input_record.h"

namespace tessarin::edit_safety::trust {

struct TrustRecord {
  std::string project_key;
  std::string trusted_hash;
  std::string trusted_at;
  std::string writer;
  static const record::input::RecordSpec<TrustRecord>& spec();
};

struct TrustStore {
  std::uint32_t schema_version = 1;
  std::map<std::string, TrustRecord> records;  // in byte order of the keys
};

struct TrustStoreLoadError {
  enum class Kind : std::uint8_t { NotFound, UnsupportedSchemaVersion, Corrupt, Io };
  Kind kind = Kind::Io;
  std::uint32_t version = 0;  // UnsupportedSchemaVersion
  std::string message;        // Corrupt: the reader's message; Io: the error text
};

using TrustStoreLoad = std::variant<TrustStore, TrustStoreLoadError>;

// Where writing the store failed; `message` is the system's or the serialiser's text.
struct TrustStoreWriteError {
  enum class Step : std::uint8_t { CreateDir, Serialize, Write };
  Step step = Step::Write;
  std::string message;
};

// $XDG_DATA_HOME (else ~/.local/share) + tessarin/trust.json; none when neither is known.
std::optional<std::filesystem::path> trust_store_path();
// The same, or "ProjectConfigTrustUnavailable: could not determine user-local data directory".
Result<std::filesystem::path> require_trust_store_path();

// The object form or the array form; the later of two records under one key wins.
TrustStoreLoad parse_trust_store(std::string_view text);
TrustStoreLoad deserialize_trust_store(const std::filesystem::path& path);

std::string serialize_trust_store(const TrustStore& store);
// Creates the parent folders (new ones 0700) and replaces the file with a
// private one (0600) atomically.
std::optional<TrustStoreWriteError> write_trust_store(const std::filesystem::path& path, const TrustStore& store);

// An exclusive lock on "{store}.lock" for a read-modify-write of the store.
class TrustStoreLock {
 public:
  static Result<TrustStoreLock> acquire(const std::filesystem::path& store_path);
  TrustStoreLock(TrustStoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TrustStoreLock(const TrustStoreLock&) = delete;
  TrustStoreLock& operator=(const TrustStoreLock&) = delete;
  TrustStoreLock& operator=(TrustStoreLock&&) = delete;
  ~TrustStoreLock();

 private:
  explicit TrustStoreLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// 64 characters of 0-9, a-f, A-F.
bool is_trust_hash(std::string_view text);
// "YYYY-MM-DDTHH:MM:SSZ" of now.
std::string rfc3339_utc_now();
// "tessarin/{version}".
std::string trust_writer();

}  // namespace tessarin::edit_safety::trust
