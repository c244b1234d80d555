#include "edit_safety/paths.h"

#include <climits>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace tessarin::edit_safety {

namespace fs = std::filesystem;

namespace {

std::string outside_text(std::string_view path) { return fmt::format("path '{}' is outside the repository", path); }

bool has_parent_component(const fs::path& p) {
  for (const fs::path& part : p) {
    if (part == "..") return true;
  }
  return false;
}

Result<fs::path> canonical_root(const fs::path& root) {
  std::error_code ec;
  fs::path c = fs::canonical(root, ec);
  if (ec) return Error(fmt::format("cannot resolve repo root: {}", ec.message()));
  return c;
}

}  // namespace

bool path_is_within(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    // A trailing separator shows up as an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

bool is_outside_repository_error(std::string_view text) {
  return text.find("outside the repository") != std::string_view::npos;
}

Result<fs::path> resolve_path_in_repo(const fs::path& root, std::string_view relative_path) {
  // The file-system calls end a path at its first NUL byte, so such a path
  // would name another file than the one checked; it names no file at all.
  if (relative_path.find('\0') != std::string_view::npos) {
    return Error(fmt::format("cannot resolve path '{}': path contains a NUL byte", relative_path));
  }
  const fs::path rel{std::string(relative_path)};
  if (has_parent_component(rel)) return Error(outside_text(relative_path));
  Result<fs::path> base = canonical_root(root);
  if (!base.ok()) return base.error();
  std::error_code ec;
  fs::path resolved = fs::canonical(root / rel, ec);
  if (ec) return Error(fmt::format("cannot resolve path '{}': {}", relative_path, ec.message()));
  if (!path_is_within(resolved, *base)) return Error(outside_text(relative_path));
  return resolved;
}

Result<fs::path> resolve_edit_path(const fs::path& root, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Error(fmt::format("cannot resolve path '{}': path contains a NUL byte", path));
  }
  const fs::path rel{std::string(path)};
  if (rel.is_absolute() || has_parent_component(rel)) return Error(outside_text(path));
  Result<fs::path> found = resolve_path_in_repo(root, path);
  if (found.ok() || is_outside_repository_error(found.error().message())) return found;

  Result<fs::path> base = canonical_root(root);
  if (!base.ok()) return base.error();
  // A file that does not exist yet: the nearest entry that does exist (a
  // link counts as an entry) must resolve inside the root, so that a missing
  // file under a linked-out folder or a dangling link is not let through.
  // The walk up cuts one string in place: a path::parent_path() a step
  // splits the whole path again, and a path of tens of thousands of
  // components took minutes. A prefix longer than PATH_MAX names no entry
  // the kernel would look up, so it is cut without a look.
  std::string probe = (*base / rel).native();
  std::error_code ec;
  while (probe.size() >= PATH_MAX || !fs::exists(fs::symlink_status(probe, ec))) {
    if (probe.size() <= 1) return Error(outside_text(path));
    const bool trailing = probe.back() == '/';
    if (!trailing) {
      const std::size_t slash = probe.rfind('/');
      if (slash == std::string::npos) return Error(outside_text(path));
      probe.resize(slash);
    }
    while (probe.size() > 1 && probe.back() == '/') probe.pop_back();
    if (probe.empty()) probe = "/";
  }
  fs::path ancestor = fs::canonical(probe, ec);
  if (ec || !path_is_within(ancestor, *base)) return Error(outside_text(path));
  return *base / rel;
}

}  // namespace tessarin::edit_safety
