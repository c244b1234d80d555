// Gitignore rules: parsing of ignore files and matching of paths against them
// with git's semantics (comments, "!" negation, trailing "/" for folders,
// anchoring by an inner or leading "/", "**"). A rule set remembers the
// folder each file came from; its patterns are relative to that folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessarin::discovery {

enum class IgnoreMatch { none, ignore, whitelist };

struct IgnorePattern {
  std::string glob;       // as matched: no leading "/", no trailing "/", escapes kept
  bool negated = false;   // "!" rule: re-includes
  bool dir_only = false;  // trailing "/": folders only
  bool basename = false;  // no "/" inside: matches the name at any depth
  std::string original;   // the line as written, for messages
};

// Parses one ignore file's text. Lines that hold no rule are dropped.
std::vector<IgnorePattern> parse_ignore_text(std::string_view text);

// The rules of one file, rooted at `base` (a "/"-joined path relative to the
// walk's top, "" for the top itself).
struct IgnoreFile {
  std::string base;
  std::vector<IgnorePattern> patterns;

  // `rel` is relative to `base`. The last matching rule decides.
  IgnoreMatch match(std::string_view rel, bool is_dir) const;
};

// Several ignore files acting as one: later files take precedence over
// earlier ones (add shallow folders first, deep folders last), like git's
// per-folder .gitignore files.
class GitignoreMatcher {
 public:
  explicit GitignoreMatcher(std::filesystem::path root) : root_(std::move(root)) {}

  // Adds the rules of `file`, whose folder is `base` relative to the root.
  Result<void> add_file(const std::filesystem::path& file, std::string base);
  void add(IgnoreFile file) { files_.push_back(std::move(file)); }

  bool empty() const;
  const std::filesystem::path& root() const { return root_; }

  // `rel` is "/"-joined and relative to the root.
  IgnoreMatch matched(std::string_view rel, bool is_dir) const;
  // Like `matched`, but a path is also ignored when one of its parent folders is.
  IgnoreMatch matched_path_or_any_parents(std::string_view rel, bool is_dir) const;

 private:
  std::filesystem::path root_;
  std::vector<IgnoreFile> files_;
};

}  // namespace tessarin::discovery
