/*
 * Reads Cargo manifests line by line, without a full TOML parser, and finds the one that governs a
 * path. read_cargo_manifest turns one manifest's text into a RustCrate; rust_crate_of climbs from
 * a path's folder towards the root and hands it each indexed manifest until one names a package;
 * RustFolderCrates memoizes that climb by folder. Names and dependencies are stored with "-"
 * turned into "_", so a name passed to depends_on has to be in that form too.
 */
#include "live_index/relations/rust_crates.h"

#include <algorithm>

#include "common/text.h"

namespace tessarin::live_index {
namespace {

std::string crate_ident(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::string_view unquote(std::string_view v) {
  v = text::trim(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

bool is_dependency_table(std::string_view table) {
  // [dependencies], [dev-dependencies], [build-dependencies] and their
  // [target.'cfg(...)'.dependencies] forms.
  for (std::string_view kind : {"dependencies", "dev-dependencies", "build-dependencies"}) {
    if (table == kind || table.ends_with("." + std::string(kind))) return true;
  }
  return false;
}

// "[dependencies.foo]": the dependency it declares, else empty.
std::string_view dependency_of_subtable(std::string_view table) {
  // A match counts at the start or right after a dot. In "dev-dependencies.foo" the first kind is
  // found at 4, after a "-", and is refused; the second kind then matches at 0 and gives foo.
  for (std::string_view kind : {"dependencies.", "dev-dependencies.", "build-dependencies."}) {
    const std::size_t at = table.find(kind);
    if (at != std::string_view::npos && (at == 0 || table[at - 1] == '.')) return unquote(table.substr(at + kind.size()));
  }
  return {};
}

}  // namespace

bool RustCrate::depends_on(std::string_view crate) const {
  // Binary search relies on the sorted list read_cargo_manifest leaves.
  return std::binary_search(dependencies.begin(), dependencies.end(), crate);
}

bool RustCrate::usable_from(const RustCrate& user) const {
  // Both names are tried because a [lib] name can differ from the package name a user's manifest
  // lists.
  return user.manifest == manifest || user.depends_on(name) || user.depends_on(package);
}

std::optional<RustCrate> read_cargo_manifest(std::string_view manifest_path, std::string_view text) {
  RustCrate out;
  out.manifest = std::string(manifest_path);
  const std::size_t slash = manifest_path.rfind('/');
  // The slash stays in dir: "a/b/Cargo.toml" gives "a/b/src/", and a top-level manifest gives
  // "src/".
  const std::string dir = slash == std::string_view::npos ? std::string() : std::string(manifest_path.substr(0, slash + 1));
  out.source_root = dir + "src/";
  std::string package_name;
  std::string lib_name;
  std::string table;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text::trim(text.substr(at, end - at));
    at = end + 1;
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos && line.find('"') == std::string_view::npos)
      line = text::trim(line.substr(0, hash));
    if (line.empty()) continue;
    if (line.front() == '[') {
      // Both brackets of "[[bin]]" go, so the table reads as "bin" and its name key is not taken
      // for the package's.
      std::string_view t = line;
      while (!t.empty() && (t.front() == '[')) t.remove_prefix(1);
      const std::size_t close = t.find(']');
      table = std::string(text::trim(t.substr(0, close)));
      // The header itself declares the dependency; keys below it are not read as more, since
      // is_dependency_table refuses "dependencies.foo".
      if (auto dep = dependency_of_subtable(table); !dep.empty()) out.dependencies.push_back(crate_ident(dep));
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = text::trim(line.substr(0, eq));
    const std::string_view value = line.substr(eq + 1);
    if (table == "package" && key == "name") package_name = std::string(unquote(value));
    if (table == "lib" && key == "name") lib_name = std::string(unquote(value));
    if (is_dependency_table(table)) {
      // "foo.workspace = true" and "foo = { ... }" both declare foo.
      if (const std::size_t dot = key.find('.'); dot != std::string_view::npos) key = key.substr(0, dot);
      key = unquote(key);
      if (!key.empty()) out.dependencies.push_back(crate_ident(key));
    }
  }
  // A manifest without a package name, such as a bare workspace root, sends rust_crate_of on to
  // the next folder up.
  if (package_name.empty()) return std::nullopt;
  out.package = crate_ident(package_name);
  out.name = crate_ident(lib_name.empty() ? package_name : lib_name);
  std::sort(out.dependencies.begin(), out.dependencies.end());
  // std::unique drops equal neighbours, so the sort has to come first.
  out.dependencies.erase(std::unique(out.dependencies.begin(), out.dependencies.end()), out.dependencies.end());
  return out;
}

std::optional<RustCrate> rust_crate_of(const LiveIndex& index, std::string_view path) {
  std::string_view dir = path;
  // For "a/src/x.rs" this tries a/src/Cargo.toml, a/Cargo.toml, then Cargo.toml, and stops once
  // dir is empty.
  while (true) {
    const std::size_t slash = dir.rfind('/');
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
    const std::string manifest = dir.empty() ? std::string("Cargo.toml") : std::string(dir) + "/Cargo.toml";
    if (const IndexedFile* f = index.file(manifest)) {
      if (auto crate = read_cargo_manifest(manifest, f->content)) return crate;
    }
    if (dir.empty()) return std::nullopt;
  }
}

const std::optional<RustCrate>& RustFolderCrates::of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
  // A folder without a crate is remembered as nullopt too, so its climb is not repeated.
  // References handed out survive later inserts, as unordered_map does not move its elements.
  auto [it, fresh] = by_folder_.try_emplace(dir);
  if (fresh) it->second = rust_crate_of(index_, path);
  return it->second;
}

}  // namespace tessarin::live_index
