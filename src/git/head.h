// Reading a repository's HEAD and how far it moved from an earlier commit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "common/error.h"

namespace tessarin::git {

// The repository is found by discovery from `root`; the id is 40 lower-case
// hex digits.
Result<std::string> read_head_commit_oid(const std::filesystem::path& root);

struct NoSharedHistory {};
struct CommitsAhead {
  std::uint32_t count = 0;  // at most the cap
};
using HeadMove = std::variant<NoSharedHistory, CommitsAhead>;

// How many commits `head` has that `earlier` lacks, counted up to `cap`. An
// `earlier` that names no commit of the repository (rewritten and collected
// history, a re-clone, no id at all) shares no history with it. Failing to
// open the repository or to resolve `head` is an error.
Result<HeadMove> head_move_since(const std::filesystem::path& root, const std::string& earlier, const std::string& head,
                                 std::uint32_t cap);

}  // namespace tessarin::git
