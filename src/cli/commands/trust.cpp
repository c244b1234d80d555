/*
 * Carries out the three project-config trust actions, returning either the text block to print or
 * an error. Each action first evaluates the project, which supplies its key in the record map and
 * the current hash of its configuration. The two actions that change trust then take the store
 * lock, load the whole store, alter one record in memory and write the store back while the lock
 * is still held. A store that exists but cannot be understood stops the action and is never
 * overwritten.
 */
#include "cli/commands/trust.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "edit_safety/trust/evaluation.h"
#include "edit_safety/trust/store.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace tessarin::cli {
namespace {

// Gives the errors of `accept` one common outer message, with the specific cause wrapped inside.
// The hash mismatch is the exception and carries its own leading word.
Error accept_failed(Error cause) { return Error::wrap("ProjectConfigTrustAcceptFailed", cause); }

// Nests three levels: the bare message innermost, the I/O wording around it, and the common accept
// message outermost.
Error store_io(const std::string& message) {
  return accept_failed(Error::wrap(fmt::format("trust store I/O error: {}", message), Error(message)));
}

// Takes no lock and returns no error of its own: a project without a key is still reported, with
// the key shown as unavailable.
Result<std::string> status(const fs::path& store, const fs::path& project) {
  const edit_safety::trust::TrustEvaluation ev = edit_safety::trust::load_project_config_trust(store, project);
  std::string out = "ProjectConfigTrustStatus\n";
  out += fmt::format("status: {}\n", edit_safety::trust::trust_status_name(ev.status));
  // Printed only for changed content, to be compared with the actual hash below, so the number of
  // lines in the block varies with the status.
  if (ev.status.kind == edit_safety::trust::TrustStatus::Kind::ContentChanged)
    out += fmt::format("expected_hash: {}\n", ev.status.expected_hash);
  out += fmt::format("actual_hash: {}\n", ev.actual_hash);
  out += fmt::format("project_key: {}\n", ev.project_key ? *ev.project_key : std::string("unavailable"));
  out += fmt::format("store: {}\n", store.string());
  for (const auto& w : ev.warnings) out += fmt::format("warning: {}\n", edit_safety::trust::collapse_whitespace(w));
  return out;
}

// The caller must name the hash being trusted, and the configuration is evaluated again here. If
// status showed hash A and the content has since become B, accepting A fails on the comparison and
// B is not trusted unseen.
Result<std::string> accept(const fs::path& store_path, const fs::path& project, const std::string& hash) {
  const edit_safety::trust::TrustEvaluation ev = edit_safety::trust::load_project_config_trust(store_path, project);
  if (hash != ev.actual_hash) {
    return Error(fmt::format(
        "ProjectConfigTrustHashMismatch: --hash {} does not match current actual_hash {}; refusing to record trust",
        hash, ev.actual_hash));
  }
  if (!ev.project_key) return accept_failed(Error("cannot determine canonical project key"));
  // Equality with the actual hash does not prove the form, because two equal malformed strings
  // would pass the comparison above.
  if (!edit_safety::trust::is_trust_hash(hash))
    return accept_failed(Error("refusing to record malformed project config hash"));

  // Held across the read-modify-write, so concurrent accepts keep every record.
  auto lock = edit_safety::trust::TrustStoreLock::acquire(store_path);
  if (!lock) return store_io(lock.error().message());
  edit_safety::trust::TrustStore store;
  auto loaded = edit_safety::trust::deserialize_trust_store(store_path);
  if (auto* err = std::get_if<edit_safety::trust::TrustStoreLoadError>(&loaded)) {
    switch (err->kind) {
      // No store yet: `store` stays empty, and the write below saves it with this first record.
      case edit_safety::trust::TrustStoreLoadError::Kind::NotFound:
        break;
      // An unknown schema or a corrupt store must end here. Going on with the empty `store` would
      // replace the file and lose the records of other projects.
      case edit_safety::trust::TrustStoreLoadError::Kind::UnsupportedSchemaVersion:
        return accept_failed(Error(fmt::format("trust store schema version {} is not supported", err->version)));
      case edit_safety::trust::TrustStoreLoadError::Kind::Corrupt:
        return accept_failed(Error(fmt::format("trust store is corrupt: {}", err->message)));
      case edit_safety::trust::TrustStoreLoadError::Kind::Io:
        return store_io(err->message);
    }
  } else {
    store = std::move(std::get<edit_safety::trust::TrustStore>(loaded));
  }
  edit_safety::trust::TrustRecord record{*ev.project_key, hash, edit_safety::trust::rfc3339_utc_now(),
                                         edit_safety::trust::trust_writer()};
  // Keyed by project, so accepting the same project again replaces its hash, time and writer, and
  // there is one record per key.
  store.records.insert_or_assign(*ev.project_key, record);
  if (auto failed = edit_safety::trust::write_trust_store(store_path, store)) {
    // Serialization has its own message; the remaining write steps are reported as I/O errors.
    if (failed->step == edit_safety::trust::TrustStoreWriteError::Step::Serialize) {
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

// Asking twice is no error: when there is nothing to remove, the result is still a success block,
// with "removed: false".
Result<std::string> revoke(const fs::path& store_path, const fs::path& project) {
  const edit_safety::trust::TrustEvaluation ev = edit_safety::trust::load_project_config_trust(store_path, project);
  if (!ev.project_key) return Error("ProjectConfigTrustRevokeUnavailable: cannot determine canonical project key");
  auto answer = [&](bool removed) {
    return fmt::format("ProjectConfigTrustRevoked\nremoved: {}\nproject_key: {}\nstore: {}\n", removed,
                       *ev.project_key, store_path.string());
  };
  struct stat st;
  // Without a store there is nothing to revoke, so this ends before a lock is requested.
  if (::stat(store_path.c_str(), &st) != 0) return answer(false);

  auto lock = edit_safety::trust::TrustStoreLock::acquire(store_path);
  if (!lock) {
    return Error::wrap(fmt::format("ProjectConfigTrustStoreReadFailed: {}", store_path.string()),
                       Error(lock.error().message()));
  }
  auto loaded = edit_safety::trust::deserialize_trust_store(store_path);
  edit_safety::trust::TrustStore store;
  if (auto* err = std::get_if<edit_safety::trust::TrustStoreLoadError>(&loaded)) {
    switch (err->kind) {
      case edit_safety::trust::TrustStoreLoadError::Kind::NotFound:
        // The store can disappear between the check above and this load, which gives the same
        // answer as a store that was missing from the start.
        return answer(false);
      case edit_safety::trust::TrustStoreLoadError::Kind::Io:
        return Error::wrap(fmt::format("ProjectConfigTrustStoreReadFailed: {}", store_path.string()),
                           Error(err->message));
      case edit_safety::trust::TrustStoreLoadError::Kind::Corrupt:
        return Error::wrap(fmt::format("ProjectConfigTrustStoreCorrupt: {}", store_path.string()),
                           Error(err->message));
      case edit_safety::trust::TrustStoreLoadError::Kind::UnsupportedSchemaVersion:
        return Error(fmt::format("ProjectConfigTrustStoreUnsupported: schema version {} is not supported",
                                 err->version));
    }
  } else {
    store = std::move(std::get<edit_safety::trust::TrustStore>(loaded));
  }
  // `erase` returns the number of records removed. Zero means the project had none, and the file
  // is left unwritten.
  if (store.records.erase(*ev.project_key) == 0) return answer(false);
  if (auto failed = edit_safety::trust::write_trust_store(store_path, store)) {
    // Each step gets its own leading word, and a folder that could not be created is named by the
    // store's parent path.
    switch (failed->step) {
      case edit_safety::trust::TrustStoreWriteError::Step::CreateDir:
        return Error::wrap(fmt::format("ProjectConfigTrustStoreCreateFailed: {}", store_path.parent_path().string()),
                           Error(failed->message));
      case edit_safety::trust::TrustStoreWriteError::Step::Serialize:
        return Error::wrap("ProjectConfigTrustStoreSerializeFailed", Error(failed->message));
      case edit_safety::trust::TrustStoreWriteError::Step::Write:
        return Error::wrap(fmt::format("ProjectConfigTrustStoreWriteFailed: {}", store_path.string()),
                           Error(failed->message));
    }
  }
  return answer(true);
}

}  // namespace

// The store path is resolved before the action is looked at, so a failure there is returned alike
// for all three.
Result<std::string> run_trust_command(const cli::TrustCommand& command) {
  auto store = edit_safety::trust::require_trust_store_path();
  if (!store) return store.error();
  return std::visit(
      [&](const auto& action) -> Result<std::string> {
        using T = std::decay_t<decltype(action)>;
        // The last branch takes whatever is neither status nor accept. A new alternative in the
        // variant needs its own branch here, or it would be handled as a revoke if it has a
        // `project` field.
        if constexpr (std::is_same_v<T, cli::ProjectConfigStatus>) return status(*store, action.project);
        else if constexpr (std::is_same_v<T, cli::ProjectConfigAccept>) return accept(*store, action.project, action.hash);
        else return revoke(*store, action.project);
      },
      command.project_config);
}

}  // namespace tessarin::cli
