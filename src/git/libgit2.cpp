/*
 * Turns a failed libgit2 call into one line of text. failure puts the caller's step name before
 * error_text, which joins the library's last message with the names the two lookups give for its
 * class and code. The message comes from libgit2's per-thread error state, so ask for the text on
 * the thread that failed, before another library call there can replace it.
 */
#include "git/libgit2.h"

#include <fmt/format.h>

#include <array>

namespace tessarin::git {

std::string_view error_class_name(int klass) {
  // The position is the class number, so order matters: class 4 gives "Reference".
  static constexpr std::array<std::string_view, 36> names = {
      "",           "NoMemory", "Os",         "Invalid",  "Reference", "Zlib",     "Repository", "Config",
      "Regex",      "Odb",      "Index",      "Object",   "Net",       "Tag",      "Tree",       "Indexer",
      "Ssl",        "Submodule", "Thread",    "Stash",    "Checkout",  "FetchHead", "Merge",     "Ssh",
      "Filter",     "Revert",   "Callback",   "CherryPick", "Describe", "Rebase",  "Filesystem", "Patch",
      "Worktree",   "Sha",      "Http",       "Internal"};
  // Pins two positions at compile time; a renumbering that leaves both values alone would still
  // pass.
  static_assert(GIT_ERROR_INTERNAL == 35 && GIT_ERROR_WORKTREE == 32);
  // Class 0 and numbers past the table give an empty view, which error_text takes as nothing to
  // add.
  if (klass <= 0 || klass >= static_cast<int>(names.size())) return {};
  return names[static_cast<std::size_t>(klass)];
}

std::string_view error_code_name(int code) {
  switch (code) {
    case GIT_ENOTFOUND: return "NotFound";
    case GIT_EEXISTS: return "Exists";
    case GIT_EAMBIGUOUS: return "Ambiguous";
    case GIT_EBUFS: return "Bufs";
    case GIT_EUSER: return "User";
    case GIT_EBAREREPO: return "BareRepo";
    case GIT_EUNBORNBRANCH: return "UnbornBranch";
    case GIT_EUNMERGED: return "Unmerged";
    case GIT_ENONFASTFORWARD: return "NonFastForward";
    case GIT_EINVALIDSPEC: return "InvalidSpec";
    case GIT_ECONFLICT: return "Conflict";
    case GIT_ELOCKED: return "Locked";
    case GIT_EMODIFIED: return "Modified";
    case GIT_EAUTH: return "Auth";
    case GIT_ECERTIFICATE: return "Certificate";
    case GIT_EAPPLIED: return "Applied";
    case GIT_EPEEL: return "Peel";
    case GIT_EEOF: return "Eof";
    case GIT_EINVALID: return "Invalid";
    case GIT_EUNCOMMITTED: return "Uncommitted";
    case GIT_EDIRECTORY: return "Directory";
    case GIT_EMERGECONFLICT: return "MergeConflict";
    case GIT_PASSTHROUGH: return "Passthrough";
    case GIT_ITEROVER: return "IterOver";
    case GIT_RETRY: return "Retry";
    case GIT_EMISMATCH: return "Mismatch";
    case GIT_EINDEXDIRTY: return "IndexDirty";
    case GIT_EAPPLYFAIL: return "ApplyFail";
    case GIT_EOWNER: return "Owner";
    // Success (0) and the generic GIT_ERROR (-1) end here too.
    default: return {};
  }
}

// A missing reference could end in "; class=Reference (4); code=NotFound (-3)".
std::string error_text(int code) {
  const git_error* e = git_error_last();
  std::string out = e != nullptr && e->message != nullptr ? std::string(e->message) : std::string("unknown error");
  if (e != nullptr) {
    const std::string_view klass = error_class_name(e->klass);
    if (!klass.empty()) out += fmt::format("; class={} ({})", klass, e->klass);
  }
  // The code comes from the caller, not the stored error, so it is added even when no message was
  // set.
  const std::string_view name = error_code_name(code);
  if (!name.empty()) out += fmt::format("; code={} ({})", name, code);
  return out;
}

std::string failure(std::string_view step, int code) { return fmt::format("{}: {}", step, error_text(code)); }

}  // namespace tessarin::git
