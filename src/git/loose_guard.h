// Loose objects read through a checked inflater. libgit2 1.5 loops for
// good in read_loose when a loose file's zlib stream ends early (inflate
// answers Z_BUF_ERROR with no input left, which it takes as "retry"); a
// guard backend in front of the loose one reads each loose file itself,
// bounded, and refuses one whose stream, header or length is not whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

struct git_repository;

namespace tessarin::git {

struct LooseObject {
  std::string type;  // "blob", "tree", "commit" or "tag"
  std::string body;
};

// The object held in a loose file's bytes. Error (libgit2's own wording for
// the same faults) when the bytes are not one whole zlib stream, the header
// is not "{type} {size}\0", or the body is not exactly {size} bytes.
Result<LooseObject> inflate_loose_object(std::string_view file);

// Puts the guard in front of the repository's loose objects (its own
// objects folder and its alternates). Once per handle, before any read.
void guard_loose_objects(git_repository* repo);

}  // namespace tessarin::git
