// The project's indexable files: the ignore-aware walk keeps regular files
// whose extension names a known language, drops build-output folders, tags
// each file and sorts the list by lower-cased path (walk order on ties).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "discovery/admission.h"
#include "discovery/gitignore.h"
#include "discovery/walker.h"
#include "parsing/model.h"

namespace tessarin::discovery {

inline constexpr std::uint64_t kDefaultMaxIndexFiles = 200000;
inline constexpr std::uint64_t kDefaultMaxIndexBytes = 17179869184ULL;

struct DiscoveredFile {
  std::string relative_path;
  // Text, not a path object: that also keeps a list of the components,
  // some 550 bytes a file for as long as a listing of the tree is held.
  std::string absolute_path;
  discovery::PathTags path_tags;
  parsing::LanguageId language;
  std::uint64_t size = 0;  // with DiscoverSizes::yes: the size on disk at the walk, 0 when unreadable
};

// Whether discover_files also takes each listed file's size, on the walker
// that read its folder.
enum class DiscoverSizes { no, yes };

// A file left out because its relative path, once decoded, is that of a file
// listed before it: names that are not valid UTF-8 can decode alike.
struct PathClash {
  std::string relative_path;
  std::filesystem::path absolute_path;
};

// The relative paths handed out so far.
class RelativePaths {
 public:
  // False, after a warn event, when `relative_path` is already taken.
  bool claim(const std::string& relative_path, const std::filesystem::path& absolute_path);

 private:
  std::unordered_set<std::string> taken_;
};

// A positive whole number from the environment ("+5000" and surrounding
// blanks accepted); none for unset, bad or zero values.
std::optional<std::uint64_t> env_limit(const char* name);

std::optional<std::string> cargo_target_dir_name(const std::filesystem::path& root);
bool is_cargo_target_path(std::string_view relative_path, const std::optional<std::string>& name);

// The text after the last "." of a file name; none for dot-files and names without one.
std::optional<std::string> file_extension(std::string_view file_name);

// `abs` relative to `root` (both canonical) as "/"-joined text with invalid
// sequences replaced; none when `abs` does not lie below `root`.
std::optional<std::string> relative_below_root(const std::string& abs, const std::string& root);

// "tree too large to index (…)" with the counts and limits.
std::string limit_message(std::uint64_t files, std::uint64_t bytes, std::uint64_t max_files, std::uint64_t max_bytes);

// Where the files a walk reported lie, as realpath says, with one realpath a
// folder instead of one a file: a file that is no link now lies where its
// folder's canonical path and its name say. Consecutive files of one folder
// share the folder's look-up. One instance per thread.
class WalkedFileResolver {
 public:
  struct Resolved {
    std::filesystem::path absolute;  // canonical, or the walked path when that fails
    std::uint64_t size = 0;          // of what `absolute` names; 0 when unknown
  };
  Resolved resolve(const std::filesystem::path& walked);

 private:
  std::filesystem::path folder_;
  std::filesystem::path canonical_folder_;
};

// Files whose relative path is taken go to `clashes` when given.
Result<std::vector<DiscoveredFile>> discover_files(const std::filesystem::path& root,
                                                   const WalkOptions& options = {},
                                                   std::vector<PathClash>* clashes = nullptr,
                                                   DiscoverSizes sizes = DiscoverSizes::no);

// discover_files' verdict on one path at a time, with the disk as it is
// now: the walk's rules, a regular file, a known language, not under the
// build-output folder. Not for use from several threads at once.
class DiscoveryFilter {
 public:
  explicit DiscoveryFilter(const std::filesystem::path& root);

  // The canonical root.
  const std::filesystem::path& root() const { return root_; }
  // True when discover_files would list `abs`: a path below the root (as
  // given or canonical) joined with names.
  bool lists(const std::filesystem::path& abs) const;
  // `abs` rebased onto the canonical root; none for a path outside the root.
  std::optional<std::filesystem::path> below_root(const std::filesystem::path& abs) const;

 private:
  std::filesystem::path root_;
  std::string root_text_;
  std::string given_text_;
  std::optional<std::string> target_name_;
  WalkRules rules_;
};

// The root's .gitignore rules (and those of folders down to depth 6) as one
// matcher; none when the root has no .gitignore or no rules are found.
std::optional<GitignoreMatcher> build_gitignore_matcher(const std::filesystem::path& root);

std::string relative_slash_path(const std::filesystem::path& path, const std::filesystem::path& root);

// Sorts by (lower-cased relative path, original position).
void sort_by_lowercase_path(std::vector<DiscoveredFile>& files);

}  // namespace tessarin::discovery
