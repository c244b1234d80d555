// The project's untracked files that the index does not hold: the files the
// ignore-aware walk finds that git's index has no entry for (no status, so
// no tracked file is hashed), kept while nothing they derive from changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "watcher/watch_ahead.h"

namespace tessarin::live_index {
struct LiveIndex;
}

namespace tessarin::tools::search_tools {

// The untracked paths of the repository found from `root` upward, relative
// to `root` with "/" separators, in byte order without duplicates. Symbolic
// links, paths outside `root` (when it lies below the working directory) and
// paths that are not UTF-8 are left out. Any failure gives an empty list.
std::vector<std::string> list_untracked_files(const std::filesystem::path& root);

// The same for the server's root (else the discovered project root), less
// the paths `searched` holds: the version the answer came from, so a file
// the watcher indexes meanwhile is still named. One listing is kept per
// project. Until the server's watcher watches every folder it walked, it is
// reused while the watcher has seen no change and the walked folders and
// their ignore files are unchanged on disk; from then on the watcher's
// journal says which paths changed, and only those are looked at again
// (a folder or an edited ignore file's folder is walked below it). A change
// of git's index re-reads the index alone; a lost journal, an overflow,
// another watcher or a changed exclude file walk the whole tree again. A
// listing that needs no work (the journal quiet or naming only files it
// holds saved in place) is answered on the calling task; any other work
// runs on the blocking pool when the server has one.
asio::awaitable<std::vector<std::string>> list_untracked_unindexed_files(const ToolContext& server,
                                                                         const live_index::LiveIndex& searched);

// Makes the project's listing ahead of the first miss, on `pool`: now
// (beside the load, whose walk it matches) and again each time a watcher
// attaches to `status`, so that the hand-over to its journal (or a walk,
// when the tree moved meanwhile) is not a miss's to wait for. With
// `ahead`, its watches are placed first, so that the listing follows their
// journal from the start and no miss compares the folders with the disk.
void keep_untracked_listing_ready(const std::filesystem::path& root,
                                  const std::shared_ptr<watcher::WatcherStatus>& status, runtime::BlockingPool& pool,
                                  std::shared_ptr<watcher::WatchAhead> ahead = nullptr);

// Drops the listing kept for the project whose watcher reports to
// `status`: a closed project's folders and paths would otherwise stay for
// the life of the process, and a later project's status made at the same
// address would find them.
void forget_untracked_listing(const watcher::WatcherStatus* status);

// Whole walks made so far in this process (for tests).
std::uint64_t untracked_walk_count();

// Sets how long a listing waits for a watcher behind on its reads before
// it walks instead (250 ms unless set) and returns the bound it replaces.
// For tests: a loaded machine's scheduler keeps to no bound of theirs.
std::chrono::milliseconds set_journal_wait_for_testing(std::chrono::milliseconds at_most);

// The filter step alone: the paths `index` does not hold, order kept.
std::vector<std::string> drop_indexed_paths(std::vector<std::string> paths, const live_index::LiveIndex& index);

}  // namespace tessarin::tools::search_tools
