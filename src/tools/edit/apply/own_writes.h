// What this server's own edits did to each file: the digest of the content
// each edit was computed from and of the content it wrote, kept for the
// files edited last. A plan computed from bytes that only this server's
// edits have moved on from may be computed again on the new bytes, since
// nothing of anyone else's is in between; any other change is someone
// else's save, and the plan is refused rather than written over it.
#pragma once

#include <filesystem>
#include <string_view>

namespace tessarin::tools::edit {

// `path` is the file the index entry stands for; the digests are of its
// content (sha256 hex, as index entries keep them).
void record_own_write(const std::filesystem::path& path, std::string_view before_digest,
                      std::string_view after_digest);

// Whether the writes recorded for `path` lead from `from_digest` to
// `to_digest` (true when the two are the same).
bool moved_on_only_by_own_writes(const std::filesystem::path& path, std::string_view from_digest,
                                 std::string_view to_digest);

}  // namespace tessarin::tools::edit
