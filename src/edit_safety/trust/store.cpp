/*
 * Loads, checks and writes the JSON file that holds a user's accepted configuration hashes.
 * Loading runs from the opened descriptor through file checks and UTF-8 validation to the record
 * reader, and each failure comes back as a kind the caller can tell apart. Writing makes the
 * folders, serialises in memory and then hands the text to the private file writer. Neither
 * direction takes the lock: a caller that changes the store has to hold a TrustStoreLock from
 * before its load until after its write, or a concurrent change can be lost.
 */
#include "edit_safety/trust/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "install/version.h"
#include "platform/own_file_stamp.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace tessarin::edit_safety::trust {
namespace {

namespace input = record::input;
namespace pjson = record::json;

// A JSON object of key → record; a key given twice keeps the later record.
struct RecordsKind {
  using value_type = std::map<std::string, TrustRecord>;
  static pjson::ReadResult<value_type> read(const pjson::Value& v) {
    if (v.kind != pjson::Value::Kind::Object) return pjson::invalid_type(v, "a map");
    value_type out;
    for (const auto& m : v.members) {
      // One unreadable record fails the whole store, with the error placed at the end of that
      // member's value.
      auto r = TrustRecord::spec().read(m.value);
      if (!r) return std::move(r).take_error().at(m.value.end);
      out.insert_or_assign(m.key, std::move(*r));
    }
    return out;
  }
  static nlohmann::json schema(record::input::SchemaDefs&) { return {{"type", "object"}}; }
  static nlohmann::ordered_json write(const value_type&) { return nlohmann::ordered_json::object(); }
};

// The file as read, before its version is judged. The default version 0 is not one
// parse_trust_store accepts, unlike the 1 a fresh TrustStore starts with.
struct StoreDoc {
  std::uint32_t schema_version = 0;
  std::map<std::string, TrustRecord> records;
  static const record::input::RecordSpec<StoreDoc>& spec() {
    static const auto s = record::input::RecordSpec<StoreDoc>("TrustStore")
                              .field<record::input::U32>("schema_version", &StoreDoc::schema_version)
                              .field<RecordsKind>("records", &StoreDoc::records);
    return s;
  }
};

// Missing folders made owner-only; existing ones (links included) are used as they are.
Result<void> make_private_parents(const fs::path& dir) {
  // A bare file name has an empty parent, so there is nothing to make.
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error(platform::errno_text(ENOTDIR));
  }
  if (errno != ENOENT) return Error(platform::errno_text(errno));
  // Works upwards until a folder exists, then creates on the way back: with only /home/u present,
  // /home/u/a/b makes a first, then b. The comparison with dir ends the recursion at "/", which is
  // its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto up = make_private_parents(dir.parent_path()); !up) return up;
  }
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error(platform::errno_text(errno));
  return {};
}

}  // namespace

// Built once on first use and shared afterwards; RecordsKind::read applies it to each member of
// "records".
const record::input::RecordSpec<TrustRecord>& TrustRecord::spec() {
  static const auto s = record::input::RecordSpec<TrustRecord>("TrustRecord")
                            .field<record::input::String>("project_key", &TrustRecord::project_key)
                            .field<record::input::String>("trusted_hash", &TrustRecord::trusted_hash)
                            .field<record::input::String>("trusted_at", &TrustRecord::trusted_at)
                            .field<record::input::String>("writer", &TrustRecord::writer);
  return s;
}

std::optional<fs::path> trust_store_path() {
  auto base = platform::local_data_dir();
  if (!base) return std::nullopt;
  return *base / "tessarin" / "trust.json";
}

Result<fs::path> require_trust_store_path() {
  auto p = trust_store_path();
  if (!p) return Error("ProjectConfigTrustUnavailable: could not determine user-local data directory");
  return *p;
}

TrustStoreLoad parse_trust_store(std::string_view text) {
  // The whole document is read before the version is looked at. A version 2 file whose records
  // still fit is reported as UnsupportedSchemaVersion with version 2, but one whose records do not
  // fit is Corrupt.
  auto doc = record::input::read_record_text<StoreDoc>(text);
  if (!doc) return TrustStoreLoadError{TrustStoreLoadError::Kind::Corrupt, 0, doc.error().full()};
  if (doc->schema_version != 1)
    return TrustStoreLoadError{TrustStoreLoadError::Kind::UnsupportedSchemaVersion, doc->schema_version, {}};
  return TrustStore{doc->schema_version, std::move(doc->records)};
}

TrustStoreLoad deserialize_trust_store(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type check below
  // then turns it away.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    // A missing file gets its own kind so that callers can tell "nothing accepted yet" from a
    // store that cannot be read.
    if (errno == ENOENT) return TrustStoreLoadError{TrustStoreLoadError::Kind::NotFound, 0, {}};
    return TrustStoreLoadError{TrustStoreLoadError::Kind::Io, 0, platform::errno_text(errno)};
  }
  // A record here vouches for a project's configuration: one that another
  // user owns or may write could vouch for any, and a device never ends.
  struct stat st;
  // Asking the descriptor rather than the path makes the checks apply to the very file that is
  // read, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0)
    return TrustStoreLoadError{TrustStoreLoadError::Kind::Io, 0, platform::errno_text(errno)};
  // Opening a folder read-only succeeds, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) return TrustStoreLoadError{TrustStoreLoadError::Kind::Io, 0, platform::errno_text(EISDIR)};
  if (!S_ISREG(st.st_mode)) return TrustStoreLoadError{TrustStoreLoadError::Kind::Io, 0, "it is not a regular file"};
  if (auto why = platform::not_left_by_this_user(st))
    return TrustStoreLoadError{TrustStoreLoadError::Kind::Io, 0, std::string(*why)};
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return TrustStoreLoadError{TrustStoreLoadError::Kind::Io, 0, platform::errno_text(errno)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Checked before parsing, so bad encoding is reported as Io and not as Corrupt.
  if (!text::is_valid_utf8(text))
    return TrustStoreLoadError{TrustStoreLoadError::Kind::Io, 0, "stream did not contain valid UTF-8"};
  return parse_trust_store(text);
}

// The ordered JSON type keeps insertion order and the map iterates by key, so equal stores give
// identical text. The dump throws on strings that are not valid UTF-8, which write_trust_store
// catches.
std::string serialize_trust_store(const TrustStore& store) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["schema_version"] = store.schema_version;
  nlohmann::ordered_json records = nlohmann::ordered_json::object();
  for (const auto& [key, r] : store.records) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["project_key"] = r.project_key;
    o["trusted_hash"] = r.trusted_hash;
    o["trusted_at"] = r.trusted_at;
    o["writer"] = r.writer;
    records[key] = std::move(o);
  }
  doc["records"] = std::move(records);
  return doc.dump(2);
}

// An empty result means success. The text is complete before the file is touched, so a
// serialisation failure leaves the previous store in place, though new parent folders may remain.
std::optional<TrustStoreWriteError> write_trust_store(const fs::path& path, const TrustStore& store) {
  if (auto made = make_private_parents(path.parent_path()); !made)
    return TrustStoreWriteError{TrustStoreWriteError::Step::CreateDir, made.error().message()};
  std::string text;
  try {
    text = serialize_trust_store(store);
  } catch (const std::exception& e) {
    return TrustStoreWriteError{TrustStoreWriteError::Step::Serialize, e.what()};
  }
  if (auto w = platform::write_private_file(path, text); !w)
    return TrustStoreWriteError{TrustStoreWriteError::Step::Write, w.error().message()};
  return std::nullopt;
}

Result<TrustStoreLock> TrustStoreLock::acquire(const fs::path& store_path) {
  if (auto made = make_private_parents(store_path.parent_path()); !made) return made.error();
  // The lock lives in a file of its own, trust.json.lock beside trust.json. A write replaces the
  // store file, and a lock on the old file would not exclude someone opening the new one.
  const fs::path lock = fs::path(store_path).concat(".lock");
  // O_CLOEXEC keeps started programs from inheriting the descriptor and with it the lock.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(platform::errno_text(errno));
  // Waits without a time limit until the current holder lets go; a signal only restarts the wait.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first because close may change errno.
    const int err = errno;
    ::close(fd);
    return Error(platform::errno_text(err));
  }
  return TrustStoreLock(fd);
}

TrustStoreLock::~TrustStoreLock() {
  // Closing the descriptor releases the lock; a moved-from object holds -1 and closes nothing. The
  // lock file stays on disk, since removing it could let two processes lock different files under
  // one name.
  if (fd_ >= 0) ::close(fd_);
}

bool is_trust_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string rfc3339_utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025-01.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string trust_writer() { return fmt::format("tessarin/{}", install::kVersion); }

}  // namespace tessarin::edit_safety::trust
