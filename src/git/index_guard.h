// An index whose header promises more entries than its bytes can hold.
// libgit2 sizes its entry table from that count before it parses a single
// entry, so a few hundred hostile bytes claiming two billion entries cost
// half a gigabyte and seconds of work on every read, only to fail with
// "invalid entry". Invariant: the callers check here before each read of
// the index and fail as libgit2 would, with its own message.
#pragma once

struct git_index;
struct git_repository;

namespace tessarin::git {

// GIT_ERROR, with libgit2's last error set to its own message for an index
// cut short ("invalid data in index - invalid entry"), when the
// repository's index file holds fewer bytes than its entry count needs;
// 0 otherwise (no index, or one whose faults libgit2 finds cheaply).
int refuse_oversized_index_count(git_repository* repo);

// git_repository_index after that check: what reads the index itself.
int guarded_repository_index(git_index** out, git_repository* repo);

}  // namespace tessarin::git
