#include "live_index/relations/rust_use_paths.h"

#include <algorithm>

#include "live_index/relations/changed_paths.h"
#include "live_index/relations/module_paths.h"

namespace tessarin::live_index {
namespace {

constexpr int kMaxReexportHops = 2;

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t sep = path.find("::", at);
    std::string_view seg = path.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at);
    while (!seg.empty() && (seg.front() == ' ' || seg.front() == '\t')) seg.remove_prefix(1);
    while (!seg.empty() && (seg.back() == ' ' || seg.back() == '\t')) seg.remove_suffix(1);
    out.emplace_back(seg);
    if (sep == std::string_view::npos) break;
    at = sep + 2;
  }
  return out;
}

// The folder holding the crate's module tree, with its trailing "/".
std::optional<std::string> crate_root(std::string_view path) {
  if (path.starts_with("src/")) return std::string("src/");
  const std::size_t at = path.find("/src/");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(0, at + 5));
}

// The module of a file, as segments below the crate root.
std::vector<std::string> module_of(std::string_view path) {
  std::vector<std::string> out;
  const auto module = module_path_of_file(path, parsing::LanguageId::Rust);
  if (!module) return out;
  auto segments = split_path(*module);
  out.assign(segments.begin() + 1, segments.end());  // after "crate"
  return out;
}

std::string cache_key(const std::string& root, const std::vector<std::string>& segments) {
  std::string key = root;
  for (const auto& s : segments) key.append("::").append(s);
  return key;
}

}  // namespace

const IndexedFile* RustUsePaths::module_file(const std::string& root, const std::vector<std::string>& segments,
                                             std::string* path) const {
  std::string base = root;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i != 0) base += '/';
    base += segments[i];
  }
  const char* const kRootFiles[] = {"lib.rs", "main.rs"};
  const char* const kModuleFiles[] = {".rs", "/mod.rs"};
  for (const char* suffix : segments.empty() ? kRootFiles : kModuleFiles) {
    std::string candidate = base + suffix;
    probed(candidate);
    if (const IndexedFile* f = index_.file(candidate)) {
      if (path != nullptr) *path = std::move(candidate);
      return f;
    }
  }
  return nullptr;
}

void RustUsePaths::probed(const std::string& path) const {
  for (auto& level : probes_) level.push_back(path);
}

std::vector<std::string> RustUsePaths::take_probes() {
  std::vector<std::string> out = std::move(probes_.front());
  probes_.front().clear();
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> RustUsePaths::resolve(std::string_view from, std::string_view use_path) {
  auto chain = resolve_from(from, use_path, 0);
  if (!chain) return std::nullopt;
  return chain->empty() ? std::string() : chain->back();
}

std::optional<std::vector<std::string>> RustUsePaths::resolve_chain(std::string_view from, std::string_view use_path) {
  return resolve_from(from, use_path, 0);
}

std::optional<std::vector<std::string>> RustUsePaths::resolve_from(std::string_view from, std::string_view use_path,
                                                                   int hops) {
  const auto root = crate_root(from);
  if (!root || use_path.empty()) return std::nullopt;
  std::vector<std::string> segments = split_path(use_path);
  if (segments.empty() || segments.front().empty()) return std::nullopt;  // "::name" is another crate
  std::vector<std::string> base = module_of(from);
  std::size_t i = 0;
  if (segments[0] == "crate") {
    base.clear();
    i = 1;
  } else if (segments[0] == "self") {
    i = 1;
  } else if (segments[0] == "super") {
    while (i < segments.size() && segments[i] == "super") {
      if (base.empty()) return std::vector<std::string>();
      base.pop_back();
      ++i;
    }
  } else {
    // A first segment that is no child module names another crate.
    std::vector<std::string> child = base;
    child.push_back(segments[0]);
    if (module_file(*root, child, nullptr) == nullptr) return std::nullopt;
  }
  base.insert(base.end(), segments.begin() + static_cast<std::ptrdiff_t>(i), segments.end());
  return resolve_in(*root, std::move(base), hops);
}

std::vector<std::string> RustUsePaths::resolve_in(const std::string& root, std::vector<std::string> segments,
                                                  int hops) {
  // "a::b::self" and "a::b::*" name the module a::b.
  if (!segments.empty() && (segments.back() == "self" || segments.back() == "*")) segments.pop_back();
  const std::string key = cache_key(root, segments) + "#" + std::to_string(hops);
  if (auto it = cache_.find(key); it != cache_.end()) {
    if (!it->second.done) met_cycle_ = true;  // a cycle of re-exports resolves nowhere
    for (const std::string& p : it->second.probes) probed(p);
    return it->second.chain;
  }
  cache_[key] = {};
  probes_.emplace_back();

  // The longest prefix with a module file; a folder without its mod.rs
  // does not end the walk.
  std::size_t i = segments.size();
  std::string module_path;
  const IndexedFile* file = nullptr;
  for (;; --i) {
    std::vector<std::string> prefix(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(i));
    file = module_file(root, prefix, &module_path);
    if (file != nullptr || i == 0) break;
  }
  std::vector<std::string> chain;
  if (file != nullptr) chain.push_back(module_path);
  if (file != nullptr && i < segments.size()) {
    // An item of the module file: defined there, or brought in by one of
    // its uses (a re-export), whose files join the chain.
    const std::string item = segments[i];
    auto defines = [&](const IndexedFile& f) {
      return std::any_of(f.symbols.begin(), f.symbols.end(),
                         [&](const parsing::SymbolRecord& s) { return s.name == item; });
    };
    if (!defines(*file) && hops < kMaxReexportHops) {
      for (const parsing::ReferenceRecord& r : file->references) {
        if (r.kind != parsing::ReferenceKind::Import) continue;
        const bool named = r.name == item;
        if (!named && r.name != "*") continue;
        const std::string text = r.qualified_name ? *r.qualified_name : r.name;
        auto next = resolve_from(module_path, text, hops + 1);
        if (!next || next->empty()) continue;
        // A glob use: the item is there when that module file defines it.
        if (!named) {
          probed(next->back());
          const IndexedFile* g = index_.file(next->back());
          if (g == nullptr || !defines(*g)) continue;
        }
        chain.insert(chain.end(), next->begin(), next->end());
        break;
      }
    }
  }
  Cached& cached = cache_[key];
  cached.chain = chain;
  cached.probes = std::move(probes_.back());
  cached.done = true;
  probes_.pop_back();
  return chain;
}

void ResolvedRustUses::resolve_file(RustUsePaths& paths, const std::string& path, const IndexedFile& file) {
  const std::string_view from = *atoms_.find(path)->get();
  Resolved& r = resolved_[from];
  for (std::size_t i = 0; i < file.references.size(); ++i) {
    const parsing::ReferenceRecord& ref = file.references[i];
    if (ref.kind != parsing::ReferenceKind::Import) continue;
    auto chain = paths.resolve_chain(path, ref.qualified_name ? *ref.qualified_name : ref.name);
    if (!chain) continue;
    Use use{static_cast<std::uint32_t>(i), {}};
    use.chain.reserve(chain->size());
    for (std::string& p : *chain) {
      const std::string_view held = *paths_.insert(std::move(p)).first;
      if (std::find(use.chain.begin(), use.chain.end(), held) == use.chain.end()) use.chain.push_back(held);
    }
    r.uses.push_back(std::move(use));
  }
  r.probes = paths.take_probes();
}

// The uses of an unchanged file, over this object's own strings.
void ResolvedRustUses::keep(std::string_view from, const Resolved& old) {
  Resolved& r = resolved_[from];
  r.probes = old.probes;
  r.uses.reserve(old.uses.size());
  for (const Use& u : old.uses) {
    Use use{u.ref, {}};
    use.chain.reserve(u.chain.size());
    for (std::string_view p : u.chain) use.chain.push_back(*paths_.emplace(p).first);
    r.uses.push_back(std::move(use));
  }
}

// The uses by file and by the files on their chains, in path order.
void ResolvedRustUses::index_through() {
  for (const auto& [from, r] : resolved_) {
    if (r.uses.empty()) continue;
    uses_[from] = r.uses;
    for (const Use& u : r.uses) {
      for (std::string_view held : u.chain) through_[held].push_back({from, u.ref});
    }
  }
  for (auto& [_, via] : through_) {
    std::sort(via.begin(), via.end(), [](const Via& a, const Via& b) {
      return a.from != b.from ? a.from < b.from : a.ref < b.ref;
    });
  }
}

namespace {

bool has_imports(const IndexedFile& file) {
  return std::any_of(file.references.begin(), file.references.end(),
                     [](const parsing::ReferenceRecord& r) { return r.kind == parsing::ReferenceKind::Import; });
}

}  // namespace

ResolvedRustUses::ResolvedRustUses(const LiveIndex& index) : files_(index.files), atoms_(index.path_atoms) {
  RustUsePaths paths(index);
  index.files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& file) {
    if (file->language != parsing::LanguageId::Rust || !has_imports(*file)) return;
    if (path_atom(index, path).empty()) return;  // no query reaches a file without its atom
    resolve_file(paths, path, *file);
  });
  met_cycle_ = paths.met_cycle();
  index_through();
}

ResolvedRustUses::ResolvedRustUses(const LiveIndex& index, const ResolvedRustUses& base)
    : files_(index.files), atoms_(index.path_atoms) {
  const std::vector<std::string> changed = changed_paths(base.files_, base.atoms_, index);
  auto is_changed = [&](const std::string& p) { return std::binary_search(changed.begin(), changed.end(), p); };
  // A cycle makes answers depend on the order of the walk: only a walk over
  // every file gives what a fresh build gives.
  if (base.met_cycle_ || changed.size() > 64) {
    *this = ResolvedRustUses(index);
    return;
  }
  RustUsePaths paths(index);
  auto again = [&](const Resolved& r) {
    return std::any_of(r.probes.begin(), r.probes.end(), is_changed);
  };
  for (const auto& [from, r] : base.resolved_) {
    const std::string path(from);
    if (is_changed(path)) continue;
    if (!again(r)) {
      keep(*atoms_.find(path)->get(), r);
      continue;
    }
    resolve_file(paths, path, **index.files.find(path));
  }
  for (const std::string& path : changed) {
    const auto* file = index.files.find(path);
    if (file == nullptr || (*file)->language != parsing::LanguageId::Rust || !has_imports(**file)) continue;
    if (path_atom(index, path).empty()) continue;
    resolve_file(paths, path, **file);
  }
  if (paths.met_cycle()) {
    *this = ResolvedRustUses(index);
    return;
  }
  index_through();
}

const std::vector<ResolvedRustUses::Use>* ResolvedRustUses::uses_of(std::string_view from) const {
  auto it = uses_.find(from);
  return it == uses_.end() ? nullptr : &it->second;
}

const std::vector<std::string_view>* ResolvedRustUses::chain_of(const std::vector<Use>* uses, std::uint32_t ref) {
  if (uses == nullptr) return nullptr;
  auto it = std::lower_bound(uses->begin(), uses->end(), ref, [](const Use& u, std::uint32_t r) { return u.ref < r; });
  return it != uses->end() && it->ref == ref ? &it->chain : nullptr;
}

const std::vector<ResolvedRustUses::Via>* ResolvedRustUses::through(std::string_view path) const {
  auto it = through_.find(path);
  return it == through_.end() ? nullptr : &it->second;
}

std::shared_ptr<const ResolvedRustUses> resolved_rust_uses(const LiveIndex& index) {
  return index.rust_uses_memo.get_from<ResolvedRustUses>(index.files, [&](const ResolvedRustUses* base) {
    return base != nullptr ? ResolvedRustUses(index, *base) : ResolvedRustUses(index);
  });
}

}  // namespace tessarin::live_index
