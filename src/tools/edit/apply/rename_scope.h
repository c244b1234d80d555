// Which same-named sites a rename may change: a site belongs to the renamed
// definition only where its file can see the definition (the definition's
// own file, or a file importing it) and, when the name is reached through a
// receiver or a path ("x.close", "a::f"), where that qualifier names the
// definition's module or type. Everything else is left for review. Also the
// refusal of a new name that is no identifier or that a sibling already has.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "live_index/version/store.h"
#include "parsing/model.h"

namespace tessarin::tools::edit {

class RenameScope {
 public:
  // `importers`: the paths of the files importing `path`.
  RenameScope(std::string path, const live_index::IndexedFile& file, std::size_t target_index,
              std::unordered_set<std::string> importers);

  // The site of the name at `offset` in `content` of the file at `path`.
  bool confident(std::string_view path, std::string_view content, std::uint32_t offset) const;
  // Whether the name at `offset` is a path segment on the way to another
  // item ("remove_dir" in Rust's "self::remove_dir::remove_dir"), which a
  // function, method or value never is.
  bool names_another_item(std::string_view content, std::uint32_t offset) const;
  // A definition of the same name beside the target's (an overload stub):
  // in the target's file and, for a member, inside the same type.
  bool beside_target(std::string_view path, std::uint32_t offset) const {
    return path == path_ && (!owner_name_ || (offset >= owner_start_ && offset < owner_end_));
  }

 private:
  bool qualifier_names_target(std::string_view qualifier, std::string_view separator, std::string_view path,
                              std::uint32_t offset) const;

  std::string path_;
  parsing::LanguageId language_;
  std::string name_;
  parsing::SymbolKind kind_;
  std::optional<std::string> module_path_;
  // The enclosing type's name and range, for a member of a class, struct,
  // impl, trait or interface.
  std::optional<std::string> owner_name_;
  std::uint32_t owner_start_ = 0;
  std::uint32_t owner_end_ = 0;
  std::unordered_set<std::string> importers_;
};

// The refusal text for `new_name`, or none when the target may take it.
// `path` is the file's indexed path, for the text.
std::optional<std::string> refuse_new_name(std::string_view path, const live_index::IndexedFile& file,
                                           std::size_t target_index, std::string_view new_name);

// The line around the site (up to 20 bytes on each side), for review lists.
std::string site_snippet(std::string_view content, std::uint32_t start, std::uint32_t end);

}  // namespace tessarin::tools::edit
