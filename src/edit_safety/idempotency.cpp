/*
 * Makes a request with a client-chosen key run once per project root and answers repeats from
 * disk. The key is hashed into a folder name under the data folder, and creating that folder is
 * the claim; the record.json inside then carries the request hash, the status and later the
 * response. A caller reserves first, does the work, and then either completes the record or
 * abandons the reservation. A repeat with the same request hash gets the stored text, and a
 * different hash is a conflict. Records that fail to parse or do not fit their folder are moved to
 * a quarantine folder when loaded.
 */
#include "edit_safety/idempotency.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/json_string.h"
#include "common/text.h"
#include "hash/sha256.h"
#include "platform/platform.h"
#include "record/input_record.h"

namespace fs = std::filesystem;

namespace tessarin::edit_safety {
namespace {

namespace input = record::input;
namespace pjson = record::json;

constexpr const char* kRecordFile = "record.json";
constexpr std::string_view kDataDir = ".tessarin";
// Below the data folder.
const fs::path kStoreRel = "idempotency";
// Built from kStoreRel during static initialisation, so it has to stay below it in this file.
const fs::path kRecordsRel = kStoreRel / "records";
const fs::path kQuarantineRel = kStoreRel / "quarantine";

// The override lives in a function-local static and is handed out by reference, so the setter and
// now_unix_millis share one object that is built on first use.
std::function<std::uint64_t()>& clock_override() {
  static std::function<std::uint64_t()> clock;
  return clock;
}

// An empty std::function tests false, so the system clock counts until an override is set, and
// again once an empty one is stored.
std::uint64_t now_unix_millis() {
  if (const auto& c = clock_override()) return c();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A system clock set before 1970 gives a negative count, which the cast would turn into a huge
  // number, so it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- reading record.json through the record layer ----

template <typename N>
pjson::ReadResult<N> read_unsigned(const pjson::Value& v, const char* name) {
  // The value is compared with the limit of N before it is narrowed: 256 read as a u8 is an error
  // instead of becoming 0.
  if (v.kind == pjson::Value::Kind::UInt) {
    if (v.uint <= std::numeric_limits<N>::max()) return static_cast<N>(v.uint);
    return pjson::ReadError(fmt::format("invalid value: integer `{}`, expected {}", v.uint, name), v.end);
  }
  // Values the parser holds as signed are refused whatever their size, and the message quotes them
  // from the signed member.
  if (v.kind == pjson::Value::Kind::Int)
    return pjson::ReadError(fmt::format("invalid value: integer `{}`, expected {}", v.sint, name), v.end);
  return pjson::invalid_type(v, name);
}

// Adapter that tells the record layer how to read, describe and write one field type; U64Kind and
// StatusKind have the same shape.
struct U8Kind {
  using value_type = std::uint8_t;
  static pjson::ReadResult<std::uint8_t> read(const pjson::Value& v) { return read_unsigned<std::uint8_t>(v, "u8"); }
  static nlohmann::json schema(record::input::SchemaDefs&) { return {{"type", "integer"}}; }
  static nlohmann::ordered_json write(std::uint8_t n) { return n; }
};

struct U64Kind {
  using value_type = std::uint64_t;
  static pjson::ReadResult<std::uint64_t> read(const pjson::Value& v) {
    return read_unsigned<std::uint64_t>(v, "u64");
  }
  static nlohmann::json schema(record::input::SchemaDefs&) { return {{"type", "integer"}}; }
  static nlohmann::ordered_json write(std::uint64_t n) { return n; }
};

// Reading compares against replay_status_name, which replay_record_json also writes, so both
// directions share one spelling. A new status has to be added to the loop and to the list in the
// error text as well.
struct StatusKind {
  using value_type = ReplayStatus;
  static pjson::ReadResult<ReplayStatus> read(const pjson::Value& v) {
    if (v.kind != pjson::Value::Kind::String) return pjson::invalid_type(v, "enum ReplayStatus");
    for (auto s : {ReplayStatus::Reserved, ReplayStatus::Completed, ReplayStatus::Failed}) {
      if (v.text == replay_status_name(s)) return s;
    }
    return pjson::ReadError(
        fmt::format("unknown variant `{}`, expected one of `reserved`, `completed`, `failed`", v.text), v.end);
  }
  static nlohmann::json schema(record::input::SchemaDefs&) { return {{"type", "string"}}; }
  static nlohmann::ordered_json write(ReplayStatus s) { return std::string(replay_status_name(s)); }
};

// The record as the record layer reads it.
struct StoredRecord : ReplayRecord {
  // The field names must equal the keys written by replay_record_json, or records written here
  // would fail to load and be quarantined. Only response_text is marked optional, because the
  // writer leaves it out when there is none.
  static const record::input::RecordSpec<StoredRecord>& spec() {
    using S = StoredRecord;
    // Built on the first call and kept for the life of the process.
    static const auto s = record::input::RecordSpec<S>("ReplayRecord")
                              .field<U8Kind, std::uint8_t>("schema_version", &S::schema_version)
                              .field<record::input::String, std::string>("key_hash", &S::key_hash)
                              .field<record::input::String, std::string>("request_hash", &S::request_hash)
                              .field<StatusKind, ReplayStatus>("status", &S::status)
                              .field<U64Kind, std::uint64_t>("created_unix_millis", &S::created_unix_millis)
                              .field<U64Kind, std::uint64_t>("updated_unix_millis", &S::updated_unix_millis)
                              .field<record::input::OptString, std::optional<std::string>>(
                                  "response_text", &S::response_text, "", record::input::Optional{});
    return s;
  }
};

// The whole of an open file; non-blocking reads stop where a FIFO has nothing.
Result<std::string> read_open_file(int fd) {
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; the same read is tried again.
      if (errno == EINTR) continue;
      // Nothing to read right now counts as the end, so the text gathered so far is returned and
      // not an error.
      if (errno == EAGAIN) break;
      return Error(platform::errno_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// ---- folders, all reached without following links below the root ----

// Joined as text: a path's `/` splits both sides again, a cost on every call.
std::string data_dir_text(const fs::path& root) {
  // The roots "/srv/p" and "/srv/p/" both give "/srv/p/.tessarin". An empty root gives the
  // relative ".tessarin".
  std::string p = root.native();
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(kDataDir);
  return p;
}

fs::path base_path(const fs::path& root) { return data_dir_text(root) + "/idempotency"; }

// Only composes text and touches no disk, so the folders it names may not exist yet.
IdempotencyDirs dirs_for(const fs::path& root) {
  const std::string base = data_dir_text(root) + "/idempotency";
  return IdempotencyDirs{root, base + "/records", base + "/quarantine"};
}

// Opens `rel` below the root's data folder, creating missing folders when
// asked. -1 with errno on failure.
int open_store_dir(const IdempotencyDirs& dirs, const fs::path& rel, bool create) {
  // The data folder's descriptor is closed on return; the one returned belongs to the caller, who
  // has to close it.
  platform::UniqueFd data(platform::open_data_dir(dirs.root, create));
  if (!data.ok()) return -1;
  return platform::open_dir_beneath(data.get(), rel, create);
}

const fs::path& records_rel() { return kRecordsRel; }
const fs::path& quarantine_rel() { return kQuarantineRel; }

IdempotencyError io_errno(int err) { return IdempotencyError::io(platform::errno_text(err)); }

// Moves a corrupt record.json aside; the outcome is the error to report.
IdempotencyError quarantine_at(const IdempotencyDirs& dirs, std::string_view key_hash, const fs::path& record_path,
                               int record_dir_fd, int record_fd, const std::string& reason);

// Loads the key's record below the open `records` folder.
IdempotencyResult<ReplayRecord> load_record_in(const IdempotencyDirs& dirs, int records_fd, std::string_view key_hash) {
  // Only errors name the file.
  auto record_path = [&] { return fs::path(dirs.records.native() + "/" + std::string(key_hash) + "/" + kRecordFile); };
  // The shared answer when the records folder, the key's folder or its record.json is missing:
  // there is no record to replay or to complete.
  auto incomplete = [&] {
    IdempotencyError e{IdempotencyError::Kind::IncompleteReservation};
    e.key_hash = std::string(key_hash);
    e.path = record_path();
    return e;
  };
  // Callers pass -1 only after the records folder was found missing. In that case no open is tried
  // here, which is why the check below looks at records_fd before it trusts errno.
  platform::UniqueFd dir(records_fd < 0 ? -1 : platform::open_dir_beneath(records_fd, std::string(key_hash), false));
  if (!dir.ok()) {
    if (records_fd < 0 || errno == ENOENT) return incomplete();
    return io_errno(errno);
  }
  // Non-blocking, so a FIFO in the record's place reads as empty instead of hanging.
  platform::UniqueFd file(::openat(dir.get(), kRecordFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.ok()) {
    if (errno == ENOENT) return incomplete();
    return io_errno(errno);
  }
  auto text = read_open_file(file.get());
  // A failed read says nothing about the content, so the record stays where it is; only content
  // that was read and found wrong is quarantined.
  if (!text) return IdempotencyError::io(text.error().message());
  auto parsed = record::input::read_record_text<StoredRecord>(*text);
  if (!parsed) return quarantine_at(dirs, key_hash, record_path(), dir.get(), file.get(), parsed.error().full());
  const StoredRecord& s = *parsed;
  // Version 1 is the one reserve_in writes. A record with another number is moved aside even if
  // all its fields parsed.
  if (s.schema_version != 1) {
    return quarantine_at(dirs, key_hash, record_path(), dir.get(), file.get(),
                         fmt::format("unsupported schema version {}", s.schema_version));
  }
  // The record repeats the hash that names its folder. A record.json copied in from another key's
  // folder is caught here instead of being replayed for the wrong key.
  if (s.key_hash != key_hash) {
    return quarantine_at(dirs, key_hash, record_path(), dir.get(), file.get(),
                         fmt::format("record key hash {} does not match path key hash {}", s.key_hash, key_hash));
  }
  // Returns a copy of the plain ReplayRecord part; StoredRecord exists only to carry the field
  // list for reading.
  return static_cast<const ReplayRecord&>(s);
}

// The `records` folder when it exists; -1 with errno otherwise.
int open_records(const IdempotencyDirs& dirs) { return open_store_dir(dirs, records_rel(), false); }

// A missing records folder is passed on as -1, so the caller sees an incomplete reservation, as
// for a missing key, and not an I/O error.
IdempotencyResult<ReplayRecord> load_record_at(const IdempotencyDirs& dirs, std::string_view key_hash) {
  platform::UniqueFd records(open_records(dirs));
  if (!records.ok() && errno != ENOENT) return io_errno(errno);
  return load_record_in(dirs, records.get(), key_hash);
}

// `name` below `dir_fd` is a folder (made 0700 when missing), not a link.
bool ensure_folder_at(int dir_fd, const char* name) {
  // The second pass is for a race: if another process makes the name between fstatat and mkdirat,
  // the loop looks again to see whether it is a folder.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return true;
      // fstatat succeeded, so errno has to be set by hand; the caller builds its error from it.
      errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      return false;
    }
    if (errno != ENOENT) return false;
    if (::mkdirat(dir_fd, name, 0700) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// ensure_idempotency_dirs, keeping `records` open for what follows.
IdempotencyResult<platform::UniqueFd> ensure_store(const IdempotencyDirs& dirs) {
  // The store folder is opened first and the other two are made relative to its descriptor, so all
  // three belong to the same folder even if a path above is renamed meanwhile.
  platform::UniqueFd base(open_store_dir(dirs, kStoreRel, true));
  if (!base.ok()) {
    return IdempotencyError::io(fmt::format("ensuring idempotency dir at {}: {}", base_path(dirs.root).string(),
                                            platform::errno_text(errno)));
  }
  platform::UniqueFd records(platform::open_dir_beneath(base.get(), "records", true));
  if (!records.ok()) return io_errno(errno);
  if (!ensure_folder_at(base.get(), "quarantine")) return io_errno(errno);
  return records;
}

// write_replay_record below the open `records` folder.
IdempotencyResult<std::monostate> write_record_in(int records_fd, const ReplayRecord& record) {
  // The text is made before the disk is touched, so a record that cannot be serialised leaves no
  // folder or file behind.
  std::string text;
  try {
    text = replay_record_json(record);
  } catch (const std::exception& e) {
    return IdempotencyError::json(e.what());
  }
  // Creates the key's folder when it is missing; after reserve_in has claimed the key it simply
  // opens the folder made there.
  platform::UniqueFd dir(platform::open_dir_beneath(records_fd, record.key_hash, true));
  if (!dir.ok()) return io_errno(errno);
  if (auto w = platform::write_private_file_at(dir.get(), kRecordFile, text); !w)
    return IdempotencyError::io(w.error().message());
  return std::monostate{};
}

// reserve_record with `records` open already (or -1 to open it here).
IdempotencyResult<ReserveResult> reserve_in(const IdempotencyDirs& dirs, platform::UniqueFd records,
                                            std::string_view key, std::string_view request_hash) {
  const std::string key_hash = idempotency_key_hash(key);
  // At most two passes. The first takes the records folder as it is, and the second may create it.
  for (int attempt = 0;; ++attempt) {
    if (!records.ok()) records = platform::UniqueFd(open_store_dir(dirs, records_rel(), attempt > 0));
    int err = records.ok() ? 0 : errno;
    // This mkdirat is the claim. The system creates a name once, so of several processes racing
    // for a key exactly one gets 0 and the others get EEXIST. Checking first and creating
    // afterwards would let two of them win.
    if (records.ok() && ::mkdirat(records.get(), key_hash.c_str(), 0700) != 0) err = errno;
    if (err == 0) {
      // One clock reading serves both times, so a fresh record has equal created and updated
      // values. Until this write is done, another caller with the same key finds the folder
      // without a record and gets IncompleteReservation.
      const std::uint64_t now = now_unix_millis();
      ReplayRecord record{1, key_hash, std::string(request_hash), ReplayStatus::Reserved, now, now, std::nullopt};
      if (auto w = write_record_in(records.get(), record); !w) return w.error();
      return ReserveResult{std::move(record), true};
    }
    if (err == EEXIST) {
      // The key is taken. The same request hash hands back the stored record, whatever its status,
      // with the flag false; another hash is a conflict.
      auto existing = load_record_in(dirs, records.get(), key_hash);
      if (!existing) return existing.error();
      if (auto c = check_request_hash(*existing, request_hash); !c) return c.error();
      return ReserveResult{std::move(*existing), false};
    }
    // The records folder went away (or was never made): make it once and retry.
    if (err == ENOENT && attempt == 0) {
      // A descriptor of a deleted folder stays open, but creating a name through it fails with
      // ENOENT. Dropping it makes the next pass open the folder by path again, this time with
      // creation allowed.
      records = platform::UniqueFd();
      continue;
    }
    return io_errno(err);
  }
}

IdempotencyError quarantine_at(const IdempotencyDirs& dirs, std::string_view key_hash, const fs::path& record_path,
                               int record_dir_fd, int record_fd, const std::string& reason) {
  // Prepared first, so that each early return below reports the original reason together with the
  // fact that the file was not moved.
  IdempotencyError not_moved{IdempotencyError::Kind::CorruptNotQuarantined};
  not_moved.path = record_path;
  not_moved.message = reason;
  const std::uint64_t t = now_unix_millis();
  platform::UniqueFd q(open_store_dir(dirs, quarantine_rel(), true));
  if (!q.ok()) return not_moved;
  std::string name;
  // For key hash abc at time 5 the names tried are abc-5.json, abc-5-1.json and so on up to
  // abc-5-99.json. The first one that fstatat does not find is taken.
  for (int n = 0; n < 100 && name.empty(); ++n) {
    std::string candidate = n == 0 ? fmt::format("{}-{}.json", key_hash, t) : fmt::format("{}-{}-{}.json", key_hash, t, n);
    struct stat st;
    if (::fstatat(q.get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) name = std::move(candidate);
  }
  // All 100 names were taken, so one fixed name is used instead of searching on.
  if (name.empty()) name = fmt::format("{}-{}-overflow.json", key_hash, t);
  // The file may have come with the checkout; what it holds stays the owner's.
  if (record_fd >= 0) (void)::fchmod(record_fd, 0600);
  // Declared outside the block because the descriptor has to stay open until the rename below.
  platform::UniqueFd own_dir;
  if (record_dir_fd < 0) {
    // The file to move is found through the key hash; record_path only appears in the error.
    own_dir = platform::UniqueFd(open_store_dir(dirs, records_rel() / std::string(key_hash), false));
    if (!own_dir.ok()) return not_moved;
    record_dir_fd = own_dir.get();
  }
  // Moves the file between two open folders, so no path is resolved again. The key's folder stays
  // behind empty, and a later reservation of the same key therefore reports IncompleteReservation.
  if (::renameat(record_dir_fd, kRecordFile, q.get(), name.c_str()) != 0) return not_moved;
  IdempotencyError moved{IdempotencyError::Kind::CorruptQuarantined};
  moved.path = record_path;
  moved.moved_to = dirs.quarantine / name;
  moved.message = reason;
  return moved;
}

// Copies an order-keeping document into one backed by std::map, which sorts the members of each
// object by key. Array elements keep their order, since that is part of the request's meaning.
void canonical_into(nlohmann::json& out, const nlohmann::ordered_json& in) {
  if (in.is_object()) {
    out = nlohmann::json::object();
    for (const auto& [k, v] : in.items()) canonical_into(out[k], v);
  } else if (in.is_array()) {
    out = nlohmann::json::array();
    for (const auto& v : in) {
      // A null placeholder is appended first and then filled in place through the reference, so no
      // finished subtree has to be copied in.
      out.push_back(nullptr);
      canonical_into(out.back(), v);
    }
  } else if (in.is_string()) {
    out = in.get_ref<const std::string&>();
  } else if (in.is_boolean()) {
    out = in.get<bool>();
  } else if (in.is_number_unsigned()) {
    // This test has to come before the integer one, which is also true for unsigned values:
    // 18446744073709551615 read as int64 would turn into -1.
    out = in.get<std::uint64_t>();
  } else if (in.is_number_integer()) {
    out = in.get<std::int64_t>();
  } else if (in.is_number_float()) {
    out = in.get<double>();
  } else {
    out = nullptr;
  }
}

// The compact canonical text written straight from the document, without
// building a sorted copy; false for a string that is not UTF-8 (the
// document writer then names the fault).
bool write_canonical(std::string& out, const nlohmann::ordered_json& v) {
  // Has to give the same bytes as dumping the sorted copy, because the two
  // idempotency_request_hash overloads use one way each and should agree on equal documents. For
  // example {"b":1,"a":[true,null]} becomes {"a":[true,null],"b":1}.
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object: {
      // Sorting pointers leaves the input as it is and avoids copying whole subtrees.
      std::vector<const std::pair<const std::string, nlohmann::ordered_json>*> members;
      members.reserve(v.size());
      for (const auto& m : v.get_ref<const nlohmann::ordered_json::object_t&>()) members.push_back(&m);
      // Comparing std::string goes by unsigned bytes, the order a std::map-backed document has
      // too.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (!text::write_json_string(out, members[i]->first)) return false;
        out.push_back(':');
        // On false the output holds a partial text, which the caller has to throw away.
        if (!write_canonical(out, members[i]->second)) return false;
      }
      out.push_back('}');
      return true;
    }
    case nlohmann::ordered_json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_canonical(out, e)) return false;
      }
      out.push_back(']');
      return true;
    }
    case nlohmann::ordered_json::value_t::string: return text::write_json_string(out, v.get_ref<const std::string&>());
    case nlohmann::ordered_json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", v.get<std::uint64_t>());
      return true;
    case nlohmann::ordered_json::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", v.get<std::int64_t>());
      return true;
    case nlohmann::ordered_json::value_t::number_float:
      // The document writer's shortest exact form (and null for non-finite).
      out += v.dump();
      return true;
    case nlohmann::ordered_json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    default: out += "null"; return true;
  }
}

// With its default settings dump throws on a string that is not UTF-8; the exception becomes a
// Json error here.
IdempotencyResult<std::string> dump_canonical(const nlohmann::json& canonical) {
  try {
    return canonical.dump();
  } catch (const std::exception& e) {
    return IdempotencyError::json(e.what());
  }
}

// Hashes the tag, the tool and the text with a NUL after each of the first two. Without the
// separators, tool "ab" with text "1" and tool "a" with text "b1" would give the same stream.
IdempotencyResult<std::string> request_hash_of_text(std::string_view tool, const std::string& canonical_text) {
  std::string stream;
  stream.reserve(kIdempotencyRequestTag.size() + tool.size() + canonical_text.size() + 2);
  stream.append(kIdempotencyRequestTag);
  stream.push_back('\0');
  stream.append(tool);
  stream.push_back('\0');
  stream.append(canonical_text);
  return hash::sha256_hex(stream);
}

// A new claim becomes a reservation carrying what abandon_idempotency_reservation needs later. An
// existing record becomes a replay even while it is still reserved; its text then says that no
// response is available yet.
ReservationOutcome to_outcome(IdempotencyResult<ReserveResult> r, const IdempotencyDirs& dirs, std::string_view key,
                              const std::string& request_hash) {
  if (!r) return r.error();
  if (r->newly_reserved) return IdempotencyReservation{dirs, std::string(key), request_hash};
  return IdempotencyReplay{replay_response_text(r->record)};
}

}  // namespace

void set_idempotency_clock_for_testing(std::function<std::uint64_t()> clock) { clock_override() = std::move(clock); }

// These spellings are stored on disk. Changing one would make existing records with that status
// unreadable, and they would be quarantined on their next load.
std::string_view replay_status_name(ReplayStatus status) {
  switch (status) {
    case ReplayStatus::Reserved: return "reserved";
    case ReplayStatus::Completed: return "completed";
    case ReplayStatus::Failed: return "failed";
  }
  return "";
}

// Capitalised form for messages to the user, not used for storage.
std::string_view replay_status_label(ReplayStatus status) {
  switch (status) {
    case ReplayStatus::Reserved: return "Reserved";
    case ReplayStatus::Completed: return "Completed";
    case ReplayStatus::Failed: return "Failed";
  }
  return "";
}

// Each kind reads only the members its message needs, so code that builds an error has to fill
// those: path and moved_to for a quarantined record, for instance, and the three hashes for a
// conflict.
std::string IdempotencyError::text() const {
  switch (kind) {
    case Kind::EmptyKey: return "idempotency key cannot be empty";
    case Kind::Conflict:
      return fmt::format("idempotency conflict for key hash {}: existing request {}, incoming request {}", key_hash,
                         existing_hash, incoming_hash);
    case Kind::IncompleteReservation:
      return fmt::format("idempotency reservation for key hash {} is incomplete at {}", key_hash, path.string());
    case Kind::CorruptQuarantined:
      return fmt::format("idempotency record at {} is corrupt and was quarantined at {}: {}", path.string(),
                         moved_to.string(), message);
    case Kind::CorruptNotQuarantined:
      return fmt::format("idempotency record at {} is corrupt and could not be quarantined: {}", path.string(),
                         message);
    case Kind::Io: return fmt::format("idempotency I/O error: {}", message);
    case Kind::Json: return fmt::format("idempotency JSON error: {}", message);
  }
  return message;
}

// The hex digest doubles as the folder name, so a key such as "../x" or a very long one still
// gives a single plain path component.
std::string idempotency_key_hash(std::string_view key) {
  std::string stream;
  stream.reserve(kIdempotencyKeyTag.size() + 1 + key.size());
  stream.append(kIdempotencyKeyTag);
  stream.push_back('\0');
  stream.append(key);
  return hash::sha256_hex(stream);
}

nlohmann::json canonicalize_json(const nlohmann::ordered_json& value) {
  nlohmann::json out;
  canonical_into(out, value);
  return out;
}

// A std::map-backed document is already in byte order.
nlohmann::json canonicalize_json(const nlohmann::json& value) { return value; }

IdempotencyResult<std::string> canonical_json_text(const nlohmann::ordered_json& value) {
  std::string out;
  if (write_canonical(out, value)) return out;
  // Reached when a string could not be written. The partial text is dropped, and the slower route
  // through the sorted copy supplies the error message.
  return dump_canonical(canonicalize_json(value));
}

IdempotencyResult<std::string> idempotency_request_hash(std::string_view tool, const nlohmann::ordered_json& request) {
  auto text = canonical_json_text(request);
  if (!text) return text.error();
  return request_hash_of_text(tool, *text);
}

IdempotencyResult<std::string> idempotency_request_hash(std::string_view tool, const nlohmann::json& request) {
  // A std::map-backed document is sorted already, so it is dumped directly without the canonical
  // writer.
  auto text = dump_canonical(request);
  if (!text) return text.error();
  return request_hash_of_text(tool, *text);
}

IdempotencyResult<IdempotencyDirs> ensure_idempotency_dirs(const fs::path& root) {
  IdempotencyDirs dirs = dirs_for(root);
  // Only the folders matter here; the records descriptor is closed as soon as the check is done.
  if (auto records = ensure_store(dirs); !records) return records.error();
  return dirs;
}

// Guards against one key being used for two different requests. The error carries both hashes, so
// the message can show the stored and the incoming one.
IdempotencyResult<std::monostate> check_request_hash(const ReplayRecord& record, std::string_view request_hash) {
  if (record.request_hash == request_hash) return std::monostate{};
  IdempotencyError e{IdempotencyError::Kind::Conflict};
  e.key_hash = record.key_hash;
  e.existing_hash = record.request_hash;
  e.incoming_hash = std::string(request_hash);
  return e;
}

// Keys come out in the order they are set here. An unset response is left out rather than written
// as null, which fits the optional field in StoredRecord.
std::string replay_record_json(const ReplayRecord& record) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["schema_version"] = record.schema_version;
  o["key_hash"] = record.key_hash;
  o["request_hash"] = record.request_hash;
  o["status"] = std::string(replay_status_name(record.status));
  o["created_unix_millis"] = record.created_unix_millis;
  o["updated_unix_millis"] = record.updated_unix_millis;
  if (record.response_text) o["response_text"] = *record.response_text;
  // The replace handler turns invalid UTF-8 into the replacement character instead of throwing, so
  // a response with stray bytes can still be stored.
  return o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

IdempotencyResult<std::monostate> write_replay_record(const IdempotencyDirs& dirs, const ReplayRecord& record) {
  platform::UniqueFd records(open_store_dir(dirs, records_rel(), true));
  if (!records.ok()) return io_errno(errno);
  return write_record_in(records.get(), record);
}

IdempotencyResult<ReplayRecord> load_replay_record(const IdempotencyDirs& dirs, std::string_view key_hash) {
  return load_record_at(dirs, key_hash);
}

// Passes an empty descriptor, so reserve_in opens the records folder itself and creates it only if
// it turns out to be missing.
IdempotencyResult<ReserveResult> reserve_record(const IdempotencyDirs& dirs, std::string_view key,
                                                std::string_view request_hash) {
  return reserve_in(dirs, platform::UniqueFd(), key, request_hash);
}

// Needs an earlier reservation: without a record it returns IncompleteReservation and writes
// nothing. The stored status is not consulted, so a second call with the same request hash
// replaces the first response. The creation time is kept.
IdempotencyResult<ReplayRecord> complete_idempotency_record(const IdempotencyDirs& dirs, std::string_view key,
                                                            std::string_view request_hash, ReplayStatus status,
                                                            std::optional<std::string> response_text) {
  platform::UniqueFd records(open_records(dirs));
  if (!records.ok() && errno != ENOENT) return io_errno(errno);
  auto record = load_record_in(dirs, records.get(), idempotency_key_hash(key));
  if (!record) return record.error();
  if (auto c = check_request_hash(*record, request_hash); !c) return c.error();
  record->response_text = std::move(response_text);
  record->status = status;
  record->updated_unix_millis = now_unix_millis();
  // The descriptor is valid here, since loading the record would have failed without it.
  if (auto w = write_record_in(records.get(), *record); !w) return w.error();
  return std::move(*record);
}

ReservationOutcome reserve_or_replay(const fs::path& root, std::string_view tool, std::string_view key,
                                     const nlohmann::ordered_json& request) {
  // The empty key is refused and the request hashed before the store is touched, so a bad request
  // creates no folders.
  if (key.empty()) return IdempotencyError::empty_key();
  auto request_hash = idempotency_request_hash(tool, request);
  if (!request_hash) return request_hash.error();
  const IdempotencyDirs dirs = dirs_for(root);
  auto records = ensure_store(dirs);
  if (!records) return records.error();
  return to_outcome(reserve_in(dirs, std::move(*records), key, *request_hash), dirs, key, *request_hash);
}

// Variant for a call that may change the root. A key recorded under the previous root is answered
// from there; otherwise it is claimed under the new one. Without the first look, a repeat arriving
// after the switch would count as new.
ReservationOutcome reserve_or_replay_index_folder(const fs::path& root, const std::optional<fs::path>& previous_root,
                                                  const fs::path& path, std::string_view key, bool reset) {
  if (key.empty()) return IdempotencyError::empty_key();
  nlohmann::json request = nlohmann::json::object();
  // The normalised path goes into the hash, so the same folder written with other slashes or
  // letter case is still the same request.
  request["path"] = normalize_index_folder_path(path);
  request["reset"] = reset;
  auto request_hash = idempotency_request_hash("index_folder", request);
  if (!request_hash) return request_hash.error();
  // Both roots are compared in normalised form. When they are equal, the ordinary reservation
  // below already looks in the right store.
  if (previous_root && normalize_index_folder_path(*previous_root) != normalize_index_folder_path(root)) {
    const IdempotencyDirs previous = dirs_for(*previous_root);
    auto records = ensure_store(previous);
    if (!records) return records.error();
    const std::string key_hash = idempotency_key_hash(key);
    struct stat st;
    // Only asks whether the key has a folder, without claiming it; reserving here would leave an
    // unwanted reservation in the previous root when the key is unknown.
    if (::fstatat(records->get(), key_hash.c_str(), &st, 0) == 0) {
      auto record = load_record_in(previous, records->get(), key_hash);
      if (!record) return record.error();
      if (auto c = check_request_hash(*record, *request_hash); !c) return c.error();
      return IdempotencyReplay{replay_response_text(*record)};
    }
  }
  const IdempotencyDirs dirs = dirs_for(root);
  auto records = ensure_store(dirs);
  if (!records) return records.error();
  return to_outcome(reserve_in(dirs, std::move(*records), key, *request_hash), dirs, key, *request_hash);
}

// Gives a key back after work that did not go through, so that it can be reserved again. This is
// best effort: each failure returns silently and leaves the rest in place.
void abandon_idempotency_reservation(const IdempotencyReservation& reservation) {
  const std::string key_hash = idempotency_key_hash(reservation.key);
  platform::UniqueFd records(open_store_dir(reservation.dirs, records_rel(), false));
  if (!records.ok()) return;
  platform::UniqueFd dir(platform::open_dir_beneath(records.get(), key_hash, false));
  if (!dir.ok()) return;
  platform::UniqueFd file(::openat(dir.get(), kRecordFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.ok()) return;
  auto text = read_open_file(file.get());
  if (!text) return;
  auto parsed = record::input::read_record_text<StoredRecord>(*text);
  // Deletes only a record that is still reserved and belongs to this very request. A completed or
  // failed one has to stay for replay, and an unreadable one is left alone rather than
  // quarantined.
  if (!parsed || parsed->status != ReplayStatus::Reserved || parsed->request_hash != reservation.request_hash ||
      parsed->key_hash != key_hash)
    return;
  // The file has to go first, because AT_REMOVEDIR removes only an empty folder. If it cannot be
  // deleted, the folder stays and the key remains taken.
  if (::unlinkat(dir.get(), kRecordFile, 0) != 0) return;
  (void)::unlinkat(records.get(), key_hash.c_str(), AT_REMOVEDIR);
}

std::string format_idempotency_error(const IdempotencyError& error) {
  if (error.kind == IdempotencyError::Kind::Conflict) return "Idempotency conflict: " + error.text();
  return "Idempotency error: " + error.text();
}

// A reserved record gives the notice even if a response is present. Otherwise a stored response is
// returned as it is, for failed requests too, and without one the text names the status, such as
// "has status Failed but no stored response."
std::string replay_response_text(const ReplayRecord& record) {
  if (record.status == ReplayStatus::Reserved) {
    return fmt::format("Idempotency replay unavailable: request for key hash {} is still reserved.", record.key_hash);
  }
  if (record.response_text) return *record.response_text;
  return fmt::format("Idempotency replay unavailable: record for key hash {} has status {} but no stored response.",
                     record.key_hash, replay_status_label(record.status));
}

IdempotencyError quarantine_replay_record(const IdempotencyDirs& dirs, std::string_view key_hash,
                                          const fs::path& record_path, const std::string& reason) {
  // With no descriptors given, quarantine_at opens the key's folder itself and leaves the file's
  // mode unchanged.
  return quarantine_at(dirs, key_hash, record_path, -1, -1, reason);
}

// Turns "C:\Work\Src" into "c:/work/src". The lossy decoding comes first, so a path with invalid
// bytes can still be put into the request JSON. A trailing slash or ".." is kept, so "/a" and
// "/a/" remain different.
std::string normalize_index_folder_path(const fs::path& path) {
  std::string text = text::decode_utf8_lossy(path.string());
  for (auto& c : text)
    if (c == '\\') c = '/';
  return text::to_lower(text);
}

}  // namespace tessarin::edit_safety
