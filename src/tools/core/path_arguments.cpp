/*
 * Rewrites absolute path arguments inside the project root to root-relative text, in place. Path
 * and root are both resolved through the file system, normalised and compared by component. When a
 * path is not absolute, cannot be resolved or lies outside, the lookup gives none and the argument
 * keeps its text.
 */
#include "tools/core/path_arguments.h"

#include <array>
#include <system_error>

namespace tessarin::tools {

namespace {

constexpr std::array<std::string_view, 6> kPathKeys = {"path",         "file",         "path_prefix",
                                                       "current_file", "changed_with", "anchor_path"};
constexpr std::array<std::string_view, 2> kEntryLists = {"targets", "edits"};

// `path` below `base`, both canonical: the remaining components joined by "/".
std::optional<std::string> below(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  // Comparing whole components keeps /p/foobar from passing as below /p/foo. With that base,
  // /p/foo/src/a.c leaves "src/a.c".
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out += '/';
    out += p->string();
  }
  return out;
}

void rewrite_member(ojson& object, std::string_view key, const std::filesystem::path& root) {
  auto it = object.find(std::string(key));
  // Missing members and those that are not strings are left untouched.
  if (it == object.end() || !it->is_string()) return;
  if (auto rel = relative_inside_root(it->get_ref<const std::string&>(), root)) *it = std::move(*rel);
}

}  // namespace

std::optional<std::string> relative_inside_root(std::string_view text, const std::filesystem::path& root) {
  if (text.empty() || text.front() != '/') return std::nullopt;
  std::error_code ec;
  // Symlinks on the way are followed, so a link out of the tree stays outside.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::path(text), ec);
  if (ec) return std::nullopt;
  const std::filesystem::path base = std::filesystem::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  return below(resolved.lexically_normal(), base.lexically_normal());
}

void relativize_path_arguments(std::string_view tool_name, ojson& args,
                               const std::optional<std::filesystem::path>& root) {
  if (!root || !args.is_object() || tool_name == "index_folder") return;
  for (std::string_view key : kPathKeys) rewrite_member(args, key, *root);
  for (std::string_view list : kEntryLists) {
    auto it = args.find(std::string(list));
    if (it == args.end() || !it->is_array()) continue;
    for (ojson& entry : *it) {
      // Within list entries only "path" is looked at, not the other keys.
      if (entry.is_object()) rewrite_member(entry, "path", *root);
    }
  }
}

}  // namespace tessarin::tools
