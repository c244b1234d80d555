/*
 * Decides whether a qualified Rust path leads through one target file, answering Yes, No or
 * Unknown. A path is trimmed and screened first, then judged by its first segment: module
 * keywords, then names that can't be a module here, then the calling file's imports, its child
 * modules and finally crate names. The order matters, since the first step that explains the
 * segment settles the answer. Unknown is kept for paths that nothing held here explains.
 */
#include "live_index/relations/rust_call_paths.h"

#include <algorithm>

#include "common/text.h"

namespace tessarin::live_index {
namespace {

bool lowercase_start(std::string_view s) { return !s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || s[0] == '_'); }

bool standard_crate(std::string_view s) { return s == "std" || s == "core" || s == "alloc"; }

}  // namespace

// The crate lookup must be built before the target's crate is asked of it, so the member
// declaration order matters.
RustCallPaths::RustCallPaths(const LiveIndex& index, std::string_view target)
    : index_(index), paths_(index), target_(target), crates_(index), crate_(crates_.of(target)) {}

bool RustCallPaths::may_use(std::string_view from) {
  if (!crate_) return false;
  const auto& own = crates_.of(from);
  return own && crate_->usable_from(*own);
}

RustCallPaths::Reach RustCallPaths::reaches(std::string_view from, const IndexedFile& file,
                                            std::string_view qualified) {
  std::string_view text = text::trim(qualified);
  if (text.starts_with("::")) return Reach::No;  // an extern crate's absolute path: never this tree's module
  if (text.find("::") == std::string_view::npos) return Reach::Unknown;
  return resolve(from, file, std::string(text), 0);
}

// `path` must contain "::", or taking `rest` throws; `reaches` and the import step both check for
// it.
RustCallPaths::Reach RustCallPaths::resolve(std::string_view from, const IndexedFile& file, const std::string& path,
                                            int depth) {
  const std::size_t sep = path.find("::");
  const std::string first = std::string(text::trim(std::string_view(path).substr(0, sep)));
  const std::string rest = path.substr(sep);  // "::…"
  // The target may sit anywhere in the chain, not just at its end.
  auto leads_here = [&](const std::optional<std::vector<std::string>>& chain) {
    return chain && std::find(chain->begin(), chain->end(), target_) != chain->end();
  };
  if (first == "crate" || first == "self" || first == "super") {
    const auto chain = paths_.resolve_chain(from, path);
    if (!chain) return Reach::Unknown;  // a file outside its crate's module tree
    return leads_here(chain) ? Reach::Yes : Reach::No;
  }
  if (!lowercase_start(first) || standard_crate(first)) return Reach::No;
  // A name the file binds with a use stands for that use's path.
  if (depth == 0) {
    // With `use tokio::fs;`, `fs::f` becomes `tokio::fs::f` and is resolved again. Depth 1 skips
    // this step, so an import starting with its own name can't recurse forever.
    std::string bound = first;
    if (const auto alias = file.import_aliases.find(first); alias != file.import_aliases.end()) bound = alias->second;
    for (const parsing::ReferenceRecord& r : file.references) {
      if (r.kind != parsing::ReferenceKind::Import || r.name != bound || !r.qualified_name) continue;
      const std::string_view use = text::trim(*r.qualified_name);
      if (use.find("::") == std::string_view::npos || use.find('{') != std::string_view::npos) continue;
      return resolve(from, file, std::string(use) + rest, depth + 1);
    }
  }
  // A child module of the file's own.
  if (const auto chain = paths_.resolve_chain(from, path)) return leads_here(chain) ? Reach::Yes : Reach::No;
  if (!crate_) return Reach::Unknown;
  if (first != crate_->name) {
    // Another crate of the workspace, or a dependency outside the tree.
    const auto& own = crates_.of(from);
    return own && (own->depends_on(first) || own->name == first) ? Reach::No : Reach::Unknown;
  }
  if (!may_use(from)) return Reach::No;
  // The first root held decides, so main.rs counts only where lib.rs is absent.
  for (const char* root : {"lib.rs", "main.rs"}) {
    const std::string root_file = crate_->source_root + root;
    if (index_.file(root_file) == nullptr) continue;
    return leads_here(paths_.resolve_chain(root_file, "crate" + rest)) ? Reach::Yes : Reach::No;
  }
  return Reach::Unknown;
}

}  // namespace tessarin::live_index
