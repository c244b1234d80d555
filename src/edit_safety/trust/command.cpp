/*
 * Shows, records and withdraws a user's trust in a project's own configuration, and returns the
 * report as text. run_trust_command finds the store path and picks the action; each action begins
 * with load_project_config_trust, which supplies the project key and current hash. accept and
 * revoke then take the store lock, read the store afresh, change one record in memory and write
 * the whole store back. The lock must come before that second read, or a record written by another
 * process in between would be lost.
 */
#include "edit_safety/trust/command.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "edit_safety/trust/evaluation.h"
#include "edit_safety/trust/store.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace tessarin::edit_safety::trust {
namespace {

// Marks failures of accept other than a hash mismatch, which has a prefix of its own, so the two
// can be told apart by their text.
Error accept_failed(Error cause) { return Error::wrap("ProjectConfigTrustAcceptFailed", cause); }

// The message goes in twice: within the wrapping text, and alone as the innermost cause.
Error store_io(const std::string& message) {
  return accept_failed(Error::wrap(fmt::format("trust store I/O error: {}", message), Error(message)));
}

// An untrusted project is still a successful result here: the verdict is in the text, not in the
// Result.
Result<std::string> status(const fs::path& store, const fs::path& project) {
  const TrustEvaluation ev = load_project_config_trust(store, project);
  std::string out = "ProjectConfigTrustStatus\n";
  out += fmt::format("status: {}\n", trust_status_name(ev.status));
  // The evaluation fills in the stored hash for this kind alone.
  if (ev.status.kind == TrustStatus::Kind::ContentChanged) out += fmt::format("expected_hash: {}\n", ev.status.expected_hash);
  // Stays as a line with no value when hashing failed.
  out += fmt::format("actual_hash: {}\n", ev.actual_hash);
  out += fmt::format("project_key: {}\n", ev.project_key ? *ev.project_key : std::string("unavailable"));
  out += fmt::format("store: {}\n", store.string());
  // A path inside a warning may hold a newline; collapsing keeps each warning on one line of the
  // report.
  for (const auto& w : ev.warnings) out += fmt::format("warning: {}\n", collapse_whitespace(w));
  return out;
}

// The caller names the hash being accepted, and it must equal one computed now. If a config file
// changes after the user read its hash, the two differ and nothing is recorded.
Result<std::string> accept(const fs::path& store_path, const fs::path& project, const std::string& hash) {
  const TrustEvaluation ev = load_project_config_trust(store_path, project);
  if (hash != ev.actual_hash) {
    return Error(fmt::format(
        "ProjectConfigTrustHashMismatch: --hash {} does not match current actual_hash {}; refusing to record trust",
        hash, ev.actual_hash));
  }
  if (!ev.project_key) return accept_failed(Error("cannot determine canonical project key"));
  // Equality alone does not prove the form: after failed hashing actual_hash is empty, and an
  // empty argument would match it.
  if (!is_trust_hash(hash)) return accept_failed(Error("refusing to record malformed project config hash"));

  // Held across the read-modify-write, so concurrent accepts keep every record.
  auto lock = TrustStoreLock::acquire(store_path);
  if (!lock) return store_io(lock.error().message());
  TrustStore store;
  // The evaluation read the store before the lock was held, so its view may be stale; the records
  // to write back come from this read.
  auto loaded = deserialize_trust_store(store_path);
  if (auto* err = std::get_if<TrustStoreLoadError>(&loaded)) {
    switch (err->kind) {
      // The first accept starts from the empty store declared above, and the write below creates
      // the file.
      case TrustStoreLoadError::Kind::NotFound: break;
      // An unreadable store is refused here and in the cases below. Going on with an empty one
      // would overwrite its records with this single record.
      case TrustStoreLoadError::Kind::UnsupportedSchemaVersion:
        return accept_failed(Error(fmt::format("trust store schema version {} is not supported", err->version)));
      case TrustStoreLoadError::Kind::Corrupt:
        return accept_failed(Error(fmt::format("trust store is corrupt: {}", err->message)));
      case TrustStoreLoadError::Kind::Io: return store_io(err->message);
    }
  } else {
    store = std::move(std::get<TrustStore>(loaded));
  }
  TrustRecord record{*ev.project_key, hash, rfc3339_utc_now(), trust_writer()};
  // Accepting again replaces the project's earlier record, so there is one per key. The record is
  // copied, not moved, because the answer below still reads it.
  store.records.insert_or_assign(*ev.project_key, record);
  if (auto failed = write_trust_store(store_path, store)) {
    if (failed->step == TrustStoreWriteError::Step::Serialize) {
      return accept_failed(Error::wrap(fmt::format("trust store JSON serialization failed: {}", failed->message),
                                       Error(failed->message)));
    }
    return store_io(failed->message);
  }
  return fmt::format(
      "ProjectConfigTrustAccepted\nstatus: Trusted\nproject_key: {}\ntrusted_hash: {}\ntrusted_at: {}\nwriter: {}\n"
      "store: {}\n",
      record.project_key, record.trusted_hash, record.trusted_at, record.writer, store_path.string());
}

// Needs the key but not the hash, so a project whose config can't be hashed can still be revoked.
// The folder itself must exist, since the key comes from resolving it on disk.
Result<std::string> revoke(const fs::path& store_path, const fs::path& project) {
  const TrustEvaluation ev = load_project_config_trust(store_path, project);
  if (!ev.project_key) return Error("ProjectConfigTrustRevokeUnavailable: cannot determine canonical project key");
  auto answer = [&](bool removed) {
    return fmt::format("ProjectConfigTrustRevoked\nremoved: {}\nproject_key: {}\nstore: {}\n", removed,
                       *ev.project_key, store_path.string());
  };
  struct stat st;
  // With no store there is no record to remove, so the answer comes before any lock is taken.
  if (::stat(store_path.c_str(), &st) != 0) return answer(false);

  auto lock = TrustStoreLock::acquire(store_path);
  if (!lock) {
    return Error::wrap(fmt::format("ProjectConfigTrustStoreReadFailed: {}", store_path.string()),
                       Error(lock.error().message()));
  }
  auto loaded = deserialize_trust_store(store_path);
  TrustStore store;
  if (auto* err = std::get_if<TrustStoreLoadError>(&loaded)) {
    switch (err->kind) {
      // The store can vanish between the stat above and this read; the answer is the same.
      case TrustStoreLoadError::Kind::NotFound: return answer(false);
      case TrustStoreLoadError::Kind::Io:
        return Error::wrap(fmt::format("ProjectConfigTrustStoreReadFailed: {}", store_path.string()),
                           Error(err->message));
      case TrustStoreLoadError::Kind::Corrupt:
        return Error::wrap(fmt::format("ProjectConfigTrustStoreCorrupt: {}", store_path.string()),
                           Error(err->message));
      case TrustStoreLoadError::Kind::UnsupportedSchemaVersion:
        return Error(fmt::format("ProjectConfigTrustStoreUnsupported: schema version {} is not supported",
                                 err->version));
    }
  } else {
    store = std::move(std::get<TrustStore>(loaded));
  }
  // When the key has no record the function returns before the write, leaving the store file
  // untouched.
  if (store.records.erase(*ev.project_key) == 0) return answer(false);
  if (auto failed = write_trust_store(store_path, store)) {
    switch (failed->step) {
      // This step concerns the parent folder, so the message names that instead of the store.
      case TrustStoreWriteError::Step::CreateDir:
        return Error::wrap(fmt::format("ProjectConfigTrustStoreCreateFailed: {}", store_path.parent_path().string()),
                           Error(failed->message));
      case TrustStoreWriteError::Step::Serialize:
        return Error::wrap("ProjectConfigTrustStoreSerializeFailed", Error(failed->message));
      case TrustStoreWriteError::Step::Write:
        return Error::wrap(fmt::format("ProjectConfigTrustStoreWriteFailed: {}", store_path.string()),
                           Error(failed->message));
    }
  }
  return answer(true);
}

}  // namespace

Result<std::string> run_trust_command(const cli::TrustCommand& command) {
  auto store = require_trust_store_path();
  if (!store) return store.error();
  return std::visit(
      [&](const auto& action) -> Result<std::string> {
        using T = std::decay_t<decltype(action)>;
        // The last branch takes whatever is neither status nor accept. A new action with a project
        // field would compile and run as revoke unless it gets a branch of its own.
        if constexpr (std::is_same_v<T, cli::ProjectConfigStatus>) return status(*store, action.project);
        else if constexpr (std::is_same_v<T, cli::ProjectConfigAccept>) return accept(*store, action.project, action.hash);
        else return revoke(*store, action.project);
      },
      command.project_config);
}

}  // namespace tessarin::edit_safety::trust
