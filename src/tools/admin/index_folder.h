// index_folder: makes a folder the project of this server. It checks the
// folder, optionally clears its snapshot, stops the running watcher,
// rebuilds the whole index on the blocking pool, re-points the repository
// root, and starts a new watcher and history computation. One switch runs at
// a time (the server's IndexSwitchLock, from the reset to the last step).
// Once the rebuild has started the call finishes its steps whatever happens
// to the request; only the answer may be dropped.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "edit_safety/idempotency.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::live_index::persist {
struct SnapshotResetOutcome;
}

namespace tessarin::tools {

class ToolCatalogue;
struct ToolContext;

// Every outcome, failures included, is an answer text.
boost::asio::awaitable<std::string> execute_index_folder(const ToolContext& server, IndexFolderInput input);

// Takes the server's running watcher out of its slot, raises its stop flag
// and waits up to `deadline` for it to end; past that, warns and aborts it
// (its OS watches go with it).
boost::asio::awaitable<void> stop_running_watcher(const ToolContext& server,
                                                  std::chrono::milliseconds deadline = std::chrono::seconds(2));

void install_index_folder(ToolCatalogue& catalogue);

// The answer that refuses a system folder (one line, its blanks included).
std::string sensitive_path_refusal(const std::filesystem::path& canonical);

// "Reset: scope=… | removed={} | missing={}", the answer's line after a reset.
std::string format_reset_line(const live_index::persist::SnapshotResetOutcome& outcome);

// A stored success names a load: it replays only while the current root is
// that folder. Otherwise the call runs again under the key, in the store that
// holds the key's record (`rerun`); nothing comes back then.
std::optional<std::string> replay_if_still_valid(edit_safety::IdempotencyReplay& replay,
                                                 const std::filesystem::path& canonical,
                                                 const std::optional<std::filesystem::path>& current,
                                                 std::optional<edit_safety::IdempotencyReservation>& rerun,
                                                 const std::string& key, bool reset);
std::optional<edit_safety::IdempotencyReservation> rerun_reservation(const std::filesystem::path& canonical,
                                                                     const std::optional<std::filesystem::path>& current,
                                                                     const std::string& key, bool reset);

}  // namespace tessarin::tools
