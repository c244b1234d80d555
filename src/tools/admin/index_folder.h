// index_folder: makes a folder the project of this server. It checks the
// folder, optionally clears its snapshot, stops the running watcher,
// rebuilds the whole index on the blocking pool, re-points the repository
// root, and starts a new watcher and history computation. One switch runs at
// a time (the server's IndexSwitchLock, from the reset to the last step).
// Once the rebuild has started the call finishes its steps whatever happens
// to the request; only the answer may be dropped.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tools/core/tool_inputs.h"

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

}  // namespace tessarin::tools
